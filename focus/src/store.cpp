/*
 * Keeps the profiles document on disk: loads it, migrates older versions, recovers from damage and
 * saves changes together with a history line. Loading hands a set of closures to a decision loop,
 * which returns a good document, seeds defaults for a missing one, sets an undecodable one aside
 * under a lock, and leaves the file alone on other read errors. Files and JSON values passed in by
 * callers go through the same versioned decoding, so both get the same migrations. Saving puts the
 * document in place first and treats the history as secondary.
 */
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "scrivanta/focus/detail/profiles_load.hpp"
#include "scrivanta/focus/profiles.hpp"
#include "scrivanta/platform/clock.hpp"
#include "scrivanta/platform/documents/set_aside.hpp"
#include "scrivanta/platform/documents/sibling_lock.hpp"
#include "scrivanta/platform/documents/versioned.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/stores/keymap_history.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"

namespace scrivanta::focus {

namespace fs = std::filesystem;
using platform::IoError;
using platform::LogLevel;
using platform::MigrationError;
using platform::path_text;

namespace {

constexpr std::string_view kTarget = "scrivanta_focus::store";

MigrationError io_error(const fs::path& path, IoError error) {
  return MigrationError(MigrationError::Io{path, platform::SystemError(std::move(error))});
}

// Separates a file that does not exist, which may be seeded, from one that cannot be read, which
// must not be overwritten.
bool is_missing_file(const MigrationError& error) {
  const auto* io = std::get_if<MigrationError::Io>(&error.variant());
  return io != nullptr && io->source.is_not_found();
}

// The store's folders hold the user's profiles: every folder the store creates, parents
// included, is private. Folders that are already there are left as they are.
std::expected<void, IoError> ensure_folder(const fs::path& dir) {
  // A bare file name has an empty parent path, so there is nothing to create.
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path built;
  // Creates the path from the top: for "/a/b" it tries "/", "/a" and "/a/b", and folders that
  // exist are passed over through EEXIST. Trying mkdir first, without a check beforehand, leaves
  // no gap in which another writer could get in between.
  for (const fs::path& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    // Saved at once because the is_directory call below may change errno.
    const int err = errno;
    // Already there (or made meanwhile by another writer): only a folder will do.
    if (err == EEXIST && fs::is_directory(built, ec)) continue;
    // EEXIST at this point means that something other than a folder has the name, so it is
    // reported as ENOTDIR.
    return std::unexpected(IoError::from_errno(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

std::expected<std::string, MigrationError> read_document(const fs::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return std::unexpected(io_error(path, std::move(bytes.error())));
  return std::move(*bytes);
}

// The kind of error matters to run_load: Io means the bytes could not be read, while a parse or
// decode error means the content is bad and may be set aside.
std::expected<detail::DecodedProfiles, MigrationError> read_and_decode(const fs::path& path) {
  auto bytes = read_document(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The text reader nests at most 128 arrays and objects and refuses anything but white space
  // after the value.
  auto value = json::parse(*bytes);
  if (!value)
    return std::unexpected(MigrationError(MigrationError::Malformed{path, platform::JsonError(value.error().text())}));
  return detail::decode_versioned(path, std::move(*value));
}

// Each entry has to stay on one line, hence the compact style and the line feed added at the end.
// The payload is the document without its version envelope.
std::string history_line(const FocusProfilesDoc& doc, std::uint64_t timestamp_ms) {
  json::TextWriter w(json::TextWriter::Style::compact);
  w.begin_object();
  w.key("timestamp_ms");
  w.unsigned_integer(timestamp_ms);
  w.key("kind");
  w.string(kProfilesHistoryKind);
  w.key("summary");
  w.string(history_summary(doc));
  w.key("payload");
  json::write(w, doc);  // the saved `data`, in the file's member order
  w.end_object();
  std::string line = w.take();
  line.push_back('\n');
  return line;
}

// A last line without its line feed that reads as a whole object is an entry that only lacks its
// feed; anything else there is what an interrupted append left.
bool whole_history_line(std::string_view line, const fs::path&) {
  // Being valid JSON is not enough: a leftover such as 12 parses, but it is not an object and so
  // not an entry.
  auto value = json::parse(line);
  return value && value->is_object();
}

std::expected<void, MigrationError> append_history(const fs::path& history, const FocusProfilesDoc& doc) {
  if (auto made = ensure_folder(history.parent_path()); !made)
    return std::unexpected(io_error(history.parent_path(), std::move(made.error())));
  return platform::device_storage::append_bounded_line(history, history_line(doc, platform::time::now_unix_ms()),
                                                       whole_history_line, kProfilesHistoryLimitBytes,
                                                       kProfilesHistoryKeptBytes);
}

// The system's own text of an append failure, without the path the store's errors add.
std::string append_failure_text(const MigrationError& error) {
  if (const auto* io = std::get_if<MigrationError::Io>(&error.variant())) return io->source.io().text;
  return error.display();
}

std::string active_text(const FocusProfilesDoc& doc) { return doc.active_id ? *doc.active_id : "<none>"; }

}  // namespace

// ---- Decoding ----

namespace detail {

std::expected<DecodedProfiles, MigrationError> decode_versioned(const fs::path& path, json::Value value) {
  // The version as the value had it; migrate_versioned refuses it unless it is plain digits that
  // fit in 32 bits, so it only counts once that call succeeded.
  std::uint32_t stored = 0;
  // Has to happen before value is moved into migrate_versioned. A missing member, a value that is
  // not a whole number or one above 4294967295 leaves stored at 0.
  if (const json::Object* object = value.as_object()) {
    if (const json::Value* member = object->find("schema_version")) {
      if (auto v = member->as_u64(); v && *v <= std::numeric_limits<std::uint32_t>::max())
        stored = static_cast<std::uint32_t>(*v);
    }
  }
  auto migrated =
      platform::persistence::migrate_versioned(std::move(value), path, kProfilesSchemaVersion, profiles_migrations());
  if (!migrated) return std::unexpected(std::move(migrated.error()));
  platform::persistence::Versioned<FocusProfilesDoc> envelope;
  auto decoded = json::read_from_content(json::type_of<platform::persistence::Versioned<FocusProfilesDoc>>(),
                                         json::buffer_value(*migrated), &envelope);
  // Has its own error kind, which tells that the migrations succeeded and the result still did not
  // fit the record.
  if (!decoded)
    return std::unexpected(
        MigrationError(MigrationError::PostMigrationParse{path, platform::JsonError(decoded.error().text())}));
  // Both versions are returned so that the caller can see whether a migration took place: a file
  // taken from 1 to 2 gives stored 1 and version 2.
  return DecodedProfiles{std::move(envelope.data), envelope.schema_version, stored};
}

std::string recovery_problem(const MigrationError& error) {
  if (const auto* newer = std::get_if<MigrationError::NewerThanSupported>(&error.variant())) {
    return "written by a newer Plexo (schema_version " + std::to_string(newer->found) + "; this one reads up to " +
           std::to_string(newer->current) + ")";
  }
  return error.display();
}

// Decides what to do with each result of reading, while the steps do the actual file work. An
// undecodable document is read a second time under the lock before it is set aside. The loop
// repeats only when that second read succeeds.
std::expected<FocusProfilesDoc, MigrationError> run_load(const fs::path& path, const LoadSteps& steps) {
  auto attempt = steps.read_and_decode();
  int decode_failures = 0;
  for (;;) {
    if (attempt) {
      // The migrated form is written back at once, so the next load finds the current version. If
      // that write fails, the load fails too.
      if (attempt->stored_version < attempt->version) {
        if (auto saved = steps.save(attempt->doc); !saved) return std::unexpected(std::move(saved.error()));
        platform::log_stored_change(
            LogLevel::Info, kTarget, "migrated focus-profiles.json",
            {{"path", path_text(path)}, {"from", attempt->stored_version}, {"to", attempt->version}});
      }
      return std::move(attempt->doc);
    }
    if (std::holds_alternative<MigrationError::Io>(attempt.error().variant())) {
      if (is_missing_file(attempt.error())) return steps.seed();
      // Unreadable for another reason: the file stays as it is.
      return std::unexpected(std::move(attempt.error()));
    }
    // Bounds the loop when the document keeps turning bad between reads: once the count exceeds
    // kMaxRecoveryPasses, the last decode error is returned and the file stays where it is.
    if (++decode_failures > kMaxRecoveryPasses) return std::unexpected(std::move(attempt.error()));

    const std::string problem = recovery_problem(attempt.error());
    auto lock = steps.lock();
    if (!lock) return std::unexpected(io_error(path, std::move(lock.error())));
    // Another process may have repaired the document between the first read and the lock. Without
    // this second look, a good document could be set aside.
    auto again = steps.read_and_decode();
    if (!again) {
      if (std::holds_alternative<MigrationError::Io>(again.error().variant())) {
        lock->reset();
        // Another process set the document aside while this one waited for the lock; it seeds
        // next, and so may this one (both write the same defaults).
        if (is_missing_file(again.error())) return steps.seed();
        const auto& failed = std::get<MigrationError::Io>(again.error().variant());
        return std::unexpected(io_error(path, failed.source.io()));
      }
      auto kept = steps.set_aside(problem);
      // Released before the result is looked at, so the error return and the seeding both happen
      // without the lock, as on the other paths that seed.
      lock->reset();
      if (!kept) return std::unexpected(io_error(path, std::move(kept.error())));
      return steps.seed();
    }
    // Repaired by another process meanwhile: read it again without holding the lock.
    lock->reset();
    attempt = steps.read_and_decode();
  }
}

}  // namespace detail

// ---- The store ----

std::expected<FocusProfilesDoc, MigrationError> FocusStore::load() const {
  const fs::path document = path();
  // The closures refer to locals of load by reference, which holds because run_load finishes
  // before load returns.
  detail::LoadSteps steps;
  steps.read_and_decode = [&] { return read_and_decode(document); };
  steps.lock = [&]() -> std::expected<std::shared_ptr<void>, IoError> {
    auto guard = platform::lock_sibling(document);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // The guard is hidden behind shared_ptr<void>, so run_load needs no knowledge of the lock
    // type; resetting the only pointer destroys the guard.
    return std::make_shared<platform::SiblingLock>(std::move(*guard));
  };
  steps.set_aside = [&](std::string_view problem) {
    return platform::set_aside_and_rebuild(document, problem, std::nullopt);
  };
  steps.save = [this](const FocusProfilesDoc& doc) { return save(doc); };
  steps.seed = [&]() -> std::expected<FocusProfilesDoc, MigrationError> {
    FocusProfilesDoc doc = default_profiles_doc();
    // Defaults are returned only once they are on disk; if they cannot be saved, the load fails.
    if (auto saved = save(doc); !saved) return std::unexpected(std::move(saved.error()));
    platform::log_stored_change(LogLevel::Info, kTarget, "seeded focus-profiles.json with v1.0 defaults",
                                {{"path", path_text(document)}, {"profiles", doc.profiles.size()}});
    return doc;
  };
  return detail::run_load(document, steps);
}

// Returns success as soon as the document itself is written. The history line comes afterwards, so
// it records only states that were really saved, and a failed append is logged without undoing or
// failing the save.
std::expected<void, MigrationError> FocusStore::save(const FocusProfilesDoc& doc) const {
  const fs::path document = path();
  if (auto made = ensure_folder(document.parent_path()); !made)
    return std::unexpected(io_error(document.parent_path(), std::move(made.error())));
  // Temporary sibling (0600), flush, rename over the document, folder flush; a newer build's
  // document is never replaced.
  if (auto wrote =
          platform::persistence::write_versioned_text(document, kProfilesSchemaVersion, render_profiles_file(doc));
      !wrote)
    return wrote;
  if (auto appended = append_history(history_path(), doc); !appended) {
    platform::log_event(LogLevel::Warn, kTarget, "failed to append focus-profiles history entry",
                        {{"error", append_failure_text(appended.error())}});
  }
  platform::log_stored_change(
      LogLevel::Debug, kTarget, "wrote focus-profiles.json",
      {{"path", path_text(document)}, {"profiles", doc.profiles.size()}, {"active", active_text(doc)}});
  return {};
}

// ---- Forms ----

std::string render_profiles_file(const FocusProfilesDoc& doc) {
  return platform::persistence::render_versioned(kProfilesSchemaVersion, doc);
}

std::string history_summary(const FocusProfilesDoc& doc) {
  return std::to_string(doc.profiles.size()) + " profiles (" + active_text(doc) + " active)";
}

// Stamps the current version on the envelope, whatever version the document was once read from.
json::Value FocusProfilesDoc::to_json() const {
  const platform::persistence::Versioned<FocusProfilesDoc> envelope{kProfilesSchemaVersion, *this};
  return json::to_value(envelope);
}

// Gives the stored quick sprint profile the web writing app as a launch when it has none. A launch
// list with entries is kept, and other profiles are not touched. Parts with an unexpected shape
// are passed over without an error, because the decoding after the migration judges the shape.
json::Value migrate_v1_to_v2(json::Value data) {
  json::Object* object = data.as_object();
  if (object == nullptr) return data;
  json::Value* profiles = object->find("profiles");
  json::Array* list = profiles != nullptr ? profiles->as_array() : nullptr;
  if (list == nullptr) return data;
  for (json::Value& element : *list) {
    json::Object* profile = element.as_object();
    if (profile == nullptr) continue;
    const json::Value* id = profile->find("id");
    if (id == nullptr || id->as_string() == nullptr || *id->as_string() != kQuickSprintId) continue;
    json::Value* effects_value = profile->find("effects");
    json::Object* effects = effects_value != nullptr ? effects_value->as_object() : nullptr;
    if (effects == nullptr) continue;
    if (const json::Value* launches = effects->find("app_launches")) {
      // A member that is not an array, such as null, counts as no launches and is replaced below.
      const json::Array* existing = launches->as_array();
      if (existing != nullptr && !existing->empty()) continue;
    }
    json::Value launch = json::Value::object({{"target", json::Value(web_writing_app_url())}});
    json::Value launches = json::Value::array({std::move(launch)});
    effects->set("app_launches", std::move(launches));
  }
  return data;
}

// The entry at index 1 takes a document from version 1 to 2, so a further version needs its step
// appended at the end and kProfilesSchemaVersion raised with it.
const platform::persistence::MigrationTable& profiles_migrations() {
  // Version 0 has no step: such a document cannot be read.
  static const platform::persistence::MigrationTable table{{}, &migrate_v1_to_v2};
  return table;
}

// The path only says which document an error is about; the value comes from the caller, not from
// that file.
std::expected<FocusProfilesDoc, MigrationError> decode_profiles_value(const fs::path& dir, const json::Value& value) {
  auto decoded = detail::decode_versioned(dir / kProfilesFileName, value);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(decoded->doc);
}

// Decodes and encodes again, so an older value comes back migrated, with omitted members filled in
// or left out by the same rules as in the file. Nothing is saved.
std::expected<json::Value, FocusError> normalize_profiles_json(const FocusStore& store, const json::Value& value) {
  auto doc = decode_profiles_value(store.dir(), value);
  if (!doc) return std::unexpected(FocusError::store(std::move(doc.error())));
  return doc->to_json();
}

json::Value default_profiles_json() { return default_profiles_doc().to_json(); }

}  // namespace scrivanta::focus
