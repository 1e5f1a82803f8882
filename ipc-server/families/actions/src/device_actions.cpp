#include "scrivanta/ipc_server/device_actions.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "scrivanta/api/app_results.hpp"
#include "scrivanta/ipc_server/client_device_id.hpp"
#include "scrivanta/ipc_server/device_action_params.hpp"
#include "scrivanta/ipc_server/device_methods.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::actions {

namespace {

namespace dd = device_driver;
using dispatcher::HandlerResult;
using platform::LogLevel;
using protocol::JsonRpcError;

// "this device has no Korrin family surface"
constexpr std::string_view kKorrinFamily = "Korrin family";

JsonRpcError not_attached(std::string_view device_id) {
  return dispatcher::rpc_error(dispatcher::kInvalidParams,
                               fmt::format("device {} is not attached", protocol::echoed(device_id)));
}

JsonRpcError device_failed(std::string_view method, const dd::OperationError& error) {
  return dispatcher::device_error_to_rpc(method, error);
}

JsonRpcError serialize_failed(std::string_view text, std::string_view error) {
  return dispatcher::rpc_error(dispatcher::kInternalError, fmt::format("{}{}", text, error));
}

// A device the client names is checked as every client's device id is, before it reaches the
// manager's tables.
std::expected<void, JsonRpcError> check_named(std::string_view method, const std::optional<std::string>& device_id) {
  if (!device_id) return {};
  return dispatcher::check_client_device_id(method, *device_id, false);
}

// The target of a method whose params are DeviceActionParams.
asio::awaitable<std::expected<std::string, JsonRpcError>> target_of(const ActionContext& ctx, const json::Value& params,
                                                                    std::string_view method,
                                                                    std::string_view capability) {
  SCRIVANTA_CO_TRY(auto request, DeviceActionParams::deserialize(params));
  SCRIVANTA_CO_TRY_VOID(check_named(method, request.device_id));
  co_return co_await resolve_action_target(*ctx.active_keyboard, std::move(request.device_id), capability);
}

HandlerResult timer_answer(const std::string& device_id, const dd::TimerState& state, std::string_view serialize_text) {
  auto shown = devices::api_timer_state(state);
  if (!shown) return std::unexpected(serialize_failed(serialize_text, shown.error()));
  api::TimerResult result{.ok = true, .device_id = device_id, .timer = *shown};
  return result.to_value();
}

api::TimerState api_timer(const dd::KeyboardTimerState& s) {
  return api::TimerState{.mode = s.mode,
                         .running = s.running,
                         .total_seconds = s.total_seconds,
                         .counts_down = s.counts_down,
                         .target_minutes = s.target_minutes,
                         .work_minutes = s.work_minutes,
                         .break_minutes = s.break_minutes,
                         .countdown_minutes = s.countdown_minutes};
}

// The target's first session and its family surface; not attached, or the missing surface's error
// under the method's name (a plain failure, -32603: the device is not at fault for a request it
// was never sent).
asio::awaitable<std::expected<std::shared_ptr<dd::FamilySurface>, JsonRpcError>> family_surface_for(
    const ActionContext& ctx, const std::string& device_id, std::string_view method) {
  std::optional<dd::SessionHandle> session = co_await ctx.manager->primary_session(device_id);
  if (!session) co_return std::unexpected(not_attached(device_id));
  std::shared_ptr<dd::FamilySurface> surface = (*session)->as_family_surface();
  if (!surface)
    co_return std::unexpected(device_failed(method, dd::message_error(dd::missing_surface(kKorrinFamily).display())));
  co_return surface;
}

// Publishes the keyboard's report to the hub (target 0: an action carries no target) and answers it.
asio::awaitable<HandlerResult> tallyglass_answer(const ActionContext& ctx, const std::string& device_id,
                                                 const dd::TallyglassState& state, std::string_view serialize_text) {
  (void)serialize_text;  // the result record always has a JSON form
  tallyglass::TallyglassSnapshot record{device_id, state.word_count, 0, state.enabled};
  co_await ctx.hub->publish(std::move(record));
  api::TallyglassResult result{
      .ok = true, .device_id = device_id, .word_count = state.word_count, .running = state.enabled};
  co_return result.to_value();
}

}  // namespace

const json::Type& json_type(json::TypeTag<TimerConfigureParams>) {
  using P = TimerConfigureParams;
  static const json::RecordType type = json::record<P>("TimerConfigureParams")
                                           .field("device_id", &P::device_id)
                                           .field("mode", &P::mode)
                                           .field("work_minutes", &P::work_minutes)
                                           .field("break_minutes", &P::break_minutes)
                                           .field("countdown_minutes", &P::countdown_minutes);
  return type;
}

const json::Type& json_type(json::TypeTag<TallyglassSetEnabledParams>) {
  using P = TallyglassSetEnabledParams;
  static const json::RecordType type =
      json::record<P>("TallyglassSetEnabledParams").field("device_id", &P::device_id).field("enabled", &P::enabled);
  return type;
}

asio::awaitable<std::expected<std::string, JsonRpcError>> resolve_action_target(
    const active_keyboard::ActiveKeyboardContext& active, std::optional<std::string> device_id,
    std::string_view capability) {
  if (device_id) co_return std::move(*device_id);
  std::optional<dd::DeviceSnapshot> picked = co_await active_keyboard::current_active_keyboard(active);
  if (!picked) co_return std::unexpected(dispatcher::rpc_error(dispatcher::kInvalidParams, "no Korrin is attached"));
  if (std::ranges::find(picked->capabilities, capability) == picked->capabilities.end()) {
    co_return std::unexpected(dispatcher::rpc_error(
        dispatcher::kInvalidParams,
        fmt::format("the active keyboard {} doesn't advertise the `{}` capability", picked->device_id, capability)));
  }
  co_return std::move(picked->device_id);
}

asio::awaitable<HandlerResult> timer_action(const ActionContext& ctx, TimerAction action, json::Value params) {
  SCRIVANTA_CO_TRY(auto target, co_await target_of(ctx, params, action.method, kTimerCapability));
  const std::string device_id = std::move(target);
  dd::OpResult<std::optional<dd::TimerState>> state =
      co_await ctx.manager->timer_control(device_id, static_cast<std::uint8_t>(action.control));
  if (!state) co_return std::unexpected(device_failed(action.method, state.error()));
  if (!*state) co_return std::unexpected(not_attached(device_id));
  platform::log_event(LogLevel::Info, kTarget, "timer action applied",
                      {{"method", std::string(action.method)},
                       {"device_id", device_id},
                       platform::log_bool("running", (*state)->running)});
  co_return timer_answer(device_id, **state, "serialize timer action: ");
}

asio::awaitable<HandlerResult> timer_toggle(const ActionContext& ctx, json::Value params) {
  constexpr std::string_view method = "timer.toggle";
  SCRIVANTA_CO_TRY(auto target, co_await target_of(ctx, params, method, kTimerCapability));
  const std::string device_id = std::move(target);
  dd::OpResult<std::optional<dd::TimerState>> read = co_await ctx.manager->timer_state(device_id);
  if (!read) co_return std::unexpected(device_failed(method, read.error()));
  if (!*read) co_return std::unexpected(not_attached(device_id));
  const TimerControl command = (*read)->running ? TimerControl::Pause : TimerControl::Start;
  dd::OpResult<std::optional<dd::TimerState>> state =
      co_await ctx.manager->timer_control(device_id, static_cast<std::uint8_t>(command));
  if (!state) co_return std::unexpected(device_failed(method, state.error()));
  if (!*state) co_return std::unexpected(not_attached(device_id));
  platform::log_event(LogLevel::Info, kTarget, "timer toggled",
                      {{"device_id", device_id}, platform::log_bool("running", (*state)->running)});
  co_return timer_answer(device_id, **state, "serialize response: ");
}

asio::awaitable<HandlerResult> timer_configure(const ActionContext& ctx, json::Value params) {
  constexpr std::string_view method = "timer.configure";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<TimerConfigureParams>(params, method));
  SCRIVANTA_CO_TRY_VOID(check_named(method, request.device_id));
  SCRIVANTA_CO_TRY(auto target,
                   co_await resolve_action_target(*ctx.active_keyboard, request.device_id, kTimerCapability));
  const std::string device_id = std::move(target);
  SCRIVANTA_CO_TRY(auto surface, co_await family_surface_for(ctx, device_id, method));
  // Unchanged: the keyboard judges the values.
  dd::OpResult<dd::KeyboardTimerState> state = co_await surface->timer_configure(
      request.mode, request.work_minutes, request.break_minutes, request.countdown_minutes);
  if (!state) co_return std::unexpected(device_failed(method, state.error()));
  platform::log_event(LogLevel::Info, kTarget, "timer configured",
                      {{"device_id", device_id}, {"mode", std::string(protocol::name_of(request.mode))}});
  api::TimerResult result{.ok = true, .device_id = device_id, .timer = api_timer(*state)};
  co_return result.to_value();
}

asio::awaitable<HandlerResult> tallyglass_reset(const ActionContext& ctx, json::Value params) {
  constexpr std::string_view method = "tallyglass.reset";
  SCRIVANTA_CO_TRY(auto target, co_await target_of(ctx, params, method, kTallyglassCapability));
  const std::string device_id = std::move(target);
  SCRIVANTA_CO_TRY(auto surface, co_await family_surface_for(ctx, device_id, method));
  dd::OpResult<dd::TallyglassState> state = co_await surface->tallyglass_reset();
  if (!state) co_return std::unexpected(device_failed(method, state.error()));
  platform::log_event(LogLevel::Info, kTarget, "tallyglass session tally reset",
                      {{"device_id", device_id}, platform::log_unsigned("word_count", state->word_count)});
  co_return co_await tallyglass_answer(ctx, device_id, *state, "serialize tallyglass.reset: ");
}

asio::awaitable<HandlerResult> tallyglass_toggle(const ActionContext& ctx, json::Value params) {
  constexpr std::string_view method = "tallyglass.toggle";
  SCRIVANTA_CO_TRY(auto target, co_await target_of(ctx, params, method, kTallyglassCapability));
  const std::string device_id = std::move(target);
  SCRIVANTA_CO_TRY(auto surface, co_await family_surface_for(ctx, device_id, method));
  dd::OpResult<dd::TallyglassState> read = co_await surface->tallyglass_get();
  if (!read) co_return std::unexpected(device_failed(method, read.error()));
  const bool enable = !read->enabled;
  dd::OpResult<std::optional<dd::TallyglassState>> state =
      co_await ctx.manager->tallyglass_set_enabled(device_id, enable);
  if (!state) co_return std::unexpected(device_failed(method, state.error()));
  if (!*state) co_return std::unexpected(not_attached(device_id));
  platform::log_event(LogLevel::Info, kTarget, "tallyglass toggled",
                      {{"device_id", device_id}, platform::log_bool("running", (*state)->enabled)});
  co_return co_await tallyglass_answer(ctx, device_id, **state, "serialize response: ");
}

asio::awaitable<HandlerResult> tallyglass_set_enabled(const ActionContext& ctx, json::Value params) {
  constexpr std::string_view method = "tallyglass.setEnabled";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<TallyglassSetEnabledParams>(params, method));
  SCRIVANTA_CO_TRY_VOID(check_named(method, request.device_id));
  SCRIVANTA_CO_TRY(auto target,
                   co_await resolve_action_target(*ctx.active_keyboard, request.device_id, kTallyglassCapability));
  const std::string device_id = std::move(target);
  dd::OpResult<std::optional<dd::TallyglassState>> state =
      co_await ctx.manager->tallyglass_set_enabled(device_id, request.enabled);
  if (!state) co_return std::unexpected(device_failed(method, state.error()));
  if (!*state) co_return std::unexpected(not_attached(device_id));
  platform::log_event(LogLevel::Info, kTarget, "tallyglass enabled set",
                      {{"device_id", device_id},
                       platform::log_bool("enabled", request.enabled),
                       platform::log_bool("running", (*state)->enabled)});
  co_return co_await tallyglass_answer(ctx, device_id, **state, "serialize tallyglass.setEnabled: ");
}

std::chrono::milliseconds toggle_bound(std::chrono::milliseconds base_call_time) {
  const std::chrono::milliseconds bound = base_call_time * 2;
  if (bound <= std::chrono::milliseconds::zero()) {
    // A start-up mistake, not an outside input: stop loudly.
    fmt::print(stderr, "a declared method bound must be longer than zero\n");
    std::abort();
  }
  return bound;
}

void register_methods(dispatcher::MethodRouter& router, std::shared_ptr<device_driver::DeviceManager> manager,
                      std::shared_ptr<active_keyboard::ActiveKeyboardContext> active_keyboard,
                      std::shared_ptr<tallyglass::TallyglassHub> hub, std::chrono::milliseconds base_call_time) {
  const std::chrono::milliseconds toggle = toggle_bound(base_call_time);
  auto ctx = std::make_shared<const ActionContext>(
      ActionContext{std::move(manager), std::move(active_keyboard), std::move(hub)});
  const dispatcher::Access device_write = dispatcher::Access::Requires(dispatcher::Capability::DeviceWrite);
  using dispatcher::ConnectionInfo;
  using dispatcher::make_handler;
  for (const TimerAction& action : kTimerActions) {
    router.register_method(action.method, device_write,
                           make_handler([ctx, action](json::Value params, const ConnectionInfo&) {
                             return timer_action(*ctx, action, std::move(params));
                           }));
  }
  router
      .register_method("timer.toggle", device_write, make_handler([ctx](json::Value params, const ConnectionInfo&) {
                         return timer_toggle(*ctx, std::move(params));
                       }))
      .bound(toggle);
  router.register_method("timer.configure", device_write,
                         make_handler([ctx](json::Value params, const ConnectionInfo&) {
                           return timer_configure(*ctx, std::move(params));
                         }));
  router.register_method("tallyglass.setEnabled", device_write,
                         make_handler([ctx](json::Value params, const ConnectionInfo&) {
                           return tallyglass_set_enabled(*ctx, std::move(params));
                         }));
  router
      .register_method("tallyglass.toggle", device_write,
                       make_handler([ctx](json::Value params, const ConnectionInfo&) {
                         return tallyglass_toggle(*ctx, std::move(params));
                       }))
      .bound(toggle);
  router.register_method("tallyglass.reset", device_write,
                         make_handler([ctx](json::Value params, const ConnectionInfo&) {
                           return tallyglass_reset(*ctx, std::move(params));
                         }));
}

}  // namespace scrivanta::ipc_server::actions
