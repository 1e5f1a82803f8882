#pragma once
// The start-failure record (plexod-startup-failure.json, or -<instance>.json, in the local data
// folder): why the last start of the service ended before its listeners were open, for the
// desktop application to show. It exists after a start exactly when that start failed.
//
// One process-wide flag, start_in_progress, makes a failed start recorded at most once: the
// start-up sets it when it installs its panic hook, and every consumer (listeners up, the entry's
// failure path, the panic hook) takes it with an atomic swap to false.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/platform/io_error.hpp"

namespace scrivanta::platform::logs {

inline constexpr std::string_view kDaemonVersion = "1.0.1";

struct StartupFailure {
  std::string reason;
  std::string at;  // RFC 3339 UTC, or empty when the clock gave nothing
  std::string daemon_version;
  bool operator==(const StartupFailure&) const = default;
};

// The record's text: "{", one member per line with a two-blank indent, "}" without a line feed.
std::string start_failure_text(const StartupFailure& record);

// Writes the record for `reason` at startup_failure_path(), privately (0600) and atomically.
std::expected<void, IoError> write_start_failure_record(std::string_view reason, std::string_view version);
// Removes the record; never reports anything.
void clear_start_failure_record();

// Logs ERROR "Plexo’s background service couldn’t start" (field reason) and writes the record with
// the version "1.0.1"; a failed write is logged at WARN and goes no further.
void record_start_failure(std::string_view reason);

// The desktop application's reading: all three members as text, other members ignored; a record
// that does not read that way, or no file, is none.
std::optional<StartupFailure> read_start_failure_at(const std::filesystem::path& path);
std::optional<StartupFailure> read_start_failure_record();

// The start-in-progress flag.
void set_start_in_progress();
// Atomically reads and clears it: true for exactly one caller per start.
bool take_start_in_progress();

}  // namespace scrivanta::platform::logs
