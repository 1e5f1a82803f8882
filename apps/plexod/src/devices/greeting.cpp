#include "scrivanta/plexod/devices/greeting.hpp"

#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::plexod::devices {

boost::asio::awaitable<void> first_host_hello(device_driver::DeviceSession& session, runtime::Clock& clock) {
  const std::string wire_id = session.wire_id();
  // The hello starts before the deadline is taken, so an answer ready at once always wins.
  auto answer = co_await runtime::timeout(
      clock, kFirstHelloBound, session.host_hello(static_cast<std::uint32_t>(kHostOsProfile), kHostCapabilityMask));
  if (!answer) {
    platform::log_event(platform::LogLevel::Debug, kPresenceTarget,
                        "first host_hello unanswered; registering without it", {{"wire_id", wire_id}});
  } else if (!*answer) {
    platform::log_event(platform::LogLevel::Debug, kPresenceTarget, "first host_hello failed; registering without it",
                        {{"wire_id", wire_id}, {"error", answer->error().display()}});
  }
}

}  // namespace scrivanta::plexod::devices
