#pragma once
// The unit enumerations the local API, the stored documents and the keymap share.
//
// Each is written as its one JSON name and read from that name or from an object whose single
// key is the name (json/type.hpp, unit enumerations); names compare byte for byte, in no other
// case or form. The values are declared in the order of their names, which is the order an
// "unknown variant" message lists them in:
//
//   auto channel = json::from_value<UpdateChannel>(params["channel"]);
//   // "unknown variant `Release`, expected one of `alpha`, `beta`, `release`"
//   name_of(TimerMode::count_up) == "count-up"
//   enum_from_name<DeviceFamily>("dorvik-pad") == DeviceFamily::dorvik_pad
//
// The first group is read from JSON values (method parameters, stored records); MediaKey,
// LayerMode, TimerAction and TallyglassAction are read from buffered content as payloads of
// keymap actions; AppOs is only written. Two values are spelled apart from their names:
// "linux" is linux_os and "auto" is automatic.

#include <cstdint>
#include <optional>
#include <string_view>

#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::protocol {

// The host operating system of a keyboard host slot.
enum class OsProfile : std::uint8_t { macos, windows, linux_os, ios, android, unset };
const json::Type& json_type(json::TypeTag<OsProfile>);
std::string_view name_of(OsProfile value);

// A device's firmware release channel.
enum class UpdateChannel : std::uint8_t { alpha, beta, release };
const json::Type& json_type(json::TypeTag<UpdateChannel>);
std::string_view name_of(UpdateChannel value);

// Which drum of the keyboard a drum command addresses.
enum class Drum : std::uint8_t { timer, tallyglass };
const json::Type& json_type(json::TypeTag<Drum>);
std::string_view name_of(Drum value);

// The do-not-disturb effect of a focus profile.
enum class DndEffect : std::uint8_t { toggle };
const json::Type& json_type(json::TypeTag<DndEffect>);
std::string_view name_of(DndEffect value);

// The severity of a toast.
enum class ToastLevel : std::uint8_t { info, warning, error };
const json::Type& json_type(json::TypeTag<ToastLevel>);
std::string_view name_of(ToastLevel value);

// The interface theme.
enum class Theme : std::uint8_t { system, light, dark };
const json::Type& json_type(json::TypeTag<Theme>);
std::string_view name_of(Theme value);

// The device family.
enum class DeviceFamily : std::uint8_t { korrin, velsto, tamsel, dorvik_pad, sarnetor, wendal, ostrel };
const json::Type& json_type(json::TypeTag<DeviceFamily>);
std::string_view name_of(DeviceFamily value);

// The mode of the device timer.
enum class TimerMode : std::uint8_t { pomodoro_work, pomodoro_break, count_up, count_down };
const json::Type& json_type(json::TypeTag<TimerMode>);
std::string_view name_of(TimerMode value);

// The drum state whose colour is set (count-down comes before count-up here).
enum class DrumColorSlot : std::uint8_t { pomodoro_work, pomodoro_break, count_down, count_up, tallyglass };
const json::Type& json_type(json::TypeTag<DrumColorSlot>);
std::string_view name_of(DrumColorSlot value);

// The kind of a local-API client.
enum class ClientKind : std::uint8_t { plexo_ui, plexoctl, nordelle, plugin };
const json::Type& json_type(json::TypeTag<ClientKind>);
std::string_view name_of(ClientKind value);

// The level limit of a log tail.
enum class LogLevel : std::uint8_t { trace, debug, info, warn, error };
const json::Type& json_type(json::TypeTag<LogLevel>);
std::string_view name_of(LogLevel value);

// The operation a lifecycle preparation is for.
enum class LifecycleOperation : std::uint8_t { update, restart, repair, uninstall };
const json::Type& json_type(json::TypeTag<LifecycleOperation>);
std::string_view name_of(LifecycleOperation value);

// The drafting-device setting that a config change sets.
enum class DeviceConfigKey : std::uint8_t {
  active_keyboard_layout,
  font,
  timezone,
  sync_folder,
  lock_enabled,
  stay_awake_connected,
  timeout_connected_min,
  timeout_disconnected_min
};
const json::Type& json_type(json::TypeTag<DeviceConfigKey>);
std::string_view name_of(DeviceConfigKey value);

// How the account sign-in signs the user in.
enum class SignInMethod : std::uint8_t { device_code, browser };
const json::Type& json_type(json::TypeTag<SignInMethod>);
std::string_view name_of(SignInMethod value);

// Where the browser sign-in returns.
enum class RedirectMode : std::uint8_t { automatic, deep_link, loopback };
const json::Type& json_type(json::TypeTag<RedirectMode>);
std::string_view name_of(RedirectMode value);

// The side kept for one key when a settings-sync conflict is resolved.
enum class SyncPick : std::uint8_t { local, remote };
const json::Type& json_type(json::TypeTag<SyncPick>);
std::string_view name_of(SyncPick value);

// The processor of a device that a developer endpoint call addresses.
enum class Mcu : std::uint8_t { primary, motor };
const json::Type& json_type(json::TypeTag<Mcu>);
std::string_view name_of(Mcu value);

// The media or brightness key that a media-key action sends.
enum class MediaKey : std::uint8_t {
  play_pause,
  stop,
  next_track,
  prev_track,
  fast_forward,
  rewind,
  eject,
  mute,
  volume_up,
  volume_down,
  brightness_up,
  brightness_down
};
const json::Type& json_type(json::TypeTag<MediaKey>);
std::string_view name_of(MediaKey value);

// How a layer-mod action switches layers.
enum class LayerMode : std::uint8_t { momentary, toggle, one_shot, tap_hold };
const json::Type& json_type(json::TypeTag<LayerMode>);
std::string_view name_of(LayerMode value);

// What a timer action does to the device timer.
enum class TimerAction : std::uint8_t { start, pause, reset, cycle_mode };
const json::Type& json_type(json::TypeTag<TimerAction>);
std::string_view name_of(TimerAction value);

// What a word-counter action does.
enum class TallyglassAction : std::uint8_t { reset, set_target, toggle_display };
const json::Type& json_type(json::TypeTag<TallyglassAction>);
std::string_view name_of(TallyglassAction value);

// The operating system of an application-catalog entry (only written; "mac-os", unlike OsProfile's "macos").
enum class AppOs : std::uint8_t { mac_os, windows, linux_os };
const json::Type& json_type(json::TypeTag<AppOs>);
std::string_view name_of(AppOs value);

// The value whose JSON name is `name`, if any (byte-exact).
template <class E>
std::optional<E> enum_from_name(std::string_view name) {
  const auto& type = static_cast<const json::EnumTypeBase&>(json::type_of<E>());
  if (auto i = type.index_of(name)) return static_cast<E>(*i);
  return std::nullopt;
}

}  // namespace scrivanta::protocol
