#pragma once

// The keyboards' Bluetooth LE device source: discovery that rations the radio scan, and the
// opening of a peripheral into a keyboard session (connection, actor, and the keyboard's serial
// from the link or, after a "sync" echo, from the keyboard itself).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivanta/device_driver/operation_error.hpp"
#include "scrivanta/device_driver/session.hpp"
#include "scrivanta/korrin_host_ble/adapter.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::korrin_driver {

namespace dd = scrivanta::device_driver;

struct DiscoveredPeripheral {
  std::string id;  // the address as a JSON string: "\"0A:1B:2C:3D:4E:5F\""
  std::optional<std::string> name;
  // BlueZ's pairing state when the keyboard was found: a keyboard neither paired nor bonded with
  // this computer belongs, as far as the service can tell, to someone else.
  bool paired = false;
  bool bonded = false;
  friend bool operator==(const DiscoveredPeripheral&, const DiscoveredPeripheral&) = default;
};

inline constexpr auto kFullDiscoveryHoldOff = std::chrono::seconds(30);
inline constexpr std::string_view kBleNameFilter = "Korrin";
// The Echo request with the byte string "sync": length, the four bytes, the CRC.
inline constexpr std::uint8_t kSyncEcho[] = {0x04, 0x73, 0x79, 0x6E, 0x63, 0xD7};

std::string peripheral_id(const korrin::host::ble::BleAddress& address);
// The address in a peripheral id: optional white space, the JSON string, optional white space.
std::optional<korrin::host::ble::BleAddress> parse_peripheral_id(std::string_view id);

struct KorrinBleSourceOptions {
  boost::asio::any_io_executor executor;
  // Where the adapter comes from; the process-wide shared adapter when empty.
  std::function<boost::asio::awaitable<std::expected<korrin::host::ble::BleAdapter, korrin::host::HostError>>()>
      adapter;
  // The clock of the scan ration and of the actor's deadlines; the real one when null.
  std::shared_ptr<runtime::Clock> clock;
};

class KorrinBleSource {
 public:
  explicit KorrinBleSource(KorrinBleSourceOptions options);

  std::string_view display_name() const { return "Korrin"; }
  std::string_view loop_target() const { return "scrivanta-plexod.devices-ble"; }
  std::pair<std::chrono::seconds, std::chrono::seconds> liveness_timing() const {
    return {std::chrono::seconds(5), std::chrono::seconds(3)};
  }

  // A full discovery (enumeration and scan) while a pairing window is open, or when nothing is
  // tracked and the last full one is 30 s old; else the connected keyboards only.
  boost::asio::awaitable<std::expected<std::vector<DiscoveredPeripheral>, dd::OperationError>> discover(
      std::size_t tracked, bool pairing_window_open);
  boost::asio::awaitable<std::expected<dd::SessionHandle, dd::OperationError>> open(std::string id) const;

 private:
  boost::asio::awaitable<std::expected<korrin::host::ble::BleAdapter, korrin::host::HostError>> adapter() const;
  runtime::Clock& clock() const { return options_.clock ? *options_.clock : runtime::steady_clock(); }

  KorrinBleSourceOptions options_;
  std::mutex mutex_;
  std::optional<runtime::Clock::time_point> last_full_;
};

}  // namespace scrivanta::korrin_driver
