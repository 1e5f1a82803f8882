/*
 * Loads and saves the update settings as a JSON document in the service's configuration folder,
 * and turns a count of seconds into UTC text. Loading resolves the folders, moves a legacy file
 * over if the new one is missing, then parses what lies at the new place; saving goes through the
 * same path and writer. One stateless JSON type describes the document for both directions, so the
 * member names in its visitor and in its write method must stay equal. A missing file yields
 * default settings, while an unreadable or malformed one is reported as an error.
 */
#include "scrivanta/update_orchestrator/update_settings.hpp"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::update_orchestrator::settings {

namespace fs = std::filesystem;
namespace json = protocol::json;
namespace m = protocol::json::messages;

namespace {

// The index of a name is the numeric value of its UpdateChannel, in both directions: "beta" at
// index 1 reads as the enumerator with value 1. Reordering this list or the enum alone would
// change the meaning of files already saved.
constexpr std::array<std::string_view, 3> kChannelNames = {"alpha", "beta", "release"};
constexpr std::string_view kExpecting = "struct UpdateSettings";

// Reads a string, or null as absent.
json::Status read_optional_text(json::Source& in, std::optional<std::string>& out) {
  // The result has two layers: an error of the reader itself, and otherwise whether a null was
  // there. Only without a null is a string read, and out changes only once that string has been
  // read completely.
  auto was_null = in.read_null();
  if (!was_null) return std::unexpected(std::move(was_null.error()));
  if (*was_null) {
    out.reset();
    return {};
  }
  std::string text;
  SCRIVANTA_TRY(in.read_string(text, "a string"));
  out = std::move(text);
  return {};
}

json::Status read_channel(json::Source& in, UpdateChannel& out) {
  std::string name;
  SCRIVANTA_TRY(in.read_string(name, "a string"));
  auto channel = channel_from_name(name);
  // The error carries the list of accepted names, so a new entry in kChannelNames shows up in the
  // message as well.
  if (!channel) return std::unexpected(m::unknown_variant(name, kChannelNames));
  out = *channel;
  return {};
}

// Only an object: the record form of an array that the generic record reader also takes is not
// this document.
class SettingsVisitor final : public json::Visitor {
 public:
  explicit SettingsVisitor(UpdateSettings& out) : out_(out) {}
  std::string expecting() const override { return std::string(kExpecting); }

  json::Status visit_map(json::MapAccess& map) override {
    // One flag for each known member, at the index computed below. Members that do not occur leave
    // their field as the caller set it, which is how a partial document keeps its defaults.
    std::array<bool, 5> seen{};
    std::string key;
    for (;;) {
      auto has = map.next_key(key);
      if (!has) return std::unexpected(std::move(has.error()));
      if (!*has) return {};
      auto src = map.value();
      if (!src) return std::unexpected(std::move(src.error()));
      json::Source& in = **src;
      // Maps the key to its slot in seen and to its case in the switch; the two must be extended
      // together. For example "channel" gives 1, which marks seen[1] and reads the channel.
      const int index = key == "schema_version"          ? 0
                        : key == "channel"               ? 1
                        : key == "notify_before_install" ? 2
                        : key == "deferred_until"        ? 3
                        : key == "first_offered_at"      ? 4
                                                         : -1;
      if (index < 0) {
        // A member this build does not know is passed over; the next save leaves it out.
        SCRIVANTA_TRY(in.skip());
        continue;
      }
      // Checked before the value is read, so the second occurrence fails instead of replacing the
      // first. Unknown members have left the loop body by now, so repeating one of those is not an
      // error.
      if (seen[static_cast<std::size_t>(index)]) return std::unexpected(m::duplicate_field(key));
      seen[static_cast<std::size_t>(index)] = true;
      switch (index) {
        case 0: {
          std::uint64_t version = 0;
          SCRIVANTA_TRY(in.read_unsigned(json::Width::u32, version));
          // The reader is asked for a u32, so the narrowing from the 64-bit variable loses
          // nothing.
          out_.schema_version = static_cast<std::uint32_t>(version);
          break;
        }
        case 1: SCRIVANTA_TRY(read_channel(in, out_.channel)); break;
        case 2: SCRIVANTA_TRY(in.read_bool(out_.notify_before_install)); break;
        case 3: SCRIVANTA_TRY(read_optional_text(in, out_.deferred_until)); break;
        default: SCRIVANTA_TRY(read_optional_text(in, out_.first_offered_at)); break;
      }
    }
  }

 private:
  UpdateSettings& out_;
};

// Connects UpdateSettings to the generic JSON code, which passes records as untyped pointers: read
// and write both need the address of an UpdateSettings, as the casts are unchecked.
class SettingsType final : public json::Type {
 public:
  std::string expecting() const override { return std::string(kExpecting); }
  json::Status read(json::Source& in, void* out) const override {
    SettingsVisitor visitor(*static_cast<UpdateSettings*>(out));
    return in.read_map(visitor);
  }
  void write(json::TextWriter& out, const void* in) const override {
    const auto& s = *static_cast<const UpdateSettings*>(in);
    out.begin_object();
    out.key("schema_version");
    out.unsigned_integer(s.schema_version);
    out.key("channel");
    out.string(channel_name(s.channel));
    out.key("notify_before_install");
    out.boolean(s.notify_before_install);
    // An absent optional is written as null rather than left out; read_optional_text turns that
    // null back into an absent value. In the body *text is the optional and **text the string in
    // it.
    for (const auto& [name, text] :
         {std::pair{"deferred_until", &s.deferred_until}, std::pair{"first_offered_at", &s.first_offered_at}}) {
      out.key(name);
      if (*text) {
        out.string(**text);
      } else {
        out.null();
      }
    }
    out.end_object();
  }
  json::Value to_value(const void* in) const override {
    // Goes through the text form, so the value has the same members as a saved document. Should
    // that text not parse, the result is a default json::Value.
    json::TextWriter w;
    write(w, in);
    return json::parse(w.text()).value_or(json::Value());
  }
};

// Built on first use, so it does not depend on the initialisation order of other statics. The type
// holds no data, which lets all callers share one instance.
const SettingsType& settings_type() {
  static const SettingsType type;
  return type;
}

std::string paths_error_text() { return platform::PathsError{platform::PathsError::UnknownHome{}}.display(); }

// Step failures of the legacy move carry the path they concern.
UpdateSettingsError io_at(int error_number, const fs::path& path) {
  return UpdateSettingsError::io(platform::IoError::from_errno(error_number, path.native()));
}

}  // namespace

// at() throws std::out_of_range for a channel value outside the list instead of reading past it.
std::string_view channel_name(UpdateChannel channel) { return kChannelNames.at(static_cast<std::size_t>(channel)); }

// The comparison is exact, including letter case: "Beta" gives nullopt, which read_channel reports
// as an unknown variant.
std::optional<UpdateChannel> channel_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kChannelNames.size(); ++i) {
    if (kChannelNames[i] == name) return static_cast<UpdateChannel>(i);
  }
  return std::nullopt;
}

UpdateSettingsError UpdateSettingsError::unknown_home() { return {Dirs{paths_error_text()}}; }

std::string UpdateSettingsError::display() const {
  // std::visit needs an overload for each alternative of the variant, so a new kind of error does
  // not compile until it has its text here.
  struct Visit {
    std::string operator()(const Io& e) const { return "io: " + e.error.text; }
    std::string operator()(const Json& e) const { return "json: " + e.error.text(); }
    std::string operator()(const Dirs& e) const { return "could not determine settings directory: " + e.text; }
  };
  return std::visit(Visit{}, value_);
}

std::expected<UpdateSettings, json::Error> parse_settings(std::string_view text) {
  // Starts from the defaults, which the visitor overwrites member by member. On an error the
  // partly filled object is dropped and the caller sees only the error.
  UpdateSettings out;
  if (auto read = json::read_from_text(settings_type(), text, &out); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return out;
}

std::string settings_text(const UpdateSettings& settings) {
  json::TextWriter w(json::TextWriter::Style::pretty);
  settings_type().write(w, &settings);
  return w.take();
}

std::expected<UpdateSettings, UpdateSettingsError> UpdateSettings::deserialize(const fs::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) {
    // Only a file that does not exist means default settings. A file that exists but cannot be
    // read must fail, or a later save would replace the user's choices with defaults.
    if (bytes.error().kind == platform::IoErrorKind::NotFound) return UpdateSettings{};
    return std::unexpected(UpdateSettingsError::io(std::move(bytes.error())));
  }
  auto parsed = parse_settings(*bytes);
  if (!parsed) return std::unexpected(UpdateSettingsError::json(std::move(parsed.error())));
  return *parsed;
}

fs::path settings_path(const platform::ServiceDirs& dirs) { return dirs.config / kFileName; }

std::expected<fs::path, UpdateSettingsError> legacy_dir() {
  auto folders = platform::product_folders(platform::kQualifier, platform::kOrganisation, kLegacyApplicationName);
  if (!folders) return std::unexpected(UpdateSettingsError::unknown_home());
  return folders->config;
}

std::expected<UpdateSettings, UpdateSettingsError> load() {
  auto dirs = platform::ServiceDirs::resolve();
  if (!dirs) return std::unexpected(UpdateSettingsError::unknown_home());
  return load_migrating(*dirs);
}

std::expected<void, UpdateSettingsError> save(const UpdateSettings& settings) {
  auto dirs = platform::ServiceDirs::resolve();
  if (!dirs) return std::unexpected(UpdateSettingsError::unknown_home());
  return write_settings(settings_path(*dirs), settings);
}

std::expected<UpdateSettings, UpdateSettingsError> load_migrating(const platform::ServiceDirs& dirs) {
  // A failed lookup of the legacy folder is handed on as it is; the overload below then skips the
  // move and still loads from the new place.
  return load_migrating(dirs, legacy_dir());
}

std::expected<UpdateSettings, UpdateSettingsError> load_migrating(
    const platform::ServiceDirs& dirs, const std::expected<fs::path, UpdateSettingsError>& legacy) {
  const fs::path new_file = settings_path(dirs);
  // An existing new file always wins; a failed query counts as a missing file.
  struct stat st {};
  const bool new_exists = ::stat(new_file.c_str(), &st) == 0;
  if (legacy && !new_exists) {
    const fs::path legacy_file = *legacy / kFileName;
    // With equal paths the rename further down would move the settings file itself away, so there
    // is nothing to move in that case.
    if (legacy_file != new_file) {
      auto bytes = platform::read_whole_file(legacy_file);
      // No legacy file is the ordinary case and falls through to the load. Any other read error
      // stops here, since going on would return defaults while old settings exist.
      if (!bytes && bytes.error().kind != platform::IoErrorKind::NotFound) {
        return std::unexpected(UpdateSettingsError::io(std::move(bytes.error())));
      }
      if (bytes) {
        if (auto made = platform::create_missing_private_folders(new_file.parent_path()); !made)
          return std::unexpected(io_at(made.error().os_error, new_file.parent_path()));
        // Moved as it is, unparsed: a malformed legacy file fails the load from its new place.
        if (auto written = platform::write_atomically(new_file, *bytes, platform::FileVisibility::Private); !written) {
          return std::unexpected(UpdateSettingsError::io(std::move(written.error())));
        }
        // The rename comes after the new file is written: if the write fails, the legacy file is
        // still in its place and the next load tries again. If only the rename fails, this call
        // reports an error, but the next one finds the new file and reads it.
        const fs::path kept_as = *legacy / kMigratedFileName;
        std::error_code ec;
        fs::rename(legacy_file, kept_as, ec);
        if (ec) return std::unexpected(io_at(ec.value(), legacy_file));
        platform::log_stored_change(
            platform::LogLevel::Info, kLogTarget, "migrated update settings to the platform settings root",
            {{"from", legacy_file.string()}, {"to", new_file.string()}, {"kept_as", kept_as.string()}});
      }
    }
  }
  return UpdateSettings::deserialize(new_file);
}

std::expected<void, UpdateSettingsError> write_settings(const fs::path& path, const UpdateSettings& settings) {
  // Beside the user's other settings, and as private as they are, whatever the umask.
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    if (auto made = platform::create_missing_private_folders(parent); !made)
      return std::unexpected(io_at(made.error().os_error, parent));
  }
  if (auto written = platform::write_atomically(path, settings_text(settings), platform::FileVisibility::Private);
      !written) {
    return std::unexpected(UpdateSettingsError::io(std::move(written.error())));
  }
  return {};
}

std::string format_utc_seconds(std::int64_t seconds) {
  // Floor division, so that instants before 1970 count back from it.
  std::int64_t days = seconds / 86400;
  std::int64_t sod = seconds % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  // Days to a civil date by 400-year eras counted from 0000-03-01.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;                                       // 0..146096
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // 0..365
  const std::int64_t mp = (5 * doy + 2) / 153;                                     // 0..11, March first
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  // The year is zero-padded to four characters, a minus sign counting as one ("-001").
  std::string out = year < 0 ? "-" : "";
  const std::string magnitude = std::to_string(year < 0 ? -year : year);
  // The sign is already in out, so it counts toward the width: year 33 becomes "0033" and year -1
  // becomes "-001".
  for (std::size_t width = out.size() + magnitude.size(); width < 4; ++width) out += '0';
  out += magnitude;
  // Writes exactly two digits after the separator, so v has to be within 0..99; all the values
  // passed below are.
  const auto two = [&out](std::int64_t v, char before) {
    out += before;
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
  };
  two(month, '-');
  two(day, '-');
  two(sod / 3600, 'T');
  two(sod / 60 % 60, ':');
  two(sod % 60, ':');
  out += 'Z';
  return out;
}

}  // namespace scrivanta::update_orchestrator::settings
