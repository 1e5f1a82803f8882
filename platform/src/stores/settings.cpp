/*
 * Reads, creates, repairs and updates the user settings file. Visitors fill the settings member by
 * member and collect unknown ones, while writing is done by hand in write_pretty_json rather than
 * through the type descriptor. load_or_create reads without a lock first and takes it when the
 * file is missing or malformed, then looks again before replacing anything. UserSettings::update
 * holds the lock from its read to its save. Members that have moved to another file are dropped on
 * reading and leave the disk with the next save.
 */
#include "scrivanta/platform/stores/settings.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/set_aside.hpp"
#include "scrivanta/platform/documents/sibling_lock.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform::settings {

namespace fs = std::filesystem;
namespace json = protocol::json;
namespace m = protocol::json::messages;

namespace {

constexpr std::string_view kLogTarget = "scrivanta_platform::settings";
constexpr std::string_view kNoDirectories = "could not determine user directories for the current platform";
// Members older builds kept here; they now live in preferences.json.
constexpr std::array<std::string_view, 4> kLegacyMembers = {"typing_test", "typing_speed", "theme", "telemetry"};

json::Status fail(json::Error e) { return std::unexpected(std::move(e)); }

// ---- hotkeys

// The four bindings by position; `tallyglass_reset` is an older name of `tallyglass_toggle`.
constexpr std::array<std::string_view, 4> kHotkeyMembers = {"open_plexo", "timer_toggle", "tallyglass_toggle",
                                                            "focus_toggle_profile"};

// Maps a position in kHotkeyMembers to its field, so both must keep the same order. Any index
// above 2 gives the last field; callers stay below 4.
std::string& hotkey_slot(HotkeyBindings& h, std::size_t i) {
  switch (i) {
    case 0: return h.open_plexo;
    case 1: return h.timer_toggle;
    case 2: return h.tallyglass_toggle;
    default: return h.focus_toggle_profile;
  }
}

const std::string& hotkey_slot(const HotkeyBindings& h, std::size_t i) {
  // Shares the switch with the overload above. The cast only selects that overload, and the result
  // is const again, so nothing is written through it.
  return hotkey_slot(const_cast<HotkeyBindings&>(h), i);
}

std::optional<std::size_t> hotkey_index(std::string_view key) {
  for (std::size_t i = 0; i < kHotkeyMembers.size(); ++i) {
    if (kHotkeyMembers[i] == key) return i;
  }
  // The older name shares index 2 with the current one, so old files keep their binding, and the
  // next save writes it under the current name.
  if (key == "tallyglass_reset") return 2;
  return std::nullopt;
}

// Reads `hotkeys` into bindings that already hold the defaults, so an absent member keeps its own.
class HotkeysVisitor final : public json::Visitor {
 public:
  HotkeysVisitor(HotkeyBindings& out, std::map<std::string, json::Value>& unknown) : out_(out), unknown_(unknown) {}
  std::string expecting() const override { return "struct HotkeyBindings"; }

  json::Status visit_map(json::MapAccess& map) override {
    std::array<bool, 4> seen{};
    std::string key;
    for (;;) {
      auto has = SCRIVANTA_TRY(map.next_key(key));
      if (!has) return {};
      auto index = hotkey_index(key);
      // Duplicates are found by index, not by spelling. A file with `tallyglass_toggle` and
      // `tallyglass_reset` fails at the second one, and the error gives the current name for both.
      if (index && seen[*index]) return fail(m::duplicate_field(kHotkeyMembers[*index]));
      auto src = SCRIVANTA_TRY(map.value());
      if (!index) {
        json::Value value;
        if (auto s = src->read_value(value); !s) return s;
        // A repeated unknown name keeps its last value. The moved-from `key` is filled again by
        // the next `next_key` call.
        unknown_.insert_or_assign(std::move(key), std::move(value));
        continue;
      }
      seen[*index] = true;
      if (auto s = src->read_string(hotkey_slot(out_, *index), "a string"); !s) return s;
    }
  }

  json::Status visit_seq(json::SeqAccess& seq) override {
    // At most four texts, in member order; a fifth is refused by the reader's end-of-array check.
    for (std::size_t i = 0; i < kHotkeyMembers.size(); ++i) {
      auto next = SCRIVANTA_TRY(seq.next());
      // A shorter array is accepted: two texts set the first two bindings and the remaining two
      // keep their defaults.
      if (next == nullptr) return {};
      if (auto s = next->read_string(hotkey_slot(out_, i), "a string"); !s) return s;
    }
    return {};
  }

 private:
  HotkeyBindings& out_;
  std::map<std::string, json::Value>& unknown_;
};

// ---- the file's object

enum class Member { SchemaVersion, DeveloperMode, OnboardingComplete, Hotkeys, ReplicaSync };
constexpr std::array<std::string_view, 5> kMembers = {"schema_version", "developer_mode", "onboarding_complete",
                                                      "hotkeys", "replica_sync"};

// Writes straight into the target, so an error can leave it partly filled; read_text discards its
// result in that case. No member is required, not even the version: an absent one keeps the value
// the target came with.
class SettingsVisitor final : public json::Visitor {
 public:
  explicit SettingsVisitor(UserSettings& out) : out_(out) {}
  std::string expecting() const override { return "struct UserSettings"; }

  json::Status visit_map(json::MapAccess& map) override {
    std::array<bool, kMembers.size()> seen{};
    std::string key;
    for (;;) {
      auto has = SCRIVANTA_TRY(map.next_key(key));
      if (!has) return {};
      std::size_t i = 0;
      while (i < kMembers.size() && kMembers[i] != key) ++i;
      if (i < kMembers.size() && seen[i]) return fail(m::duplicate_field(kMembers[i]));
      auto src = SCRIVANTA_TRY(map.value());
      // The index reaches the array size when no name matched, which marks the member as unknown.
      if (i == kMembers.size()) {
        // A repeated unknown member: the later value replaces the earlier one.
        json::Value value;
        if (auto s = src->read_value(value); !s) return s;
        out_.unrecognised.insert_or_assign(std::move(key), std::move(value));
        continue;
      }
      seen[i] = true;
      if (auto s = read_member(static_cast<Member>(i), *src); !s) return s;
    }
  }

 private:
  json::Status read_member(Member member, json::Source& src) {
    switch (member) {
      case Member::SchemaVersion: {
        // Read with a 32-bit width, so the cast below loses nothing.
        std::uint64_t v = 0;
        if (auto s = src.read_unsigned(json::Width::u32, v); !s) return s;
        out_.schema_version = static_cast<std::uint32_t>(v);
        return {};
      }
      case Member::DeveloperMode: return src.read_bool(out_.developer_mode);
      case Member::OnboardingComplete: return src.read_bool(out_.onboarding_complete);
      case Member::Hotkeys: {
        // Unknown hotkeys go to a map of their own, since they must be written back inside
        // `hotkeys` and not at the top level.
        HotkeysVisitor hotkeys(out_.hotkeys, out_.hotkeys_unrecognised);
        return src.read_struct(hotkeys);
      }
      case Member::ReplicaSync: return src.read_bool(out_.replica_sync);
    }
    return {};
  }

  UserSettings& out_;
};

class SettingsType final : public json::Type {
 public:
  std::string expecting() const override { return "struct UserSettings"; }
  json::Status read(json::Source& in, void* out) const override {
    SettingsVisitor visitor(*static_cast<UserSettings*>(out));
    return in.read_map(visitor);
  }
  // Writing goes through write_pretty_json; the descriptor is only ever read with.
  void write(json::TextWriter& out, const void*) const override { out.null(); }
  json::Value to_value(const void*) const override { return json::Value(); }
};

SettingsError io_error(IoError e) { return SettingsError(SettingsError::Io{SystemError(std::move(e))}); }
// Kept apart from io_error so that a folder problem is not mistaken for a missing settings file,
// which would make load_or_create write defaults.
SettingsError dirs_error(IoError e) { return SettingsError(SettingsError::Dirs{SystemError(std::move(e))}); }

bool file_exists(const fs::path& path) {
  std::error_code ec;
  // The overload with an error code does not throw for file system errors; it answers false when
  // the status cannot be determined.
  return fs::exists(path, ec);  // follows symbolic links
}

std::expected<void, SettingsError> create_dirs(const ServiceDirs& dirs) {
  if (auto made = dirs.create_all(); !made) return std::unexpected(dirs_error(made.error()));
  return {};
}

// The lock lasts as long as the returned object, so callers must keep it in a named local until
// their write is done.
std::expected<SiblingLock, SettingsError> lock_file(const fs::path& path) {
  auto lock = lock_sibling(path);
  if (!lock) return std::unexpected(io_error(lock.error()));
  return std::move(*lock);
}

// Takes no lock itself; load_or_create holds it at both calls.
std::expected<UserSettings, SettingsError> save_defaults(const ServiceDirs& dirs) {
  UserSettings defaults = UserSettings::defaults();
  SCRIVANTA_TRY(defaults.save(dirs));
  return defaults;
}

}  // namespace

// ---- SettingsError

bool SettingsError::is_missing_file() const {
  // Looks at the Io kind alone, so a not-found error from creating folders does not count.
  const auto* io = std::get_if<Io>(&variant());
  return io && io->source.is_not_found();
}

namespace settings_error {

// An empty source stands for user folders that could not be determined, as opposed to an I/O
// failure on known ones.
std::string Dirs::display() const { return source ? source->display() : std::string(kNoDirectories); }
std::string Dirs::diagnostic() const {
  return source ? fmt::format("Paths(Io({}))", source->debug()) : std::string("Paths(UnknownHome)");
}

std::string Io::diagnostic() const { return fmt::format("Io({})", source.debug()); }

std::string Json::display() const { return "settings file is malformed JSON: " + source.display(); }
std::string Json::diagnostic() const { return fmt::format("Malformed({})", source.debug()); }

}  // namespace settings_error

// ---- reading

fs::path settings_path(const ServiceDirs& dirs) { return dirs.config / kFileName; }

// Parses settings text, removes the legacy members and reports whether there were any. `{}` is
// valid and gives the initial values. A newer version is logged and accepted.
std::expected<UserSettings::Read, SettingsError> UserSettings::read_text(std::string_view text) {
  static const SettingsType type;
  Read read;
  if (auto s = json::read_from_text(type, text, &read.settings); !s) {
    return std::unexpected(SettingsError(SettingsError::Json{JsonError(s.error().text())}));
  }
  auto& unrecognised = read.settings.unrecognised;
  // The visitor does not know these names, so they arrive among the unrecognised members and would
  // be written back by each save if they stayed there. The flag lets callers see that the text on
  // disk still has them.
  for (std::string_view legacy : kLegacyMembers) {
    if (auto it = unrecognised.find(std::string(legacy)); it != unrecognised.end()) {
      unrecognised.erase(it);
      read.legacy_dropped = true;
    }
  }
  if (read.settings.schema_version > kSchemaVersion) {
    log_event(LogLevel::Warn, kLogTarget,
              "settings.json was written by a newer Plexo; loading it as-is and preserving the fields this build "
              "doesn't know",
              {{"file_schema_version", read.settings.schema_version},
               {"build_schema_version", kSchemaVersion},
               {"unknown_fields", unrecognised.size()}});
  }
  return read;
}

std::expected<UserSettings::Read, SettingsError> UserSettings::read_file(const ServiceDirs& dirs) {
  auto bytes = read_whole_file(settings_path(dirs));
  if (!bytes) return std::unexpected(io_error(bytes.error()));
  return read_text(*bytes);
}

// ---- writing

std::expected<std::string, SettingsError> UserSettings::write_pretty_json() const {
  // Known members come first in a fixed order and unrecognised ones last. The stored
  // `schema_version` is written as it is, so saving a newer file does not lower its version.
  json::TextWriter w(json::TextWriter::Style::pretty);
  w.begin_object();
  w.key("schema_version");
  w.unsigned_integer(schema_version);
  w.key("developer_mode");
  w.boolean(developer_mode);
  w.key("onboarding_complete");
  w.boolean(onboarding_complete);
  w.key("hotkeys");
  w.begin_object();
  for (std::size_t i = 0; i < kHotkeyMembers.size(); ++i) {
    w.key(kHotkeyMembers[i]);
    w.string(hotkey_slot(hotkeys, i));
  }
  // Unknown hotkeys survive a save if the file is from a newer build; in a file of this version or
  // older they are dropped. Unrecognised members at the top level are kept in both cases.
  if (schema_version > kSchemaVersion) {
    for (const auto& [name, value] : hotkeys_unrecognised) {
      w.key(name);
      w.value(value);
    }
  }
  w.end_object();
  w.key("replica_sync");
  w.boolean(replica_sync);
  for (const auto& [name, value] : unrecognised) {
    w.key(name);
    w.value(value);
  }
  w.end_object();
  return w.take();
}

// Replaces the whole file without taking the lock. Callers that saw existing content must hold the
// lock since reading it, or a change made in between would be lost.
std::expected<void, SettingsError> UserSettings::save(const ServiceDirs& dirs) const {
  auto text = SCRIVANTA_TRY(write_pretty_json());
  if (auto written = write_atomically(settings_path(dirs), text, FileVisibility::Private); !written) {
    return std::unexpected(io_error(written.error()));
  }
  return {};
}

// ---- loading

std::expected<UserSettings, SettingsError> load_or_create(const ServiceDirs& dirs) {
  SCRIVANTA_TRY(create_dirs(dirs));
  const fs::path path = settings_path(dirs);

  // The usual start needs no lock, as a readable file is returned without any write. What this
  // read finds wrong is checked again under the lock below.
  auto first = UserSettings::read_file(dirs);
  if (first) return std::move(first->settings);  // legacy members go at the next write

  if (first.error().is_missing_file()) {
    SCRIVANTA_TRY(create_dirs(dirs));
    auto lock = SCRIVANTA_TRY(lock_file(path));
    if (file_exists(path)) {
      // Another process created it meanwhile.
      auto read = SCRIVANTA_TRY(UserSettings::read_file(dirs));
      // The lock is held on this path, so the cleaned settings can be written at once.
      if (read.legacy_dropped) {
        SCRIVANTA_TRY(read.settings.save(dirs));
      }
      return std::move(read.settings);
    }
    return save_defaults(dirs);
  }
  // Other failures, such as denied access, say nothing about the content, so the file is not
  // replaced.
  if (!first.error().is_json()) return std::unexpected(first.error());

  auto lock = SCRIVANTA_TRY(lock_file(path));
  // The first verdict was reached without the lock, so the file may have been repaired, removed or
  // become unreadable since. Each case is handled before anything is set aside.
  auto again = UserSettings::read_file(dirs);
  if (again) return std::move(again->settings);  // repaired meanwhile by another process
  if (again.error().is_missing_file()) return save_defaults(dirs);
  if (!again.error().is_json()) return std::unexpected(again.error());

  // Still unusable: keep it aside and put the defaults in its place; nothing of it is merged.
  UserSettings defaults = UserSettings::defaults();
  auto replacement = SCRIVANTA_TRY(defaults.write_pretty_json());
  // The reason comes from the second read, so it describes the content being moved away. The
  // is_json check above ensures that the variant holds this kind.
  const auto& problem = std::get<SettingsError::Json>(again.error().variant()).source.message();
  if (auto aside = set_aside_and_rebuild(path, problem, replacement); !aside) {
    return std::unexpected(io_error(aside.error()));
  }
  return defaults;
}

// ---- updating

std::expected<UserSettings, SettingsError> UserSettings::update(const ServiceDirs& dirs,
                                                                const std::function<void(UserSettings&)>& change) {
  SCRIVANTA_TRY(create_dirs(dirs));
  const fs::path path = settings_path(dirs);
  // Held from before the read until after the save, so two updates running at once apply one after
  // the other and neither overwrites the other's change.
  auto lock = SCRIVANTA_TRY(lock_file(path));

  const bool existed = file_exists(path);
  Read before{UserSettings::defaults(), false};
  if (existed) {
    auto read = SCRIVANTA_TRY(read_file(dirs));  // a malformed file stays as it is
    before = std::move(read);
  }
  // `change` works on a copy, so that the original is left for the comparison below.
  UserSettings after = before.settings;
  if (change) change(after);
  // A missing file is written even if `change` alters nothing. The legacy flag is needed because
  // the members were already removed from `before.settings`: with no other change both sides are
  // equal, yet the file on disk still has them.
  if (!existed || before.legacy_dropped || after != before.settings) {
    SCRIVANTA_TRY(after.save(dirs));
  }
  return after;
}

}  // namespace scrivanta::platform::settings
