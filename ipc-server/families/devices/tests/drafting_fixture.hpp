#pragma once
// The drafting-device methods served by the in-process server over its real Unix socket, around
// a device manager whose clock the test moves. The devices are the simulated drafting device
// behind the real drafting driver (on an in-process channel link) and scriptable fake sessions,
// registered with the manager by the test.
//
//   DraftingMethodsTest: server started in SetUp, with a Bluetooth registry in a temporary home
//   auto sim = attach_sim(kBits);                     // "wendal:W-1" on the simulated device
//   client().result("device.state.get", R"({"device_id":"wendal:W-1"})")   // the result's text

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/api/method_table.hpp"
#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/ipc_server/access.hpp"
#include "scrivanta/ipc_server/device_methods.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/platform/stores/ble_registry.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/server_harness.hpp"
#include "scrivanta/testing/sim_drafting.hpp"
#include "scrivanta/testing/sim_keyboard_channel.hpp"
#include "scrivanta/testing/uds_connection.hpp"

namespace scrivanta::ipc_server::devices::testing {

namespace asio = boost::asio;
namespace dd = device_driver;
namespace json = protocol::json;
namespace rt = runtime;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using scrivanta::testing::ServerHarness;
using scrivanta::testing::SimBytes;
using scrivanta::testing::SimDrafting;

constexpr std::uint64_t bit(int n) { return std::uint64_t{1} << n; }

// A connection that has made its handshake as the desktop application (every capability) or as
// a plugin (Documents only).
class Client {
 public:
  Client(const std::filesystem::path& socket, std::string_view kind) : connection_(socket) {
    EXPECT_TRUE(connection_.connected());
    const std::string params = std::string(R"({"client_version":"1.0.1","client_kind":")") + std::string(kind) + "\"}";
    const std::string answer = connection_.call(scrivanta::testing::rpc_request(next_++, "system.handshake", params));
    EXPECT_NE(answer.find("\"result\""), std::string::npos) << answer;
  }

  // The whole answer's text.
  std::string call(std::string_view method, std::string_view params) {
    return connection_.call(scrivanta::testing::rpc_request(next_++, method, params), std::chrono::seconds(60));
  }
  // The text of the answer's "result", or of its "error" prefixed with "error ".
  std::string result(std::string_view method, std::string_view params) {
    const std::string text = call(method, params);
    auto parsed = json::parse(text);
    if (!parsed) return "unreadable answer: " + text;
    if (const auto* object = parsed->as_object(); object && object->contains("error")) {
      return "error " + json::to_text((*parsed)["error"]);
    }
    return json::to_text((*parsed)["result"]);
  }

 private:
  scrivanta::testing::UdsConnection connection_;
  long long next_ = 1;
};

// A drafting session on the simulated device.
struct SimAttachment {
  std::unique_ptr<scrivanta::testing::SimKeyboardChannel> channel;
  std::optional<korrin::host::ActorHandle> actor;
  std::shared_ptr<drafting_driver::DraftingSession> session;
};

class DraftingMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }
  void TearDown() override { stop(); }

  void start(bool with_registry) {
    if (with_registry) {
      auto loaded = platform::ble_devices::BleRegistry::load(dirs);
      ASSERT_TRUE(loaded) << loaded.error().display();
      ble = *loaded;
    }
    server = std::make_unique<ServerHarness>([this](dispatcher::MethodRouter& router, rt::Runtime& runtime) {
      manager = dd::DeviceManager::create(
          {.capacity = 64, .executor = runtime.executor(), .clock = &clock, .wall_clock_ms = {}, .family_surface = {}});
      DeviceMethods methods;
      methods.manager = manager;
      methods.ble_registry = ble;
      for (auto& handler : drafting_handlers(methods)) {
        // The family's table decides who may call.
        const api::MethodEntry* entry = api::find_method(handler.name);
        ASSERT_NE(entry, nullptr) << handler.name;
        const dispatcher::Access access =
            entry->access == "public" ? dispatcher::Access::Public
                                      : dispatcher::Access::Requires(*dispatcher::capability_from_name(entry->access));
        router.register_method(handler.name, access, handler.handler);
      }
    });
  }

  void stop() {
    app.reset();
    sims.clear();
    server.reset();
    manager.reset();
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    auto task = rt::spawn(server->runtime(), std::move(op));
    auto result = server->runtime().block_on(task.join());
    if (!result || !*result) ADD_FAILURE() << "task did not finish normally";
    if constexpr (!std::is_void_v<T>) return std::move(result.value().value());
  }

  Client& client() {
    if (!app) app = std::make_unique<Client>(server->socket_path(), "plexo-ui");
    return *app;
  }

  // A Wendal with serial W-1 (id "wendal:W-1") on the simulated device; `bits` are the firmware's
  // capability bits.
  SimAttachment& attach_sim(std::uint64_t bits, std::string serial = "W-1",
                            std::shared_ptr<drafting_driver::BondStore> bonds = nullptr) {
    auto& sim = sims.emplace_back(std::make_unique<SimAttachment>());
    auto [link, far_end] =
        scrivanta::testing::SimKeyboardChannel::start(server->runtime().executor(), device.handler());
    sim->channel = std::move(far_end);
    sim->actor.emplace(korrin::host::start_actor(server->runtime().executor(), std::move(link), {}));
    sim->session = drafting_driver::new_drafting_session(
        drafting_driver::DraftingSessionOptions{"wendal:usb:39b6:0021:" + serial, dd::DeviceFamily::wendal, *sim->actor,
                                                serial, std::move(bonds), dd::Transport::Usb});
    sim->session->set_capability_bits(bits);
    run(manager->register_session(sim->session));
    return *sim;
  }

  // Registers a fake session and answers its snapshot with the configured serial.
  std::shared_ptr<FakeSession> attach_fake(FakeSessionConfig config) {
    auto fake = FakeSession::create(std::move(config));
    run(manager->register_session(fake));
    return fake;
  }

  dd::DeviceSnapshot snapshot(const std::string& device_id) {
    for (auto& s : run(manager->list_devices())) {
      if (s.device_id == device_id) return s;
    }
    ADD_FAILURE() << "not registered: " << device_id;
    return {};
  }

  scrivanta::testing::TempDir home;
  platform::ServiceDirs dirs{home.path() / "config", home.path() / "cache", home.path() / "cache/logs"};
  rt::ManualClock clock;
  std::shared_ptr<platform::ble_devices::BleRegistry> ble;
  SimDrafting device;
  std::shared_ptr<dd::DeviceManager> manager;
  std::unique_ptr<ServerHarness> server;
  std::unique_ptr<Client> app;
  std::vector<std::unique_ptr<SimAttachment>> sims;
};

}  // namespace scrivanta::ipc_server::devices::testing
