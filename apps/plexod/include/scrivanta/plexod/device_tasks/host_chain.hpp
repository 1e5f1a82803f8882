#pragma once
// The signal listener of one keyboard: the host-side work the keyboard asks for (writer actions,
// keys whose chain lives on this computer, the host steps of the device buttons) becomes items of
// the keyboard's key-action queue, in the order the signals came. Every signal also stamps the
// keyboard input time.
//
//   spawn(executor, on_host_chain_signal(HostChainParts{...}));   // one per keyboard setup
//
// A chain holding the do-not-disturb action takes the keyboard's focus-toggle gate; while it is
// held (the chain is queued or running) a further such chain is declined with the "Focus is
// still changing" notice. The key-action worker clears the gate when that chain ends.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/keyboard_records.hpp"
#include "scrivanta/focus/toast_sink.hpp"
#include "scrivanta/input_router/key_actions.hpp"
#include "scrivanta/ipc_server/input_activity.hpp"
#include "scrivanta/ipc_server/keymap_transaction.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace scrivanta::plexod::device_tasks {

// The writer action a chain carries as its primary action when another computer wrote it: its
// steps are kept there, not here.
inline constexpr std::string_view kHostChainMarker = "plexo.chain";

struct HostChainParts {
  std::string device_id;
  runtime::Receiver<device_driver::VendorSignalEvent> signals;
  input_router::key_actions::KeyActionSender queue;
  input_router::key_actions::DndGuard gate;
  ipc_server::keymap::KeymapContext keymap;  // the manager and this computer's documents
  boost::asio::any_io_executor executor;     // where the keymap transactions run
  focus::SharedToastSink toasts;             // the declined-press notice
  std::shared_ptr<ipc_server::input_activity::InputActivityClock> activity;
};

// The position (0 to 97) whose matrix cell is (row, col); none for a cell no position has.
std::optional<std::uint8_t> position_of_matrix_cell(std::uint8_t row, std::uint8_t col);

// The chain of a plexo-chain key at `position` with `layer` active: on a layer other than 0 the
// first binding at the position with a non-empty chain, else (and on layer 0) the first binding
// at the position on layer 0. None when that binding is missing or its chain is empty.
std::optional<protocol::ActionChain> host_chain_for_position(const protocol::Keymap& keymap, std::uint8_t position,
                                                             std::uint8_t layer);

// Runs until the signal stream ends or the queue closes.
boost::asio::awaitable<void> on_host_chain_signal(HostChainParts parts);

}  // namespace scrivanta::plexod::device_tasks
