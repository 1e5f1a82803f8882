// devices.list, devices.rescan, device.diag and device.timer through the real dispatcher, over a
// device manager holding a fake Korrin keyboard, a fake drafting device and a bare session that
// reports diagnostics: every params form, unregistered ids, missing surfaces, failed operations
// and the answers' member order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "scrivanta/ipc_server/device_methods.hpp"
#include "scrivanta/ipc_server/device_registration.hpp"
#include "scrivanta/korrin_driver/korrin_family_surface.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/files.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server::devices {
namespace {

namespace dd = device_driver;
namespace json = protocol::json;
using ::scrivanta::testing::FakeSession;
using ::scrivanta::testing::FakeSessionConfig;
using ::testing::ElementsAre;
namespace steps = ::scrivanta::testing::steps;

// A session with no surface at all whose diagnostics the test scripts; its diag can be held at a
// gate until the test opens it.
class DiagSession final : public dd::DeviceSession {
 public:
  DiagSession(std::string wire, std::string serial) : wire_(std::move(wire)), serial_(std::move(serial)) {}

  std::string wire_id() const override { return wire_; }
  dd::DeviceFamily family() const override { return dd::DeviceFamily::korrin; }
  std::vector<std::uint8_t> capabilities() const override { return {}; }
  std::vector<std::string> firmware_capabilities() const override { return {}; }
  std::vector<std::string> capability_names() const override { return {}; }
  dd::Transport transport() const override { return dd::Transport::Usb; }
  std::string display_name() const override { return "Diag device"; }
  dd::AsyncOp<dd::DeviceInfo> snapshot() override {
    dd::DeviceInfo info;
    info.serial = serial_;
    co_return info;
  }
  runtime::AbortHandle start_notifications(runtime::Sender<dd::DeviceNotification>) override { return {}; }
  dd::AsyncOp<json::Value> diag() override {
    entered.set();
    if (hold) co_await hold->wait();
    if (failure) co_return std::unexpected(*failure);
    co_return answer;
  }

  json::Value answer;
  std::optional<dd::OperationError> failure;
  // Set before a call: the diagnostics wait until it is set.
  std::optional<runtime::Event> hold;
  runtime::Event entered;

 private:
  std::string wire_;
  std::string serial_;
};

json::Value diag_report() {
  // Added out of order on purpose: the answer lists the members by name.
  json::Value v = json::Value::empty_object();
  v.set("uptime_seconds", 3600);
  v.set("reset_reason", 4);
  v.set("frames_dropped", 0);
  v.set("motor_consecutive_misses", 1);
  v.set("motor_resets", 2);
  v.set("motor_last_pong_seconds", 7);
  v.set("estop_count", 0);
  v.set("bounce_edges_suppressed", 12);
  v.set("timer_commands_dropped", 0);
  v.set("boot_state", 3);
  v.set("escape_press_halts", 0);
  v.set("estop_last_reason", 0);
  v.set("estop_health_answers", 5);
  return v;
}

// Registers the session; its device id.
boost::asio::awaitable<std::string> attach(std::shared_ptr<dd::DeviceManager> manager, dd::SessionHandle session) {
  dd::DeviceSnapshot snapshot = co_await manager->register_session(std::move(session));
  co_return snapshot.device_id;
}

constexpr std::string_view kDiagText =
    R"({"diag":{"boot_state":3,"bounce_edges_suppressed":12,"escape_press_halts":0,"estop_count":0,)"
    R"("estop_health_answers":5,"estop_last_reason":0,"frames_dropped":0,"motor_consecutive_misses":1,)"
    R"("motor_last_pong_seconds":7,"motor_resets":2,"reset_reason":4,"timer_commands_dropped":0,)"
    R"("uptime_seconds":3600}})";

class GeneralMethods : public ::testing::Test {
 protected:
  GeneralMethods() {
    dd::ManagerOptions options;
    options.executor = h.runtime.executor();
    options.family_surface = korrin_driver::korrin_family;
    manager = dd::DeviceManager::create(std::move(options));
    keyboard->timer_script.set_default(steps::value(dd::TimerState{.running = true,
                                                                   .mode = 0,
                                                                   .base_seconds = 1500,
                                                                   .remaining_seconds = 1500,
                                                                   .counts_down = true,
                                                                   .target_minutes = 25,
                                                                   .work_minutes = 25,
                                                                   .break_minutes = 5,
                                                                   .countdown_minutes = 10}));
    diag_device->answer = diag_report();
    for (dd::SessionHandle s :
         {dd::SessionHandle(keyboard), dd::SessionHandle(drafting), dd::SessionHandle(diag_device)}) {
      h.runtime.block_on(attach(manager, s));
    }
  }

  void register_methods(bool with_ble) {
    DeviceMethods methods = device_method_handlers_new(manager, std::make_shared<subscription::SubscriptionRegistry>());
    if (with_ble) methods = DeviceMethods::with_shared_handle(std::move(methods), ble);
    dispatcher::register_device_methods(std::move(methods), *h.router, {});
  }

  // "result <json>" or "error <code> <message>".
  std::string outcome(std::string_view method, std::string_view params) {
    const std::string text = h.call(method, params);
    auto parsed = json::from_text<json::Value>(text);
    if (!parsed) return "<unparsable> " + text;
    const json::Value& error = (*parsed)["error"];
    if (!error.is_null()) {
      return "error " + std::to_string(*error["code"].as_i64()) + " " + *error["message"].as_string() +
             (error.as_object()->contains("data") ? " data" : "");
    }
    return "result " + json::to_text((*parsed)["result"]);
  }

  ::scrivanta::ipc_server::testing::RouterHarness h;
  std::shared_ptr<dd::DeviceManager> manager;
  std::shared_ptr<FakeSession> keyboard = FakeSession::create(FakeSessionConfig::keyboard("kb-wire", "K1"));
  std::shared_ptr<FakeSession> drafting =
      FakeSession::create(FakeSessionConfig::drafting(dd::DeviceFamily::sarnetor, "sa-wire", "D1"));
  std::shared_ptr<DiagSession> diag_device = std::make_shared<DiagSession>("dg-wire", "G1");
  ::scrivanta::testing::TempDir dir;
  std::shared_ptr<platform::ble_devices::BleRegistry> ble = *platform::ble_devices::BleRegistry::load(
      platform::ServiceDirs{dir.path() / "config", dir.path() / "cache", dir.path() / "cache/logs"});
};

TEST_F(GeneralMethods, ParamsAndAnswersTable) {
  register_methods(true);
  const std::string diag = "error -32602 device.diag params: ";
  const std::string timer = "error -32602 device.timer params: ";
  const std::string timer_state =
      R"(result {"state":{"break_minutes":5,"countdown_minutes":10,"counts_down":true,"mode":"pomodoro-work",)"
      R"("running":true,"target_minutes":25,"total_seconds":1500,"work_minutes":25}})";
  struct Case {
    std::string method;
    std::string params;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // The params forms of a one-field record.
      {"device.diag", "null", diag + "invalid type: unit value, expected struct DiagRequest"},
      {"device.diag", "[]", diag + "invalid length 0, expected struct DiagRequest with 1 element"},
      {"device.diag", R"(["korrin:G1","korrin:K1"])", diag + "invalid length 2, expected fewer elements in array"},
      {"device.diag", "{}", diag + "missing field `device_id`"},
      {"device.diag", R"({"device_id":5})", diag + "invalid type: number, expected a string"},
      {"device.diag", R"([5])", diag + "invalid type: number, expected a string"},
      {"device.diag", "true", diag + "invalid type: boolean `true`, expected struct DiagRequest"},
      {"device.diag", R"("korrin:G1")", diag + R"(invalid type: string "korrin:G1", expected struct DiagRequest)"},
      {"device.diag", "7", diag + "invalid type: number, expected struct DiagRequest"},
      {"device.timer", "{}", timer + "missing field `device_id`"},
      {"device.timer", "[]", timer + "invalid length 0, expected struct TimerStateRequest with 1 element"},
      {"device.timer", "null", timer + "invalid type: unit value, expected struct TimerStateRequest"},
      // Both forms read the device; other members are ignored.
      {"device.diag", R"({"device_id":"korrin:G1","other":[1,2]})", "result " + std::string(kDiagText)},
      {"device.diag", R"(["korrin:G1"])", "result " + std::string(kDiagText)},
      {"device.timer", R"(["korrin:K1"])", timer_state},
      {"device.timer", R"({"device_id":"korrin:K1","x":null})", timer_state},
      // Not registered: a null member, not an error. Ids are looked up exactly as given.
      {"device.diag", R"({"device_id":"korrin:nope"})", R"(result {"diag":null})"},
      {"device.diag", R"({"device_id":" korrin:G1"})", R"(result {"diag":null})"},
      {"device.diag", R"({"device_id":"KORRIN:G1"})", R"(result {"diag":null})"},
      {"device.diag", R"({"device_id":""})", R"(result {"diag":null})"},
      {"device.timer", R"({"device_id":"korrin:nope"})", R"(result {"state":null})"},
      {"device.timer", R"({"device_id":"korrin:K1 "})", R"(result {"state":null})"},
      // A surface or operation the session lacks.
      {"device.diag", R"({"device_id":"sarnetor:D1"})",
       "error -32032 device.diag for sarnetor:D1: this device does not implement device.diag"},
      {"device.diag", R"({"device_id":"korrin:K1"})",
       "error -32032 device.diag for korrin:K1: this device does not implement device.diag"},
      {"device.timer", R"({"device_id":"sarnetor:D1"})",
       "error -32032 device.timer for sarnetor:D1: this device has no Korrin family surface"},
      {"device.timer", R"({"device_id":"korrin:G1"})",
       "error -32032 device.timer for korrin:G1: this device has no Korrin family surface"},
      // The params of devices.list and devices.rescan are never read.
      {"devices.rescan", "null", R"(result {"ok":true})"},
      {"devices.rescan", R"({"anything":[1]})", R"(result {"ok":true})"},
      {"devices.rescan", "17", R"(result {"ok":true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.method, c.params), c.expected) << c.method << " " << c.params;
  }
}

TEST_F(GeneralMethods, FailedOperationsAreMappedByKind) {
  register_methods(true);
  struct Case {
    const char* name;
    dd::OperationError failure;
    std::string diag;
  };
  const Case cases[] = {
      {"link lost", dd::device_error("link lost"), "error -32603 device.diag for korrin:G1: link lost"},
      {"unsupported", dd::unsupported_operation("diag"),
       "error -32032 device.diag for korrin:G1: this device does not implement diag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diag_device->failure = c.failure;
    EXPECT_EQ(outcome("device.diag", R"(["korrin:G1"])"), c.diag);
  }

  keyboard->timer_script.push(steps::error<dd::TimerState>(dd::device_error("timed out after 3 s")));
  EXPECT_EQ(outcome("device.timer", R"(["korrin:K1"])"),
            "error -32603 device.timer for korrin:K1: timed out after 3 s");
  // A mode the API has no name for cannot be written.
  keyboard->timer_script.push(steps::value(dd::TimerState{.running = false, .mode = 9}));
  EXPECT_EQ(outcome("device.timer", R"(["korrin:K1"])"), "error -32603 serialize device.timer: unknown timer mode 9");
  // The other modes by name.
  const std::pair<std::uint8_t, const char*> modes[] = {{1, "pomodoro-break"}, {2, "count-up"}, {3, "count-down"}};
  for (const auto& [mode, name] : modes) {
    keyboard->timer_script.push(steps::value(dd::TimerState{.mode = mode}));
    auto answer = json::from_text<json::Value>(h.call("device.timer", R"(["korrin:K1"])"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::to_text((*answer)["result"]["state"]["mode"]), std::string("\"") + name + "\"");
  }
}

TEST_F(GeneralMethods, DevicesListInByteOrderOfIds) {
  register_methods(false);
  // Ids "korrin:b" and "korrin:ab": the shorter prefix "korrin:a…" first; "korrin:ab" before
  // "korrin:b"; upper-case letters sort before lower-case ones.
  for (auto [wire, serial] :
       std::vector<std::pair<std::string, std::string>>{{"w1", "b"}, {"w2", "ab"}, {"w3", "Zz"}, {"w4", "a"}}) {
    h.runtime.block_on(attach(manager, FakeSession::create(FakeSessionConfig::keyboard(wire, serial))));
  }
  ::scrivanta::testing::LogCapture log;
  auto answer = json::from_text<json::Value>(h.call("devices.list", R"({"ignored":true})"));
  ASSERT_TRUE(answer);
  std::vector<std::string> ids;
  for (const json::Value& d : *(*answer)["result"]["devices"].as_array()) ids.push_back(*d["device_id"].as_string());
  EXPECT_THAT(ids,
              ElementsAre("korrin:G1", "korrin:K1", "korrin:Zz", "korrin:a", "korrin:ab", "korrin:b", "sarnetor:D1"));
  // Each element is the snapshot's API form.
  const json::Value& first = (*(*answer)["result"]["devices"].as_array())[0];
  EXPECT_EQ(*first["display_name"].as_string(), "Diag device");
  EXPECT_EQ(*first["family"].as_string(), "korrin");
  EXPECT_EQ(*first["transport"].as_string(), "usb");
  auto served = log.with_message("devices.list served");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].level, platform::LogLevel::Info);
  EXPECT_EQ(served[0].target, "scrivanta_ipc_server::devices");
  EXPECT_EQ(served[0].field("count"), "7");
}

// Any client can call devices.list without pause: its line is written once per 5 s, and the
// next line says how many calls were held back meanwhile.
TEST_F(GeneralMethods, DevicesListLinesAreRateLimited) {
  runtime::ManualClock clock;
  DeviceMethods methods = device_method_handlers_new(manager, std::make_shared<subscription::SubscriptionRegistry>());
  methods.log_clock = &clock;
  dispatcher::register_device_methods(std::move(methods), *h.router, {});
  ::scrivanta::testing::LogCapture log;
  constexpr int kCalls = 500;
  for (int i = 0; i < kCalls; ++i) h.call("devices.list", "null");
  auto served = log.with_message("devices.list served");
  ASSERT_EQ(served.size(), 1u) << kCalls << " calls in one window";
  EXPECT_EQ(served[0].field("suppressed"), "0");
  EXPECT_EQ(served[0].field("count"), "3");
  clock.advance(std::chrono::milliseconds(4999));
  h.call("devices.list", "null");
  EXPECT_EQ(log.with_message("devices.list served").size(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  h.call("devices.list", "null");
  served = log.with_message("devices.list served");
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[1].field("suppressed"), std::to_string(kCalls));
}

TEST_F(GeneralMethods, DevicesListWithNoDevice) {
  ::scrivanta::ipc_server::testing::RouterHarness empty;
  dd::ManagerOptions options;
  options.executor = empty.runtime.executor();
  auto none = dd::DeviceManager::create(std::move(options));
  dispatcher::register_device_methods(
      device_method_handlers_new(none, std::make_shared<subscription::SubscriptionRegistry>()), *empty.router, {});
  for (const char* params : {"null", "[]", "{}", "\"x\"", "3"}) {
    EXPECT_EQ(empty.call("devices.list", params), R"({"jsonrpc":"2.0","id":1,"result":{"devices":[]}})") << params;
  }
}

// Every rescan is asked of the Bluetooth loop (which clears its backoffs and boosts its scans of
// the next 70 s at each) and logged, however many come and however close together.
TEST_F(GeneralMethods, RescanBumpsTheCounterEveryTimeOrAnswersWithoutRegistry) {
  register_methods(true);
  auto watcher = ble->watch_rescans();
  const std::uint64_t before = ble->rescan_count();
  ::scrivanta::testing::LogCapture log;
  constexpr const char* kRescanLine = "devices.rescan: BLE wire-dead backoffs cleared; next scan boosted";
  EXPECT_EQ(outcome("devices.rescan", "null"), R"(result {"ok":true})");
  // The watcher is woken.
  auto woken = watcher.try_receive();
  EXPECT_TRUE(woken.has_value());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(outcome("devices.rescan", "[]"), R"(result {"ok":true})");
  EXPECT_EQ(ble->rescan_count(), before + 101);
  auto lines = log.with_message(kRescanLine);
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines[0].level, platform::LogLevel::Info);
  EXPECT_EQ(lines[0].target, "scrivanta_ipc_server::devices");

  ::scrivanta::ipc_server::testing::RouterHarness bare;
  dispatcher::register_device_methods(
      device_method_handlers_new(manager, std::make_shared<subscription::SubscriptionRegistry>()), *bare.router, {});
  EXPECT_EQ(
      bare.call("devices.rescan"),
      R"x({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"devices.rescan: BLE registry not wired (daemon misconfiguration)"}})x");
}

// A device that goes away while its operation runs: the call is answered from the operation,
// never with "no such device".
TEST_F(GeneralMethods, DetachDuringTheOperationAnswersFromTheOperation) {
  register_methods(false);
  runtime::Event gate;
  diag_device->hold = gate;
  auto pending = std::async(std::launch::async, [&] { return outcome("device.diag", R"(["korrin:G1"])"); });
  ASSERT_TRUE(::scrivanta::testing::eventually([&] { return diag_device->entered.is_set(); }));
  ASSERT_EQ(h.runtime.block_on(manager->detach_session("dg-wire")), true);
  EXPECT_EQ(outcome("device.diag", R"(["korrin:G1"])"), R"(result {"diag":null})");
  gate.set();
  EXPECT_EQ(pending.get(), "result " + std::string(kDiagText));
}

}  // namespace
}  // namespace scrivanta::ipc_server::devices
