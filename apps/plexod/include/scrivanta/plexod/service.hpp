#pragma once
// The service body: start steps, registrations, device tasks, listeners, the wait for a stop and
// the clean-up; and the process entry around it.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/platform/os/spare_cpu.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/plexod/error.hpp"
#include "scrivanta/plexod/listeners.hpp"
#include "scrivanta/protocol/enums.hpp"

namespace scrivanta::plexod {

inline constexpr std::string_view kDaemonVersion = "1.0.1";
inline constexpr std::string_view kBuildId = "1b5c7ab";

// How the service's loops wait for work: a client calling back-to-back finds the connection's
// loop awake for its next call rather than waking an idle CPU for each one; a loop polls only
// after a sleep this short, and only while the machine has a CPU to spare.
inline constexpr std::chrono::microseconds kLoopPollBeforeSleep{50};
inline constexpr bool (*kLoopPollWhile)() noexcept = &platform::os::spare_cpu;

// Runs the service until it stops (success) or its start fails. In manifest mode it prints the
// method manifest and ends the process with status 0 instead of returning.
boost::asio::awaitable<Result<void>> run_service(platform::ServiceDirs dirs, bool manifest_mode,
                                                 protocol::UpdateChannel channel);

// The blocking clean-up: the families' shutdown steps, then the socket, lock and discovery files.
void shutdown_cleanup(const std::vector<std::function<void()>>& steps,
                      const std::optional<std::filesystem::path>& uds_path);

// Reads the process arguments and runs one mode; answers the exit status.
boost::asio::awaitable<Result<int>> async_main(std::vector<std::string> args);

// Builds the runtime, runs async_main on it, drops the runtime; answers the exit status (the
// error report is written to standard error first).
int service_main(int argc, char** argv);

}  // namespace scrivanta::plexod
