#pragma once

// The host's Bluetooth adapter and discovery of keyboards over Bluetooth LE: the process-wide
// adapter handle (opened once, after the adapter is powered), the keyboards the operating system
// already holds connected, and a short scan for keyboards advertising the keyboard service.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/korrin_host_ble/bluez_connection.hpp"
#include "scrivanta/korrin_host_core/host_error.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace korrin::host::ble {

using namespace std::chrono_literals;

inline constexpr std::string_view KORRIN_SERVICE_UUID = "82d94d8a-2d88-45d6-9bb8-67f45740a8c9";
inline constexpr std::string_view HID_SERVICE_UUID = "00001812-0000-1000-8000-00805f9b34fb";
inline constexpr auto SCAN_WINDOW = 5s;
inline constexpr std::size_t CANDIDATE_LIMIT = 4;
// The name prefix the keyboard driver passes.
inline constexpr std::string_view KORRIN_NAME_PREFIX = "Korrin";

// A 48-bit Bluetooth address, most significant byte first.
struct BleAddress {
  std::array<std::uint8_t, 6> bytes{};
  bool operator==(const BleAddress&) const = default;
  // "0A:1B:2C:3D:4E:5F"
  std::string text() const;
  // Six ':'-separated hexadecimal parts of 0..255, either letter case.
  static std::optional<BleAddress> parse(std::string_view text);
};

// A shared handle of the opened adapter. Copies share the BlueZ connection, which lives as long
// as any handle.
struct BleAdapter {
  std::string path;  // "/org/bluez/hci0"
  std::string name;  // "hci0"
  std::shared_ptr<BluezConnection> bus;
  // The monotonic clock of the scan window and the link's deadlines.
  std::shared_ptr<scrivanta::runtime::Clock> clock;
};

// A BlueZ device object below the adapter.
struct BleDevice {
  std::string path;          // "/org/bluez/hci0/dev_0A_1B_2C_3D_4E_5F"
  std::string adapter_name;  // "hci0"
  BleAddress address;
  std::shared_ptr<BluezConnection> bus;

  // The handle BlueZ forms for `address` below the adapter; no BlueZ call.
  static BleDevice for_address(const BleAdapter& adapter, const BleAddress& address);
};

// One keyboard found by discovery or named by address.
struct BleCandidate {
  BleDevice device;
  // The operating system already holds the connection (connected-devices enumeration); a link
  // to it never disconnects the device.
  bool os_connected = false;
  // BlueZ's pairing state at discovery time (false when unreadable or not reported), so a device
  // loop can connect on its own only to keyboards already bonded with this host.
  bool paired = false;
  bool bonded = false;
  std::optional<std::string> name;  // the device's Alias
};

// The process-wide adapter: opened on first use (one open at a time; a failed open leaves the
// cell empty for the next caller), then the same handle for the rest of the process.
asio::awaitable<std::expected<BleAdapter, HostError>> shared_adapter();

// Opens the default adapter: "hci0" when present, else the first name in byte order; waits,
// without a time limit, until it is powered. Not called directly except by the cell (and tests,
// which pass their own clock).
asio::awaitable<std::expected<BleAdapter, HostError>> open_default_adapter(
    std::shared_ptr<scrivanta::runtime::Clock> clock = {});

// The keyboards the operating system holds connected that expose the keyboard or the HID
// service and whose name passes the prefix; all with os_connected true. Never fails: a failed
// enumeration logs a warning and gives no devices.
asio::awaitable<std::vector<BleCandidate>> connected_keyboards(const BleAdapter& adapter, std::string prefix);

// Keyboards advertising the keyboard service within SCAN_WINDOW, not connected, not in `known`
// and passing the prefix; all with os_connected false. Returns early once known plus found reach
// CANDIDATE_LIMIT.
asio::awaitable<std::expected<std::vector<BleCandidate>, HostError>> scan_keyboards(
    const BleAdapter& adapter, std::string prefix, const std::vector<BleCandidate>& known);

bool name_matches_prefix(std::string_view prefix, const std::optional<std::string>& name);

// Waits until the device reports its GATT services resolved, or `deadline` passes (error), or the
// device disconnects (error).
asio::awaitable<std::expected<void, DbusError>> wait_services_resolved(const BleDevice& device,
                                                                       scrivanta::runtime::Clock& clock,
                                                                       scrivanta::runtime::Clock::time_point deadline);

// The GATT service objects below the device whose UUID is `uuid`, in BlueZ's listing order; the
// services must be resolved.
asio::awaitable<std::expected<std::vector<std::string>, DbusError>> services_with_uuid(const BleDevice& device,
                                                                                       std::string_view uuid);

}  // namespace korrin::host::ble
