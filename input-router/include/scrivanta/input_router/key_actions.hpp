#pragma once
// One key-action queue per keyboard: the keyboard's presses become jobs (a host-side chain, or a
// writer-action signal) that one worker runs strictly one after another, so one keyboard's
// effects never overlap or reorder. Also the host-side chain of the three device buttons and the
// guard that keeps a second do-not-disturb press from queueing while the first is served.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/input_router/router.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"
#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace scrivanta::input_router::key_actions {

namespace asio = boost::asio;

inline constexpr std::size_t kQueueCapacity = 64;
// The writer action whose chains the do-not-disturb guard watches.
inline constexpr std::string_view kFocusToggleAction = "scrivanta.focus.toggle";
// Key positions of the device buttons: timer start/stop, timer reset, Tallyglass toggle.
inline constexpr std::uint8_t kFirstDeviceButtonPosition = 95;

// True while a chain holding the do-not-disturb action is queued or running on this keyboard.
using DndGuard = std::shared_ptr<std::atomic<bool>>;
inline DndGuard new_dnd_guard() { return std::make_shared<std::atomic<bool>>(false); }

struct ChainJob {
  protocol::ActionChain chain;  // macros already expanded
  DndGuard guard;               // set when the chain holds the do-not-disturb action
  // Only a caller that waits for the job's turn gives one; true is sent when the turn comes.
  std::optional<runtime::OneshotSender<bool>> start_ack;
};
struct WriterActionJob {
  std::string action_id;
};
// One queued job: a chain or a writer-action signal. The body is held on the heap so that the
// queue moves a pointer (and a send that fails hands back a pointer, not a half-moved variant).
class KeyActionJob {
 public:
  KeyActionJob(ChainJob job) : body_(std::make_unique<Body>(std::move(job))) {}         // NOLINT: a job is either kind
  KeyActionJob(WriterActionJob job) : body_(std::make_unique<Body>(std::move(job))) {}  // NOLINT
  ChainJob* chain() { return body_ ? std::get_if<ChainJob>(body_.get()) : nullptr; }
  WriterActionJob* writer_action() { return body_ ? std::get_if<WriterActionJob>(body_.get()) : nullptr; }

 private:
  using Body = std::variant<ChainJob, WriterActionJob>;
  std::unique_ptr<Body> body_;
};

using KeyActionSender = runtime::Sender<KeyActionJob>;
using KeyActionReceiver = runtime::Receiver<KeyActionJob>;
std::pair<KeyActionSender, KeyActionReceiver> make_key_action_queue();

// Runs one chain to its end (completed, cancelled or empty).
using ChainRunner = std::function<asio::awaitable<void>(const protocol::ActionChain&)>;
// Serves one writer-action signal to its end.
using WriterActionRunner = std::function<asio::awaitable<void>(const std::string&)>;
// The application in focus right now.
using FocusSource = std::function<platform::focused_app::FocusedApp()>;

// The runners of one keyboard: each captures the focused application when its job starts.
ChainRunner make_chain_runner(std::shared_ptr<router::Router> router, std::optional<std::string> device_id,
                              FocusSource focus);
WriterActionRunner make_writer_action_runner(std::shared_ptr<router::Router> router,
                                             std::optional<std::string> device_id, FocusSource focus);

// The worker: takes jobs in order and runs each to its end; ends once every sender is gone and the
// queue is empty.
asio::awaitable<void> run_key_action_queue(KeyActionReceiver jobs, ChainRunner run_chain,
                                           WriterActionRunner run_writer_action);

// The host-side chain of device button 0, 1 or 2 (positions 95 to 97) on the given layer (0 when
// none): the binding's pre and post steps without its primary action, macros expanded; a wholly
// empty binding on a layer other than 0 falls through to layer 0. None when nothing is to run.
std::optional<protocol::ActionChain> chain_for_device_button(const protocol::Keymap& keymap, std::uint8_t button,
                                                             std::optional<std::uint8_t> layer);

// True when a pre step, the primary action or a post step is the writer action
// "scrivanta.focus.toggle" (exact bytes).
bool chain_has_focus_toggle(const protocol::ActionChain& chain);

enum class EnqueueOutcome {
  Queued,
  Declined,  // a do-not-disturb chain is still queued or running: the press is declined
  Closed,    // the worker is gone
};

// Queues a chain for the keyboard, applying the do-not-disturb guard: a chain holding the
// do-not-disturb action is queued only when the guard was clear (it is set atomically, and the
// worker clears it once that chain ended). Waits for room when the queue is full.
asio::awaitable<EnqueueOutcome> enqueue_chain(KeyActionSender& jobs, const DndGuard& guard,
                                              protocol::ActionChain chain);

}  // namespace scrivanta::input_router::key_actions
