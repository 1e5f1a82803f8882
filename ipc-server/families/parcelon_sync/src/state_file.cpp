/*
 * Keeps the sync's memory between passes in one JSON document: the last agreed base for the user,
 * plus a base and device id per device folder. Loading reports no error; a file that is absent or
 * can't be used yields an empty state. set_base and base_of work on the state in memory, and
 * nothing reaches the disk until save_sync_state, which looks at the existing file under a lock
 * before it replaces it.
 */
#include "scrivanta/ipc_server/parcelon_sync/state_file.hpp"

#include <utility>

#include "scrivanta/api/sync_results.hpp"
#include "scrivanta/parcelon_client/client.hpp"
#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/set_aside.hpp"
#include "scrivanta/platform/documents/sibling_lock.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

namespace {

// The file's text, none when it cannot be read at all.
std::optional<std::string> read_state_text(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing; a missing path and a directory
  // both come back as none.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto text = platform::read_whole_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The state read from its text. The record reader would also take an array by position; the
// file is an object.
std::expected<SyncStateFile, std::string> parse_state(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // The npos test must come first, since blank text has no character to index. For "  []" the
  // first non-blank is at 2 and is '[', so the text is refused before the record reader could take
  // it by position.
  if (first == std::string_view::npos || text[first] != '{') {
    return std::unexpected(std::string("invalid type: expected struct SyncStateFile as a JSON object"));
  }
  auto parsed = protocol::json::from_text<SyncStateFile>(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  return std::move(*parsed);
}

// Why the text is no state this build may write over; none when it is one.
std::optional<std::string> unusable_problem(std::string_view text) {
  auto parsed = parse_state(text);
  if (!parsed) return parsed.error();
  // A schema equal to or below this build's passes; a higher one counts as unusable, because
  // writing over it would lose what the newer build stored.
  if (parsed->schema_version > kStateSchemaVersion) {
    return "written by a newer Plexo (schema " + std::to_string(parsed->schema_version) + ")";
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path state_file_path(const std::filesystem::path& config_dir) { return config_dir / kStateFileName; }

SyncStateFile load_sync_state(const std::filesystem::path& config_dir) {
  auto text = read_state_text(state_file_path(config_dir));
  // validate_utf8 returns a value when it finds a problem, so has_value() here means bad text.
  // This case and a missing file give the empty state without a log line.
  if (!text || protocol::validate_utf8(*text).has_value()) return SyncStateFile{};
  auto parsed = parse_state(*text);
  if (!parsed) {
    platform::log_event(platform::LogLevel::Warn, kTarget,
                        "parcelon-sync-state.json malformed — treating as first sync", {{"error", parsed.error()}});
    return SyncStateFile{};
  }
  // A newer build's bases and claims mean nothing here; they are kept on disk, not reused.
  if (parsed->schema_version > kStateSchemaVersion) {
    platform::log_event(
        platform::LogLevel::Warn, kTarget, "parcelon-sync-state.json malformed — treating as first sync",
        {{"error", "schema_version " + std::to_string(parsed->schema_version) + " is newer than this build's 1"}});
    return SyncStateFile{};
  }
  return std::move(*parsed);
}

// An absent user, device_id or base is left out rather than written as null, while devices is
// written even when empty. A state with no user and one folder that has neither id nor base
// becomes schema_version plus devices holding that folder with an empty object.
std::expected<std::string, std::string> sync_state_text(const SyncStateFile& state) {
  protocol::json::TextWriter w(protocol::json::TextWriter::Style::pretty);
  w.begin_object();
  w.key("schema_version");
  w.unsigned_integer(state.schema_version);
  if (state.user) api::put_base_field_pretty(w, "user", state.user);
  w.key("devices");
  w.begin_object();
  for (const auto& [folder, entry] : state.devices) {
    w.key(folder);
    w.begin_object();
    if (entry.device_id) {
      w.key("device_id");
      w.string(*entry.device_id);
    }
    if (entry.base) api::put_base_field_pretty(w, "base", entry.base);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

std::expected<void, std::string> save_sync_state(const SyncStateFile& state, const platform::ServiceDirs& dirs) {
  (void)dirs.create_all();  // a failure shows in the write below
  // The text is made before the lock is taken or the file touched, so a state that can't be
  // serialised leaves the disk as it was.
  auto text = sync_state_text(state);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::filesystem::path path = state_file_path(dirs.config);
  // Held until the function returns, so that the look at the existing file and the write that
  // follows form one step for others that take the same lock.
  auto lock = platform::lock_sibling(path);
  if (!lock) return std::unexpected(lock.error().message());
  // load_sync_state turns an unusable file into an empty state, so a plain write here would
  // destroy its content. Such a file is set aside first and the new text put in its place; a
  // missing or unreadable one goes straight to the write below.
  if (auto existing = read_state_text(path)) {
    std::optional<std::string> problem;
    if (protocol::validate_utf8(*existing).has_value()) {
      problem = "not UTF-8";
    } else {
      problem = unusable_problem(*existing);
    }
    if (problem) {
      auto kept = platform::set_aside_and_rebuild(path, *problem, std::string_view(*text));
      if (!kept) return std::unexpected(kept.error().message());
      return {};
    }
  }
  auto written = platform::write_atomically(path, *text, platform::FileVisibility::Private);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

void set_base(SyncStateFile& state, const SyncTarget& target, json::Value value) {
  if (target.is_user()) {
    state.user = std::move(value);
    return;
  }
  // operator[] creates the folder's entry when there is none and leaves the device_id of an
  // existing entry alone.
  state.devices[target.storage_id()].base = std::move(value);
}

// None covers two cases that callers can't tell apart: a folder with no entry, and an entry that
// has a device_id but no base yet.
std::optional<json::Value> base_of(const SyncStateFile& state, const SyncTarget& target) {
  if (target.is_user()) return state.user;
  auto found = state.devices.find(target.storage_id());
  if (found == state.devices.end()) return std::nullopt;
  return found->second.base;
}

// None means the session the caller runs under is still the current one. Callers check it right
// before they store something, as the user may sign out or switch accounts while they wait on the
// network.
std::optional<std::string> session_changed_error(const parcelon_client::ParcelonClient& client) {
  auto current = client.token_store().require_current_scope();
  if (current) return std::nullopt;
  return current.error().display();
}

}  // namespace scrivanta::ipc_server::parcelon_sync
