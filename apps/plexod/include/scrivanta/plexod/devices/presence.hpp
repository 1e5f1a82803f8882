#pragma once
// Presence: the service keeps telling every registered device that a computer running it is
// there, and notices when a device stops answering.
//
// One task walks every session of every registered device every 5 s (the first pass at once; a
// pass that overruns is followed by the passes that fell due, back to back). A session not yet
// greeted gets a host hello, a greeted one a host heartbeat; three heartbeats missed in a row mark
// the device unreachable, the next answered one connected again. Every 12th pass forgets who was
// greeted, so each session is greeted again about once a minute. After an answered hello the
// device's follow-up work runs: a snapshot refresh when the session knew no capabilities, the
// host-account check, the bond status and the slot OS-profile auto-fill.
//
// Sessions are handled one after another, and every call presence makes of a session or for a
// device is bounded (never shorter than the drivers' own limits): a device that never answers
// slows a pass down by the bound, but cannot hold up the greeting, heartbeats and unreachable
// detection of the others.
//
//   auto follow_ups = std::make_shared<PresenceFollowUps>();      // the do-nothing services
//   spawn(executor, run_presence({.manager = manager, .follow_ups = follow_ups}));

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/device_driver/operation_error.hpp"
#include "scrivanta/plexod/devices/greeting.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::plexod::devices {

inline constexpr std::chrono::seconds kPresencePeriod{5};
inline constexpr std::uint64_t kRegreetEveryPasses = 12;
inline constexpr std::uint32_t kUnreachableMisses = 3;

// Every hello carries the host values of greeting.hpp (a Linux host, capability mask 1).
inline constexpr std::uint32_t host_os_code() { return static_cast<std::uint32_t>(kHostOsProfile); }

// The bound on one hello, heartbeat, refresh, account check or bond-status read: above the
// drivers' own request limits (5 s per keyboard operation, 10 s per snapshot refresh), so it only
// ever cuts a call the driver itself would not end.
inline constexpr std::chrono::seconds kPresenceCallBound{15};
// The bound on one slot OS-profile auto-fill: the set-profile transaction it waits for runs under
// the slots family's 30 s limit.
inline constexpr std::chrono::seconds kAutoFillBound{35};

// The answer of a slot OS-profile auto-fill.
struct AutoFillOutcome {
  enum class Kind { Filled, Unchanged, Failed };
  Kind kind = Kind::Unchanged;
  std::string error;  // Failed: why

  static AutoFillOutcome filled() { return {Kind::Filled, {}}; }
  static AutoFillOutcome unchanged() { return {Kind::Unchanged, {}}; }
  static AutoFillOutcome failed(std::string why) { return {Kind::Failed, std::move(why)}; }
};

// The follow-up services of an answered hello that other families own: the host-account check of
// drafting devices and the slot OS-profile auto-fill of keyboards. This base class does nothing
// (the account verdict stays as it is, no slot changes) until those families provide theirs.
class PresenceFollowUps {
 public:
  virtual ~PresenceFollowUps() = default;
  // Re-asserts the stored host account on the device; failures are the service's to log and keep
  // the previous verdict.
  virtual boost::asio::awaitable<void> assert_account_match(std::string device_id);
  // Fills the slot's OS profile with `os` when the slot is stored with none set.
  virtual boost::asio::awaitable<AutoFillOutcome> auto_fill_slot_os_profile(std::string device_id,
                                                                            std::uint8_t slot_index,
                                                                            protocol::OsProfile os);
};

struct PresenceOptions {
  std::shared_ptr<device_driver::DeviceManager> manager;
  // Null: the do-nothing follow-ups.
  std::shared_ptr<PresenceFollowUps> follow_ups;
  // The pass interval's and the bounds' clock; the real monotonic clock when null.
  runtime::Clock* clock = nullptr;
  std::chrono::milliseconds call_bound = kPresenceCallBound;
  std::chrono::milliseconds auto_fill_bound = kAutoFillBound;
  // Told the number of every pass that has finished (diagnostics and tests follow the rhythm).
  std::function<void(std::uint64_t)> after_pass;
};

// The slot an answered hello on this session auto-fills: 0 over USB, the Bluetooth slot + 1 over
// Bluetooth LE; none for a Bluetooth session that reports no slot and for any other transport.
std::optional<std::uint8_t> auto_fill_slot_index(const device_driver::DeviceSession& session);

// The presence task; it runs until it is aborted (the runtime stops).
boost::asio::awaitable<void> run_presence(PresenceOptions options);

}  // namespace scrivanta::plexod::devices
