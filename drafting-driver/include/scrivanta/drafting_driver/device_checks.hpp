#pragma once
// The small judgements a drafting session makes of what its device tells it: whether a reported
// name or firmware version is fit for the snapshot, the 64-byte clip of texts sent to the device,
// whether the device's settings already are the wanted ones, and whether an offline update may
// start. A missing or unusable name or version only leaves the snapshot value absent, with a
// debug event that says why.
//
//   lib::parse_device_name(std::string("  Desk  "))            // "Desk"
//   lib::parse_firmware_version(std::string("1.2.3 beta"))     // none, and a debug event
//   lib::clip_text_64(host_name)                               // at most 64 bytes, whole characters

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/device_driver/session.hpp"

namespace scrivanta::drafting_driver {

// The capability bit an offline update needs ("offline-update").
inline constexpr std::uint64_t kOfflineUpdateCapabilityBit = std::uint64_t{1} << 41;

// What the device answered to a text query, or the request's error text.
using TextAnswer = std::expected<std::string, std::string>;

// The host library's Version answer: all three fields are required.
struct VersionNumbers {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
};
// The Version answer, or the error text with all its causes joined by ": ".
using VersionAnswer = std::expected<VersionNumbers, std::string>;

// The part of the device's settings a settings set compares: a number and a flag, each of which
// the device may leave out.
struct SettingsValues {
  std::optional<std::uint32_t> number;
  std::optional<bool> flag;
};

enum class SessionLink : std::uint8_t { Usb, BluetoothLe };

namespace lib {

// The trimmed name when it has 1 to 192 bytes and no control character (below U+0020, or U+007F
// to U+009F); else none.
std::optional<std::string> parse_device_name(const TextAnswer& answer);
// The trimmed version when it has 1 to 64 bytes, all printable ASCII without the space; else none.
std::optional<std::string> parse_firmware_version(const TextAnswer& answer);
// "major.minor.patch" in decimal; none for an error.
std::optional<std::string> parse_version(const VersionAnswer& answer);

// The longest prefix of at most 64 bytes that ends on a character boundary.
std::string clip_text_64(std::string_view text);

// True when the current settings already satisfy the wanted ones: each value is either absent on
// one side or equal on both.
bool settings_match(const SettingsValues& current, const SettingsValues& wanted);

// Unsupported "device firmware does not advertise offline-update" without the capability, else
// "offline update needs a USB connection" when the session is not on USB.
device_driver::OpResult<void> offline_update_allowed(std::uint64_t capability_bits, SessionLink link);

}  // namespace lib

}  // namespace scrivanta::drafting_driver
