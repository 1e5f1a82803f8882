#include "scrivanta/ipc_server/accessibility.hpp"

#include <boost/asio/this_coro.hpp>

#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/select.hpp"

namespace scrivanta::ipc_server::permission {

namespace asio = boost::asio;

bool KeyboardKnownWriter::set(bool value) {
  if (!state_) return false;
  {
    std::unique_lock lock(state_->value_mutex);
    if (state_->value == value) return false;
    state_->value = value;
  }
  std::lock_guard lock(state_->sender_mutex);
  if (state_->changes) (void)state_->changes->send(value);
  return true;
}

void KeyboardKnownWriter::release() {
  if (!state_) return;
  std::optional<runtime::BroadcastSender<bool>> dropped;
  {
    std::lock_guard lock(state_->sender_mutex);
    dropped = std::move(state_->changes);
    state_->changes.reset();
  }
  state_.reset();
}

std::pair<KeyboardKnownWriter, KeyboardKnownFlag> KeyboardKnownFlag::create(bool initial) {
  auto state = std::make_shared<detail::FlagState>();
  state->value = initial;
  state->changes.emplace(1);
  return {KeyboardKnownWriter(state), KeyboardKnownFlag(state)};
}

KeyboardKnownFlag KeyboardKnownFlag::fixed(bool value) {
  auto [writer, flag] = create(value);
  return flag;  // the writer goes here
}

bool KeyboardKnownFlag::get() const {
  std::shared_lock lock(state_->value_mutex);
  return state_->value;
}

runtime::BroadcastReceiver<bool> KeyboardKnownFlag::watch() const {
  std::lock_guard lock(state_->sender_mutex);
  if (!state_->changes) return {};
  return state_->changes->subscribe();
}

AccessibilityStatus read_status(const AccessibilityPermissionSource& source, const KeyboardKnownFlag& flag) {
  AccessibilityStatus status;
  status.status = source.status();
  status.needed = flag.get();
  status.repair_url = source.repair_url();
  return status;
}

namespace {

std::string_view state_name(PermissionState state) {
  switch (state) {
    case PermissionState::granted: return "granted";
    case PermissionState::denied: return "denied";
    case PermissionState::unknown: return "unknown";
  }
  return "unknown";
}

asio::awaitable<void> watch_accessibility(runtime::Clock::duration period,
                                          std::shared_ptr<const AccessibilityPermissionSource> source,
                                          KeyboardKnownFlag flag, runtime::BroadcastSender<AccessibilityStatus> channel,
                                          runtime::Clock* clock) {
  // Subscribed before the first reading, so a change made while it is taken still wakes us.
  auto changes = flag.watch();
  bool watching_flag = true;
  AccessibilityStatus last = read_status(*source, flag);
  (void)channel.send(last);
  auto next_tick = clock->now();  // the first tick is immediate
  for (;;) {
    if (watching_flag) {
      auto woke = co_await runtime::select(clock->sleep_until(next_tick), changes.receive());
      if (woke.index() == 0) {
        next_tick += period;
      } else if (auto& change = std::get<1>(woke);
                 !change && change.error().status == runtime::BroadcastStatus::Closed) {
        watching_flag = false;  // the writer is gone: only the ticks remain
        continue;
      }
    } else {
      co_await clock->sleep_until(next_tick);
      next_tick += period;
    }
    AccessibilityStatus now = read_status(*source, flag);
    if (now.status == last.status && now.needed == last.needed) continue;
    platform::log_event(platform::LogLevel::Debug, "scrivanta_ipc_server::permission", "accessibility status changed",
                        {{"previous", std::string(state_name(last.status))},
                         {"current", std::string(state_name(now.status))},
                         {"needed", now.needed ? "true" : "false"}});
    (void)channel.send(now);
    last = std::move(now);
  }
}

}  // namespace

runtime::Task<void> spawn_accessibility_watcher(const asio::any_io_executor& executor, runtime::Clock::duration period,
                                                std::shared_ptr<const AccessibilityPermissionSource> source,
                                                KeyboardKnownFlag flag,
                                                runtime::BroadcastSender<AccessibilityStatus> channel,
                                                runtime::Clock* clock) {
  return runtime::spawn(executor,
                        watch_accessibility(period, std::move(source), std::move(flag), std::move(channel), clock));
}

}  // namespace scrivanta::ipc_server::permission

namespace scrivanta::ipc_server::dispatcher {

namespace {

namespace asio = boost::asio;
using permission::AccessibilityStatus;

class StatusHandler final : public MethodHandler {
 public:
  explicit StatusHandler(AccessibilityContext context) : context_(std::move(context)) {}
  asio::awaitable<HandlerResult> call(json::Value, const ConnectionInfo&) override {
    AccessibilityStatus status;
    status.status = context_.source->status();
    status.needed = context_.flag.get();
    if (status.status == permission::PermissionState::denied) status.repair_url = context_.source->repair_url();
    auto written = subscription::encode_accessibility_status(status);
    if (!written)
      co_return std::unexpected(rpc_error(kInternalError, "serialize accessibility.status: " + written.error()));
    co_return std::move(*written);
  }

 private:
  AccessibilityContext context_;
};

// What the subscription layer's accessibility topic reads, over this context.
class ContextSource final : public subscription::AccessibilitySource {
 public:
  explicit ContextSource(AccessibilityContext context) : context_(std::move(context)) {}
  runtime::BroadcastReceiver<AccessibilityStatus> subscribe() override { return context_.channel.subscribe(); }
  permission::PermissionState probe_status() override { return context_.source->status(); }
  asio::awaitable<bool> needed() override { co_return context_.flag.get(); }
  std::optional<std::string> repair_url() override { return context_.source->repair_url(); }

 private:
  AccessibilityContext context_;
};

}  // namespace

void register_accessibility(AccessibilityContext context, MethodRouter& router) {
  router.register_public("system.accessibility.status", StatusHandler(context));
  subscription::SystemTopics topics;
  topics.accessibility = std::make_shared<ContextSource>(context);
  topics.accessibility_registry = context.registry;
  subscription::register_system_topics(router, std::move(topics));
}

}  // namespace scrivanta::ipc_server::dispatcher
