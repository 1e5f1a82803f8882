/*
 * Loads, saves and updates the preferences file while keeping members this build does not know. A
 * custom visitor and type descriptor split the file into known preferences and other members, and
 * read_preferences_file sorts the outcome into missing, unreadable, malformed or parsed. The
 * functions that may write first create the folders, then take the sibling lock, then read, so
 * that the decision and the write rest on the same content. Consent is read without the lock and
 * counts as refused unless the file says otherwise.
 */
#include "scrivanta/platform/stores/preferences_store.hpp"

#include <algorithm>
#include <array>

#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/set_aside.hpp"
#include "scrivanta/platform/documents/sibling_lock.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform::preferences {

namespace fs = std::filesystem;
namespace json = protocol::json;
namespace m = protocol::json::messages;

namespace {

constexpr std::string_view kTarget = "scrivanta_platform::preferences";

// The enumerators follow the order of kFileMembers, because file_member casts an array index to
// this type. `other` is 5, one past the last name. A new member needs an enumerator, a name at the
// same position and a case in the visitor.
enum class FileMember : std::size_t { schema_version, theme, telemetry, typing_test, typing_speed, other };
constexpr std::array<std::string_view, 5> kFileMembers = {"schema_version", "theme", "telemetry", "typing_test",
                                                          "typing_speed"};

FileMember file_member(std::string_view key) {
  for (std::size_t i = 0; i < kFileMembers.size(); ++i) {
    if (kFileMembers[i] == key) return static_cast<FileMember>(i);
  }
  return FileMember::other;
}

// An object only; the five known members at most once each, every other member kept whole (a
// repeated one keeps its last value).
class FileVisitor final : public json::Visitor {
 public:
  explicit FileVisitor(PreferencesFile& out) : out_(out) {}
  std::string expecting() const override { return "struct PreferencesFile"; }

  json::Status visit_map(json::MapAccess& map) override {
    // One flag for each known name; `other` has no slot, so it must not be used as an index here.
    std::array<bool, kFileMembers.size()> seen{};
    // The object is collected in a local and moved to `out_` at the end, so a failure halfway
    // leaves the caller's value as it was.
    PreferencesFile file;
    std::string key;
    for (;;) {
      auto has = SCRIVANTA_TRY(map.next_key(key));
      if (!has) break;
      const FileMember which = file_member(key);
      if (which != FileMember::other) {
        auto& was = seen[static_cast<std::size_t>(which)];
        // A repeated known member is an error: a file with `theme` twice is malformed, even if
        // both values agree.
        if (was) return std::unexpected(m::duplicate_field(key));
        was = true;
      }
      auto src = SCRIVANTA_TRY(map.value());
      json::Source& in = *src;
      json::Status s;
      switch (which) {
        case FileMember::schema_version: s = json::read(in, file.schema_version); break;
        case FileMember::theme: s = json::read(in, file.preferences.theme); break;
        case FileMember::telemetry: s = json::read(in, file.preferences.telemetry); break;
        case FileMember::typing_test: s = json::read(in, file.preferences.typing_test); break;
        case FileMember::typing_speed: s = json::read(in, file.preferences.typing_speed); break;
        case FileMember::other: {
          // The value is kept whole so that write_file can put it back unchanged in meaning.
          json::Value v;
          s = in.read_value(v);
          if (s) file.other_members.insert_or_assign(key, std::move(v));
          break;
        }
      }
      if (!s) return s;
    }
    // The version is the one member the file must have. The others, when absent, keep the values
    // of a new PreferencesFile, which for `telemetry` means no decision.
    if (!seen[static_cast<std::size_t>(FileMember::schema_version)]) {
      return std::unexpected(m::missing_field("schema_version"));
    }
    out_ = std::move(file);
    return {};
  }

 private:
  PreferencesFile& out_;
};

class PreferencesFileType final : public json::Type {
 public:
  std::string expecting() const override { return "struct PreferencesFile"; }

  json::Status read(json::Source& in, void* out) const override {
    FileVisitor v(*static_cast<PreferencesFile*>(out));
    return in.read_map(v);
  }

  // Members go out in a fixed order, whatever order the file had. `telemetry` is left out while
  // the user has not decided, so that reading the text back gives an undecided state again and not
  // a refusal.
  void write(json::TextWriter& out, const void* in) const override {
    const auto& f = *static_cast<const PreferencesFile*>(in);
    out.begin_object();
    out.key("schema_version");
    out.unsigned_integer(f.schema_version);
    out.key("typing_test");
    json::write(out, f.preferences.typing_test);
    out.key("typing_speed");
    json::write(out, f.preferences.typing_speed);
    out.key("theme");
    json::write(out, f.preferences.theme);
    if (f.preferences.telemetry) {
      out.key("telemetry");
      json::write(out, *f.preferences.telemetry);
    }
    // The visitor puts known names elsewhere, so members it collected cannot repeat a key written
    // above.
    for (const auto& [key, value] : f.other_members) {
      out.key(key);
      out.value(value);  // objects inside come out with their members in byte order
    }
    out.end_object();
  }

  json::Value to_value(const void* in) const override {
    const auto& f = *static_cast<const PreferencesFile*>(in);
    json::Value out = json::Value::empty_object();
    // The other members are set first, so that a known member wins if both have the same name.
    for (const auto& [key, value] : f.other_members) out.set(key, value);
    out.set("schema_version", f.schema_version);
    out.set("typing_test", json::to_value(f.preferences.typing_test));
    out.set("typing_speed", json::to_value(f.preferences.typing_speed));
    out.set("theme", json::to_value(f.preferences.theme));
    if (f.preferences.telemetry) out.set("telemetry", json::to_value(*f.preferences.telemetry));
    return out;
  }
};

fs::path preferences_path(const ServiceDirs& dirs) { return dirs.config / kFileName; }

PreferencesStoreError io_error(IoError e) { return PreferencesStoreError(SystemError(std::move(e))); }

std::expected<void, PreferencesStoreError> create_folders(const ServiceDirs& dirs) {
  if (auto made = dirs.create_all(); !made)
    return std::unexpected(PreferencesStoreError(PathsError(SystemError(made.error()))));
  return {};
}

// The caller holds the sibling lock. `current` is what the file held, when it read.
std::expected<void, PreferencesStoreError> write_file(const fs::path& path, const Preferences& preferences,
                                                      const PreferencesFile* current) {
  // Starts from a new file object, so with no `current` the version is that object's own and there
  // are no other members.
  PreferencesFile next;
  next.preferences = preferences;
  if (current) {
    // Version 0 is raised to the current one, and any other version is kept. Refusing a newer file
    // is left to check_saveable, which callers with an existing file run before this.
    next.schema_version = current->schema_version == 0 ? kSchemaVersion : current->schema_version;
    next.other_members = current->other_members;
  }
  if (auto wrote = write_atomically(path, next.to_text(), FileVisibility::Private); !wrote)
    return std::unexpected(io_error(wrote.error()));
  return {};
}

}  // namespace

// Brings preferences into the form this build uses and leaves the original untouched. Results
// finished at 10, 30 and 20 come out as 30, 20, 10, and results with equal times keep their order.
Preferences Preferences::normalized() const {
  Preferences out = *this;
  out.typing_test.duration_s = normalized_typing_test_duration(out.typing_test.duration_s);
  auto& history = out.typing_test.history;
  std::stable_sort(history.begin(), history.end(), [](const TypingTestResult& a, const TypingTestResult& b) {
    return a.finished_at_ms > b.finished_at_ms;
  });
  // Cutting must follow the sort, since resize drops the end of the list, which is where the
  // oldest results now are.
  if (history.size() > kTypingTestHistoryLimit) history.resize(kTypingTestHistoryLimit);
  return out;
}

const json::Type& json_type(json::TypeTag<TypingTestSettings>) {
  // `history` and `chime` are marked as defaulted, but `duration_s` is not.
  static const json::RecordType type = json::record<TypingTestSettings>("TypingTestSettings")
                                           .field("duration_s", &TypingTestSettings::duration_s)
                                           .field("history", &TypingTestSettings::history, json::defaulted)
                                           .field("chime", &TypingTestSettings::chime, json::defaulted);
  return type;
}

const json::Type& json_type(json::TypeTag<TypingSpeedSettings>) {
  static const json::RecordType type = json::record<TypingSpeedSettings>("TypingSpeedSettings")
                                           .field("widget", &TypingSpeedSettings::widget, json::defaulted)
                                           .field("menu_bar", &TypingSpeedSettings::menu_bar, json::defaulted);
  return type;
}

const json::Type& json_type(json::TypeTag<TelemetryConsent>) {
  static const json::RecordType type =
      json::record<TelemetryConsent>("TelemetryConsent")
          .field("crash_reports", &TelemetryConsent::crash_reports, json::defaulted)
          .field("usage_telemetry", &TelemetryConsent::usage_telemetry, json::defaulted);
  return type;
}

const json::Type& json_type(json::TypeTag<Preferences>) {
  // Describes the bare preferences, without a version or other members. The file itself goes
  // through PreferencesFileType, which handles each section separately.
  static const json::RecordType type = json::record<Preferences>("Preferences")
                                           .field("typing_test", &Preferences::typing_test)
                                           .field("typing_speed", &Preferences::typing_speed)
                                           .field("theme", &Preferences::theme)
                                           .field("telemetry", &Preferences::telemetry);
  return type;
}

const json::Type& json_type(json::TypeTag<PreferencesFile>) {
  static const PreferencesFileType type;
  return type;
}

std::string PreferencesFile::to_text() const { return json::to_text(*this, json::TextWriter::Style::pretty); }

// Reports the outcome and changes nothing on disk. The values are as stored, not normalized, which
// lets update_preferences see whether normalizing makes a difference.
FileRead read_preferences_file(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    if (bytes.error().kind == IoErrorKind::NotFound) return FileMissing{};
    return FileUnreadable{bytes.error()};
  }
  auto file = json::from_text<PreferencesFile>(*bytes);
  if (!file) return FileMalformed{std::move(file.error())};
  return std::move(*file);
}

// Nothing leaves the machine before the user says so: a new file starts with both consents off.
Preferences created_defaults() {
  Preferences p;
  // Both refusals are stated explicitly, so the new file contains a `telemetry` member, in
  // contrast to the one built from recovered_defaults.
  p.telemetry = TelemetryConsent{.crash_reports = false, .usage_telemetry = false};
  return p;
}

// Rebuilt without any consent: the user is asked again rather than assumed to agree.
Preferences recovered_defaults() { return Preferences{}; }

namespace {

// The save rules, for a caller that holds the sibling lock and has read the file as `stored`: a file
// that does not read is never overwritten, nor one a newer build wrote (this build would drop or
// misread its members).
std::expected<void, PreferencesStoreError> check_saveable(const fs::path& path, const FileRead& stored) {
  if (const auto* unreadable = std::get_if<FileUnreadable>(&stored))
    return std::unexpected(io_error(unreadable->error));
  if (const auto* malformed = std::get_if<FileMalformed>(&stored))
    return std::unexpected(
        PreferencesStoreError(PreferencesStoreError::Unreadable{JsonError(malformed->error.text())}));
  // A missing file passes all the checks, as there is nothing to lose by writing.
  const auto* current = std::get_if<PreferencesFile>(&stored);
  if (current && current->schema_version > kSchemaVersion)
    return std::unexpected(PreferencesStoreError(
        MigrationError(MigrationError::NewerThanSupported{path, current->schema_version, kSchemaVersion})));
  return {};
}

}  // namespace

// Replaces the known preferences with the given ones exactly as passed, without normalizing them.
// Other members of the existing file are carried over.
std::expected<void, PreferencesStoreError> save_preferences(const ServiceDirs& dirs, const Preferences& preferences) {
  if (auto made = create_folders(dirs); !made) return made;
  const fs::path path = preferences_path(dirs);
  // Held until the function returns. Releasing it before the write would let another lock holder
  // change the file between the check and the replacement.
  auto lock = lock_sibling(path);
  if (!lock) return std::unexpected(io_error(lock.error()));
  const FileRead stored = read_preferences_file(path);
  SCRIVANTA_TRY(check_saveable(path, stored));
  return write_file(path, preferences, std::get_if<PreferencesFile>(&stored));
}

// Runs `change` on the stored preferences under the lock and writes the result if it differs.
// `change` returns the wanted preferences, or nothing to leave them alone. It runs while the lock
// is held, so it must not call back into a function here that takes the same lock.
std::expected<PreferencesUpdated, PreferencesStoreError> update_preferences(const ServiceDirs& dirs,
                                                                            const PreferencesChange& change) {
  SCRIVANTA_TRY(create_folders(dirs));
  const fs::path path = preferences_path(dirs);
  auto lock = lock_sibling(path);
  if (!lock) return std::unexpected(io_error(lock.error()));
  const FileRead stored = read_preferences_file(path);
  if (!std::holds_alternative<FileMissing>(stored) && !std::holds_alternative<PreferencesFile>(stored)) {
    // Unreadable or malformed: the save rules name the failure and the file stays as it is.
    SCRIVANTA_TRY(check_saveable(path, stored));
  }
  const auto* current = std::get_if<PreferencesFile>(&stored);
  // A file that went missing since the start starts again from the defaults, with no consent: the
  // user has not decided anything this file records.
  const Preferences read = current ? current->preferences : Preferences{};
  std::optional<Preferences> asked = change(read);
  // `changed` tells whether `change` returned a value, not whether the file was written. It can be
  // true with equal values, and false when normalizing alone causes a write.
  PreferencesUpdated out{.preferences = (asked ? *asked : read).normalized(), .changed = asked.has_value()};
  // The comparison is with the values as stored, so a history out of order still counts as a
  // difference and is written back sorted. When nothing differs, a missing file is not created.
  if (out.preferences == read) return out;
  // Suppose a newer file holds more history than this build's limit and `change` returns nothing:
  // the shortened result equals `read.normalized()`, so the call succeeds without a write. A real
  // change goes on and is refused below as NewerThanSupported.
  if (current && current->schema_version > kSchemaVersion && out.preferences == read.normalized()) {
    // Only this build's normal form differs: the newer file keeps its own values.
    return out;
  }
  SCRIVANTA_TRY(check_saveable(path, stored));
  SCRIVANTA_TRY(write_file(path, out.preferences, current));
  return out;
}

// Gives the preferences and tells where they came from: the file, a newly created one, or a
// rebuild after a malformed one. An unreadable file is an error and stays in place, because a
// failed read says nothing about its content.
std::expected<std::pair<Preferences, PreferencesOrigin>, PreferencesStoreError> load_preferences(
    const ServiceDirs& dirs) {
  SCRIVANTA_TRY(create_folders(dirs));
  const fs::path path = preferences_path(dirs);
  // Taken before the read, so of two processes starting together the second finds the file the
  // first created.
  auto lock = lock_sibling(path);
  if (!lock) return std::unexpected(io_error(lock.error()));
  FileRead read = read_preferences_file(path);
  if (auto* unreadable = std::get_if<FileUnreadable>(&read)) return std::unexpected(io_error(unreadable->error));
  if (std::holds_alternative<FileMissing>(read)) {
    Preferences defaults = created_defaults();
    SCRIVANTA_TRY(write_file(path, defaults, nullptr));
    return std::pair{defaults, PreferencesOrigin::Created};
  }
  if (auto* malformed = std::get_if<FileMalformed>(&read)) {
    PreferencesFile rebuilt;
    rebuilt.preferences = recovered_defaults();
    // The lock is still held while the malformed file is set aside and the rebuilt text takes its
    // place. The parse error goes along as the reason.
    if (auto set_aside = set_aside_and_rebuild(path, malformed->error.text(), rebuilt.to_text()); !set_aside)
      return std::unexpected(io_error(set_aside.error()));
    return std::pair{rebuilt.preferences, PreferencesOrigin::RecoveredFromMalformed};
  }
  // The other three outcomes have returned above, so this `get` cannot throw.
  const auto& file = std::get<PreferencesFile>(read);
  if (file.schema_version > kSchemaVersion)
    log_event(LogLevel::Warn, kTarget, "preferences.json was written by a newer Plexo; loading it as-is",
              {{"file_schema_version", file.schema_version}, {"build_schema_version", kSchemaVersion}});
  // Normalized for the caller only; a load leaves an existing well-formed file as it is.
  return std::pair{file.preferences.normalized(), PreferencesOrigin::File};
}

// Returns crash reports first and usage telemetry second. A missing, unreadable or malformed file,
// or one without a decision, gives `{false, false}`. It takes no lock and creates no folders.
std::pair<bool, bool> read_telemetry_consent(const ServiceDirs& dirs) {
  FileRead read = read_preferences_file(preferences_path(dirs));
  const auto* file = std::get_if<PreferencesFile>(&read);
  if (!file || !file->preferences.telemetry) return {false, false};
  return {file->preferences.telemetry->crash_reports, file->preferences.telemetry->usage_telemetry};
}

// The probe owns its copy of the folders, so it may outlive the caller's. It reads the file at
// each call, so a withdrawn consent counts from the next call on.
std::function<bool()> usage_telemetry_probe(ServiceDirs dirs) {
  return [dirs = std::move(dirs)] { return read_telemetry_consent(dirs).second; };
}

}  // namespace scrivanta::platform::preferences
