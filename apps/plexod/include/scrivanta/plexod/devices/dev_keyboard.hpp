#pragma once
// The developer keyboard: an in-process keyboard of the Korrin family that the service registers
// when SCRIVANTA_FAKE_DEVICE is set, so the service and its clients can be tried without a
// physical keyboard. It lists like a keyboard on USB, keeps a keymap in memory (the factory
// keymap at every start), streams simulated key presses, reports a device state every 3 s and
// answers a few raw debug frames. Every other operation keeps the session's default (it fails as
// unsupported). Once registered it stays until the service ends.
//
//   auto keyboard = DevKeyboard::create(executor);            // the real clock
//   co_await manager->register_session(keyboard);

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/device_driver/session.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/mutex.hpp"

namespace scrivanta::plexod::devices {

namespace dd = scrivanta::device_driver;

inline constexpr std::string_view kDevKeyboardId = "KO-DEV-0001";
inline constexpr std::string_view kDevKeyboardName = "Korrin (dev)";
inline constexpr std::string_view kFakeDeviceVariable = "SCRIVANTA_FAKE_DEVICE";
// The capability bits the developer keyboard claims, as a keyboard's hello would report them.
inline constexpr std::uint64_t kDevKeyboardCapabilityMask = 0x7FFF000002270810ULL;
// The snapshot's capability codes: keymap, macros, layers, timer, tallyglass, firmware-update,
// ble-slots.
inline constexpr std::array<std::uint8_t, 7> kDevKeyboardCapabilityCodes{0, 1, 2, 4, 3, 5, 11};

// The simulated key presses: one key goes down, 90 ms later up, 140 ms after that the next key,
// cycling through these (row, column) positions.
inline constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 19> kDevKeyPositions{{
    {2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}, {2, 6}, {2, 7}, {2, 8}, {2, 9}, {2, 10},
    {3, 1}, {3, 2}, {3, 3}, {3, 4}, {3, 5}, {3, 6}, {3, 7}, {3, 8}, {3, 9},
}};
inline constexpr std::chrono::milliseconds kDevKeyHeld{90};
inline constexpr std::chrono::milliseconds kDevKeyGap{140};
inline constexpr std::size_t kDevKeyPressCapacity = 64;
inline constexpr std::chrono::seconds kDevStatePeriod{3};
// The kind of the notification that carries the simulated device-state report.
inline constexpr std::string_view kDevStateNotification = "device-state";

// A keyboard-class surface and nothing more: no drafting-class surface and no Korrin family one,
// so the timer, the drums, Tallyglass and the transport switch answer it as any device lacking
// that surface; of the keyboard-class operations only the keymap and the key presses are its own.
class DevKeyboard final : public dd::KeyboardClassSurface {
 public:
  // Its tasks run on `executor` and time themselves on `clock` (which outlives the keyboard).
  static std::shared_ptr<DevKeyboard> create(boost::asio::any_io_executor executor,
                                             runtime::Clock& clock = runtime::steady_clock());
  DevKeyboard(boost::asio::any_io_executor executor, runtime::Clock& clock);

  // ---- DeviceSession ----
  std::string wire_id() const override;
  dd::DeviceFamily family() const override;
  std::vector<std::uint8_t> capabilities() const override;
  std::vector<std::string> firmware_capabilities() const override;
  std::vector<std::string> capability_names() const override;
  dd::Transport transport() const override;
  std::string display_name() const override;
  dd::AsyncOp<dd::DeviceInfo> snapshot() override;
  // The simulated answer; a frame it cannot answer fails with "dev device passthrough: <why>".
  dd::AsyncOp<std::vector<std::uint8_t>> debug_passthrough(std::vector<std::uint8_t> frame) override;
  // Starts the state task: a "device-state" notification at once and every 3 s after, until the
  // sink's reader is gone.
  runtime::AbortHandle start_notifications(runtime::Sender<dd::DeviceNotification> sink) override;
  std::shared_ptr<dd::KeyboardClassSurface> as_keyboard_class() override;

  // ---- KeyboardClassSurface ----
  dd::AsyncOp<dd::Keymap> read_keymap() override;
  dd::AsyncOp<void> write_keymap(dd::Keymap keymap) override;
  // A fresh stream of 64 events fed by a key-press task of its own, which ends with its reader.
  dd::EventStream<dd::KeyPressEvent> subscribe_key_presses() override;

 private:
  boost::asio::any_io_executor executor_;
  runtime::Clock& clock_;
  runtime::AsyncMutex keymap_lock_;
  dd::Keymap keymap_;  // under keymap_lock_
};

// The device-state report of the state task's tick that has counted to `count` (7 at the first
// tick, 14 at the second, ...): active transport USB, the simulated battery and the count.
protocol::json::Value dev_state_report(std::uint32_t count);

// Registers the developer keyboard with the manager when `enabled` (the variable is set, whatever
// its value) and logs the warning that says so. Gives the registered snapshot, or none.
boost::asio::awaitable<std::optional<dd::DeviceSnapshot>> register_dev_keyboard(
    std::shared_ptr<dd::DeviceManager> manager, bool enabled);

}  // namespace scrivanta::plexod::devices
