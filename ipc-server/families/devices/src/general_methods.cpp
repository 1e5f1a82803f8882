// devices.list, devices.rescan, device.diag and device.timer.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "scrivanta/api/app_results.hpp"
#include "scrivanta/ipc_server/device_methods.hpp"
#include "scrivanta/ipc_server/log_window.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/ipc_server/topics_devices.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::devices {

namespace {

namespace asio = boost::asio;
namespace json = protocol::json;
using dispatcher::ConnectionInfo;
using dispatcher::HandlerResult;
using dispatcher::MethodHandler;

struct DiagRequest {
  std::string device_id;
};
const json::Type& json_type(json::TypeTag<DiagRequest>) {
  static const json::RecordType type =
      json::record<DiagRequest>("DiagRequest").field("device_id", &DiagRequest::device_id);
  return type;
}

struct TimerStateRequest {
  std::string device_id;
};
const json::Type& json_type(json::TypeTag<TimerStateRequest>) {
  static const json::RecordType type =
      json::record<TimerStateRequest>("TimerStateRequest").field("device_id", &TimerStateRequest::device_id);
  return type;
}

protocol::JsonRpcError serialize_error(std::string_view method, std::string_view error) {
  return dispatcher::rpc_error(dispatcher::kInternalError, fmt::format("serialize {}: {}", method, error));
}

std::expected<json::Value, std::string> timer_value(const device_driver::TimerState& state) {
  auto shown = api_timer_state(state);
  if (!shown) return std::unexpected(std::move(shown.error()));
  return shown->to_value();
}

class DevicesListHandler final : public MethodHandler {
 public:
  DevicesListHandler(std::shared_ptr<device_driver::DeviceManager> manager, const runtime::Clock& clock)
      : manager_(std::move(manager)), served_lines_(clock) {}

  // The params are not read.
  asio::awaitable<HandlerResult> call(json::Value, const ConnectionInfo&) override {
    std::vector<device_driver::DeviceSnapshot> snapshots = co_await manager_->list_devices();
    // Byte order of the ids: a prefix comes before the longer id.
    std::sort(snapshots.begin(), snapshots.end(),
              [](const auto& a, const auto& b) { return a.device_id < b.device_id; });
    // Any client may call this as often as it likes, so its line is written at most once per
    // window, with the calls held back since the last one.
    if (auto held_back = served_lines_.admit()) {
      platform::log_event(platform::LogLevel::Info, kDevicesTarget, "devices.list served",
                          {platform::log_unsigned("count", snapshots.size()), {"suppressed", *held_back}});
    }
    json::Array devices;
    devices.reserve(snapshots.size());
    for (const device_driver::DeviceSnapshot& snapshot : snapshots) {
      subscription::Encoded encoded = subscription::device_snapshot_value(snapshot);
      if (!encoded) co_return std::unexpected(serialize_error("devices.list", encoded.error()));
      devices.push_back(std::move(*encoded));
    }
    co_return json::Value::object({{"devices", json::Value(std::move(devices))}});
  }

 private:
  std::shared_ptr<device_driver::DeviceManager> manager_;
  transport::LogWindow served_lines_;
};

// Every rescan clears the Bluetooth loop's backoffs, so a keyboard backed off since the last one
// is probed again at the loop's next pass, and moves the end of the boost of its scans to 70 s
// after the loop sees it. Its line is written within the window of its client's lines.
class DevicesRescanHandler final : public MethodHandler {
 public:
  explicit DevicesRescanHandler(std::shared_ptr<platform::ble_devices::BleRegistry> registry)
      : registry_(std::move(registry)) {}

  // The params are not read. The Bluetooth loop watches the counter; the call does not wait for
  // the scan.
  asio::awaitable<HandlerResult> call(json::Value, const ConnectionInfo&) override {
    if (!registry_) {
      co_return std::unexpected(dispatcher::rpc_error(
          dispatcher::kInternalError, "devices.rescan: BLE registry not wired (daemon misconfiguration)"));
    }
    registry_->bump_rescan();
    platform::log_event(platform::LogLevel::Info, kDevicesTarget,
                        "devices.rescan: BLE wire-dead backoffs cleared; next scan boosted");
    co_return dispatcher::response_value_ok();
  }

 private:
  std::shared_ptr<platform::ble_devices::BleRegistry> registry_;
};

// A device that is not registered answers {"diag": null}.
class DiagHandler final : public MethodHandler {
 public:
  explicit DiagHandler(std::shared_ptr<device_driver::DeviceManager> manager) : manager_(std::move(manager)) {}

  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo&) override {
    constexpr std::string_view method = "device.diag";
    SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<DiagRequest>(params, method));
    const std::string device_id = request.device_id;
    std::optional<device_driver::SessionHandle> session = co_await manager_->primary_session(device_id);
    if (!session) co_return json::Value::object({{"diag", json::Value()}});
    // The handle keeps the session alive while it answers, also when the device detaches meanwhile.
    device_driver::SessionHandle held = std::move(*session);
    device_driver::OpResult<json::Value> diag = co_await held->diag();
    if (!diag) {
      co_return std::unexpected(
          dispatcher::device_error_to_rpc(fmt::format("{} for {}", method, protocol::echoed(device_id)), diag.error()));
    }
    co_return json::Value::object({{"diag", std::move(*diag)}});
  }

 private:
  std::shared_ptr<device_driver::DeviceManager> manager_;
};

// A device that is not registered answers {"state": null}.
class TimerHandler final : public MethodHandler {
 public:
  explicit TimerHandler(std::shared_ptr<device_driver::DeviceManager> manager) : manager_(std::move(manager)) {}

  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo&) override {
    constexpr std::string_view method = "device.timer";
    SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<TimerStateRequest>(params, method));
    const std::string device_id = request.device_id;
    device_driver::OpResult<std::optional<device_driver::TimerState>> state = co_await manager_->timer_state(device_id);
    if (!state) {
      co_return std::unexpected(dispatcher::device_error_to_rpc(
          fmt::format("{} for {}", method, protocol::echoed(device_id)), state.error()));
    }
    if (!*state) co_return json::Value::object({{"state", json::Value()}});
    auto value = timer_value(**state);
    if (!value) co_return std::unexpected(serialize_error(method, value.error()));
    co_return json::Value::object({{"state", std::move(*value)}});
  }

 private:
  std::shared_ptr<device_driver::DeviceManager> manager_;
};

}  // namespace

std::expected<api::TimerState, std::string> api_timer_state(const device_driver::TimerState& state) {
  if (state.mode > static_cast<std::uint8_t>(protocol::TimerMode::count_down)) {
    return std::unexpected(fmt::format("unknown timer mode {}", state.mode));
  }
  api::TimerState out;
  out.mode = static_cast<protocol::TimerMode>(state.mode);
  out.running = state.running;
  out.total_seconds = state.base_seconds;
  out.counts_down = state.counts_down;
  out.target_minutes = state.target_minutes;
  out.work_minutes = state.work_minutes;
  out.break_minutes = state.break_minutes;
  out.countdown_minutes = state.countdown_minutes;
  return out;
}

DeviceHandlers general_handlers(const DeviceMethods& methods) {
  return {
      {"devices.list", std::make_shared<DevicesListHandler>(methods.manager, *methods.log_clock)},
      {"devices.rescan", std::make_shared<DevicesRescanHandler>(methods.ble_registry)},
      {"device.timer", std::make_shared<TimerHandler>(methods.manager)},
      {"device.diag", std::make_shared<DiagHandler>(methods.manager)},
  };
}

}  // namespace scrivanta::ipc_server::devices
