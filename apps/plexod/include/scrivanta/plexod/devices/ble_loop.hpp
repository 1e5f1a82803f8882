#pragma once
// The Bluetooth device loop: finds the keyboards of the Korrin family over Bluetooth LE, opens a
// session to each one that may be used, registers it with the device manager, watches it until it
// goes away, and keeps away for a while from keyboards that keep failing (breaker.hpp).
//
// The loop waits until a keyboard of the family is known on this computer or a rescan is asked
// for. Then every 3 s it reaps the session tasks that ended, scans (bounded by 30 s) and starts a
// session task for each keyboard found that is not open already, not backing off, not held over
// USB, not forgotten, and that this computer may use: a keyboard BlueZ reports paired or bonded,
// or one the Bluetooth registry knows. Others are logged once and left alone, so the service never
// connects to a stranger's keyboard. A rescan request seen while running clears every breaker and
// makes the scans of the next 70 s thorough.
//
// A session task opens (bounded by 45 s), probes the control channel, lets the registry refuse a
// forgotten keyboard, greets the keyboard, registers it and probes it every 5 s until it goes
// away, is forgotten or stops answering (10 s per probe); then detaches it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/device_driver/operation_error.hpp"
#include "scrivanta/device_driver/session.hpp"
#include "scrivanta/ipc_server/accessibility.hpp"
#include "scrivanta/korrin_driver/korrin_ble_source.hpp"
#include "scrivanta/platform/stores/ble_registry.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::plexod::devices {

inline constexpr std::string_view kBleLoopTarget = "scrivanta_plexod::devices";
inline constexpr std::chrono::seconds kBleBoostWindow{70};
inline constexpr std::chrono::seconds kBleScanBound{30};
inline constexpr std::chrono::seconds kBleOpenBound{45};
inline constexpr std::chrono::seconds kBleProbeBound{10};

struct BleIntervals {
  std::chrono::milliseconds probe_interval{5000};  // between liveness probes of a session
  std::chrono::milliseconds scan_interval{3000};   // between scan passes
};

// One keyboard a scan found.
struct ScannedPeripheral {
  std::string id;
  // BlueZ reports it paired or bonded with this computer.
  bool paired_or_bonded = false;
};

// A family's Bluetooth LE source, as the loop drives it.
class BleDeviceSource {
 public:
  virtual ~BleDeviceSource() = default;
  virtual std::string display_name() const = 0;
  virtual std::string log_target() const = 0;
  virtual BleIntervals intervals() const = 0;
  // The family's keyboards found now; `boosted` asks for a thorough pass.
  virtual boost::asio::awaitable<device_driver::OpResult<std::vector<ScannedPeripheral>>> scan(std::size_t active,
                                                                                               bool boosted) = 0;
  virtual boost::asio::awaitable<device_driver::OpResult<device_driver::SessionHandle>> open(
      std::string peripheral_id) = 0;
};

// The keyboard driver's Bluetooth source behind that interface.
std::shared_ptr<BleDeviceSource> korrin_ble_device_source(korrin_driver::KorrinBleSourceOptions options);

// How a session task ended.
enum class BleOpenOutcomeKind : std::uint8_t {
  WireDead = 0,    // the link opened but the control channel did not answer the first probe
  OpenFailed = 1,  // the open failed or took longer than 45 s
  Settled = 2,     // registered and ended, or refused by the registry
};
struct BleOpenOutcome {
  BleOpenOutcomeKind kind = BleOpenOutcomeKind::Settled;
  std::optional<std::string> serial;
  friend bool operator==(const BleOpenOutcome&, const BleOpenOutcome&) = default;
};

// What the loop tells after every pass.
struct BlePassReport {
  std::uint64_t pass = 0;
  std::size_t active_sessions = 0;     // session tasks not reaped yet
  std::uint64_t sessions_started = 0;  // by this run, in all
  std::size_t breakers = 0;
};

// The attach-time host greeting a session gets between its probe and its registration.
using BleGreeting = std::function<boost::asio::awaitable<void>(device_driver::SessionHandle)>;

struct BleLoopParts {
  std::shared_ptr<BleDeviceSource> source;
  std::shared_ptr<platform::ble_devices::BleRegistry> registry;
  std::shared_ptr<device_driver::DeviceManager> manager;
  // None: the loop starts scanning at once.
  std::optional<ipc_server::permission::KeyboardKnownFlag> known_keyboard;
  // The rescan count when the loop was spawned: a later count passes the gate of every run.
  std::uint64_t rescans_at_spawn = 0;
  // Empty: no greeting.
  BleGreeting greet;
  // The real monotonic clock when null.
  runtime::Clock* clock = nullptr;
  // Told the number of every pass that has finished, and the peripheral id of every session task
  // that has ended (diagnostics and tests follow the rhythm): the next pass reaps that task.
  std::function<void(const BlePassReport&)> after_pass;
  std::function<void(const std::string&)> after_session;
};

// The breaker key of a peripheral: its serial learned from an earlier session, else the one the
// registry's peripheral cache holds, else the peripheral id itself.
std::string breaker_key_for(const std::string& peripheral_id, const std::map<std::string, std::string>& serials,
                            const platform::ble_devices::BleRegistry& registry);

// One run of the loop; it runs until it is aborted.
boost::asio::awaitable<void> ble_device_loop(BleLoopParts parts);

// One session task.
boost::asio::awaitable<BleOpenOutcome> run_ble_session(std::string peripheral_id, BleLoopParts parts);

}  // namespace scrivanta::plexod::devices
