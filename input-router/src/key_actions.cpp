#include "scrivanta/input_router/key_actions.hpp"

#include "scrivanta/input_router/chain.hpp"

namespace scrivanta::input_router::key_actions {
namespace {

using protocol::Action;
using protocol::ActionChain;

bool is_focus_toggle(const Action& action) {
  const auto* writer = action.get_if<Action::WriterAction>();
  return writer && writer->id == kFocusToggleAction;
}

bool wholly_empty(const ActionChain& chain) { return chain.pre.empty() && chain.post.empty() && !chain.primary; }

const protocol::KeyBinding* first_binding(const protocol::Layer& layer, std::uint8_t position) {
  for (const protocol::KeyBinding& binding : layer.bindings) {
    if (protocol::position_number(binding.position) == position) return &binding;
  }
  return nullptr;
}

const protocol::Layer* first_layer(const protocol::Keymap& keymap, std::uint8_t index) {
  for (const protocol::Layer& layer : keymap.layers) {
    if (layer.index == index) return &layer;
  }
  return nullptr;
}

struct GuardRelease {
  explicit GuardRelease(DndGuard& held) : guard(held) {}
  DndGuard& guard;
  GuardRelease(const GuardRelease&) = delete;
  GuardRelease& operator=(const GuardRelease&) = delete;
  ~GuardRelease() {
    if (guard) guard->store(false);
    guard.reset();
  }
};

asio::awaitable<void> run_chain_job(std::shared_ptr<router::Router> router, std::optional<std::string> device_id,
                                    platform::focused_app::FocusedApp focused, const ActionChain& chain) {
  auto executor = router::Router::new_shared(router, std::move(focused), std::move(device_id));
  // A new stop flag for every chain; nothing sets it.
  auto run = chain::run_chain(*executor, chain, chain::new_stop_flag(), router->clock());
  co_await std::move(run);
}

asio::awaitable<void> serve_writer_action(std::shared_ptr<router::Router> router, std::optional<std::string> device_id,
                                          platform::focused_app::FocusedApp focused, std::string action_id) {
  router::RouteContext context{std::move(focused), std::move(device_id), std::move(router)};
  auto serve = router::handle_writer_action(std::move(action_id), std::move(context));
  co_await std::move(serve);
}

}  // namespace

std::pair<KeyActionSender, KeyActionReceiver> make_key_action_queue() {
  return runtime::make_queue<KeyActionJob>(kQueueCapacity);
}

// The runners are plain functions that hand copies to a coroutine, so no coroutine refers to the
// closure that created it.
ChainRunner make_chain_runner(std::shared_ptr<router::Router> router, std::optional<std::string> device_id,
                              FocusSource focus) {
  return [router = std::move(router), device_id = std::move(device_id), focus = std::move(focus)](
             const ActionChain& chain) { return run_chain_job(router, device_id, focus(), chain); };
}

WriterActionRunner make_writer_action_runner(std::shared_ptr<router::Router> router,
                                             std::optional<std::string> device_id, FocusSource focus) {
  return [router = std::move(router), device_id = std::move(device_id), focus = std::move(focus)](
             const std::string& action_id) { return serve_writer_action(router, device_id, focus(), action_id); };
}

asio::awaitable<void> run_key_action_queue(KeyActionReceiver jobs, ChainRunner run_chain,
                                           WriterActionRunner run_writer_action) {
  for (;;) {
    std::optional<KeyActionJob> job = co_await jobs.receive();
    if (!job) co_return;
    if (ChainJob* chain_job = job->chain()) {
      // The do-not-disturb guard the chain holds is released however the job ends: run to its
      // end, failed, cancelled with the worker, or dropped unrun.
      GuardRelease release(chain_job->guard);
      if (chain_job->start_ack) {
        const bool waited_for = chain_job->start_ack->send(true).has_value();
        // The caller gave up waiting for the turn: the chain is dropped unrun.
        if (!waited_for) continue;
      }
      // The runner captures the focused application now, at the job's start.
      auto run = run_chain(chain_job->chain);
      co_await std::move(run);
      continue;
    }
    WriterActionJob* writer_job = job->writer_action();
    if (!writer_job) continue;
    auto serve = run_writer_action(writer_job->action_id);
    co_await std::move(serve);
  }
}

std::optional<ActionChain> chain_for_device_button(const protocol::Keymap& keymap, std::uint8_t button,
                                                   std::optional<std::uint8_t> layer) {
  if (button > 2) return std::nullopt;
  const std::uint8_t position = kFirstDeviceButtonPosition + button;
  const std::uint8_t searched = layer.value_or(0);
  const protocol::KeyBinding* binding = nullptr;
  if (const protocol::Layer* first = first_layer(keymap, searched)) {
    const protocol::KeyBinding* found = first_binding(*first, position);
    // Above layer 0 a wholly empty binding lets the key fall through.
    if (found && (searched == 0 || !wholly_empty(found->chain))) binding = found;
  }
  if (!binding && searched != 0) {
    if (const protocol::Layer* base = first_layer(keymap, 0)) binding = first_binding(*base, position);
  }
  if (!binding) return std::nullopt;
  // Only the host-side steps; the binding's primary action never runs here.
  ActionChain host_side{.pre = binding->chain.pre, .primary = std::nullopt, .post = binding->chain.post};
  if (host_side.pre.empty() && host_side.post.empty()) return std::nullopt;
  return protocol::resolve_chain(host_side, keymap.macros);
}

bool chain_has_focus_toggle(const ActionChain& chain) {
  for (const protocol::ChainStep& step : chain.pre) {
    if (is_focus_toggle(step.action)) return true;
  }
  if (chain.primary && is_focus_toggle(*chain.primary)) return true;
  for (const protocol::ChainStep& step : chain.post) {
    if (is_focus_toggle(step.action)) return true;
  }
  return false;
}

asio::awaitable<EnqueueOutcome> enqueue_chain(KeyActionSender& jobs, const DndGuard& guard, ActionChain chain) {
  DndGuard held;
  if (chain_has_focus_toggle(chain)) {
    if (guard->exchange(true)) co_return EnqueueOutcome::Declined;
    held = guard;
  }
  auto send = jobs.send(ChainJob{std::move(chain), held, std::nullopt});
  auto sent = co_await std::move(send);
  if (!sent) {
    if (held) held->store(false);
    co_return EnqueueOutcome::Closed;
  }
  co_return EnqueueOutcome::Queued;
}

}  // namespace scrivanta::input_router::key_actions
