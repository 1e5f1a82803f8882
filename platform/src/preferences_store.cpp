/*
 * Loads and saves the user's preferences as one JSON file in the config folder. Reading sorts the
 * file into four outcomes (missing, unreadable, malformed, parsed), and load_preferences() answers
 * each in its own way: create, report, set aside and rebuild, or use. Members this build doesn't
 * know are kept in `retained` and written back on a save, so they survive a round trip.
 * load_preferences() holds the sibling lock from its read to its return; save_preferences() takes
 * none itself and also runs under that lock when a first file is created.
 */
#include "scrivanta/platform/preferences_store.hpp"

#include <array>

#include "platform_errors_read.hpp"
#include "scrivanta/platform/atomic_write.hpp"
#include "scrivanta/platform/log_event.hpp"
#include "scrivanta/platform/set_aside.hpp"
#include "scrivanta/platform/sibling_lock.hpp"
#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/protocol/preferences_patch.hpp"

namespace scrivanta::platform::preferences {

namespace fs = std::filesystem;
namespace json = protocol::json;
namespace m = protocol::json::messages;

namespace {

constexpr std::string_view kTarget = "scrivanta_platform::preferences";
// The position of a name here is its index in `seen` and its case in the switch of read(), so all
// three change together. "schema_version" has to stay first, because seen[0] is what the
// required-member check looks at.
constexpr std::array<std::string_view, 5> kMembers = {"schema_version", "typing_test", "typing_speed", "theme",
                                                      "telemetry"};

// Reads and writes the whole file object by hand, because unknown members have to be kept, and
// duplicates of known ones refused.
class PreferencesFileType final : public json::Type {
 public:
  std::string expecting() const override { return "struct PreferencesFile"; }

  json::Status read(json::Source& in, void* out) const override {
    auto& file = *static_cast<PreferencesFile*>(out);
    // Starts from the defaults, so a known member absent from the text keeps its default value.
    file = PreferencesFile{};
    class V final : public json::Visitor {
     public:
      explicit V(PreferencesFile& file) : file_(file) {}
      std::string expecting() const override { return "struct PreferencesFile"; }
      json::Status visit_map(json::MapAccess& map) override {
        std::array<bool, kMembers.size()> seen{};
        std::string key;
        for (;;) {
          auto has = map.next_key(key);
          if (!has) return std::unexpected(std::move(has.error()));
          if (!*has) break;
          std::size_t i = 0;
          while (i < kMembers.size() && kMembers[i] != key) ++i;
          // A known member given twice is an error, raised before its second value is read. An
          // unknown one given twice is accepted, and insert_or_assign() below keeps the last.
          if (i < kMembers.size() && seen[i]) return std::unexpected(m::duplicate_field(kMembers[i]));
          auto src = map.value();
          if (!src) return std::unexpected(std::move(src.error()));
          if (i == kMembers.size()) {
            json::Value value;
            if (auto s = (*src)->read_value(value); !s) return s;
            file_.retained.insert_or_assign(std::move(key), std::move(value));
            continue;
          }
          seen[i] = true;
          json::Status s;
          switch (i) {
            case 0: s = json::read(**src, file_.schema_version); break;
            case 1: s = json::read(**src, file_.typing_test); break;
            case 2: s = json::read(**src, file_.typing_speed); break;
            case 3: s = json::read(**src, file_.theme); break;
            // The default case is index 4, "telemetry". A sixth name in kMembers without a case of
            // its own would be read into that field.
            default: s = json::read(**src, file_.telemetry); break;
          }
          if (!s) return s;
        }
        // Only the schema version is required, so {"schema_version": 1} is a complete file.
        if (!seen[0]) return std::unexpected(m::missing_field("schema_version"));
        return {};
      }

     private:
      PreferencesFile& file_;
    } visitor(file);
    return in.read_map(visitor);
  }

  // Known members come first in a fixed order, the retained ones after them. `retained` must hold
  // no known name, or that key would be written twice; read() sees to that by sending only
  // unmatched names there.
  void write(json::TextWriter& out, const void* in) const override {
    const auto& file = *static_cast<const PreferencesFile*>(in);
    out.begin_object();
    out.key("schema_version");
    out.unsigned_integer(file.schema_version);
    out.key("typing_test");
    json::write(out, file.typing_test);
    out.key("typing_speed");
    json::write(out, file.typing_speed);
    out.key("theme");
    json::write(out, file.theme);
    // No answer about telemetry is written as no member at all, which keeps "not asked" apart from
    // "refused".
    if (file.telemetry) {
      out.key("telemetry");
      json::write(out, *file.telemetry);
    }
    for (const auto& [key, value] : file.retained) {
      out.key(key);
      out.value(value);  // objects inside come out with their members in byte order
    }
    out.end_object();
  }

  // Has to yield the same members as write(), including leaving telemetry out when it is unset.
  json::Value to_value(const void* in) const override {
    const auto& file = *static_cast<const PreferencesFile*>(in);
    json::Object o;
    for (const auto& [key, value] : file.retained) o.set(key, value);
    o.set("schema_version", file.schema_version);
    o.set("typing_test", json::to_value(file.typing_test));
    o.set("typing_speed", json::to_value(file.typing_speed));
    o.set("theme", json::to_value(file.theme));
    if (file.telemetry) o.set("telemetry", json::to_value(*file.telemetry));
    return json::Value(std::move(o));
  }
};

fs::path preferences_path(const ServiceDirs& dirs) { return dirs.config / kFileName; }

PreferencesStoreError io_error(IoError e) { return PreferencesStoreError(SystemError(std::move(e))); }

}  // namespace

// `duration_s` is the only field not marked json::defaulted. The description is built on first use
// and shared by later calls, as in the functions below.
const json::Type& json_type(json::TypeTag<TypingTestSettings>) {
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
  static const json::RecordType type = json::record<TelemetryConsent>("TelemetryConsent")
                                           .field("crash_reports", &TelemetryConsent::crash_reports, json::defaulted)
                                           .field("usage_telemetry", &TelemetryConsent::usage_telemetry, json::defaulted);
  return type;
}

const json::Type& json_type(json::TypeTag<PreferencesFile>) {
  static const PreferencesFileType type;
  return type;
}

// Takes no lock and changes nothing on disk. FileMalformed covers more than broken JSON: a
// well-formed object without "schema_version" ends there too.
FileRead read_preferences_file(const fs::path& path) {
  auto bytes = detail::read_whole_file(path);
  if (!bytes) {
    if (bytes.error().kind == IoErrorKind::NotFound) return FileMissing{};
    return FileUnreadable{bytes.error()};
  }
  auto file = json::from_text<PreferencesFile>(*bytes);
  if (!file) return FileMalformed{std::move(file.error())};
  return std::move(*file);
}

std::expected<std::string, json::Error> write_preferences_json(const Preferences& preferences,
                                                               std::uint32_t schema_version,
                                                               const std::map<std::string, json::Value>& retained) {
  // Filled by position, so this list has to follow the order in which PreferencesFile declares its
  // fields.
  PreferencesFile file{schema_version, preferences.typing_test, preferences.typing_speed, preferences.theme,
                       preferences.telemetry, retained};
  return json::to_text(file, json::TextWriter::Style::pretty);
}

// Normalizing touches only the returned copy; the file keeps the values it was written with until
// the next save.
Preferences preferences_from_file(const PreferencesFile& file) {
  Preferences out{file.typing_test, file.typing_speed, file.theme, file.telemetry};
  protocol::normalize_typing_test(out.typing_test);
  return out;
}

// Nothing leaves the machine before the user says so: a new file starts with both consents off.
Preferences created_defaults() {
  Preferences p;
  p.telemetry = TelemetryConsent{.crash_reports = false, .usage_telemetry = false};
  return p;
}

// Unlike created_defaults(), this records no refusal: telemetry stays as Preferences{} leaves it.
// If that is unset, read_telemetry_consent() still answers false for both.
Preferences recovered_defaults() { return Preferences{}; }

// Reads the stored file before writing, because `preferences` carries neither the schema version
// nor the unknown members. Both are taken over from the file, so a save by this build doesn't
// strip what a newer one added.
std::expected<void, PreferencesStoreError> save_preferences(const ServiceDirs& dirs, const Preferences& preferences) {
  if (auto made = dirs.create_all(); !made) return std::unexpected(PreferencesStoreError(PathsError(SystemError(made.error()))));
  const fs::path path = preferences_path(dirs);
  std::uint32_t version = kSchemaVersion;
  std::map<std::string, json::Value> retained;
  const FileRead stored = read_preferences_file(path);
  if (const auto* file = std::get_if<PreferencesFile>(&stored)) {
    // A stored 0 is replaced by this build's version; any other number is kept, even one above
    // kSchemaVersion.
    version = file->schema_version == 0 ? kSchemaVersion : file->schema_version;
    retained = file->retained;
  }
  auto text = write_preferences_json(preferences, version, retained);
  if (!text) return std::unexpected(PreferencesStoreError(PreferencesStoreError::Encode{JsonError(text.error().text())}));
  if (auto wrote = write_atomically(path, *text, FileVisibility::Private); !wrote)
    return std::unexpected(io_error(wrote.error()));
  return {};
}

std::expected<std::pair<Preferences, PreferencesOrigin>, PreferencesStoreError> load_preferences(const ServiceDirs& dirs) {
  if (auto made = dirs.create_all(); !made) return std::unexpected(PreferencesStoreError(PathsError(SystemError(made.error()))));
  const fs::path path = preferences_path(dirs);
  // Taken before the read, so that two callers starting together can't both find the file missing
  // or malformed and both replace it. `lock` lives until the function returns and so covers the
  // write as well.
  auto lock = lock_sibling(path);
  if (!lock) return std::unexpected(io_error(lock.error()));
  FileRead read = read_preferences_file(path);
  // A file that exists but can't be read is reported and left alone; only a malformed one is
  // replaced.
  if (auto* unreadable = std::get_if<FileUnreadable>(&read)) return std::unexpected(io_error(unreadable->error));
  if (std::holds_alternative<FileMissing>(read)) {
    Preferences defaults = created_defaults();
    // The defaults are saved at once, so the next load finds a file and reports
    // PreferencesOrigin::File.
    if (auto saved = save_preferences(dirs, defaults); !saved) return std::unexpected(std::move(saved.error()));
    return std::pair{defaults, PreferencesOrigin::Created};
  }
  if (auto* malformed = std::get_if<FileMalformed>(&read)) {
    Preferences defaults = recovered_defaults();
    // The new text is made before the old file is moved, so a failure to encode leaves the
    // malformed file where it was.
    auto text = write_preferences_json(defaults, kSchemaVersion, {});
    if (!text) return std::unexpected(PreferencesStoreError(PreferencesStoreError::Encode{JsonError(text.error().text())}));
    if (auto set_aside = set_aside_and_rebuild(path, malformed->error.text(), *text); !set_aside)
      return std::unexpected(io_error(set_aside.error()));
    return std::pair{defaults, PreferencesOrigin::RecoveredFromMalformed};
  }
  const auto& file = std::get<PreferencesFile>(read);
  // A newer version is no obstacle: the known members are used, and the rest stays in the file's
  // `retained`, out of the returned Preferences.
  if (file.schema_version > kSchemaVersion)
    log_event(LogLevel::Warn, kTarget, "preferences.json was written by a newer Plexo; loading it as-is",
              {{"file_schema_version", file.schema_version},
               {"build_schema_version", kSchemaVersion}});
  return std::pair{preferences_from_file(file), PreferencesOrigin::File};
}

// Returns crash reports first and usage telemetry second. A missing, unreadable or malformed file,
// or one without an answer, counts as no consent to either. Neither lock nor folder is needed for
// this look.
std::pair<bool, bool> read_telemetry_consent(const ServiceDirs& dirs) {
  FileRead read = read_preferences_file(preferences_path(dirs));
  const auto* file = std::get_if<PreferencesFile>(&read);
  if (!file || !file->telemetry) return {false, false};
  return {file->telemetry->crash_reports, file->telemetry->usage_telemetry};
}

// The file is read again at every call, so a change of consent takes effect without a restart. The
// closure owns its `dirs` and may outlive the caller's.
std::function<bool()> usage_telemetry_probe(ServiceDirs dirs) {
  return [dirs = std::move(dirs)] { return read_telemetry_consent(dirs).second; };
}

}  // namespace scrivanta::platform::preferences
