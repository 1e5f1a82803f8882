/*
 * Provides a virtual keyboard that the device manager can register like a real session. Its
 * snapshot is fixed, its keymap lives in memory, and background tasks feed made-up state reports
 * and key presses to whoever subscribes. Those tasks run on the keyboard's executor and clock, and
 * end once their reader is gone. Nothing is registered unless the caller enables it.
 */
#include "scrivanta/plexod/devices/dev_keyboard.hpp"

#include <fmt/format.h>

#include "scrivanta/device_driver/capability_names.hpp"
#include "scrivanta/korrin_driver/command_builder/dev_device.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/keymap/factory_keymap.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::plexod::devices {
namespace {

namespace asio = boost::asio;
namespace json = protocol::json;
constexpr std::string_view kTarget = "scrivanta_plexod";

// Presses and releases the table's keys in turn until the stream's reader is gone. A full stream
// makes the task wait.
asio::awaitable<void> key_press_task(runtime::Sender<dd::KeyPressEvent> sink, runtime::Clock& clock) {
  for (std::size_t index = 0;; ++index) {
    // The index runs on without end and the remainder wraps it, so after the last position the
    // table starts again from the first.
    const auto [row, col] = kDevKeyPositions[index % kDevKeyPositions.size()];
    if (!co_await sink.send(dd::KeyPressEvent{.down = true, .row = row, .col = col})) co_return;
    co_await runtime::sleep_for(clock, kDevKeyHeld);
    // A reader that leaves while a key is down ends the task here, without a release event.
    if (!co_await sink.send(dd::KeyPressEvent{.down = false, .row = row, .col = col})) co_return;
    co_await runtime::sleep_for(clock, kDevKeyGap);
  }
}

// A report at once and every 3 s after. The sink holds the newest report a reader has not taken
// yet; a report that finds it full is dropped, the next tick brings a fresher one.
asio::awaitable<void> state_task(runtime::Sender<dd::DeviceNotification> sink, runtime::Clock& clock) {
  std::uint32_t count = 0;
  // Each tick is computed from the one before and not from the time the work finished, so delays
  // don't add up over a long run.
  for (auto tick = clock.now();; tick += kDevStatePeriod) {
    co_await runtime::sleep_until(clock, tick);
    count += 7;
    // Checked before the report is built, so nothing is made for a reader that has already gone.
    // It may still leave in between, which is why the send outcome is checked too.
    if (sink.is_closed()) co_return;
    auto sent = sink.try_send(dd::DeviceNotification{std::string(kDevStateNotification), dev_state_report(count)});
    if (sent.outcome == runtime::TrySendOutcome::Closed) co_return;
  }
}

}  // namespace

json::Value dev_state_report(std::uint32_t count) {
  // The task raises the count by 7 per report, so the percentage moves one step each time and
  // wraps after five. A count of 7 gives 81 % and 4047 mV, and 35 gives 80 % and 4055 mV.
  const std::uint64_t percent = 80 + ((count / 7) % 5);
  const std::uint64_t voltage = 4040 + (count % 20);
  return json::Value::object({
      {"active_transport", json::Value(std::string_view("usb"))},
      {"battery",
       json::Value::object(
           {{"percent", json::Value(percent)}, {"voltage_mv", json::Value(voltage)}, {"charging", json::Value(true)}})},
      {"count", json::Value(static_cast<std::uint64_t>(count))},
  });
}

// Instances have to be owned by a shared_ptr, because the surface accessors call
// shared_from_this().
std::shared_ptr<DevKeyboard> DevKeyboard::create(asio::any_io_executor executor, runtime::Clock& clock) {
  return std::make_shared<DevKeyboard>(std::move(executor), clock);
}

DevKeyboard::DevKeyboard(asio::any_io_executor executor, runtime::Clock& clock)
    : executor_(std::move(executor)),
      clock_(clock),
      keymap_(protocol::Keymap::factory_default(std::string(kDevKeyboardId))) {}

std::string DevKeyboard::wire_id() const { return std::string(kDevKeyboardId); }
dd::DeviceFamily DevKeyboard::family() const { return dd::DeviceFamily::korrin; }
std::vector<std::uint8_t> DevKeyboard::capabilities() const {
  return {kDevKeyboardCapabilityCodes.begin(), kDevKeyboardCapabilityCodes.end()};
}
std::vector<std::string> DevKeyboard::capability_names() const {
  return dd::names_from_bits(dd::DeviceFamily::korrin, kDevKeyboardCapabilityMask);
}
std::vector<std::string> DevKeyboard::firmware_capabilities() const {
  return dd::firmware_names(dd::DeviceFamily::korrin, capability_names());
}
dd::Transport DevKeyboard::transport() const { return dd::Transport::Usb; }
std::string DevKeyboard::display_name() const { return std::string(kDevKeyboardName); }

// These values are constants. The battery figures here don't follow the ones that the state
// reports send.
dd::AsyncOp<dd::DeviceInfo> DevKeyboard::snapshot() {
  co_return dd::DeviceInfo{
      .serial = std::string(kDevKeyboardId),
      .firmware_version = "1.2.0",
      .motor_firmware_version = std::nullopt,
      .ble_mac = "DE:V0:00:00:00:01",
      .nrf_device_id = "DEADBEEF00C0FFEE",
      .battery = dd::BatteryReading{.percent = 82, .voltage_mv = 4050, .charging = true},
  };
}

dd::AsyncOp<std::vector<std::uint8_t>> DevKeyboard::debug_passthrough(std::vector<std::uint8_t> frame) {
  // The answer is simulated from the frame alone. A frame the simulator rejects becomes a device
  // error carrying its reason.
  auto answer = korrin_driver::command_builder::simulate_device_answer(frame);
  if (!answer) co_return std::unexpected(dd::device_error(fmt::format("dev device passthrough: {}", answer.error())));
  co_return std::move(*answer);
}

runtime::AbortHandle DevKeyboard::start_notifications(runtime::Sender<dd::DeviceNotification> sink) {
  auto task = runtime::spawn(executor_, state_task(std::move(sink), clock_));
  // The handle is taken before the task is detached, so the caller can still stop the reports
  // while the task otherwise runs by itself.
  auto handle = task.abort_handle();
  std::move(task).detach();
  return handle;
}

std::shared_ptr<dd::KeyboardClassSurface> DevKeyboard::as_keyboard_class() {
  // Shares ownership with the keyboard while pointing at its keyboard interface, so holding the
  // surface keeps the whole device alive.
  return std::shared_ptr<dd::KeyboardClassSurface>(shared_from_this(), this);
}

dd::AsyncOp<dd::Keymap> DevKeyboard::read_keymap() {
  auto guard = co_await keymap_lock_.lock();
  // The copy is made while the guard is held, so a concurrent write can't be seen half done.
  co_return keymap_;
}

dd::AsyncOp<void> DevKeyboard::write_keymap(dd::Keymap keymap) {
  auto guard = co_await keymap_lock_.lock();
  keymap_ = std::move(keymap);
  co_return dd::OpResult<void>();
}

dd::EventStream<dd::KeyPressEvent> DevKeyboard::subscribe_key_presses() {
  auto [sender, receiver] = runtime::make_queue<dd::KeyPressEvent>(kDevKeyPressCapacity);
  // Each subscriber gets its own queue and its own task, which starts from the first key in the
  // table. The task isn't tied to this call and ends when its receiver is gone.
  std::move(runtime::spawn(executor_, key_press_task(std::move(sender), clock_))).detach();
  return std::move(receiver);
}

asio::awaitable<std::optional<dd::DeviceSnapshot>> register_dev_keyboard(std::shared_ptr<dd::DeviceManager> manager,
                                                                         bool enabled) {
  // Disabled gives an empty result, and the manager is not touched.
  if (!enabled) co_return std::nullopt;
  dd::SessionHandle keyboard = DevKeyboard::create(manager->executor(), manager->clock());
  dd::DeviceSnapshot snapshot = co_await manager->register_session(std::move(keyboard));
  platform::log_event(platform::LogLevel::Warn, kTarget,
                      "SCRIVANTA_FAKE_DEVICE set — registered a virtual Korrin (no physical device)",
                      {{"device_id", snapshot.device_id}});
  co_return snapshot;
}

}  // namespace scrivanta::plexod::devices
