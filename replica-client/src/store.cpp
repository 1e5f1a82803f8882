#include "scrivanta/replica_client/store.hpp"

#include <unistd.h>
#include <cerrno>

#include "scrivanta/platform/documents/set_aside.hpp"
#include "scrivanta/platform/documents/sibling_lock.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::replica_client::store {

namespace json = protocol::json;
using platform::IoError;
using platform::IoErrorKind;
using platform::LogLevel;

namespace {
constexpr std::string_view kTarget = "scrivanta_replica_client::store";

// The version alone, for telling a newer layout from a malformed one: a newer build may have
// changed any other member.
struct VersionProbe {
  std::uint32_t schema_version = 0;
};
const json::Type& json_type(json::TypeTag<VersionProbe>) {
  static const json::RecordType type =
      json::record<VersionProbe>("VersionProbe").field("schema_version", &VersionProbe::schema_version);
  return type;
}

ReplicaState empty_state(const std::filesystem::path& path) {
  ReplicaState s;
  s.path = path;
  return s;
}

}  // namespace

}  // namespace scrivanta::replica_client::store

namespace scrivanta::replica_client::hlc {

const protocol::json::Type& json_type(protocol::json::TypeTag<Stamp>) {
  namespace json = protocol::json;
  static const json::RecordType type = json::record<hlc::Stamp>("HlcRecord")
                                           .field("wall_ms", &hlc::Stamp::wall_ms)
                                           .field("counter", &hlc::Stamp::counter)
                                           .field("node", &hlc::Stamp::node);
  return type;
}

}  // namespace scrivanta::replica_client::hlc

namespace scrivanta::replica_client::store {

const json::Type& json_type(json::TypeTag<AuthorRecord>) {
  static const json::RecordType type = json::record<AuthorRecord>("AuthorRecord")
                                           .field("surface", &AuthorRecord::surface)
                                           .field("udid", &AuthorRecord::udid, {.omit = json::Omit::when_absent})
                                           .field("session", &AuthorRecord::session, {.omit = json::Omit::when_absent});
  return type;
}

const json::Type& json_type(json::TypeTag<Register>) {
  static const json::RecordType type = json::record<Register>("Register")
                                           .field("value", &Register::value)
                                           .field("revision", &Register::revision)
                                           .field("hlc", &Register::hlc)
                                           .field("author", &Register::author);
  return type;
}

const json::Type& json_type(json::TypeTag<ScopeReplica>) {
  static const json::RecordType type = json::record<ScopeReplica>("ScopeReplica")
                                           .field("cursor", &ScopeReplica::cursor)
                                           .field("registers", &ScopeReplica::registers);
  return type;
}

const json::Type& json_type(json::TypeTag<ReplicaState>) {
  static const json::RecordType type = json::record<ReplicaState>("ReplicaState")
                                           .field("schema_version", &ReplicaState::schema_version)
                                           .field("scopes", &ReplicaState::scopes, json::defaulted);
  return type;
}

void set_aside_unusable(const std::filesystem::path& path, std::string_view problem, std::string_view log_target) {
  auto lock = platform::lock_sibling(path);
  if (!lock) {
    platform::log_event(LogLevel::Warn, log_target, "replica: could not set the unusable file aside",
                        {{"file", path.filename().string()}, {"error", lock.error().text}});
    return;
  }
  if (auto aside = platform::set_aside_and_rebuild(path, problem, std::nullopt); !aside) {
    platform::log_event(LogLevel::Warn, log_target, "replica: could not set the unusable file aside",
                        {{"file", path.filename().string()}, {"error", aside.error().text}});
  }
}

ReplicaState load_state(const std::filesystem::path& config_folder) {
  const auto path = config_folder / kStateFileName;
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return empty_state(path);

  auto parsed = json::from_text<ReplicaState>(*bytes);
  if (!parsed) {
    // A newer build's layout is told apart by its version, whatever else it holds.
    auto probe = json::from_text<VersionProbe>(*bytes);
    if (probe && probe->schema_version > kStateSchemaVersion) {
      platform::log_event(LogLevel::Warn, kTarget, "replica-state.json is from a newer build \u2014 starting empty",
                          {{"found", probe->schema_version}, {"supported", kStateSchemaVersion}});
      set_aside_unusable(path, "written by a newer build", kTarget);
      return empty_state(path);
    }
    platform::log_event(LogLevel::Warn, kTarget, "replica-state.json malformed \u2014 starting empty",
                        {{"error", parsed.error().text()}});
    set_aside_unusable(path, parsed.error().text(), kTarget);
    return empty_state(path);
  }
  if (parsed->schema_version > kStateSchemaVersion) {
    platform::log_event(LogLevel::Warn, kTarget, "replica-state.json is from a newer build \u2014 starting empty",
                        {{"found", parsed->schema_version}, {"supported", kStateSchemaVersion}});
    set_aside_unusable(path, "written by a newer build", kTarget);
    return empty_state(path);
  }
  ReplicaState state = std::move(*parsed);
  if (state.schema_version < kStateSchemaVersion) {
    // Older layouts counted cursors differently: take every scope in again from the start.
    for (auto& [name, scope] : state.scopes) scope.cursor = 0;
  }
  state.schema_version = kStateSchemaVersion;
  state.path = path;
  state.pending_cursors.clear();
  return state;
}

std::string serialize_state(const ReplicaState& state) {
  // Only the two stored members are written; the version is always this build's.
  json::TextWriter w;
  w.begin_object();
  w.key("schema_version");
  w.unsigned_integer(kStateSchemaVersion);
  w.key("scopes");
  json::write(w, state.scopes);
  w.end_object();
  return w.take();
}

std::expected<void, IoError> remove_file_if_present(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos)
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  if (::unlink(native.c_str()) == 0) return {};
  const int error = errno;
  if (error == ENOENT) return {};
  return std::unexpected(IoError::from_errno(error));
}

std::expected<void, IoError> delete_state_file(ReplicaState& state) {
  state.schema_version = kStateSchemaVersion;
  state.scopes.clear();
  state.pending_cursors.clear();
  return remove_file_if_present(state.path);
}

}  // namespace scrivanta::replica_client::store
