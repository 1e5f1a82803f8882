// A keyboard session over the USB link, registered with the device manager, against a keyboard
// simulated below libusb with umockdev: unplugging the keyboard ends the link, the session and,
// once detached, the device's entry.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <future>
#include <mutex>

#include "../../korrin-firmware/korrin-host/korrin-host-core/tests/log_capture.hpp"
#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/korrin_driver/keyboard_session_base.hpp"
#include "scrivanta/korrin_host_core/command.hpp"
#include "scrivanta/korrin_host_usb/open_usb.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/umockdev_sim_keyboard.hpp"
#include "scrivanta/testing/umockdev_usb.hpp"

namespace korrin::host {
namespace {

// libusb must start inside umockdev's preloaded environment: the program runs itself again with
// the preload library before main.
[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

namespace rt = scrivanta::runtime;
using scrivanta::testing::UmockdevTestbed;
using scrivanta::testing::UsbSimKeyboard;
using testing::LogCapture;

class OpenUsb : public ::testing::Test {
 protected:
  void TearDown() override { runtime.shutdown(); }

  std::expected<OpenedUsbDevice, HostError> open(std::optional<std::string> serial = std::nullopt) {
    auto task = rt::spawn(runtime, open_usb(std::move(serial)));
    auto result = runtime.block_on(task.join());
    if (!result || !*result) {
      ADD_FAILURE() << "open_usb did not finish";
      return std::unexpected(HostError(Message{"open_usb did not finish"}));
    }
    return std::move(result->value());
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto task = rt::spawn(runtime, std::move(op));
    auto result = runtime.block_on(task.join());
    if (!result || !*result) ADD_FAILURE() << "task did not finish";
    return std::move(result->value());
  }

  UmockdevTestbed bed;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

// A keyboard session over the USB actor, reduced to what the device manager needs of it: its
// snapshot is read from the keyboard and it is alive while the actor runs.
class UsbKeyboardSession final : public scrivanta::korrin_driver::KeyboardSessionBase {
 public:
  UsbKeyboardSession(ActorHandle host, std::optional<std::string> serial)
      : host_(std::move(host)), serial_(std::move(serial)) {}
  std::string wire_id() const override { return "usb:" + serial_.value_or("?"); }
  scrivanta::device_driver::DeviceFamily family() const override {
    return scrivanta::device_driver::DeviceFamily::korrin;
  }
  std::vector<std::uint8_t> capabilities() const override { return {}; }
  std::vector<std::string> firmware_capabilities() const override { return {}; }
  std::vector<std::string> capability_names() const override { return {}; }
  scrivanta::device_driver::Transport transport() const override { return scrivanta::device_driver::Transport::Usb; }
  std::string display_name() const override { return "Korrin"; }
  bool is_alive() const override { return host_.is_open(); }
  scrivanta::device_driver::AsyncOp<scrivanta::device_driver::DeviceInfo> snapshot() override {
    auto answer = co_await korrin::host::version(host_);
    if (!answer) co_return std::unexpected(scrivanta::device_driver::device_error(answer.error().full_display()));
    scrivanta::device_driver::DeviceInfo info;
    info.serial = serial_;
    info.firmware_version = fmt::format("{}.{}.{}", answer->major, answer->minor, answer->patch);
    co_return info;
  }
  rt::AbortHandle start_notifications(rt::Sender<scrivanta::device_driver::DeviceNotification>) override { return {}; }

 private:
  ActorHandle host_;
  std::optional<std::string> serial_;
};

// The registration's snapshot travels boxed: a large result kept on the task's coroutine frames
// trips this compiler.
boost::asio::awaitable<std::unique_ptr<scrivanta::device_driver::DeviceSnapshot>> register_boxed(
    std::shared_ptr<scrivanta::device_driver::DeviceManager> manager,
    std::shared_ptr<scrivanta::device_driver::DeviceSession> session) {
  auto snapshot = co_await manager->register_session(std::move(session));
  co_return std::make_unique<scrivanta::device_driver::DeviceSnapshot>(std::move(snapshot));
}

// The keyboard is unplugged while a request waits for its answer: the bulk IN transfer in flight
// ends with the device gone, the link's receive fails, the actor ends and the request with it;
// the session reports the dead link, and once detached its device leaves the table.
TEST_F(OpenUsb, UnplugMidRequestEndsTheRequestAndTheSession) {
  namespace dd = scrivanta::device_driver;
  UsbSimKeyboard keyboard(bed);
  auto& device = keyboard.plug({.serial = "KB 0042"});
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().full_display();
  const auto serial = opened->serial();
  ASSERT_EQ(serial, "KB0042");
  ActorHandle host = start_actor(runtime.executor(), std::move(*opened));
  auto session = std::make_shared<UsbKeyboardSession>(host, serial);

  dd::ManagerOptions options;
  options.executor = runtime.executor();
  auto manager = dd::DeviceManager::create(std::move(options));
  auto events = manager->subscribe();
  const auto registered = run(register_boxed(manager, session));
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->device_id, "korrin:KB0042");
  EXPECT_EQ(registered->firmware_version, fmt::format("{}.{}.{}", keyboard.state().version.major,
                                                      keyboard.state().version.minor, keyboard.state().version.patch));
  // The manager has sent its event by the time the registration answers.
  auto attached = events.try_receive();
  ASSERT_TRUE(attached && std::holds_alternative<dd::DeviceAttached>(*attached));

  // From now on the keyboard takes what the host writes and answers nothing.
  auto written = std::make_shared<std::promise<void>>();
  auto arrived = written->get_future();
  device.on_bulk_out([written, once = std::make_shared<std::once_flag>()](std::uint8_t, std::span<const std::uint8_t>) {
    std::call_once(*once, [&written] { written->set_value(); });
  });
  LogCapture logs;
  const auto endpoint = wire::wire_id(wire::PrimaryEndpoint::HostHeartbeat);
  auto request = rt::spawn(runtime, host.request(wire::kPrimaryNode, endpoint, {}, std::chrono::seconds(60)));
  ASSERT_EQ(arrived.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the request never went out";

  bed.remove_usb_device(device);
  auto answer = runtime.block_on(request.join());
  ASSERT_TRUE(answer && *answer) << "request did not finish";
  ASSERT_FALSE(answer->value());
  EXPECT_EQ(answer->value().error().full_display(), "transport closed while awaiting response");

  // The link's own error ended the actor: the receive failed because the device is gone.
  auto ended = logs.with_message("transport receive failed; actor shutting down");
  ASSERT_EQ(ended.size(), 1u);
  const std::string gone = std::make_error_code(std::errc::no_such_device).message();
  EXPECT_EQ(ended[0].field("error").rfind("USB transport receive failed: ", 0), 0u) << ended[0].field("error");
  EXPECT_NE(ended[0].field("error").find(gone), std::string::npos) << ended[0].field("error");

  EXPECT_FALSE(session->is_alive());
  auto later = run(host.request(wire::kPrimaryNode, endpoint, {}, std::chrono::seconds(60)));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().full_display(), "transport closed (actor gone)");

  // The device loop detaches a session whose link died; its device is then gone from the table.
  EXPECT_TRUE(run(manager->detach_session(session->wire_id())));
  auto detached = events.try_receive();
  ASSERT_TRUE(detached);
  ASSERT_TRUE(std::holds_alternative<dd::DeviceDetached>(*detached));
  EXPECT_EQ(std::get<dd::DeviceDetached>(*detached).device_id, "korrin:KB0042");
  EXPECT_TRUE(run(manager->list_devices()).empty());

  // Unplugged means no longer enumerated: the keyboard cannot be opened again.
  auto reopened = open(*serial);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().full_display(), "Korrin KB0042 not found on USB");
}

}  // namespace
}  // namespace korrin::host
