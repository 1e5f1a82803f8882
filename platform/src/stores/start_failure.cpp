/*
 * Keeps a small JSON record of why the background service failed to start, so that it can be read
 * back later. record_start_failure logs the reason and then writes the record; the read functions
 * turn the file back into a StartupFailure, and the clear function deletes it. The writer builds
 * its text by hand while the reader goes through record_type, so the member names in both must
 * stay equal. A separate atomic flag notes that a start is under way.
 */
#include "scrivanta/platform/stores/start_failure.hpp"

#include <unistd.h>

#include <atomic>
#include <system_error>

#include "scrivanta/platform/clock.hpp"
#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::platform::logs {

namespace fs = std::filesystem;
namespace json = protocol::json;

namespace {

constexpr std::string_view kStartupTarget = "scrivanta_plexod::startup";

std::atomic<bool> start_in_progress{false};

const json::Type& record_type() {
  static const json::RecordType type = json::record<StartupFailure>("StartupFailure")
                                           .field("reason", &StartupFailure::reason)
                                           .field("at", &StartupFailure::at)
                                           .field("daemon_version", &StartupFailure::daemon_version);
  return type;
}

}  // namespace

void set_start_in_progress() { start_in_progress.store(true); }
// The exchange reads and clears in one step, so after one set only the first caller gets true,
// even when several threads ask at once.
bool take_start_in_progress() { return start_in_progress.exchange(false); }

// The literals hold no quotes around the values because append_quoted adds them. The result is an
// object indented by two spaces, with no newline at the end.
std::string start_failure_text(const StartupFailure& record) {
  std::string out = "{\n  \"reason\": ";
  json::append_quoted(out, record.reason);
  out += ",\n  \"at\": ";
  json::append_quoted(out, record.at);
  out += ",\n  \"daemon_version\": ";
  json::append_quoted(out, record.daemon_version);
  out += "\n}";
  return out;
}

std::expected<void, IoError> write_start_failure_record(std::string_view reason, std::string_view version) {
  auto path = startup_failure_path();
  if (!path) {
    return std::unexpected(
        IoError::custom(IoErrorKind::NotFound, "could not determine user directories for the current platform"));
  }
  // The record goes only into a folder of the user's own: a start refused because someone else
  // owns that folder must not leave a file there for them.
  if (const fs::path parent = path->parent_path(); !parent.empty()) {
    if (auto secured = create_own_folder(parent); !secured) return std::unexpected(std::move(secured.error()));
  }
  // If the clock gives no time, the record is still written, with an empty "at".
  StartupFailure record{std::string(reason), time::now_rfc3339().value_or(""), std::string(version)};
  return write_atomically(*path, start_failure_text(record), FileVisibility::Private);
}

void clear_start_failure_record() {
  // The result of unlink is ignored, so a record that does not exist is no error.
  if (auto path = startup_failure_path()) ::unlink(path->c_str());
}

void record_start_failure(std::string_view reason) {
  log_event(LogLevel::Error, kStartupTarget, "Plexo\u2019s background service couldn\u2019t start",
            {{"reason", std::string(reason)}});
  // Failing to write the record is only logged as a warning; the caller is not told.
  if (auto written = write_start_failure_record(reason, kDaemonVersion); !written) {
    log_event(LogLevel::Warn, kStartupTarget, "couldn\u2019t record why the start failed for the app",
              {{"error", written.error().text}});
  }
}

// An unreadable file and text that does not decode both come back as nullopt, so callers cannot
// tell them from an absent record.
std::optional<StartupFailure> read_start_failure_at(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  StartupFailure record;
  if (!json::read_from_text(record_type(), *bytes, &record)) return std::nullopt;
  return record;
}

std::optional<StartupFailure> read_start_failure_record() {
  auto path = startup_failure_path();
  if (!path) return std::nullopt;
  return read_start_failure_at(*path);
}

}  // namespace scrivanta::platform::logs
