/*
 * Turns the signals one keyboard sends to the host into jobs on that device's key-action queue. A
 * loop takes one signal at a time: a writer action is queued as it came, while a matrix cell is
 * mapped to a position, looked up in the keyboard's current keymap for a layer, and expanded with
 * the keymap's macros. A device button takes a shorter path through the same keymap read. A signal
 * that yields no chain is dropped and the loop goes on; a closed signal stream or a closed queue
 * ends it. A chain that toggles focus must first take the shared gate.
 */
#include "scrivanta/plexod/device_tasks/host_chain.hpp"

#include <utility>
#include <variant>

#include "scrivanta/focus/activation.hpp"
#include "scrivanta/korrin_driver/keymap_convert.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/keymap/key_name.hpp"

namespace scrivanta::plexod::device_tasks {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;
namespace ka = scrivanta::input_router::key_actions;
namespace km = scrivanta::ipc_server::keymap;
using platform::LogLevel;

namespace {

constexpr std::string_view kTarget = "scrivanta_plexod";

// On a layer other than 0 an empty chain counts as no binding, which lets the key fall through to
// layer 0.
bool empty_chain(const protocol::ActionChain& chain) {
  return chain.pre.empty() && chain.post.empty() && !chain.primary;
}

// Matches on the layer's own index field, not its place in the list; if two layers share an index,
// the first wins. The pointer refers into keymap and must not outlive it.
const protocol::Layer* first_layer(const protocol::Keymap& keymap, std::uint8_t index) {
  for (const protocol::Layer& layer : keymap.layers) {
    if (layer.index == index) return &layer;
  }
  return nullptr;
}

// With skip_empty the search passes over empty bindings and may find a later one for the same
// position. Without it the first match is returned even if empty, so the caller still has to test
// the chain.
const protocol::KeyBinding* first_binding(const protocol::Layer& layer, std::uint8_t position, bool skip_empty) {
  for (const protocol::KeyBinding& binding : layer.bindings) {
    if (protocol::position_number(binding.position) != position) continue;
    if (skip_empty && empty_chain(binding.chain)) continue;
    return &binding;
  }
  return nullptr;
}

// Looks at the primary action alone; steps before or after it do not affect the answer.
bool is_marker(const protocol::ActionChain& chain) {
  if (!chain.primary) return false;
  const auto* writer = chain.primary->get_if<protocol::Action::WriterAction>();
  return writer && writer->id == kHostChainMarker;
}

// The keyboard's keymap through a keymap transaction: none when there is none or the
// transaction failed.
asio::awaitable<std::optional<protocol::Keymap>> read_keymap(const HostChainParts& parts) {
  km::KeymapContext context = parts.keymap;
  std::string device_id = parts.device_id;
  km::KeymapBody<km::ReconcileAnswer> body = [context, device_id](runtime::OneshotSender<km::ReconcileAnswer> reply) {
    return km::reconcile_body(context, device_id, std::move(reply));
  };
  auto answer = co_await km::run_keymap_transaction<km::ReconcileAnswer>(parts.executor, std::move(body));
  // The answer is nested four deep, and each level may be dereferenced only once the one before it
  // has tested true, so the order of these tests matters.
  if (!answer || !*answer || !**answer || !***answer) co_return std::nullopt;
  co_return std::move(****answer);
}

// The layer the keyboard has active, asked of its first session; none (the signal is dropped)
// when the keyboard is gone or the read failed.
asio::awaitable<std::optional<std::uint8_t>> ask_active_layer(const HostChainParts& parts) {
  auto session = co_await parts.keymap.manager->primary_session(parts.device_id);
  if (!session || !*session) co_return std::nullopt;
  auto keyboard = (*session)->as_keyboard_class();
  std::string error;
  if (!keyboard) {
    error = "this device has no keyboard-class surface";
  } else {
    auto layer = co_await keyboard->keymap_layer_get();
    if (layer) co_return *layer;
    error = layer.error().display();
  }
  platform::log_event(LogLevel::Warn, kTarget, "legacy plexo-chain active-layer read failed",
                      {{"device_id", parts.device_id}, {"error", error}});
  co_return std::nullopt;
}

void stamp_activity(const HostChainParts& parts) {
  if (parts.activity) parts.activity->mark_activity();
}

// The chain of a plexo-chain signal, or none when it is dropped (each reason logged).
asio::awaitable<std::optional<protocol::ActionChain>> plexo_chain(const HostChainParts& parts,
                                                                  std::optional<std::uint8_t> active_layer,
                                                                  std::uint8_t row, std::uint8_t col) {
  auto position = position_of_matrix_cell(row, col);
  if (!position) {
    platform::log_event(LogLevel::Warn, kTarget, "plexo-chain signal for unknown matrix cell",
                        {platform::log_unsigned("row", row), platform::log_unsigned("col", col)});
    co_return std::nullopt;
  }
  auto keymap = co_await read_keymap(parts);
  if (!keymap) {
    platform::log_event(LogLevel::Warn, kTarget, "plexo-chain signal but no keymap available",
                        {{"device_id", parts.device_id}});
    co_return std::nullopt;
  }
  // A layer carried by the signal is used as it is, 0 included; only a signal without one costs a
  // question to the keyboard.
  std::optional<std::uint8_t> layer = active_layer;
  if (!layer) {
    layer = co_await ask_active_layer(parts);
    if (!layer) co_return std::nullopt;
  }
  auto chain = host_chain_for_position(*keymap, *position, *layer);
  if (!chain) {
    platform::log_event(LogLevel::Warn, kTarget, "plexo-chain signal but the host keymap has no chain for the position",
                        {platform::log_unsigned("pos", *position)});
    co_return std::nullopt;
  }
  // A marker is not an empty chain, so one on the active layer is found here and drops the signal
  // instead of falling through to layer 0.
  if (is_marker(*chain)) {
    platform::log_event(LogLevel::Warn, kTarget,
                        "plexo-chain signal for a key another Plexo wrote; its chain isn't on this computer",
                        {platform::log_unsigned("pos", *position)});
    co_return std::nullopt;
  }
  co_return protocol::resolve_chain(*chain, keymap->macros);
}

// The host steps of a device button the keyboard reports as an action; none (nothing logged)
// when there is no keymap or nothing to run.
asio::awaitable<std::optional<protocol::ActionChain>> button_chain(const HostChainParts& parts,
                                                                   const dd::AuxAction& action) {
  auto keymap = co_await read_keymap(parts);
  // Buttons 0, 1 and 2 are accepted; a higher number yields no chain.
  if (!keymap || action.event.button > 2) co_return std::nullopt;
  co_return ka::chain_for_device_button(*keymap, action.event.button, action.extra);
}

}  // namespace

// Inverts matrix_cell_of_position by trying the known positions in turn and returning the first
// whose cell matches. A cell that belongs to no position gives none.
std::optional<std::uint8_t> position_of_matrix_cell(std::uint8_t row, std::uint8_t col) {
  for (protocol::KeyName key : protocol::all_positions()) {
    const std::uint8_t position = protocol::position_number(key);
    auto cell = korrin_driver::matrix_cell_of_position(position);
    if (cell && cell->first == row && cell->second == col) return position;
  }
  return std::nullopt;
}

// Looks on the given layer first, then on layer 0. For position 12 on layer 2, a missing layer 2,
// no binding for 12 there, or only empty ones all lead to layer 0's binding for 12. On layer 0
// itself there is no second lookup, and its first binding decides: if that one is empty the result
// is none. The chain is returned as a copy, independent of keymap.
std::optional<protocol::ActionChain> host_chain_for_position(const protocol::Keymap& keymap, std::uint8_t position,
                                                             std::uint8_t layer) {
  const protocol::KeyBinding* binding = nullptr;
  if (const protocol::Layer* active = first_layer(keymap, layer)) {
    binding = first_binding(*active, position, /*skip_empty=*/layer != 0);
  }
  if (!binding && layer != 0) {
    if (const protocol::Layer* base = first_layer(keymap, 0)) binding = first_binding(*base, position, false);
  }
  if (!binding || empty_chain(binding->chain)) return std::nullopt;
  return binding->chain;
}

asio::awaitable<void> on_host_chain_signal(HostChainParts parts) {
  for (;;) {
    auto signal = co_await parts.signals.receive();
    if (!signal) co_return;
    // Stamped before the signal is examined, so a press whose chain is later dropped still counts
    // as activity.
    stamp_activity(parts);
    std::optional<protocol::ActionChain> chain;
    if (auto* writer = std::get_if<dd::WriterAction>(&*signal)) {
      ka::KeyActionJob job(ka::WriterActionJob{std::move(writer->action)});
      auto sent = co_await parts.queue.send(std::move(job));
      if (!sent) co_return;
      continue;
    }
    if (auto* cell = std::get_if<dd::PlexoChain>(&*signal)) {
      // This form does not say which layer the keyboard has active: the keyboard is asked.
      chain = co_await plexo_chain(parts, std::nullopt, cell->row, cell->col);
    } else if (auto* legacy = std::get_if<dd::LegacyPlexoChain>(&*signal)) {
      chain = co_await plexo_chain(parts, legacy->index, legacy->row, legacy->col);
    } else if (auto* button = std::get_if<dd::AuxAction>(&*signal)) {
      chain = co_await button_chain(parts, *button);
    }
    if (!chain) continue;
    ka::DndGuard gate;
    if (ka::chain_has_focus_toggle(*chain)) {
      // The exchange tests and sets the gate in one step. If two toggles come in a row, the first
      // reads false and goes on; the second reads true while the gate is still set and is
      // declined. Writing true over true leaves the holder's claim as it was.
      const bool held = parts.gate->exchange(true);
      if (held) {
        if (parts.toasts) focus::toast_press_declined(*parts.toasts);
        continue;
      }
      gate = parts.gate;
    }
    // The job carries the gate only for a focus toggle; for other chains the guard stays empty.
    ka::KeyActionJob job(ka::ChainJob{std::move(*chain), std::move(gate), std::nullopt});
    auto sent = co_await parts.queue.send(std::move(job));
    if (!sent) co_return;  // a gate just taken stays set: it goes with the queue
  }
}

}  // namespace scrivanta::plexod::device_tasks
