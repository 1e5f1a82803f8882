// A whole firmware install over USB: the simulated keyboard is a USB device below libusb
// (umockdev), opened through the keyboards' USB source by a hot-plug follower like the service's
// device loop; a client on the server's real Unix socket calls firmware.update with an inline
// bundle. The chunks travel as bulk transfers; the reset takes the device off the bus, it comes
// back as a new device on the new image, and the follower registers its new session.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "firmware_fixtures.hpp"
#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/firmware/firmware_methods.hpp"
#include "scrivanta/korrin_driver/korrin_family_surface.hpp"
#include "scrivanta/korrin_driver/korrin_usb_source.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/server_harness.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/uds_connection.hpp"
#include "scrivanta/testing/umockdev_sim_keyboard.hpp"
#include "scrivanta/testing/umockdev_usb.hpp"
#include "scrivanta/update_orchestrator/bundle.hpp"
#include "scrivanta/update_orchestrator/download.hpp"

namespace scrivanta::ipc_server::firmware::test {
namespace {

// libusb must start inside umockdev's preloaded environment: the program runs itself again with
// the preload library before main.
[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

using namespace std::chrono_literals;
namespace dd = device_driver;
namespace json = protocol::json;
namespace kd = korrin_driver;
using scrivanta::testing::rpc_request;
using scrivanta::testing::ServerHarness;
using scrivanta::testing::SimKeyboard;
using scrivanta::testing::UdsConnection;
using scrivanta::testing::UmockdevSimKeyboard;
using scrivanta::testing::UmockdevTestbed;

json::Value parse(const std::optional<std::string>& text) {
  if (!text) return json::Value("<no message>");
  auto v = json::parse(*text);
  return v ? std::move(*v) : json::Value("<unparsable>");
}

// What the hot-plug follower has done, for the test thread.
struct Followed {
  std::mutex mutex;
  std::vector<std::string> log;  // "registered <device id>", "detached <locator>", "<what> failed: <error>"
  void add(std::string line) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return log;
  }
};

// Keyboards that arrive are opened over libusb, greeted and registered; one that leaves has its
// session detached, as the service's USB device loop does.
boost::asio::awaitable<void> follow_usb(runtime::Receiver<kd::UsbHotplugEvent> events,
                                        std::shared_ptr<kd::KorrinUsbSource> source,
                                        std::shared_ptr<dd::DeviceManager> manager,
                                        std::shared_ptr<Followed> followed) {
  std::map<std::string, std::string> wire_ids;
  for (;;) {
    auto event = co_await events.receive();
    if (!event) co_return;
    if (event->kind == kd::UsbHotplugEvent::Kind::Detached) {
      auto found = wire_ids.find(event->locator);
      if (found == wire_ids.end()) continue;
      (void)co_await manager->detach_session(found->second);
      wire_ids.erase(found);
      followed->add("detached " + event->locator);
      continue;
    }
    auto opened = co_await source->open(event->locator);
    if (!opened) {
      followed->add("open failed: " + opened.error().display());
      continue;
    }
    dd::SessionHandle session = std::move(*opened);
    (void)co_await session->host_hello(3, 1);
    const dd::DeviceSnapshot snapshot = co_await manager->register_session(session);
    wire_ids[event->locator] = session->wire_id();
    followed->add("registered " + snapshot.device_id);
  }
}

class FirmwareUsbRoad : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // umockdev serves the keyboard's ioctls on a worker thread of its own, and the hand-overs
    // between that worker, libusb's event thread and the testbed's thread happen inside GLib,
    // libumockdev and libudev, which are not instrumented: ThreadSanitizer reports them as races
    // there (a mutex of an ioctl handler cleared on the worker, libudev's random seed). The road
    // runs in the plain and AddressSanitizer builds.
    GTEST_SKIP() << "umockdev's worker thread is not ThreadSanitizer-clean";
#endif
    keyboard.configure([](SimKeyboard::State& s) {
      s.version = {1, 4, 2};
      s.battery = korrin::wire::BatteryResponse{korrin::wire::BatteryResponse::Status{90, 3900}};
    });
    server = std::make_unique<ServerHarness>([&](dispatcher::MethodRouter& router, runtime::Runtime& rt) {
      manager = dd::DeviceManager::create(
          {.executor = rt.executor(), .clock = nullptr, .wall_clock_ms = {}, .family_surface = kd::korrin_family});
      coordinator = FirmwareUpdateCoordinator::create(rt.executor());
      FirmwareMethods m;
      m.data_root = tmp.path() / "config";
      m.device_manager = manager;
      m.keyring = keyring_of(signers.minisign_key());
      m.manifest_source = std::make_shared<ScriptedManifestSource>();
      m.bundle_source = std::make_shared<const uo::download::WholeBodyFetcher>([](std::string_view) {
        return std::expected<std::string, uo::download::DownloadError>(
            std::unexpected(uo::download::DownloadError::fetch("inline bundles only")));
      });
      m.service_version = "1.0.1";
      m.coordinator = coordinator;
      m.cache_dir = tmp.path() / "cache" / "firmware-cache";
      register_firmware(router, std::move(m));
    });
    auto& rt = server->runtime();
    source = std::make_shared<kd::KorrinUsbSource>(kd::KorrinUsbSourceOptions{rt.executor(), nullptr});
    auto watched = rt.block_on(source->watch());
    ASSERT_TRUE(watched && *watched) << (watched && !*watched ? watched->error().display() : "no runtime");
    follower = runtime::spawn(rt.executor(), follow_usb(std::move(**watched), source, manager, followed));
    served = UmockdevSimKeyboard::plug(bed, {.serial = "KB-0042"}, keyboard);
    ASSERT_TRUE(scrivanta::testing::eventually([&] { return registrations() == 1; }, 60s)) << followed_text();
  }

  void TearDown() override {
    if (!server) return;
    follower.abort();
    server.reset();
  }

  std::size_t registrations() {
    std::size_t n = 0;
    for (const auto& line : followed->lines()) n += line.starts_with("registered ") ? 1 : 0;
    return n;
  }
  std::string followed_text() {
    std::string out;
    for (const auto& line : followed->lines()) out += line + "\n";
    return out;
  }

  // A signed bundle whose 1000-byte primary image runs as 2.0.0.
  std::string bundle() {
    const auto image = SimKeyboard::firmware_image({2, 0, 0}, 1000);
    uo::bundle::FwBundle b;
    b.manifest.format = 1;
    b.manifest.version = "2.0.0";
    b.manifest.primary_sha256 = uo::download::sha256_hex(image);
    b.signature_ed25519 = protocol::base64_encode(signers.minisign_sign(b.manifest.canonical_bytes(), "bundle"));
    b.primary_image_b64 = protocol::base64_encode(image);
    return json::to_text(b);
  }

  std::string installed_version(const std::string& device_id) {
    auto devices = server->runtime().block_on(manager->list_devices());
    if (!devices) return "<runtime>";
    for (const auto& d : *devices)
      if (d.device_id == device_id) return d.firmware_version.value_or("<none>");
    return "<not registered>";
  }

  // Declared first, so the simulated devices go last.
  UmockdevTestbed bed;
  scrivanta::testing::TempDir tmp;
  uo::testing::Signers signers{tmp.path() / "keys"};
  SimKeyboard keyboard;
  std::shared_ptr<dd::DeviceManager> manager;
  std::shared_ptr<FirmwareUpdateCoordinator> coordinator;
  std::unique_ptr<ServerHarness> server;
  std::shared_ptr<kd::KorrinUsbSource> source;
  std::shared_ptr<Followed> followed = std::make_shared<Followed>();
  runtime::Task<void> follower;
  std::shared_ptr<UmockdevSimKeyboard> served;
};

// A 1000-byte image in chunks of 256 bytes (25, 51, 76, 100), the keyboard off the bus
// and back as a new USB device on 2.0.0, registered again under the same device id.
TEST_F(FirmwareUsbRoad, AnInlineBundleEndsDoneWithTheKeyboardBackOnTheBusOnTheNewImage) {
  const std::string device_id = "korrin:KB-0042";
  ASSERT_EQ(installed_version(device_id), "1.4.2");
  UdsConnection c(server->socket_path());
  const json::Value shaken =
      parse(c.call(rpc_request(1, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})")));
  ASSERT_TRUE(shaken["result"].is_object()) << json::to_text(shaken);
  const std::string text = bundle();
  const std::string b64 =
      protocol::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  const json::Value answer = parse(c.call(
      rpc_request(2, "firmware.update", R"({"device_id":")" + device_id + R"(","bundle_base64":")" + b64 + "\"}")));
  ASSERT_TRUE(answer["result"]["subscription_id"].as_string()) << json::to_text(answer);

  std::vector<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    const json::Value n = parse(c.next(60s));
    if (!n.is_object() || !n["method"].as_string()) {
      seen.push_back("<" + json::to_text(n) + ">");
      break;
    }
    if (*n["method"].as_string() != "firmware.event") continue;
    const json::Value& p = n["params"];
    std::string line = *p["step"].as_string();
    line += " " + (p["mcu"].is_null() ? std::string("-") : *p["mcu"].as_string());
    line += " " + (p["progress_percent"].is_null() ? std::string("-") : json::to_text(p["progress_percent"]));
    if (!p["message"].is_null()) line += " " + *p["message"].as_string();
    seen.push_back(line);
    if (line.starts_with("done") || line.starts_with("failed")) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"verifying - -", "erasing primary 0", "writing primary 25",
                                            "writing primary 51", "writing primary 76", "writing primary 100",
                                            "activating primary 100", "done - 100"}))
      << followed_text();

  served->wait_settled(1);
  EXPECT_EQ(keyboard.state().version, (korrin::wire::VersionResponse{2, 0, 0}));
  EXPECT_EQ(keyboard.state().restarts, 1u);
  EXPECT_EQ(followed->lines(), (std::vector<std::string>{"registered " + device_id, "detached 39b6:0041:KB-0042",
                                                         "registered " + device_id}));
  EXPECT_EQ(installed_version(device_id), "2.0.0");
  EXPECT_TRUE(scrivanta::testing::eventually([&] { return coordinator->active() == 0; }));
  EXPECT_FALSE(manager->is_claimed_exclusive(device_id));
}

}  // namespace
}  // namespace scrivanta::ipc_server::firmware::test
