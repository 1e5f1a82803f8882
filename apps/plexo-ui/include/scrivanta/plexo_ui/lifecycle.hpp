#pragma once
// Coordinating with the running service before the application restarts, repairs, updates or
// uninstalls it: ask it (system.prepareForLifecycle, no handshake, 4 s for connecting and the
// call together), let a refusal reach the user, let an older, missing or stopped service go on,
// and after an acceptance give it about 5 s (20 checks 250 ms apart) to stop. Every step is kept
// in two files of the settings folder: the latest record, and a history of at most 100 lines.
//
//   LifecycleCoordination coordination;                    // the real clock, discovery, systemctl
//   auto refusal = co_await coordination.prepare_daemon_for_lifecycle(LifecycleOperation::restart);
//   if (refusal) co_return std::unexpected(*refusal);       // a text for the user
//
// The coordination holds no lock and never stops the service itself; the restart and repair
// work that follow take the supervision lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_client/endpoints.hpp"
#include "scrivanta/plexo_ui/commands.hpp"
#include "scrivanta/plexo_ui/supervision.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::runtime {
class Runtime;
}

namespace scrivanta::plexo_ui {

using protocol::LifecycleOperation;

inline constexpr std::string_view kLastLifecycleStatusFile = "last-lifecycle-status.json";
inline constexpr std::string_view kLifecycleHistoryFile = "lifecycle-history.jsonl";
inline constexpr std::size_t kLifecycleHistoryMaxLines = 100;
inline constexpr std::size_t kLifecycleHistoryKeptLines = 50;

// The phases the coordination records; other work (the self-update) records phases of its own.
namespace lifecycle_phase {
inline constexpr std::string_view preparing = "preparing";
inline constexpr std::string_view already_stopped = "daemon-already-stopped";
inline constexpr std::string_view refused = "refused";
inline constexpr std::string_view predates_api = "daemon-predates-lifecycle-api";
inline constexpr std::string_view grace_elapsed = "grace-period-elapsed";
inline constexpr std::string_view stopped = "daemon-stopped";
inline constexpr std::string_view failed = "coordination-failed";
inline constexpr std::string_view timed_out = "coordination-timed-out";
}  // namespace lifecycle_phase

struct LifecycleStatusRecord {
  LifecycleOperation operation = LifecycleOperation::restart;
  std::string phase;
  std::optional<std::string> detail;
  std::uint64_t unix_timestamp = 0;  // whole seconds
  bool operator==(const LifecycleStatusRecord&) const = default;
};

// last-lifecycle-status.json: pretty, two-space indent, no line feed after the brace.
std::string lifecycle_status_text(const LifecycleStatusRecord& record);
// One line of lifecycle-history.jsonl, compact, without its line feed.
std::string lifecycle_history_line(const LifecycleStatusRecord& record);
// The history text after appending `line`: the old text exactly as read plus the line and a line
// feed; when that holds more than 100 lines, only the last 50, each ended by a line feed.
std::string append_history_line(std::string_view old_text, std::string_view line);

// Writes both files into `folder` (created when missing). Every failure is swallowed; writers of
// this process take turns.
void record_lifecycle_status_in(const std::filesystem::path& folder, const LifecycleStatusRecord& record);
// Whole seconds since the epoch from the system clock; 0 before 1970.
std::uint64_t unix_seconds_now();
// The settings folder of the resolved per-user folders, the system clock; nothing when the folders
// cannot be resolved.
void record_lifecycle_status(LifecycleOperation operation, std::string_view phase,
                             std::optional<std::string> detail = std::nullopt);

struct PrepareForLifecycleResponse {
  bool accepted = false;
  std::uint32_t activeFirmwareInstalls = 0;
  std::uint32_t activeOfflineUpdates = 0;  // 0 when absent
};
const protocol::json::Type& json_type(protocol::json::TypeTag<PrepareForLifecycleResponse>);

// The text for a refusal with these counts.
std::string refusal_text(std::uint32_t firmware_installs, std::uint32_t offline_updates);

inline constexpr std::string_view kTimedOutText =
    "Plexo's background service did not respond to the safe-shutdown request. Try again; if this persists, restart "
    "your computer.";
std::string coordination_failed_text(std::string_view error);

// What the coordination depends on; tests hand in their clock and folders.
struct LifecycleCoordination {
  // The 4 s limit, the call bounds and the 250 ms pauses.
  runtime::Clock* clock = &runtime::steady_clock();
  // The service's endpoints from its discovery file; none when there is no usable file.
  std::function<std::optional<ipc_client::ClientEndpoints>()> discover = default_discovery;
  // Whether the unit is active: systemctl on the calling (blocking) thread.
  std::function<std::expected<bool, platform::AutostartError>()> unit_active = unit_is_active;
  // Where steps are recorded.
  std::function<void(LifecycleOperation, std::string_view, std::optional<std::string>)> record =
      record_lifecycle_status;

  static std::optional<ipc_client::ClientEndpoints> default_discovery();

  // Active or not, or "background-service health check failed: …". Must run inside a runtime:
  // systemctl runs on its blocking pool.
  boost::asio::awaitable<std::expected<bool, std::string>> daemon_health_check() const;
  // Nothing when the caller may go on, else the text for the user.
  boost::asio::awaitable<std::optional<std::string>> prepare_daemon_for_lifecycle(LifecycleOperation operation) const;
};

inline constexpr std::string_view kRestartInFlightText =
    "A firmware update is in progress. Wait for it to finish before restarting Plexo's background service.";
inline constexpr std::string_view kRepairInFlightText =
    "A firmware update is in progress. Plexo will repair its background service after the update finishes.";

// The two commands built on the coordination.
struct LifecycleCommands {
  LifecycleCoordination coordination;
  Supervision supervision;
  // The runtime the commands' tasks run on; null while there is none.
  std::function<runtime::Runtime*()> runtime;

  // Null, or the error text.
  boost::asio::awaitable<CommandAnswer> restart_daemon(bool firmware_update_in_flight) const;
  // The RepairOutcome (also when not ok), or the error text.
  boost::asio::awaitable<CommandAnswer> repair_daemon(bool firmware_update_in_flight) const;
};

// Fills restart_daemon and repair_daemon.
void register_lifecycle_commands(CommandHandler& handler, std::shared_ptr<const LifecycleCommands> commands);

}  // namespace scrivanta::plexo_ui
