#pragma once
// ble-devices.json: the Bluetooth keyboards this computer admitted, the ones the user forgot, the
// serial last seen behind each peripheral id, and the quarantine switch. This is the document's
// codec and the read of the file; what the registry does with it is ble_registry.hpp.
//
// Text form: one pretty object (two-space indent, no final newline) with always all five members
// in the order of BleDevicesDoc. A reader also takes an array of the five values in that order,
// trailing ones left off; `schema_version` is the only required member.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::platform::ble_devices {

inline constexpr std::string_view kFileName = "ble-devices.json";
inline constexpr std::uint32_t kSchemaVersion = 1;

// One remembered keyboard: its peripheral ids in the order first seen, and when it was last seen
// (RFC 3339). `last_seen` is written only when set; null reads as unset.
struct RememberedBleDevice {
  std::vector<std::string> peripheral_ids;
  std::optional<std::string> last_seen;
  bool operator==(const RememberedBleDevice&) const = default;
};

// Keyboard serials in ascending byte order; its own type so that its JSON form (an array of
// strings, repeats collapsing on reading) is found beside it.
struct SerialSet : std::set<std::string> {
  using std::set<std::string>::set;
};

struct BleDevicesDoc {
  std::uint32_t schema_version = kSchemaVersion;
  std::map<std::string, RememberedBleDevice> remembered;  // by keyboard serial
  SerialSet forgotten;
  std::map<std::string, std::string> peripheral_cache;  // peripheral id to serial
  bool quarantine = false;

  // The whole text must be the document (white space around it allowed); errors carry
  // " at line L column C". Nothing is read partially.
  static std::expected<BleDevicesDoc, protocol::json::Error> read_json_text(std::string_view text);
  std::expected<std::string, protocol::json::Error> write_pretty_json() const;

  bool operator==(const BleDevicesDoc&) const = default;
};

const protocol::json::Type& json_type(protocol::json::TypeTag<SerialSet>);
const protocol::json::Type& json_type(protocol::json::TypeTag<RememberedBleDevice>);
const protocol::json::Type& json_type(protocol::json::TypeTag<BleDevicesDoc>);

// The outcomes of reading the file.
struct RegistryMissing {
  bool operator==(const RegistryMissing&) const = default;
};
struct RegistryMalformed {
  protocol::json::Error error;
};
using RegistryRead = std::variant<BleDevicesDoc, RegistryMissing, RegistryMalformed, IoError>;

// Only a file that does not exist is missing; every other failure to open or read it is the
// I/O error.
RegistryRead read_registry_text(const std::filesystem::path& path);

}  // namespace scrivanta::platform::ble_devices
