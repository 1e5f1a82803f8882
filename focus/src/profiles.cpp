/*
 * Describes how profiles map to JSON, words the errors of the focus code and supplies the built-in
 * profiles. Each record type has its own description, and the larger records refer to the smaller
 * ones through their member types, up to the whole document. Because one description serves
 * reading and writing, a change to a field changes the stored format and may need a migration step
 * in the store.
 */
#include "scrivanta/focus/profiles.hpp"

#include "scrivanta/protocol/diagnostic.hpp"

#ifndef SCRIVANTA_WEB_WRITING_APP_URL
#error "SCRIVANTA_WEB_WRITING_APP_URL is set by focus/CMakeLists.txt"
#endif

namespace scrivanta::focus {

namespace diag = protocol::diag;

std::string_view web_writing_app_url() { return SCRIVANTA_WEB_WRITING_APP_URL; }

// Members a record may leave out are also optional at the end of the array form, hence
// `defaulted` on the optional ones too.
namespace {
// An absent effect is left out of the written record, not written as null.
constexpr json::FieldOptions kOptionalEffect{.presence = json::Presence::defaulted, .omit = json::Omit::when_absent};
}  // namespace

const json::Type& json_type(json::TypeTag<TimerEffect>) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The language makes this initialisation safe across threads, and the overloads below
  // rely on the same pattern.
  static const json::RecordType type =
      json::record<TimerEffect>("TimerEffect").field("duration_secs", &TimerEffect::duration_secs);
  return type;
}

const json::Type& json_type(json::TypeTag<TallyglassEffect>) {
  // A record must say whether to reset, but it may leave out the target and gets the default.
  static const json::RecordType type = json::record<TallyglassEffect>("TallyglassEffect")
                                           .field("reset", &TallyglassEffect::reset)
                                           .field("target", &TallyglassEffect::target, json::defaulted);
  return type;
}

const json::Type& json_type(json::TypeTag<AppLaunchEffect>) {
  static const json::RecordType type =
      json::record<AppLaunchEffect>("AppLaunchEffect").field("target", &AppLaunchEffect::target);
  return type;
}

const json::Type& json_type(json::TypeTag<ProfileEffects>) {
  using E = ProfileEffects;
  // A profile without timer, tallyglass and launches is written with dnd alone, and reading that
  // back gives the same empty members.
  static const json::RecordType type =
      json::record<E>("ProfileEffects")
          .field("dnd", &E::dnd)
          .field("timer", &E::timer, kOptionalEffect)
          .field("tallyglass", &E::tallyglass, kOptionalEffect)
          .field("app_launches", &E::app_launches,
                 {.presence = json::Presence::defaulted, .omit = json::Omit::when_empty});
  return type;
}

const json::Type& json_type(json::TypeTag<FocusProfile>) {
  using P = FocusProfile;
  // This schema_version belongs to the single profile and is separate from the version in the
  // file's envelope, which is the one that drives migrations.
  static const json::RecordType type = json::record<P>("FocusProfile")
                                           .field("id", &P::id)
                                           .field("name", &P::name)
                                           .field("schema_version", &P::schema_version)
                                           .field("effects", &P::effects);
  return type;
}

const json::Type& json_type(json::TypeTag<FocusProfilesDoc>) {
  using D = FocusProfilesDoc;
  // `active_id` is written as null when there is none.
  static const json::RecordType type = json::record<D>("FocusProfilesDoc")
                                           .field("profiles", &D::profiles)
                                           .field("active_id", &D::active_id, json::defaulted);
  return type;
}

// ---- Errors ----

std::string focus_error::Store::diagnostic() const { return diag::tuple("Store", {error.debug()}); }
// The display form is a sentence for people, while the diagnostic form gives the error's type name
// with its fields.
std::string focus_error::NotFound::display() const { return "no such profile: " + id; }
std::string focus_error::NotFound::diagnostic() const { return diag::tuple("NotFound", {diag::text(id)}); }
std::string focus_error::Invalid::diagnostic() const { return diag::tuple("Invalid", {diag::text(message)}); }

std::string os_toggle_error::ShortcutNotInstalled::display() const {
  return "macOS Focus shortcut `" + name + "` is not installed";
}
std::string os_toggle_error::ShortcutNotInstalled::diagnostic() const {
  return diag::tuple("ShortcutNotInstalled", {diag::text(name)});
}
std::string os_toggle_error::WindowsUnavailable::display() const {
  return "no programmatic Windows Focus/DND toggle exists; user guidance required";
}
std::string os_toggle_error::CompositorUnsupported::display() const {
  return "Linux Focus toggle unsupported on this compositor: " + desktop;
}
std::string os_toggle_error::CompositorUnsupported::diagnostic() const {
  return diag::tuple("CompositorUnsupported", {diag::text(desktop)});
}
// Prefixes add up: a failed D-Bus call reads "OS Focus toggle backend failed: dbus call failed:
// Inhibit: " followed by the bus error.
std::string os_toggle_error::Backend::display() const { return "OS Focus toggle backend failed: " + message; }
std::string os_toggle_error::Backend::diagnostic() const { return diag::tuple("Backend", {diag::text(message)}); }

// ---- Built-in profiles ----

std::vector<FocusProfile> default_profiles() {
  // A nullopt timer leaves the effect absent, which differs from a timer of zero seconds. Effects
  // not set here keep the defaults of ProfileEffects.
  auto profile = [](std::string_view id, std::string_view name, std::optional<std::uint32_t> timer_secs) {
    FocusProfile p;
    p.id = std::string(id);
    p.name = std::string(name);
    p.schema_version = kProfileSchemaVersion;
    if (timer_secs) p.effects.timer = TimerEffect{*timer_secs};
    return p;
  };
  std::vector<FocusProfile> out;
  // The timers are in seconds: 900 is 15 minutes and 1500 is 25 minutes.
  out.push_back(profile(kQuickSprintId, "Quick Sprint", 900));
  // back() means the profile pushed just before, so this line has to stay directly after it.
  // migrate_v1_to_v2 gives the same launch to stored profiles, and the two should change together.
  out.back().effects.app_launches.push_back(AppLaunchEffect{std::string(web_writing_app_url())});
  out.push_back(profile(kDeepWorkId, "Deep Work", std::nullopt));
  out.push_back(profile(kPomodoroId, "Pomodoro", 1500));
  return out;
}

FocusProfilesDoc default_profiles_doc() {
  FocusProfilesDoc doc;
  doc.profiles = default_profiles();
  // The first built-in profile becomes the active one, so reordering default_profiles changes the
  // default choice. front() also needs that list to be non-empty.
  doc.active_id = doc.profiles.front().id;
  return doc;
}

}  // namespace scrivanta::focus
