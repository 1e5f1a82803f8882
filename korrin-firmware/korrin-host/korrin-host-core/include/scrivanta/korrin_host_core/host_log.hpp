#pragma once

// Log events of the host library (core, USB and Bluetooth LE), with their fixed targets.

#include <initializer_list>
#include <string_view>

#include "scrivanta/korrin_host_core/log_text.hpp"
#include "scrivanta/platform/log/log_event.hpp"

namespace korrin::host::log {

using scrivanta::platform::LogField;
using scrivanta::platform::LogLevel;

inline constexpr std::string_view kCore = "korrin_host_core";
inline constexpr std::string_view kActor = "korrin_host_core::actor";
inline constexpr std::string_view kUsb = "korrin_host_usb";
inline constexpr std::string_view kBle = "korrin_host_ble";

inline void debug(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
  scrivanta::platform::log_event(LogLevel::Debug, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
  scrivanta::platform::log_event(LogLevel::Warn, target, message, fields);
}
// A field whose value may carry text from outside.
inline LogField field(std::string name, std::string_view value) {
  return LogField{std::move(name), escape_control_characters(value)};
}

}  // namespace korrin::host::log
