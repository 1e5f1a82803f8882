// The drafting device's state, statistics, identity, configuration and backlight: one
// drafting-class operation each, answered as the device reports it. A value the device did not
// report is written as null, and every member is always present.

#include <optional>
#include <string>
#include <utility>

#include "drafting_frame.hpp"
#include "drafting_requests.hpp"
#include "scrivanta/api/device_settings.hpp"
#include "scrivanta/api/device_state.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::devices::drafting {

namespace {

using dispatcher::parse_params;

template <class T>
json::Value nullable(const std::optional<T>& value) {
  if (!value) return json::Value();
  return json::Value(*value);
}

json::Value state_value(const dd::DraftingDeviceState& s) {
  return json::Value::object({{"awake", nullable(s.awake)},
                              {"locked", nullable(s.locked)},
                              {"lockscreen_enabled", nullable(s.lockscreen_enabled)},
                              {"signed_in", nullable(s.signed_in)},
                              {"wire_unlocked", nullable(s.wire_unlocked)},
                              {"battery_soc", nullable(s.battery_soc)},
                              {"battery_mv", nullable(s.battery_mv)},
                              {"charging", nullable(s.charging)},
                              {"drive_mode", nullable(s.drive_mode)}});
}

json::Value stats_value(const dd::DeviceStats& s) {
  return json::Value::object({{"session_seconds", nullable(s.session_seconds)},
                              {"draft_word_count", nullable(s.draft_word_count)},
                              {"kb_sampler_overruns", json::Value(s.kb_sampler_overruns)},
                              {"kb_worst_scan_lag_ms", json::Value(s.kb_worst_scan_lag_ms)}});
}

json::Value config_answer(dd::DeviceConfig config) {
  // A refusal with no text is no refusal.
  if (config.refusal && config.refusal->empty()) config.refusal.reset();
  api::DeviceConfigResult result{std::move(config)};
  return result.to_value();
}

json::Value settings_answer(dd::DeviceSettings settings) {
  api::DeviceSettingsResult result{std::move(settings)};
  return result.to_value();
}

asio::awaitable<HandlerResult> state_get(std::shared_ptr<const Handles> handles, json::Value params) {
  constexpr std::string_view kMethod = "device.state.get";
  SCRIVANTA_CO_TRY(auto request, parse_params<DeviceStateRequest>(params, kMethod));
  SCRIVANTA_CO_TRY(auto surface, co_await drafting_surface(*handles->manager, kMethod, request.device_id));
  auto state = co_await surface->state_get();
  if (!state) co_return std::unexpected(operation_failed(kMethod, request.device_id, state.error()));
  co_return json::Value::object({{"state", state_value(*state)}});
}

asio::awaitable<HandlerResult> stats_get(std::shared_ptr<const Handles> handles, json::Value params) {
  constexpr std::string_view kMethod = "device.stats.get";
  SCRIVANTA_CO_TRY(auto request, parse_params<DeviceStatsRequest>(params, kMethod));
  SCRIVANTA_CO_TRY(auto surface, co_await drafting_surface(*handles->manager, kMethod, request.device_id));
  auto stats = co_await surface->stats_get();
  if (!stats) co_return std::unexpected(operation_failed(kMethod, request.device_id, stats.error()));
  co_return json::Value::object({{"stats", stats_value(*stats)}});
}

// The e-mail address is written only when the device discloses it; otherwise it is empty text.
asio::awaitable<HandlerResult> identity_get(std::shared_ptr<const Handles> handles, json::Value params) {
  constexpr std::string_view kMethod = "device.identity.get";
  SCRIVANTA_CO_TRY(auto request, parse_params<DeviceIdentityRequest>(params, kMethod));
  SCRIVANTA_CO_TRY(auto surface, co_await drafting_surface(*handles->manager, kMethod, request.device_id));
  auto identity = co_await surface->identity_get();
  if (!identity) co_return std::unexpected(operation_failed(kMethod, request.device_id, identity.error()));
  std::string email = identity->disclosed ? identity->email : std::string();
  co_return json::Value::object({{"signed_in", json::Value(identity->signed_in)},
                                 {"disclosed", json::Value(identity->disclosed)},
                                 {"email", json::Value(std::move(email))}});
}

asio::awaitable<HandlerResult> config_get(std::shared_ptr<const Handles> handles, json::Value params) {
  constexpr std::string_view kMethod = "device.config.get";
  SCRIVANTA_CO_TRY(auto request, parse_params<DeviceConfigGetRequest>(params, kMethod));
  SCRIVANTA_CO_TRY(auto surface, co_await drafting_surface(*handles->manager, kMethod, request.device_id));
  auto config = co_await surface->config_get();
  if (!config) co_return std::unexpected(operation_failed(kMethod, request.device_id, config.error()));
  co_return config_answer(std::move(*config));
}

// The answer is the configuration the device reports after the change, not the request: a
// change the device declined comes back unchanged with the device's text in `refusal`.
asio::awaitable<HandlerResult> config_set(std::shared_ptr<const Handles> handles, json::Value params) {
  constexpr std::string_view kMethod = "device.config.set";
  SCRIVANTA_CO_TRY(auto request, parse_params<DeviceConfigSetRequest>(params, kMethod));
  SCRIVANTA_CO_TRY(auto surface, co_await drafting_surface(*handles->manager, kMethod, request.device_id));
  auto config = co_await surface->config_set(request.field, std::move(request.value));
  if (!config) co_return std::unexpected(operation_failed(kMethod, request.device_id, config.error()));
  co_return config_answer(std::move(*config));
}

asio::awaitable<HandlerResult> settings_get(std::shared_ptr<const Handles> handles, json::Value params) {
  constexpr std::string_view kMethod = "device.settings.get";
  SCRIVANTA_CO_TRY(auto request, parse_params<api::DeviceSettingsGetRequest>(params, kMethod));
  SCRIVANTA_CO_TRY(auto surface, co_await drafting_surface(*handles->manager, kMethod, request.device_id));
  auto settings = co_await surface->settings_get();
  if (!settings) co_return std::unexpected(operation_failed(kMethod, request.device_id, settings.error()));
  co_return settings_answer(std::move(*settings));
}

// The surface refuses a lone keyboard-backlight value before it writes anything, and answers what
// the device settled on after the write.
asio::awaitable<HandlerResult> settings_set(std::shared_ptr<const Handles> handles, json::Value params) {
  constexpr std::string_view kMethod = "device.settings.set";
  SCRIVANTA_CO_TRY(auto request, parse_params<api::DeviceSettingsSetRequest>(params, kMethod));
  SCRIVANTA_CO_TRY(auto surface, co_await drafting_surface(*handles->manager, kMethod, request.device_id));
  auto settings = co_await surface->settings_set(request.settings);
  if (!settings) co_return std::unexpected(operation_failed(kMethod, request.device_id, settings.error()));
  co_return settings_answer(std::move(*settings));
}

}  // namespace

DeviceHandlers status_handlers(const std::shared_ptr<const Handles>& handles) {
  auto make = [&](std::string_view name, Body body) {
    return DeviceHandler{name, std::make_shared<Handler>(handles, body)};
  };
  return {make("device.state.get", state_get),       make("device.stats.get", stats_get),
          make("device.identity.get", identity_get), make("device.config.get", config_get),
          make("device.config.set", config_set),     make("device.settings.get", settings_get),
          make("device.settings.set", settings_set)};
}

}  // namespace scrivanta::ipc_server::devices::drafting
