/*
 * Maps catalog apps, timers, word counts, the focused app and accessibility access to JSON. Each
 * json_type overload describes one type, and the JSON engine finds it through the TypeTag
 * argument. The to_value() methods and the put_ functions rely on these descriptions, so a key or
 * an omission rule is changed in the descriptor alone. The put_ functions add one member to an
 * object that the caller owns and is still building.
 */
#include "scrivanta/api/app_results.hpp"

namespace scrivanta::api {

const json::Type& json_type(json::TypeTag<CatalogApp>) {
  using A = CatalogApp;
  // A function-local static is built once, on the first call, and the language guards that call
  // against concurrent threads. It must stay static: the function returns a reference to it, which
  // would dangle with a plain local. The same holds for the other descriptors here.
  static const json::RecordType type = json::record<A>("CatalogApp")
                                           .field("bundle_id", &A::bundle_id)
                                           .field("name", &A::name)
                                           .field("group", &A::group)
                                           .field("platforms", &A::platforms)
                                           .field("actions", &A::actions)
                                           .field("unbound", &A::unbound)
                                           .field("hidden", &A::hidden)
                                           .field("overridden", &A::overridden);
  return type;
}
json::Value CatalogApp::to_value() const { return json::to_value(*this); }

const json::Type& json_type(json::TypeTag<TimerState>) {
  using T = TimerState;
  static const json::RecordType type = json::record<T>("TimerState")
                                           .field("mode", &T::mode)
                                           .field("running", &T::running)
                                           .field("total_seconds", &T::total_seconds)
                                           .field("counts_down", &T::counts_down)
                                           .field("target_minutes", &T::target_minutes)
                                           .field("work_minutes", &T::work_minutes)
                                           .field("break_minutes", &T::break_minutes)
                                           .field("countdown_minutes", &T::countdown_minutes);
  return type;
}
json::Value TimerState::to_value() const { return json::to_value(*this); }

const json::Type& json_type(json::TypeTag<TimerResult>) {
  static const json::RecordType type = json::record<TimerResult>("TimerResult")
                                           .field("ok", &TimerResult::ok)
                                           .field("device_id", &TimerResult::device_id)
                                           .field("timer", &TimerResult::timer);
  return type;
}
json::Value TimerResult::to_value() const { return json::to_value(*this); }

const json::Type& json_type(json::TypeTag<TallyglassResult>) {
  using R = TallyglassResult;
  static const json::RecordType type = json::record<R>("TallyglassResult")
                                           .field("ok", &R::ok)
                                           .field("device_id", &R::device_id)
                                           .field("word_count", &R::word_count)
                                           .field("running", &R::running);
  return type;
}
json::Value TallyglassResult::to_value() const { return json::to_value(*this); }

const json::Type& json_type(json::TypeTag<TallyglassSnapshot>) {
  using S = TallyglassSnapshot;
  // Shares device_id, word_count and running with TallyglassResult, but has target in place of ok.
  // The two descriptors are separate, so a key renamed in one stays as it was in the other.
  static const json::RecordType type = json::record<S>("TallyglassSnapshot")
                                           .field("device_id", &S::device_id)
                                           .field("word_count", &S::word_count)
                                           .field("target", &S::target)
                                           .field("running", &S::running);
  return type;
}

const json::Type& json_type(json::TypeTag<FocusedApp>) {
  // Without a bundle_id the member vanishes from the object instead of being null, so a reader has
  // to test for the key. An app with the name "Notes", pid 7 and no bundle id gives
  // {"name":"Notes","pid":7}.
  static const json::RecordType type =
      json::record<FocusedApp>("FocusedApp")
          .field("bundle_id", &FocusedApp::bundle_id, {.omit = json::Omit::when_absent})
          .field("name", &FocusedApp::name)
          .field("pid", &FocusedApp::pid);
  return type;
}

const json::Type& json_type(json::TypeTag<AccessStatus>) {
  // The list names no enumerators, so a text belongs to its value by position alone. It must keep
  // the order in which AccessStatus declares them, and a new enumerator needs its text at the
  // matching place.
  static const auto type = json::unit_enum<AccessStatus>({"granted", "denied", "unknown"});
  return type;
}
// Gives the capitalised word, not the JSON text: granted is "Granted" here and "granted" in the
// descriptor above.
std::string name(AccessStatus v) {
  switch (v) {
    case AccessStatus::granted: return "Granted";
    case AccessStatus::denied: return "Denied";
    case AccessStatus::unknown: return "Unknown";
  }
  // Reached only by a value outside the three enumerators, such as one made by a cast, and gives
  // an empty string. With no default label above, compilers can warn when a new enumerator is not
  // handled.
  return {};
}

const json::Type& json_type(json::TypeTag<AccessibilityStatus>) {
  // repair_url follows the same rule as FocusedApp's bundle_id: no value, no key.
  static const json::RecordType type =
      json::record<AccessibilityStatus>("AccessibilityStatus")
          .field("status", &AccessibilityStatus::status)
          .field("needed", &AccessibilityStatus::needed)
          .field("repair_url", &AccessibilityStatus::repair_url, {.omit = json::Omit::when_absent});
  return type;
}
json::Value AccessibilityStatus::to_value() const { return json::to_value(*this); }

void put_os_field(json::Value& object, protocol::AppOs os) { object.set("os", json::to_value(os)); }
// The caller chooses the key, so one object can hold several apps; the other writers here have
// fixed keys.
void put_app_field(json::Value& object, std::string_view key, const CatalogApp& app) {
  object.set(key, json::to_value(app));
}
void put_actions_field(json::Value& object, const std::map<std::string, protocol::Keystroke>& a) {
  object.set("actions", json::to_value(a));
}
void put_overridden_field(json::Value& object, const std::map<std::string, bool>& overridden) {
  object.set("overridden", json::to_value(overridden));
}
void put_snapshot_field(json::Value& object, const TallyglassSnapshot& snapshot) {
  object.set("snapshot", json::to_value(snapshot));
}
// One profile is written by its own to_value(), while the list below goes through json::to_value.
// A change to the written form has to hold on both paths.
void put_profile_field(json::Value& object, const FocusProfileWire& profile) {
  object.set("profile", profile.to_value());
}
void put_profiles_field(json::Value& object, const std::vector<FocusProfileWire>& profiles) {
  object.set("profiles", json::to_value(profiles));
}
void put_focused_app_field(json::Value& object, const FocusedApp& app) {
  object.set("focused_app", json::to_value(app));
}
void put_access_status_field(json::Value& object, AccessStatus status) { object.set("status", json::to_value(status)); }

}  // namespace scrivanta::api
