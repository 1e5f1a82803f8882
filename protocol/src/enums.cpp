/*
 * Gives the protocol's enumerations their JSON names. A json_type overload, picked by its TypeTag
 * argument, builds the list on its first call and returns that same object afterwards; name_of
 * asks this object for the text, so a name is spelled in one place. The lists carry no enumerator
 * values, so a name's place is what ties it to its enumerator: adding, removing or reordering one
 * means changing the declaration and the list together.
 */
#include "scrivanta/protocol/enums.hpp"

namespace scrivanta::protocol {

namespace {
// Gets the concrete type back from the base reference. The cast isn't checked at run time; it
// holds because name_of passes the result of json_type for the same E, which unit_enum<E> made.
// Pairing E with another enumeration's type would be undefined behaviour.
template <class E>
const json::EnumType<E>& enum_type(const json::Type& t) {
  return static_cast<const json::EnumType<E>&>(t);
}
}  // namespace

// The spelling is "macos" here but "mac-os" in AppOs, so the text of one can't be read as the
// other. "unset" is an ordinary name in the list and takes up a place like the rest.
const json::Type& json_type(json::TypeTag<OsProfile>) {
  static const auto type = json::unit_enum<OsProfile>({"macos", "windows", "linux", "ios", "android", "unset"});
  return type;
}
// Going through json_type also builds the list if nothing has used it yet, so no set-up call has
// to come first.
std::string_view name_of(OsProfile value) {
  return enum_type<OsProfile>(json_type(json::TypeTag<OsProfile>{})).name_of(value);
}

const json::Type& json_type(json::TypeTag<UpdateChannel>) {
  static const auto type = json::unit_enum<UpdateChannel>({"alpha", "beta", "release"});
  return type;
}
std::string_view name_of(UpdateChannel value) {
  return enum_type<UpdateChannel>(json_type(json::TypeTag<UpdateChannel>{})).name_of(value);
}

// "tallyglass" is also a DrumColorSlot name, but at another place: second here, fifth there.
// Convert by meaning, not by casting the number.
const json::Type& json_type(json::TypeTag<Drum>) {
  static const auto type = json::unit_enum<Drum>({"timer", "tallyglass"});
  return type;
}
std::string_view name_of(Drum value) { return enum_type<Drum>(json_type(json::TypeTag<Drum>{})).name_of(value); }

const json::Type& json_type(json::TypeTag<DndEffect>) {
  static const auto type = json::unit_enum<DndEffect>({"toggle"});
  return type;
}
std::string_view name_of(DndEffect value) {
  return enum_type<DndEffect>(json_type(json::TypeTag<DndEffect>{})).name_of(value);
}

// The middle level is "warning" here, while LogLevel writes "warn".
const json::Type& json_type(json::TypeTag<ToastLevel>) {
  static const auto type = json::unit_enum<ToastLevel>({"info", "warning", "error"});
  return type;
}
std::string_view name_of(ToastLevel value) {
  return enum_type<ToastLevel>(json_type(json::TypeTag<ToastLevel>{})).name_of(value);
}

const json::Type& json_type(json::TypeTag<Theme>) {
  static const auto type = json::unit_enum<Theme>({"system", "light", "dark"});
  return type;
}
std::string_view name_of(Theme value) { return enum_type<Theme>(json_type(json::TypeTag<Theme>{})).name_of(value); }

const json::Type& json_type(json::TypeTag<DeviceFamily>) {
  static const auto type =
      json::unit_enum<DeviceFamily>({"korrin", "velsto", "tamsel", "dorvik-pad", "sarnetor", "wendal", "ostrel"});
  return type;
}
std::string_view name_of(DeviceFamily value) {
  return enum_type<DeviceFamily>(json_type(json::TypeTag<DeviceFamily>{})).name_of(value);
}

// Counting up comes before counting down, the reverse of DrumColorSlot.
const json::Type& json_type(json::TypeTag<TimerMode>) {
  static const auto type = json::unit_enum<TimerMode>({"pomodoro-work", "pomodoro-break", "count-up", "count-down"});
  return type;
}
std::string_view name_of(TimerMode value) {
  return enum_type<TimerMode>(json_type(json::TypeTag<TimerMode>{})).name_of(value);
}

// Holds the four TimerMode names plus "tallyglass", but with the two counting modes swapped: place
// 2 is "count-down" here and "count-up" in TimerMode. A cast between the two would be right for
// the pomodoro modes and wrong for both counting ones.
const json::Type& json_type(json::TypeTag<DrumColorSlot>) {
  static const auto type =
      json::unit_enum<DrumColorSlot>({"pomodoro-work", "pomodoro-break", "count-down", "count-up", "tallyglass"});
  return type;
}
std::string_view name_of(DrumColorSlot value) {
  return enum_type<DrumColorSlot>(json_type(json::TypeTag<DrumColorSlot>{})).name_of(value);
}

const json::Type& json_type(json::TypeTag<ClientKind>) {
  static const auto type = json::unit_enum<ClientKind>({"plexo-ui", "plexoctl", "nordelle", "plugin"});
  return type;
}
std::string_view name_of(ClientKind value) {
  return enum_type<ClientKind>(json_type(json::TypeTag<ClientKind>{})).name_of(value);
}

// Runs from the most detailed level to the gravest, so keep a new level in its rank if the numbers
// are to stay comparable.
const json::Type& json_type(json::TypeTag<LogLevel>) {
  static const auto type = json::unit_enum<LogLevel>({"trace", "debug", "info", "warn", "error"});
  return type;
}
std::string_view name_of(LogLevel value) {
  return enum_type<LogLevel>(json_type(json::TypeTag<LogLevel>{})).name_of(value);
}

const json::Type& json_type(json::TypeTag<LifecycleOperation>) {
  static const auto type = json::unit_enum<LifecycleOperation>({"update", "restart", "repair", "uninstall"});
  return type;
}
std::string_view name_of(LifecycleOperation value) {
  return enum_type<LifecycleOperation>(json_type(json::TypeTag<LifecycleOperation>{})).name_of(value);
}

// Mind the commas where the list wraps: C++ joins neighbouring string literals, so losing the one
// after "lock-enabled" would compile, fuse two names into one and move the later names up a place.
const json::Type& json_type(json::TypeTag<DeviceConfigKey>) {
  static const auto type =
      json::unit_enum<DeviceConfigKey>({"active-keyboard-layout", "font", "timezone", "sync-folder", "lock-enabled",
                                        "stay-awake-connected", "timeout-connected-min", "timeout-disconnected-min"});
  return type;
}
std::string_view name_of(DeviceConfigKey value) {
  return enum_type<DeviceConfigKey>(json_type(json::TypeTag<DeviceConfigKey>{})).name_of(value);
}

const json::Type& json_type(json::TypeTag<SignInMethod>) {
  static const auto type = json::unit_enum<SignInMethod>({"device-code", "browser"});
  return type;
}
std::string_view name_of(SignInMethod value) {
  return enum_type<SignInMethod>(json_type(json::TypeTag<SignInMethod>{})).name_of(value);
}

const json::Type& json_type(json::TypeTag<RedirectMode>) {
  static const auto type = json::unit_enum<RedirectMode>({"auto", "deep-link", "loopback"});
  return type;
}
std::string_view name_of(RedirectMode value) {
  return enum_type<RedirectMode>(json_type(json::TypeTag<RedirectMode>{})).name_of(value);
}

const json::Type& json_type(json::TypeTag<SyncPick>) {
  static const auto type = json::unit_enum<SyncPick>({"local", "remote"});
  return type;
}
std::string_view name_of(SyncPick value) {
  return enum_type<SyncPick>(json_type(json::TypeTag<SyncPick>{})).name_of(value);
}

const json::Type& json_type(json::TypeTag<Mcu>) {
  static const auto type = json::unit_enum<Mcu>({"primary", "motor"});
  return type;
}
std::string_view name_of(Mcu value) { return enum_type<Mcu>(json_type(json::TypeTag<Mcu>{})).name_of(value); }

// The longest list here, at twelve names. The order is free of any pattern that would reveal a
// slip, so check it against the declaration when it changes.
const json::Type& json_type(json::TypeTag<MediaKey>) {
  static const auto type =
      json::unit_enum<MediaKey>({"play-pause", "stop", "next-track", "prev-track", "fast-forward", "rewind", "eject",
                                 "mute", "volume-up", "volume-down", "brightness-up", "brightness-down"});
  return type;
}
std::string_view name_of(MediaKey value) {
  return enum_type<MediaKey>(json_type(json::TypeTag<MediaKey>{})).name_of(value);
}

const json::Type& json_type(json::TypeTag<LayerMode>) {
  static const auto type = json::unit_enum<LayerMode>({"momentary", "toggle", "one-shot", "tap-hold"});
  return type;
}
std::string_view name_of(LayerMode value) {
  return enum_type<LayerMode>(json_type(json::TypeTag<LayerMode>{})).name_of(value);
}

// "reset" is a TallyglassAction name too, so the text alone doesn't tell which of the two
// enumerations it belongs to.
const json::Type& json_type(json::TypeTag<TimerAction>) {
  static const auto type = json::unit_enum<TimerAction>({"start", "pause", "reset", "cycle-mode"});
  return type;
}
std::string_view name_of(TimerAction value) {
  return enum_type<TimerAction>(json_type(json::TypeTag<TimerAction>{})).name_of(value);
}

const json::Type& json_type(json::TypeTag<TallyglassAction>) {
  static const auto type = json::unit_enum<TallyglassAction>({"reset", "set-target", "toggle-display"});
  return type;
}
std::string_view name_of(TallyglassAction value) {
  return enum_type<TallyglassAction>(json_type(json::TypeTag<TallyglassAction>{})).name_of(value);
}

// Has no entry for mobile systems or for an unset one, unlike OsProfile; a profile therefore
// doesn't always have a counterpart here.
const json::Type& json_type(json::TypeTag<AppOs>) {
  static const auto type = json::unit_enum<AppOs>({"mac-os", "windows", "linux"});
  return type;
}
std::string_view name_of(AppOs value) { return enum_type<AppOs>(json_type(json::TypeTag<AppOs>{})).name_of(value); }

}  // namespace scrivanta::protocol
