#pragma once
// The keyboard side of the focus profiles: a profile with a timer starts the active keyboard's
// drum timer (as a count-down of the profile's length), a profile with a Tallyglass reset resets
// its word count. Both resolve the active keyboard afresh at each call and answer the focus
// manager, which decides what the user sees.
//
//   auto effects = make_focus_device_effects(manager, active_keyboard, runtime::steady_clock());
//   auto started = co_await effects->start_timer(25 * 60);
//   if (!started && started.error().kind == FocusEffectError::Kind::NoDevice) ...

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/active_keyboard.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::plexod::focus_effects {

inline constexpr std::string_view kTarget = "scrivanta_plexod::focus_effects";

// An unanswered timer start may still have reached the keyboard: its state is read this many
// times, with this pause after each read that does not show it running.
inline constexpr int kStartChecks = 6;
inline constexpr std::chrono::milliseconds kStartCheckPause{500};

struct FocusEffectError {
  enum class Kind { NoDevice, Message };
  Kind kind = Kind::Message;
  // NoDevice: the capability no usable keyboard offers ("timer" or "tallyglass"); Message: the
  // display text of the device's error.
  std::string text;

  static FocusEffectError no_device(std::string_view capability) { return {Kind::NoDevice, std::string(capability)}; }
  static FocusEffectError message(std::string text) { return {Kind::Message, std::move(text)}; }
  friend bool operator==(const FocusEffectError&, const FocusEffectError&) = default;
};

using EffectResult = std::expected<void, FocusEffectError>;

// What the focus manager is handed. `device_id` names the keyboard a key was pressed on; without
// one the effect acts on the active keyboard.
class FocusDeviceEffects {
 public:
  virtual ~FocusDeviceEffects() = default;
  virtual boost::asio::awaitable<EffectResult> start_timer(std::uint32_t duration_seconds,
                                                           std::optional<std::string> device_id = std::nullopt) = 0;
  virtual boost::asio::awaitable<EffectResult> reset_tallyglass(
      std::optional<std::string> device_id = std::nullopt) = 0;
};

struct EffectParts {
  std::shared_ptr<device_driver::DeviceManager> manager;
  std::shared_ptr<ipc_server::active_keyboard::ActiveKeyboardContext> active;
  runtime::Clock* clock = &runtime::steady_clock();  // the pauses between the start checks
};

// The active keyboard's id when it lists `capability`, else none.
boost::asio::awaitable<std::optional<std::string>> active_keyboard_with_capability(EffectParts parts,
                                                                                   std::string_view capability);
// The keyboard an effect acts on: the named one when `device_id` is given, else the active
// keyboard; either only while it is registered and lists `capability`.
boost::asio::awaitable<std::optional<std::string>> target_keyboard_with_capability(EffectParts parts,
                                                                                   std::optional<std::string> device_id,
                                                                                   std::string_view capability);

// The count-down minutes for a profile of `seconds`: rounded up, at most 65535.
std::uint16_t countdown_minutes_for(std::uint32_t seconds);

// A timer of `seconds` (0: the keyboard's current configuration) on the active keyboard.
// The effects take their parts by value: a coroutine keeps its parameters in its frame, so it
// may be spawned with a temporary that is gone before it runs.
boost::asio::awaitable<EffectResult> run_timer_effect(EffectParts parts, std::uint32_t seconds,
                                                      std::optional<std::string> device_id = std::nullopt);
// A reset of the word count of the named keyboard, or of the active one.
boost::asio::awaitable<EffectResult> reset_tallyglass_effect(EffectParts parts,
                                                             std::optional<std::string> device_id = std::nullopt);

std::shared_ptr<FocusDeviceEffects> make_focus_device_effects(EffectParts parts);

}  // namespace scrivanta::plexod::focus_effects
