/*
 * Starts a focus activation and turns its two signals, the start and the final report, into one
 * JSON-RPC answer. A single deadline covers both signals; when it passes, the caller is told that
 * the activation is still running, and nothing here cancels it. Refusals known at the start become
 * errors, with the focus errors going through one shared mapping. The toast sink at the end is
 * separate from that path and forwards the focus subsystem's messages to the event bus with a
 * fixed severity.
 */
#include "scrivanta/ipc_server/focus_activation.hpp"

#include <fmt/format.h>

#include <utility>

#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::ipc_server::focus {
namespace {

namespace sf = scrivanta::focus;
namespace json = protocol::json;
using dispatcher::HandlerResult;
using platform::log_event;
using platform::LogLevel;

// Both members are written in every answer; an unknown profile is an explicit null, so clients
// need not test for a missing key.
json::Value activation_answer(const std::optional<std::string>& profile_id, bool still_running) {
  json::Value id = profile_id ? json::Value(*profile_id) : json::Value(nullptr);
  return json::Value::object({{"activated_profile_id", std::move(id)}, {"still_running", still_running}});
}

// Logs and builds the answer given at the deadline. The id is missing when the deadline passed
// before the activation reported its start.
HandlerResult still_running(const std::optional<std::string>& profile_id) {
  constexpr std::string_view kStillRunning = "focus activation still running; answering before it ends";
  if (profile_id) {
    log_event(LogLevel::Info, sf::kActivationTarget, kStillRunning, {{"activated_profile_id", *profile_id}});
  } else {
    log_event(LogLevel::Info, sf::kActivationTarget, kStillRunning);
  }
  return activation_answer(profile_id, true);
}

// The severity is fixed when the sink is made, because the ToastSink calls carry none.
class BusToastSink final : public sf::ToastSink {
 public:
  BusToastSink(event_bus::EventBus bus, protocol::ToastLevel severity) : bus_(std::move(bus)), severity_(severity) {}

  void show(std::string_view title, std::string_view body) override { show_with_action(title, body, std::nullopt); }
  void show_with_action(std::string_view title, std::string_view body, std::optional<std::string> action_url) override {
    // The views are copied into owned strings, since the event may outlive the call that passed
    // them.
    bus_.publish(event_bus::Toast{std::string(title), std::string(body), severity_, std::move(action_url)});
  }

 private:
  event_bus::EventBus bus_;
  protocol::ToastLevel severity_;
};

}  // namespace

// The first two kinds are the caller's mistake and answer as invalid parameters; whatever remains
// is treated as a store failure and answers as an internal error.
protocol::JsonRpcError error_to_rpc(const sf::FocusError& error) {
  const auto& variant = error.variant();
  // The id came from the client, so it passes through echoed() before it is put in the message.
  if (const auto* missing = std::get_if<sf::FocusError::NotFound>(&variant)) {
    return dispatcher::rpc_error(dispatcher::kInvalidParams,
                                 fmt::format("no Focus Profile with id `{}`", protocol::echoed(missing->id)));
  }
  if (const auto* invalid = std::get_if<sf::FocusError::Invalid>(&variant)) {
    return dispatcher::rpc_error(dispatcher::kInvalidParams, invalid->message);
  }
  return dispatcher::rpc_error(dispatcher::kInternalError, fmt::format("focus store: {}", error.display()));
}

// A busy gate, a refusal, a timeout and a finished activation each leave through their own
// co_return; only the first two are errors.
boost::asio::awaitable<HandlerResult> activate_and_answer(sf::ActivationContext context, std::string method,
                                                          std::optional<std::string> reference) {
  (void)method;  // every answer below is built without a fallible step
  runtime::Clock& clock = context.clock ? *context.clock : runtime::steady_clock();
  // Clock and wait are read before the context is moved into begin_activation; afterwards its
  // members must not be used.
  const runtime::Clock::duration wait = context.wait;
  auto begun = co_await sf::begin_activation(std::move(context), std::move(reference), std::nullopt);
  if (!begun) {
    co_return std::unexpected(dispatcher::rpc_error(kFocusActivationBusy, std::string(sf::kActivationBusyText)));
  }
  sf::StartedReceiver started = std::move(begun->started);
  sf::ReportReceiver report = std::move(begun->report);

  // One deadline bounds both waits.
  const runtime::Clock::time_point deadline = clock.now() + wait;

  std::optional<std::string> profile_id;
  auto starting = started.receive();
  auto first = co_await runtime::timeout_at(clock, deadline, std::move(starting));
  // The profile is not known yet, so the answer carries a null id.
  if (!first) co_return still_running(std::nullopt);
  // If the start signal ends without a value, profile_id stays empty and the report decides the
  // answer.
  if (first->has_value()) {
    sf::ActivationStart& start = **first;
    if (auto* refused = std::get_if<sf::ActivationStart::Refused>(&start.value)) {
      if (auto* unnamed = std::get_if<sf::NoProfileNamed>(&refused->error)) {
        co_return std::unexpected(
            dispatcher::rpc_error(dispatcher::kInvalidParams,
                                  fmt::format("no focus profile named {}", protocol::echoed(unnamed->reference))));
      }
      co_return std::unexpected(error_to_rpc(std::get<sf::FocusError>(refused->error)));
    }
    profile_id = std::get<sf::ActivationStart::Started>(start.value).profile_id;
  }

  auto reporting = report.receive();
  auto second = co_await runtime::timeout_at(clock, deadline, std::move(reporting));
  // With a wait of 20 s and a start after 5 s, the report has 15 s left. The id from the start is
  // already known here and goes into the answer.
  if (!second) co_return still_running(profile_id);
  // A report that ends without a value is answered as finished with no profile, not as an error.
  if (!second->has_value()) co_return activation_answer(std::nullopt, false);
  co_return activation_answer((**second).activated_profile_id, false);
}

sf::SharedToastSink bus_toast_sink(event_bus::EventBus bus, protocol::ToastLevel severity) {
  return std::make_shared<BusToastSink>(std::move(bus), severity);
}

}  // namespace scrivanta::ipc_server::focus
