/*
 * Keeps the replica's state as a JSON document on disk and as sorted tables in memory. The
 * json_type overloads describe the stored shape, and reading fills each scope's RegisterTable
 * through a map-like adapter. Loading has no error result: a file that can't be used is set aside
 * where possible and the caller gets an empty state that still knows its path. The table's lookups
 * are binary searches, so whatever adds entries has to keep them in ascending key order without
 * duplicates.
 */
#include "scrivanta/replica_client/store.hpp"

#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <iterator>
#include <tuple>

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

// The path isn't part of the stored document, so it is set here for delete_state_file to find the
// file later.
ReplicaState empty_state(const std::filesystem::path& path) {
  ReplicaState s;
  s.path = path;
  return s;
}

}  // namespace

}  // namespace scrivanta::replica_client::store

namespace scrivanta::replica_client::hlc {

// Defined in the namespace of Stamp so that argument-dependent lookup through TypeTag<Stamp> can
// find it from the JSON code.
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

// An absent udid or session leaves no member in the document, while surface is always written.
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

namespace {

// Compares an entry with a bare key, so that a lookup needs no temporary Entry or string. The
// order is by character value and knows no locale.
bool key_less(const RegisterTable::Entry& entry, std::string_view key) { return std::string_view(entry.first) < key; }

// The stored form: an object of the registers by key, read and written like a map.
class RegisterTableType final : public json::MapTypeBase {
 public:
  RegisterTableType() : MapTypeBase(json::type_of<Register>()) {}

 protected:
  void for_each(const void* table, EntryVisit visit, void* ctx) const override {
    // Entries are visited in table order, so the document's keys come out sorted, which in turn
    // makes reading it back cheap.
    for (const auto& [key, reg] : *static_cast<const RegisterTable*>(table)) visit(ctx, key, &reg);
  }
  // The returned pointer leads into a vector and holds only until the next insertion, so a
  // register must be filled before the next slot is asked for.
  void* slot(void* table, std::string key) const override {
    // A document written here lists its keys in order, so each one is appended.
    auto [it, added] = static_cast<RegisterTable*>(table)->try_emplace(key);
    // A key that occurs twice in the document starts again from an empty register, so nothing of
    // the first occurrence mixes with the last.
    if (!added) it->second = Register{};
    return &it->second;
  }
  void clear(void* table) const override { static_cast<RegisterTable*>(table)->clear(); }
};

}  // namespace

RegisterTable::const_iterator RegisterTable::lower_bound(std::string_view key) const {
  return std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
}

RegisterTable::iterator RegisterTable::lower_bound(std::string_view key) {
  return std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
}

// lower_bound gives the first entry not less than the key, which may be a different key or the
// end, hence both checks.
RegisterTable::const_iterator RegisterTable::find(std::string_view key) const {
  auto it = lower_bound(key);
  return it != entries_.end() && it->first == key ? it : entries_.end();
}

RegisterTable::iterator RegisterTable::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != entries_.end() && it->first == key ? it : entries_.end();
}

// Keys above the last one are appended without a search; others cost a binary search and a shift
// of the tail. With a and c held, d is appended, c is returned with false, and b goes between
// them. An insertion can invalidate earlier iterators and references.
std::pair<RegisterTable::iterator, bool> RegisterTable::try_emplace(std::string_view key) {
  if (entries_.empty() || std::string_view(entries_.back().first) < key) {
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
    return {std::prev(entries_.end()), true};
  }
  auto it = lower_bound(key);
  if (it != entries_.end() && it->first == key) return {it, false};
  it = entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
  return {it, true};
}

// Despite the name a key may already be held or belong in the middle: it then returns the existing
// register or inserts at the sorted place.
Register& RegisterTable::append(std::string_view key) { return try_emplace(key).first->second; }

// Adds empty registers for the keys not yet held in one linear pass, where single insertions would
// shift the tail each time. The keys must be ascending and distinct, and must not view this
// table's own strings, which are moved away during the merge. With a and c held, the keys b, c and
// d give a, b, c, d, and c keeps its register.
void RegisterTable::merge_new_keys(const std::vector<std::string_view>& keys) {
  if (keys.empty()) return;
  std::vector<Entry> merged;
  merged.reserve(entries_.size() + keys.size());
  auto old = std::make_move_iterator(entries_.begin());
  const auto old_end = std::make_move_iterator(entries_.end());
  for (const std::string_view key : keys) {
    while (old != old_end && std::string_view(old->first) < key) merged.push_back(*old++);
    if (old != old_end && old->first == key) continue;  // held already: nothing to add
    merged.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
  }
  // What is left sorts after the last given key and follows unchanged.
  for (; old != old_end; ++old) merged.push_back(*old);
  entries_.swap(merged);
}

const json::Type& json_type(json::TypeTag<RegisterTable>) {
  static const RegisterTableType type;
  return type;
}

const json::Type& json_type(json::TypeTag<ScopeReplica>) {
  static const json::RecordType type = json::record<ScopeReplica>("ScopeReplica")
                                           .field("cursor", &ScopeReplica::cursor)
                                           .field("registers", &ScopeReplica::registers);
  return type;
}

// Only these two members are stored; path and pending_cursors exist in memory alone and are set
// again after loading.
const json::Type& json_type(json::TypeTag<ReplicaState>) {
  static const json::RecordType type = json::record<ReplicaState>("ReplicaState")
                                           .field("schema_version", &ReplicaState::schema_version)
                                           .field("scopes", &ReplicaState::scopes, json::defaulted);
  return type;
}

// Works under the sibling lock, which is held until the function returns. Failures are logged and
// not reported back, since the callers go on with an empty state either way.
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
  // A file that isn't there, as on a first start, ends here with an empty state and nothing set
  // aside.
  if (!bytes) return empty_state(path);

  auto parsed = json::from_text<ReplicaState>(*bytes);
  if (!parsed) {
    // A newer build's layout is told apart by its version, whatever else it holds.
    auto probe = json::from_text<VersionProbe>(*bytes);
    // Only a version above the supported one counts as newer; a broken document with a current or
    // older version is reported as malformed.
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
  // A newer document can also happen to parse. Its members may mean something else by now, so it
  // is treated like an unreadable newer one.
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
  // Has to follow the comparison above, which needs the version found in the file.
  state.schema_version = kStateSchemaVersion;
  state.path = path;
  state.pending_cursors.clear();
  return state;
}

// The member names must match the ones in the json_type of ReplicaState, since load_state reads
// this text back through it.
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
  // c_str() would end at the NUL, and unlink would then remove a different file with a shorter
  // name.
  if (native.find('\0') != std::string::npos)
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  if (::unlink(native.c_str()) == 0) return {};
  // errno is copied at once because later calls may change it. A missing file counts as success,
  // so removing twice is fine.
  const int error = errno;
  if (error == ENOENT) return {};
  return std::unexpected(IoError::from_errno(error));
}

// Memory is emptied before the file is removed, so the state is empty even when the removal fails
// and its error is returned. The path is kept.
std::expected<void, IoError> delete_state_file(ReplicaState& state) {
  state.schema_version = kStateSchemaVersion;
  state.scopes.clear();
  state.pending_cursors.clear();
  return remove_file_if_present(state.path);
}

}  // namespace scrivanta::replica_client::store
