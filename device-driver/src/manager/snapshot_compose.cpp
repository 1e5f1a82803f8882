#include "manager/manager_log.hpp"
#include "scrivanta/device_driver/capability_names.hpp"
#include "scrivanta/device_driver/device_manager.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace scrivanta::device_driver {

std::string detail::battery_text(const std::optional<BatteryReading>& battery) {
  if (!battery) return "null";
  auto member = [](const auto& value) -> std::string {
    if (!value) return "null";
    if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, bool>)
      return *value ? "true" : "false";
    else
      return fmt::format("{}", *value);
  };
  return fmt::format(R"({{"charging":{},"percent":{},"voltage_mv":{}}})", member(battery->charging),
                     member(battery->percent), member(battery->voltage_mv));
}

std::string derive_device_id(DeviceFamily family, const std::optional<std::string>& serial,
                             const std::string& wire_id) {
  if (serial && !serial->empty()) return fmt::format("{}:{}", family_slug(family), *serial);
  return wire_id;
}

DeviceSnapshot compose_snapshot(DeviceSession& session, const DeviceInfo& info, std::uint64_t now_ms) {
  DeviceSnapshot s;
  s.device_id = session.wire_id();
  s.family = session.family();
  s.transport = session.transport();
  s.ble_slot = session.ble_slot();
  s.hardware_generation = session.hardware_generation();
  s.display_name = session.display_name();
  s.serial = info.serial;
  s.firmware_version = info.firmware_version;
  s.motor_firmware_version = info.motor_firmware_version;
  s.ble_mac = info.ble_mac;
  s.nrf_device_id = info.nrf_device_id;
  if (info.battery.percent || info.battery.voltage_mv || info.battery.charging) s.battery = info.battery;
  s.firmware_capabilities = session.firmware_capabilities();
  s.capability_names = session.capability_names();

  std::vector<std::uint8_t> codes;
  for (std::uint8_t code : session.capabilities()) {
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
  for (std::uint8_t code : derive_capability_codes(s.family, info.firmware_version, s.capability_names)) {
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
  for (std::uint8_t code : codes) {
    if (auto name = capability_code_name(code)) s.capabilities.emplace_back(*name);
  }

  s.transports = {TransportEntry{s.transport, s.ble_slot}};
  s.snapshot_ms = now_ms;
  s.pairing = session.bond_status();
  s.reachability = Reachability::Connected;
  s.mode = DeviceMode::Writing;
  s.account_match = AccountMatch::Unknown;
  s.timer_running = false;
  s.motor_busy = false;
  s.timer_base_seconds = 0;
  return s;
}

DeviceSnapshot merge_snapshot(const DeviceSnapshot& stored, DeviceSnapshot fresh) {
  DeviceSnapshot merged = std::move(fresh);
  if (!merged.hardware_generation) merged.hardware_generation = stored.hardware_generation;
  merged.timer_running = stored.timer_running;
  merged.timer_mode = stored.timer_mode;
  merged.timer_base_seconds = stored.timer_base_seconds;
  merged.timer_captured_ms = stored.timer_captured_ms;
  merged.backlight = stored.backlight;
  merged.backlight_captured_ms = stored.backlight_captured_ms;
  merged.drafting_live = stored.drafting_live;
  merged.drafts_generation = stored.drafts_generation;
  merged.config_generation = stored.config_generation;
  merged.mode = stored.mode;
  merged.motor_busy = stored.motor_busy;
  merged.mount_path = stored.mount_path;
  merged.account_match = stored.account_match;
  return merged;
}

std::expected<void, OperationError> check_stated_identity(std::uint8_t stated_family, std::uint8_t stated_class,
                                                          std::uint8_t expected_family) {
  if (expected_family < 1 || expected_family > 4) {
    return std::unexpected(message_error(fmt::format("no registry class for expected family {}", expected_family)));
  }
  const std::uint8_t expected_class = expected_family == 4 ? 0 : 1;
  if (stated_family == expected_family && stated_class == expected_class) return {};
  return std::unexpected(
      message_error(fmt::format("device-stated identity mismatch: family {} class {} (PID-derived family {} class {})",
                                stated_family, stated_class, expected_family, expected_class)));
}

bool RegisteredDevice::set_motor_moving(bool moving) {
  motor_moving = moving;
  const bool busy = motor_moving || drum_display_runs > 0;
  if (busy == snapshot.motor_busy) return false;
  snapshot.motor_busy = busy;
  return true;
}

void RegisteredDevice::record_slot_state(ReportedSlotState state) {
  const bool newly_paired_slot = state.flag && state.slot != 0 && !(slot_state.flag && slot_state.slot == state.slot);
  slot_state = state;
  if (newly_paired_slot) pairing_window.reset();
}

}  // namespace scrivanta::device_driver
