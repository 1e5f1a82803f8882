/*
 * Gives the JSON layer a type description for each preferences struct and implements the few
 * members declared with them. Most structs are described by a table of key and member pointer;
 * PreferencesFile has a visitor and a type written by hand, because its text mixes known members
 * with others that must survive a round trip. Reading a file goes from json_type to
 * PreferencesFileType::read and on to FileVisitor, while to_text comes back through
 * PreferencesFileType::write. Patches refuse unknown keys, whereas the file keeps them. Applying a
 * patch and normalizing are handed to shared protocol functions and leave the object they are
 * called on unchanged.
 */
#include "scrivanta/ipc_messages/preferences.hpp"

#include <array>
#include <string_view>

#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/preferences_patch.hpp"

namespace scrivanta::ipc_messages {

namespace {

namespace m = json::messages;

// Patch members may be left out by key or by position, and are none then.
constexpr json::FieldOptions kPatchMember{.presence = json::Presence::defaulted};

}  // namespace

const json::Type& json_type(json::TypeTag<TypingTestResult>) {
  using R = TypingTestResult;
  // A function-local static is built on the first call, once even when several threads arrive
  // together, and lives until the program ends, so callers may keep the returned reference. The
  // other json_type functions rely on the same rule.
  static const json::RecordType type = json::record<R>("TypingTestResult")
                                           .field("finished_at_ms", &R::finished_at_ms)
                                           .field("duration_s", &R::duration_s)
                                           .field("average_wpm", &R::average_wpm)
                                           .field("peak_wpm", &R::peak_wpm)
                                           .field("accuracy_pct", &R::accuracy_pct)
                                           .field("words", &R::words)
                                           .field("misses", &R::misses)
                                           .field("corrections", &R::corrections);
  return type;
}

// Only history and chime are marked as defaulted. duration_s is not, although the struct gives it
// an initial 60, so that initializer does not by itself make the key optional in JSON.
const json::Type& json_type(json::TypeTag<TypingTestSettings>) {
  using S = TypingTestSettings;
  static const json::RecordType type = json::record<S>("TypingTestSettings")
                                           .field("duration_s", &S::duration_s)
                                           .field("history", &S::history, json::defaulted)
                                           .field("chime", &S::chime, json::defaulted);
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

// A patch keeps "not mentioned" apart from "set to false" through its optional members, so each
// one is registered with kPatchMember. Refusing unknown keys turns a misspelt name into an error
// instead of a patch that quietly changes nothing.
const json::Type& json_type(json::TypeTag<TypingTestPatch>) {
  static const json::RecordType type = json::record<TypingTestPatch>("TypingTestPatch")
                                           .field("duration_s", &TypingTestPatch::duration_s, kPatchMember)
                                           .field("history", &TypingTestPatch::history, kPatchMember)
                                           .field("chime", &TypingTestPatch::chime, kPatchMember)
                                           .refuse_unknown_keys();
  return type;
}

const json::Type& json_type(json::TypeTag<TypingSpeedPatch>) {
  static const json::RecordType type = json::record<TypingSpeedPatch>("TypingSpeedPatch")
                                           .field("widget", &TypingSpeedPatch::widget, kPatchMember)
                                           .field("menu_bar", &TypingSpeedPatch::menu_bar, kPatchMember)
                                           .refuse_unknown_keys();
  return type;
}

const json::Type& json_type(json::TypeTag<TelemetryConsentPatch>) {
  static const json::RecordType type =
      json::record<TelemetryConsentPatch>("TelemetryConsentPatch")
          .field("crash_reports", &TelemetryConsentPatch::crash_reports, kPatchMember)
          .field("usage_telemetry", &TelemetryConsentPatch::usage_telemetry, kPatchMember)
          .refuse_unknown_keys();
  return type;
}

// Groups are optional as well as the members inside them, so a patch such as {"typing_speed":
// {"widget": true}} leaves typing_test, theme and telemetry as none. The nested patch types refuse
// unknown keys on their own account; the refusal here covers the group names only.
const json::Type& json_type(json::TypeTag<PreferencesPatch>) {
  using P = PreferencesPatch;
  static const json::RecordType type = json::record<P>("PreferencesPatch")
                                           .field("typing_test", &P::typing_test, kPatchMember)
                                           .field("typing_speed", &P::typing_speed, kPatchMember)
                                           .field("theme", &P::theme, kPatchMember)
                                           .field("telemetry", &P::telemetry, kPatchMember)
                                           .refuse_unknown_keys();
  return type;
}

// Describes the preferences as one nested object, the form used for a snapshot's value. The file
// does not go through this record: there the same four groups sit at the top level beside
// schema_version, so a new group has to be added here and also to the file's reader and writer
// below.
const json::Type& json_type(json::TypeTag<Preferences>) {
  using P = Preferences;
  static const json::RecordType type = json::record<P>("Preferences")
                                           .field("typing_test", &P::typing_test)
                                           .field("typing_speed", &P::typing_speed)
                                           .field("theme", &P::theme)
                                           .field("telemetry", &P::telemetry);
  return type;
}

// Works from this object as the base and returns a new one, so a caller can compare the two or
// drop the result without having touched the current state.
Preferences Preferences::apply_patch(const PreferencesPatch& patch) const {
  return protocol::apply_preferences_patch(*this, patch);
}

// Only the typing test is adjusted, on a copy; the speed settings, theme and consent are returned
// exactly as they were.
Preferences Preferences::normalized() const {
  Preferences out = *this;
  protocol::normalize_typing_test(out.typing_test);
  return out;
}

const json::Type& json_type(json::TypeTag<PreferencesSnapshot>) {
  static const json::RecordType type = json::record<PreferencesSnapshot>("PreferencesSnapshot")
                                           .field("version", &PreferencesSnapshot::version)
                                           .field("value", &PreferencesSnapshot::value);
  return type;
}

// The json:: qualifier is needed: inside this member the bare name to_value would find the member
// itself, not the free function.
json::Value PreferencesSnapshot::to_value() const { return json::to_value(*this); }

namespace {

// The enumerators must stay in the order of kFileMembers, since file_member casts an array index
// straight to this type. "telemetry" is at index 2 and FileMember::telemetry is 2. other comes
// last with value 5, one past the names, and so is no valid index into the array of seen flags.
enum class FileMember : std::size_t { schema_version, theme, telemetry, typing_test, typing_speed, other };
constexpr std::array<std::string_view, 5> kFileMembers = {"schema_version", "theme", "telemetry", "typing_test",
                                                          "typing_speed"};

// The match is exact, including case: "theme" gives FileMember::theme, but "Theme" gives other and
// is then preserved as an unknown member without setting the theme.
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

  // Collects everything in a local PreferencesFile and moves it to out_ only after the last check,
  // so a read that fails half way leaves the caller's object as it was.
  json::Status visit_map(json::MapAccess& map) override {
    std::array<bool, kFileMembers.size()> seen{};
    PreferencesFile file;
    std::string key;
    for (;;) {
      // There are three outcomes: an error, which is passed on; false, which ends the object; and
      // true, with key holding the next name.
      auto has = map.next_key(key);
      if (!has) return std::unexpected(std::move(has.error()));
      if (!*has) break;
      const FileMember which = file_member(key);
      // Only known members are tracked, which also keeps other from indexing past the end of seen.
      // The check comes before the value is read, so with {"schema_version": 1, "schema_version":
      // 1} the second key ends the read whatever follows it.
      if (which != FileMember::other) {
        auto& was = seen[static_cast<std::size_t>(which)];
        if (was) return std::unexpected(m::duplicate_field(key));
        was = true;
      }
      auto src = map.value();
      if (!src) return std::unexpected(std::move(src.error()));
      json::Source& in = **src;
      json::Status s;
      switch (which) {
        case FileMember::schema_version: s = json::read(in, file.schema_version); break;
        case FileMember::theme: s = json::read(in, file.preferences.theme); break;
        case FileMember::telemetry: s = json::read(in, file.preferences.telemetry); break;
        case FileMember::typing_test: s = json::read(in, file.preferences.typing_test); break;
        case FileMember::typing_speed: s = json::read(in, file.preferences.typing_speed); break;
        // The value is read whole as a generic json::Value, because it has to be written back by a
        // later save. For {"zz": 1, "zz": 2} the map ends up with 2.
        case FileMember::other: {
          json::Value v;
          s = in.read_value(v);
          if (s) file.other_members.insert_or_assign(key, std::move(v));
          break;
        }
      }
      if (!s) return s;
    }
    // schema_version is the only member that must be present. {"schema_version": 1} alone is a
    // complete file: a 60-second test, theme system and no consent, all from the struct
    // initializers.
    if (!seen[static_cast<std::size_t>(FileMember::schema_version)]) {
      return std::unexpected(m::missing_field("schema_version"));
    }
    out_ = std::move(file);
    return {};
  }

 private:
  PreferencesFile& out_;
};

// The JSON layer hands objects over as void pointers, and the casts here hold because the
// json_type overload for PreferencesFile is what pairs this class with that struct. A member added
// to the file needs a place in FileMember, kFileMembers, the visitor's switch, write and to_value.
class PreferencesFileType final : public json::Type {
 public:
  std::string expecting() const override { return "struct PreferencesFile"; }

  json::Status read(json::Source& in, void* out) const override {
    FileVisitor v(*static_cast<PreferencesFile*>(out));
    return in.read_map(v);
  }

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
    // No consent is written as no key at all, so it reads back as none and stays distinct from a
    // stored consent with both switches off.
    if (f.preferences.telemetry) {
      out.key("telemetry");
      json::write(out, *f.preferences.telemetry);
    }
    // std::map iterates in key order, so the other members come out sorted by name and not in the
    // order they were read. The map must hold none of the five known names: the text would then
    // carry that key twice and the visitor would refuse it as a duplicate. The visitor itself
    // never puts one there.
    for (const auto& [key, value] : f.other_members) {
      out.key(key);
      out.value(value);
    }
    out.end_object();
  }

  // Builds the same set of members as write, with telemetry again left out when there is none, but
  // starts with the other members instead of ending with them.
  json::Value to_value(const void* in) const override {
    const auto& f = *static_cast<const PreferencesFile*>(in);
    json::Value out = json::Value::empty_object();
    for (const auto& [key, value] : f.other_members) out.set(key, value);
    out.set("schema_version", f.schema_version);
    out.set("typing_test", json::to_value(f.preferences.typing_test));
    out.set("typing_speed", json::to_value(f.preferences.typing_speed));
    out.set("theme", json::to_value(f.preferences.theme));
    if (f.preferences.telemetry) out.set("telemetry", json::to_value(*f.preferences.telemetry));
    return out;
  }
};

}  // namespace

// The type object has no state, so one const instance serves all readers and writers.
const json::Type& json_type(json::TypeTag<PreferencesFile>) {
  static const PreferencesFileType type;
  return type;
}

std::string PreferencesFile::to_text() const { return json::to_text(*this, json::TextWriter::Style::pretty); }

}  // namespace scrivanta::ipc_messages
