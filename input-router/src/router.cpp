#include "scrivanta/input_router/router.hpp"

#include <functional>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/runtime.hpp"

namespace scrivanta::input_router::router {
namespace {

using platform::log_event;
using platform::LogLevel;
constexpr std::string_view kTarget = "scrivanta_input_router::router";

std::string focused_text(const FocusedApp& app) {
  return fmt::format("FocusedApp {{ name: \"{}\", bundle_id: {}, pid: {} }}", app.name,
                     app.bundle_id ? fmt::format("Some(\"{}\")", *app.bundle_id) : std::string("None"), app.pid);
}

bool is_abort(const boost::system::system_error& e) { return e.code() == boost::asio::error::operation_aborted; }

// Runs `job` on the blocking pool; a job that throws (or a pool that drops it) gives the reason.
// The job is held on the heap (std::function), so moving it between the coroutine frame and the
// pool only moves a pointer.
template <class R>
asio::awaitable<std::expected<R, std::string>> on_blocking_pool(std::function<R()> job) {
  try {
    co_return co_await runtime::spawn_blocking(std::move(job));
  } catch (const boost::system::system_error& e) {
    if (is_abort(e)) throw;
    co_return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("unknown failure"));
  }
}

class RouterStepExecutor final : public StepExecutor {
 public:
  explicit RouterStepExecutor(RouteContext context) : context_(std::move(context)) {}
  asio::awaitable<std::expected<void, StepError>> execute(const protocol::Action& action) override {
    co_return co_await context_.router->execute_step(context_, action);
  }

 private:
  RouteContext context_;
};

std::expected<void, StepError> injected_step(const std::expected<void, InjectError>& result) {
  if (result) return {};
  if (result.error().kind == InjectError::Kind::OsRefused)
    return std::unexpected(StepError::rejected(result.error().text));
  return std::unexpected(StepError::rejected(result.error().display()));
}

std::expected<void, StepError> launched_step(const std::expected<std::expected<void, LaunchError>, std::string>& job) {
  if (!job) {
    return std::unexpected(StepError::rejected(
        launch_failure_message(LaunchError::os_refused(fmt::format("launch task failed: {}", job.error())))));
  }
  if (!*job) return std::unexpected(StepError::rejected(launch_failure_message(job->error())));
  return {};
}

}  // namespace

std::pair<DeviceActionSink, runtime::Receiver<DeviceAction>> make_device_action_queue() {
  return runtime::make_queue<DeviceAction>(std::numeric_limits<std::size_t>::max());
}

Router::Router(RouterParts parts) : parts_(std::move(parts)) {
  if (!parts_.clock) parts_.clock = &runtime::steady_clock();
}

std::shared_ptr<Router> Router::create(RouterParts parts) {
  return std::shared_ptr<Router>(new Router(std::move(parts)));
}

void Router::register_vendor_handler(std::string action_id, std::shared_ptr<VendorHandler> handler) {
  std::unique_lock lock(handlers_mutex_);
  vendor_handlers_.insert_or_assign(std::move(action_id), std::move(handler));
}

std::shared_ptr<VendorHandler> Router::vendor_handler(std::string_view action_id) const {
  std::shared_lock lock(handlers_mutex_);
  auto found = vendor_handlers_.find(action_id);
  if (found == vendor_handlers_.end()) return nullptr;
  return found->second;
}

std::optional<protocol::Keystroke> Router::resolve_writer_action(std::string_view action_id,
                                                                 const FocusedApp& focused) const {
  std::optional<catalog::ResolvedKeystroke> resolved;
  {
    auto guard = parts_.catalog->read();
    if (!guard) {
      log_event(LogLevel::Warn, kTarget, "catalog lock poisoned; dropping signal", {{"error", guard.error()}});
      return std::nullopt;
    }
    resolved = (*guard)->resolve_keystroke(focused, action_id);
  }
  if (!resolved) {
    log_event(LogLevel::Debug, kTarget, "writer-action: no mapping; ignoring",
              {{"action_id", action_id}, {"focused", focused_text(focused)}});
    return std::nullopt;
  }
  protocol::Keystroke keystroke = std::move(resolved->keystroke);
  const std::string source = std::move(resolved->source_key);
  if (parts_.accessibility->status() == accessibility::AccessibilityStatus::Denied) {
    log_event(LogLevel::Warn, kTarget, "writer-action: accessibility permission denied; not injecting",
              {{"action_id", action_id}, {"source_bundle_id", source}, {"keystroke", keystroke.display_text()}});
    return std::nullopt;
  }
  log_event(LogLevel::Debug, kTarget, "writer-action: injecting keystroke",
            {{"action_id", action_id},
             {"focused", focused_text(focused)},
             {"source_bundle_id", source},
             {"keystroke", keystroke.display_text()},
             {"injector", parts_.injector->name()}});
  return keystroke;
}

void Router::set_device_action_sink(DeviceActionSink sink) {
  std::optional<DeviceActionSink> previous;
  {
    std::unique_lock lock(sink_mutex_);
    previous = std::exchange(sink_, std::move(sink));
  }
  // The earlier sender goes here, outside the lock.
}

std::expected<void, StepError> Router::send_device_action(DeviceAction action) const {
  std::shared_lock lock(sink_mutex_);
  if (!sink_) return std::unexpected(StepError::unsupported());
  auto sent = sink_->try_send(std::move(action));
  if (sent.outcome == runtime::TrySendOutcome::Sent) return {};
  return std::unexpected(StepError::rejected("device-action sink closed"));
}

std::shared_ptr<StepExecutor> Router::new_shared(std::shared_ptr<Router> router, FocusedApp focused,
                                                 std::optional<std::string> device_id) {
  return std::make_shared<RouterStepExecutor>(
      RouteContext{.focused = std::move(focused), .device_id = std::move(device_id), .router = std::move(router)});
}

asio::awaitable<std::expected<VendorOutcome, runtime::TimedOut>> with_vendor_deadline(
    runtime::Clock& clock, std::shared_ptr<VendorHandler> handler, std::optional<std::string> device_id) {
  // The handler object stays alive for as long as its call may still run.
  auto call = [](std::shared_ptr<VendorHandler> h, std::optional<std::string> id) -> asio::awaitable<VendorOutcome> {
    co_return co_await h->handle(std::move(id));
  };
  auto op = runtime::timeout(clock, kVendorDeadline, call(std::move(handler), std::move(device_id)));
  co_return co_await std::move(op);
}

namespace {
asio::awaitable<std::expected<void, InjectError>> run_injection(std::function<std::expected<void, InjectError>()> job) {
  auto done = co_await on_blocking_pool<std::expected<void, InjectError>>(std::move(job));
  if (!done) co_return std::unexpected(InjectError::backend(fmt::format("injection task failed: {}", done.error())));
  co_return std::move(*done);
}
}  // namespace

// Not a coroutine itself: the job is built here, so that no lambda inside a coroutine captures
// one of the coroutine's parameters (GCC 12 would capture the caller's object, not the frame's).
asio::awaitable<std::expected<void, InjectError>> inject_on_blocking_pool(const Router& router,
                                                                          protocol::Keystroke keystroke) {
  return run_injection(
      [injector = router.injector(), keystroke = std::move(keystroke)] { return injector->inject(keystroke); });
}

InjectionOutcome classify_injection(std::string_view action_id, const std::expected<void, InjectError>& result) {
  if (result) return InjectionOutcome::Injected;
  if (result.error().kind == InjectError::Kind::OsRefused) {
    log_event(LogLevel::Warn, kTarget, "writer-action: injector reports permission denied",
              {{"action_id", action_id}, {"error", result.error().display()}});
    return InjectionOutcome::PermissionDenied;
  }
  log_event(LogLevel::Warn, kTarget, "writer-action: injector failed; falling back to firmware dual-binding",
            {{"action_id", action_id}, {"error", result.error().display()}});
  return InjectionOutcome::Failed;
}

std::string launch_failure_message(const LaunchError& error) {
  switch (error.kind) {
    case LaunchError::Kind::SchemeNotAllowed:
      return fmt::format(
          "URL scheme `{}` is not on the allowlist; set `confirmed_unsafe_scheme = true` on the binding to opt in",
          error.text);
    case LaunchError::Kind::SchemeDenied:
      return fmt::format("URL scheme `{}` is permanently denied; no per-binding opt-in can launch it", error.text);
    default: return error.display();
  }
}

std::vector<protocol::Modifier> modifier_codes(const std::vector<std::string>& names) {
  std::vector<protocol::Modifier> out;
  for (const std::string& name : names) {
    if (auto m = protocol::modifier_from_word(name)) out.push_back(*m);
  }
  return out;
}

asio::awaitable<void> handle_writer_action(std::string action_id, RouteContext context) {
  const Router& router = *context.router;
  if (auto handler = router.vendor_handler(action_id)) {
    log_event(LogLevel::Debug, kTarget, "writer-action: vendor handler intercepted", {{"action_id", action_id}});
    auto wait = with_vendor_deadline(router.clock(), std::move(handler), context.device_id);
    auto outcome = co_await std::move(wait);
    if (!outcome) {
      log_event(LogLevel::Warn, kTarget, "writer-action: vendor handler still running; stopped waiting",
                {{"action_id", action_id},
                 {"timeout_ms", static_cast<std::uint64_t>(
                                    std::chrono::duration_cast<std::chrono::milliseconds>(kVendorDeadline).count())}});
      co_return;
    }
    switch (outcome->kind) {
      case VendorOutcome::Kind::Completed:
        log_event(LogLevel::Debug, kTarget, "writer-action: vendor handler completed", {{"action_id", action_id}});
        break;
      case VendorOutcome::Kind::Failed:
        log_event(LogLevel::Warn, kTarget, "writer-action: vendor handler failed",
                  {{"action_id", action_id}, {"message", outcome->message}});
        break;
      case VendorOutcome::Kind::Declined:
        log_event(LogLevel::Info, kTarget, "writer-action: vendor handler declined",
                  {{"action_id", action_id}, {"message", outcome->message}});
        break;
    }
    co_return;
  }
  auto keystroke = router.resolve_writer_action(action_id, context.focused);
  if (!keystroke) co_return;
  auto injection = inject_on_blocking_pool(router, std::move(*keystroke));
  auto result = co_await std::move(injection);
  classify_injection(action_id, result);
}

namespace {

asio::awaitable<std::expected<void, StepError>> writer_action_step(Router& router, const RouteContext& context,
                                                                   std::string id) {
  if (auto handler = router.vendor_handler(id)) {
    auto wait = with_vendor_deadline(router.clock(), std::move(handler), context.device_id);
    auto outcome = co_await std::move(wait);
    if (!outcome) {
      co_return std::unexpected(StepError::rejected(fmt::format("still running after {} s; stopped waiting for it",
                                                                static_cast<long long>(kVendorDeadline.count()))));
    }
    if (outcome->kind == VendorOutcome::Kind::Failed) co_return std::unexpected(StepError::rejected(outcome->message));
    if (outcome->kind == VendorOutcome::Kind::Declined) {
      co_return std::unexpected(StepError::rejected(fmt::format("declined: {}", outcome->message)));
    }
    co_return std::expected<void, StepError>();
  }
  std::optional<protocol::Keystroke> keystroke;
  {
    auto guard = router.catalog()->read();
    if (!guard) co_return std::unexpected(StepError::rejected(fmt::format("catalog poisoned: {}", guard.error())));
    keystroke = (*guard)->keystroke_for(context.focused, id);
  }
  if (!keystroke)
    co_return std::unexpected(StepError::rejected(fmt::format("no catalog mapping for writer action `{}`", id)));
  auto injection = inject_on_blocking_pool(router, std::move(*keystroke));
  co_return injected_step(co_await std::move(injection));
}

asio::awaitable<std::expected<void, StepError>> keycode_step(Router& router, protocol::Keystroke keystroke) {
  auto injection = inject_on_blocking_pool(router, std::move(keystroke));
  co_return injected_step(co_await std::move(injection));
}

// A launch of either kind on the blocking pool.
asio::awaitable<std::expected<void, StepError>> launch_step(std::function<std::expected<void, LaunchError>()> launch) {
  co_return launched_step(co_await on_blocking_pool<std::expected<void, LaunchError>>(std::move(launch)));
}

asio::awaitable<std::expected<void, StepError>> ready(std::expected<void, StepError> result) { co_return result; }

}  // namespace

asio::awaitable<std::expected<void, StepError>> Router::execute_step(const RouteContext& context,
                                                                     const protocol::Action& action) {
  using protocol::Action;
  if (const auto* keycode = action.get_if<Action::Keycode>()) {
    return keycode_step(*this,
                        protocol::Keystroke{.modifiers = modifier_codes(keycode->modifiers), .key = keycode->key});
  }
  if (const auto* writer = action.get_if<Action::WriterAction>()) return writer_action_step(*this, context, writer->id);
  if (const auto* app = action.get_if<Action::LauncherApp>()) {
    return launch_step([launcher = parts_.launcher, target = app->target] { return launcher->launch_app(target); });
  }
  if (const auto* url = action.get_if<Action::LauncherUrl>()) {
    return launch_step([launcher = parts_.launcher, target = url->url, confirmed = url->confirmed_unsafe_scheme] {
      return launcher->open_url(target, confirmed);
    });
  }
  if (const auto* timer = action.get_if<Action::TimerAction>()) {
    return ready(send_device_action(DeviceAction{
        .device_id = context.device_id, .kind = DeviceActionKind::Timer, .op = static_cast<std::uint8_t>(timer->id)}));
  }
  if (const auto* tally = action.get_if<Action::TallyglassAction>()) {
    return ready(send_device_action(DeviceAction{.device_id = context.device_id,
                                                 .kind = DeviceActionKind::Tallyglass,
                                                 .op = static_cast<std::uint8_t>(tally->id)}));
  }
  if (action.get_if<Action::Disabled>()) return ready({});
  // Macro references are expanded before a chain runs; layer and media keys act on the keyboard.
  return ready(std::unexpected(StepError::unsupported()));
}

}  // namespace scrivanta::input_router::router
