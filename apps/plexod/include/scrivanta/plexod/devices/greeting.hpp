#pragma once
// The first greeting of a freshly opened device session, sent before the session is registered so
// the device knows at once that a computer running the service is there. The periodic greeting
// that follows uses the same host values.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/session.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::plexod::devices {

// What every host hello of the service carries: the computer is a Linux host with capability
// mask 1. A keyboard receives both values, a drafting device only the mask.
inline constexpr protocol::OsProfile kHostOsProfile = protocol::OsProfile::linux_os;
inline constexpr std::uint32_t kHostCapabilityMask = 1;
// How long the first greeting waits for its answer before registration goes ahead without it.
inline constexpr std::chrono::seconds kFirstHelloBound{3};

inline constexpr std::string_view kPresenceTarget = "scrivanta_plexod::presence";

// Greets `session` with the host values and waits at most kFirstHelloBound on `clock`. A failure
// or a missing answer is logged at debug level and forgotten: the caller registers the session in
// every case. An answer that arrives at the deadline still counts as answered.
boost::asio::awaitable<void> first_host_hello(device_driver::DeviceSession& session, runtime::Clock& clock);

}  // namespace scrivanta::plexod::devices
