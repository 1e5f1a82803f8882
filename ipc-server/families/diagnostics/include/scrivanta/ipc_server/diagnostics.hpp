#pragma once
// diagnostics.logs.tail: the newest lines of the service's own log, filtered by age and level,
// with secrets and private paths removed, oldest first.
//
//   auto logs = std::make_shared<const diagnostics::LogFileSource>(diagnostics::LogFileSource{dirs.logs});
//   dispatcher::register_diagnostics(router, logs);
//
// The daily files "<prefix>.<year-month-day>" are read backwards in 64 KiB chunks and only as far
// as the selection needs; at most two reads run at once, and a call that gets no answer within
// 10 s (on the given clock) answers the timeout error while its read finishes in the background.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/platform/log/redact.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/semaphore.hpp"

namespace scrivanta::ipc_server::diagnostics {

namespace json = protocol::json;
using protocol::LogLevel;

inline constexpr std::string_view kLogFilePrefix = "scrivanta-plexod.log";
inline constexpr std::size_t kChunkBytes = 65536;
inline constexpr std::uint32_t kDefaultMaxLines = 500;
inline constexpr std::uint32_t kLineLimit = 2000;
inline constexpr std::uint64_t kLevelScanLimit = 100000;
inline constexpr std::chrono::seconds kTailDeadline{10};
inline constexpr std::size_t kReadPermits = 2;

// The service's log files: the current file and its dated siblings (every regular file whose
// UTF-8 name begins with `file_name`), created once at start-up and shared.
struct LogFileSource {
  std::filesystem::path dir;
  std::string file_name = std::string(kLogFilePrefix);

  // Hands every non-blank line of every log file to `visitor`, newest file first (names in
  // descending byte order) and, within a file, last line first; each line decoded as UTF-8
  // (invalid bytes as U+FFFD) without its trailing carriage returns. The visitor returns true to
  // stop. Files are read backwards in blocks of at most 64 KiB, so memory stays bounded by one
  // block and the longest line. A folder that cannot be listed, an entry or its metadata that
  // cannot be read, or a file that cannot be read ends the walk with the system's error text.
  // Blocking.
  std::expected<void, std::string> for_each_line_newest_first(
      const std::function<bool(std::string_view)>& visitor) const;
};

struct DiagnosticsLogsTailRequest {
  std::optional<std::uint32_t> max_lines;
  std::optional<std::uint32_t> max_age_hours;
  std::optional<LogLevel> min_level;
  std::optional<std::uint32_t> recent_lines;
};
const json::Type& json_type(json::TypeTag<DiagnosticsLogsTailRequest>);

struct LogTailEntry {
  LogLevel level = LogLevel::info;
  std::string message;
  std::string raw;
  std::string target;
  std::string timestamp;
  bool operator==(const LogTailEntry&) const = default;
};

struct LogTail {
  std::vector<LogTailEntry> entries;  // oldest first
  bool recent_truncated = false;
  bool tail_truncated = false;
  json::Value to_value() const;
};

// What the read of one request needs besides the request.
struct TailReadContext {
  std::shared_ptr<const LogFileSource> source;
  std::chrono::system_clock::time_point now_utc;
  const platform::PathRedactionContext* paths = nullptr;  // null: the service-wide context
};

// The read itself (blocking): selection, redaction, entries.
std::expected<LogTail, std::string> read_log_tail(const TailReadContext& context,
                                                  const DiagnosticsLogsTailRequest& request);

// The header of one line, decoded without building a JSON tree: the top-level "timestamp" and
// "level" string members, when present.
struct LineHeader {
  std::optional<std::string> timestamp;
  std::optional<std::string> level;
};
LineHeader scan_line_header(std::string_view line);
// "trace".."error" in any letter case; info otherwise.
LogLevel level_of(const std::optional<std::string>& level);
// An RFC 3339 date-time as Unix seconds and nanoseconds.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};
std::optional<Instant> parse_rfc3339(std::string_view text);

struct LogTailOptions {
  runtime::Clock* clock = &runtime::steady_clock();  // the 10 s deadline
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
  std::optional<platform::PathRedactionContext> paths;  // none: the service-wide context
  runtime::Clock::duration deadline = kTailDeadline;
  // The read permits, shared by every call (two unless a test gives its own).
  std::shared_ptr<runtime::Semaphore> permits;
  // The read that runs on the blocking pool (read_log_tail unless a test gives its own).
  std::function<std::expected<LogTail, std::string>(const TailReadContext&, const DiagnosticsLogsTailRequest&)> read;
};

}  // namespace scrivanta::ipc_server::diagnostics

namespace scrivanta::ipc_server::dispatcher {

// diagnostics.logs.tail: Requires(Diagnostics), call, bound 10000 ms; two read permits.
void register_diagnostics(MethodRouter& router, std::shared_ptr<const diagnostics::LogFileSource> source,
                          diagnostics::LogTailOptions options = {});

}  // namespace scrivanta::ipc_server::dispatcher
