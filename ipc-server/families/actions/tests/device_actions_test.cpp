// The timer and Tallyglass actions through the real dispatcher, over a device manager holding fake
// keyboards: the command each method sends, the keyboard each addresses (named, chosen, the rule's
// pick), their refusals, and the records the Tallyglass actions publish.

#include "scrivanta/ipc_server/device_actions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivanta/ipc_server/method_manifest.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server::actions {
namespace {

namespace dd = device_driver;
namespace ak = active_keyboard;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using scrivanta::testing::LogCapture;
namespace steps = scrivanta::testing::steps;

constexpr std::uint8_t kTallyglassCode = 3;
constexpr std::uint8_t kTimerCode = 4;

dd::TimerState timer(bool running) {
  return dd::TimerState{.running = running,
                        .mode = 2,
                        .base_seconds = 90,
                        .work_minutes = 25,
                        .break_minutes = 5,
                        .countdown_minutes = 10};
}
std::string timer_text(bool running) {
  return std::string(R"({"break_minutes":5,"countdown_minutes":10,"counts_down":false,"mode":"count-up","running":)") +
         (running ? "true" : "false") + R"(,"target_minutes":0,"total_seconds":90,"work_minutes":25})";
}

dd::ManagerOptions options(boost::asio::any_io_executor executor) {
  dd::ManagerOptions o;
  o.capacity = 16;
  o.executor = std::move(executor);
  return o;
}

class DeviceActions : public ::testing::Test {
 protected:
  DeviceActions() { h.info.capabilities->grant_or_narrow({dispatcher::Capability::DeviceWrite}); }

  // A keyboard with the given capability codes (the timer and Tallyglass by default).
  std::shared_ptr<FakeSession> attach(const std::string& serial,
                                      std::vector<std::uint8_t> codes = {kTallyglassCode, kTimerCode},
                                      bool family_surface = true) {
    auto config = FakeSessionConfig::keyboard("WIRE-" + serial, serial);
    config.capabilities = std::move(codes);
    config.family_surface = family_surface;
    auto fake = FakeSession::create(config);
    auto snapshot = h.runtime.block_on(manager->register_session(fake));
    EXPECT_TRUE(snapshot && snapshot->device_id == "korrin:" + serial);
    return fake;
  }

  // The methods, with `chosen` as the user's choice of keyboard.
  void start(std::optional<std::string> chosen = std::nullopt) {
    ak::ActiveKeyboardParts parts;
    parts.manager = manager;
    parts.executor = h.runtime.executor();
    active = ak::ActiveKeyboardContext::create(std::move(parts), std::move(chosen), {});
    register_methods(*h.router, manager, active, hub, std::chrono::seconds(5));
  }

  std::string call(std::string_view method, std::string_view params = "null") {
    return protocol::json::to_text(h.result(method, params));
  }
  std::vector<std::string> hub_events() {
    std::vector<std::string> out;
    for (;;) {
      auto item = events.try_receive();
      if (!item) return out;
      out.push_back(protocol::json::to_text(subscription::encode_tallyglass_event(*item).value()));
    }
  }

  ipc_server::testing::RouterHarness h;
  std::shared_ptr<dd::DeviceManager> manager = dd::DeviceManager::create(options(h.runtime.executor()));
  std::shared_ptr<tallyglass::TallyglassHub> hub = tallyglass::TallyglassHub::create(tallyglass::kHubCapacity);
  runtime::BroadcastReceiver<tallyglass::TallyglassEvent> events = hub->subscribe();
  std::shared_ptr<ak::ActiveKeyboardContext> active;
};

TEST_F(DeviceActions, EachTimerMethodSendsItsOwnCommand) {
  struct Case {
    const char* method;
    std::uint8_t control;  // the TimerControl value, written out per method
  };
  const Case cases[] = {
      {"timer.start", 0},
      {"timer.pause", 1},
      {"timer.reset", 2},
      {"timer.rehome", 4},  // the rehome command, not its place in the table
  };
  ASSERT_EQ(std::size(cases), kTimerActions.size());
  auto kb = attach("K1");
  kb->timer_script.set_default(steps::value(timer(true)));
  start();
  LogCapture logs;
  for (const Case& c : cases) {
    const auto before = kb->timer_commands().size();
    EXPECT_EQ(call(c.method), R"({"device_id":"korrin:K1","ok":true,"timer":)" + timer_text(true) + "}") << c.method;
    const auto sent = kb->timer_commands();
    ASSERT_EQ(sent.size(), before + 1) << c.method;
    EXPECT_EQ(sent.back(), c.control) << c.method;
  }
  const auto applied = logs.with_message("timer action applied");
  ASSERT_EQ(applied.size(), std::size(cases));
  EXPECT_EQ(applied[3].field("method"), "timer.rehome");
  EXPECT_EQ(applied[3].field("device_id"), "korrin:K1");
  EXPECT_EQ(applied[3].field("running"), "true");
  EXPECT_EQ(applied[3].target, kTarget);
}

TEST_F(DeviceActions, TheTargetIsTheNamedDeviceElseTheActiveKeyboard) {
  auto k2 = attach("K2");
  auto k10 = attach("K10");
  auto plain = attach("A0", {kTallyglassCode});  // no timer, smallest id
  for (auto& kb : {k2, k10, plain}) kb->timer_script.set_default(steps::value(timer(false)));
  struct Case {
    const char* what;
    std::optional<std::string> chosen;
    const char* method;
    const char* params;
    std::string answer_starts;
    std::shared_ptr<FakeSession> contacted;  // none: no keyboard gets a command
  };
  const std::string ok = R"({"device_id":")";
  const std::vector<Case> cases = {
      {"the smallest id by bytes, which lacks the timer", std::nullopt, "timer.start", "null",
       R"({"code":-32602,"message":"the active keyboard korrin:A0 doesn't advertise the `timer` capability"})",
       nullptr},
      {"a chosen keyboard", std::string("korrin:K2"), "timer.start", "null", ok + "korrin:K2", k2},
      {"null names none", std::string("korrin:K2"), "timer.reset", R"({"device_id":null})", ok + "korrin:K2", k2},
      {"an empty array names none", std::string("korrin:K2"), "timer.toggle", "[]", ok + "korrin:K2", k2},
      {"a named device wins over the choice", std::string("korrin:K2"), "timer.pause", R"(["korrin:K10"])",
       ok + "korrin:K10", k10},
      {"a named device is not checked for the capability", std::string("korrin:K2"), "timer.start",
       R"({"device_id":"korrin:A0"})", ok + "korrin:A0", plain},
      {"a named device that is not registered", std::string("korrin:K2"), "timer.start",
       R"({"device_id":"korrin:gone"})", R"({"code":-32602,"message":"device korrin:gone is not attached"})", nullptr},
      {"a chosen keyboard without the capability is not passed over", std::string("korrin:A0"), "timer.toggle", "null",
       R"({"code":-32602,"message":"the active keyboard korrin:A0 doesn't advertise the `timer` capability"})",
       nullptr},
      {"bad params", std::string("korrin:K2"), "timer.start", R"({"device_id":7})",
       R"({"code":-32602,"message":"device-action params: invalid type: integer `7`, expected a string"})", nullptr},
  };
  for (const Case& c : cases) {
    h.router = dispatcher::register_system(dispatcher::HandshakeSettings::current_release("abc1234"));
    start(c.chosen);
    std::vector<std::size_t> before;
    for (auto& kb : {k2, k10, plain}) before.push_back(kb->timer_commands().size());
    const std::string answer = call(c.method, c.params);
    EXPECT_EQ(answer.rfind(c.answer_starts, 0), 0u) << c.what << ": " << answer;
    std::size_t i = 0;
    for (auto& kb : {k2, k10, plain}) {
      const bool sent = kb->timer_commands().size() > before[i++];
      EXPECT_EQ(sent, kb == c.contacted) << c.what << " " << kb->wire_id();
    }
  }
}

TEST_F(DeviceActions, ANamedIdThatCouldNotKeyAStoreIsRefusedBeforeAnyDeviceIsAsked) {
  auto k2 = attach("K2");
  k2->timer_script.set_default(steps::value(timer(false)));
  start(std::string("korrin:K2"));
  const std::string configure = R"("mode":"count-up","work_minutes":1,"break_minutes":1,"countdown_minutes":1)";
  for (const char* id : {"korrin:../K2", "korrin:", "korrin:a\\\\b", ""}) {
    const std::string named = fmt::format(R"("device_id":"{}")", id);
    const std::pair<const char*, std::string> calls[] = {
        {"timer.start", "{" + named + "}"},
        {"timer.toggle", "{" + named + "}"},
        {"tallyglass.reset", "{" + named + "}"},
        {"tallyglass.toggle", "{" + named + "}"},
        {"timer.configure", "{" + configure + "," + named + "}"},
        {"tallyglass.setEnabled", R"({"enabled":true,)" + named + "}"},
    };
    for (const auto& [method, params] : calls) {
      const std::string answer = call(method, params);
      const std::string refused = fmt::format(R"({{"code":-32602,"message":"{}: invalid device id: )", method);
      EXPECT_EQ(answer.rfind(refused, 0), 0u) << method << " " << id << ": " << answer;
    }
  }
  EXPECT_EQ(k2->timer_commands(), std::vector<std::uint8_t>{});
  EXPECT_EQ(k2->tallyglass_calls(), std::vector<std::string>{});
}

TEST_F(DeviceActions, NoKorrinAttached) {
  auto other = FakeSession::create(FakeSessionConfig::drafting(dd::DeviceFamily::ostrel, "WIRE-O1", "O1"));
  ASSERT_TRUE(h.runtime.block_on(manager->register_session(other)));
  start(std::string("ostrel:O1"));
  for (const char* method : {"timer.start", "timer.toggle", "tallyglass.reset", "tallyglass.toggle"}) {
    EXPECT_EQ(call(method), R"({"code":-32602,"message":"no Korrin is attached"})") << method;
  }
  EXPECT_EQ(call("timer.configure", R"({"mode":"count-up","work_minutes":1,"break_minutes":1,"countdown_minutes":1})"),
            R"({"code":-32602,"message":"no Korrin is attached"})");
  EXPECT_EQ(call("tallyglass.setEnabled", R"({"enabled":true})"),
            R"({"code":-32602,"message":"no Korrin is attached"})");
  EXPECT_EQ(other->timer_commands(), std::vector<std::uint8_t>{});
  EXPECT_EQ(other->tallyglass_calls(), std::vector<std::string>{});
}

TEST_F(DeviceActions, TimerToggleReadsThenCommandsTheOpposite) {
  auto kb = attach("K1");
  start();
  struct Case {
    bool running_before;
    std::uint8_t command;
    bool running_after;
  };
  for (const Case& c : {Case{true, 1, false}, Case{false, 0, true}}) {
    kb->timer_script.push(steps::value(timer(c.running_before)));
    kb->timer_script.push(steps::value(timer(c.running_after)));
    const auto before = kb->timer_commands().size();
    EXPECT_EQ(call("timer.toggle"),
              R"({"device_id":"korrin:K1","ok":true,"timer":)" + timer_text(c.running_after) + "}");
    ASSERT_EQ(kb->timer_commands().size(), before + 1);
    EXPECT_EQ(kb->timer_commands().back(), c.command);
  }
  // A failed read sends no command.
  kb->timer_script.push(steps::error<dd::TimerState>(dd::device_error("link lost")));
  const auto before = kb->timer_commands().size();
  EXPECT_EQ(call("timer.toggle"), R"({"code":-32603,"message":"timer.toggle: link lost"})");
  EXPECT_EQ(kb->timer_commands().size(), before);
  // A failed command answers under the method's name.
  kb->timer_script.push(steps::error<dd::TimerState>(dd::device_error("refused")));
  EXPECT_EQ(call("timer.rehome"), R"({"code":-32603,"message":"timer.rehome: refused"})");
}

TEST_F(DeviceActions, ATimerStateThatCannotBeShownIsAnInternalError) {
  auto kb = attach("K1");
  start();
  dd::TimerState odd = timer(true);
  odd.mode = 9;
  kb->timer_script.set_default(steps::value(odd));
  EXPECT_EQ(call("timer.start"), R"({"code":-32603,"message":"serialize timer action: unknown timer mode 9"})");
  EXPECT_EQ(call("timer.toggle"), R"({"code":-32603,"message":"serialize response: unknown timer mode 9"})");
  // The commands were sent all the same: a failed answer undoes nothing.
  EXPECT_EQ(kb->timer_commands(), (std::vector<std::uint8_t>{0, 1}));
}

TEST_F(DeviceActions, TimerConfigurePassesTheValuesUnchanged) {
  auto kb = attach("K1");
  auto bare = attach("K2", {kTimerCode}, /*family_surface=*/false);
  start();
  kb->timer_configure_script.set_default(steps::value(dd::KeyboardTimerState{.mode = protocol::TimerMode::count_down,
                                                                             .running = false,
                                                                             .total_seconds = 600,
                                                                             .counts_down = true,
                                                                             .target_minutes = 10,
                                                                             .work_minutes = 0,
                                                                             .break_minutes = 5,
                                                                             .countdown_minutes = 10}));
  const std::string refused = R"({"code":-32602,"message":"timer.configure params: )";
  struct Case {
    const char* params;
    std::string answer_starts;
    std::vector<std::string> configs;  // what the keyboard K1 was sent
  };
  const std::string done =
      R"({"device_id":"korrin:K1","ok":true,"timer":{"break_minutes":5,"countdown_minutes":10,"counts_down":true,)"
      R"("mode":"count-down","running":false,"target_minutes":10,"total_seconds":600,"work_minutes":0}})";
  const std::vector<Case> cases = {
      {R"({"mode":"count-down","work_minutes":0,"break_minutes":5,"countdown_minutes":10})",
       done,
       {"count-down 0 5 10"}},
      {R"([null,"pomodoro-work",25,5,65535])", done, {"pomodoro-work 25 5 65535"}},
      {R"({"device_id":"korrin:K1","mode":"pomodoro-break","work_minutes":1,"break_minutes":2,"countdown_minutes":3,"x":[]})",
       done,
       {"pomodoro-break 1 2 3"}},
      {R"({"mode":"count-down","work_minutes":1,"break_minutes":2,"countdown_minutes":70000})",
       refused + "invalid number",
       {}},
      {R"({"mode":"count-down","work_minutes":1,"countdown_minutes":3})",
       refused + "missing field `break_minutes`",
       {}},
      {R"({"mode":"sideways","work_minutes":1,"break_minutes":2,"countdown_minutes":3})",
       refused + "unknown variant",
       {}},
      {R"({"device_id":"korrin:K2","mode":"count-up","work_minutes":1,"break_minutes":2,"countdown_minutes":3})",
       R"({"code":-32603,"message":"timer.configure: this device has no Korrin family surface"})",
       {}},
      {R"({"device_id":"korrin:nope","mode":"count-up","work_minutes":1,"break_minutes":2,"countdown_minutes":3})",
       R"({"code":-32602,"message":"device korrin:nope is not attached"})",
       {}},
  };
  for (const Case& c : cases) {
    const auto before = kb->timer_configs();
    const std::string answer = call("timer.configure", c.params);
    EXPECT_EQ(answer.rfind(c.answer_starts, 0), 0u) << c.params << " -> " << answer;
    auto after = kb->timer_configs();
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before.size()));
    EXPECT_EQ(after, c.configs) << c.params;
  }
  EXPECT_EQ(bare->timer_configs(), std::vector<std::string>{});
}

TEST_F(DeviceActions, TallyglassActionsPublishTheKeyboardsReport) {
  auto kb = attach("K1");
  start();
  // The keyboard's own word-count event carried a target; the actions' records carry none.
  ASSERT_TRUE(h.runtime.block_on(hub->publish({"korrin:K1", 50, 800, true})));
  (void)hub_events();
  const auto record = [](std::uint32_t count, bool running) {
    return std::string(R"({"kind":"snapshot","snapshot":{"device_id":"korrin:K1","running":)") +
           (running ? "true" : "false") + R"(,"target":0,"word_count":)" + std::to_string(count) + "}}";
  };
  const auto result = [](std::uint32_t count, bool running) {
    return std::string(R"({"device_id":"korrin:K1","ok":true,"running":)") + (running ? "true" : "false") +
           R"(,"word_count":)" + std::to_string(count) + "}";
  };
  struct Case {
    const char* method;
    const char* params;
    std::vector<dd::TallyglassState> reports;  // what the keyboard answers, in order
    std::vector<std::string> calls;            // what the keyboard is asked
    std::string answer;
    std::vector<std::string> published;
  };
  const std::vector<Case> cases = {
      {"tallyglass.reset", "null", {{true, 0}}, {"reset"}, result(0, true), {record(0, true)}},
      {"tallyglass.toggle", "null", {{true, 0}, {false, 0}}, {"get", "disable"}, result(0, false), {record(0, false)}},
      {"tallyglass.toggle", "[]", {{false, 3}, {true, 3}}, {"get", "enable"}, result(3, true), {record(3, true)}},
      {"tallyglass.setEnabled",
       R"({"enabled":false})",
       {{false, 3}},
       {"disable"},
       result(3, false),
       {record(3, false)}},
      {"tallyglass.setEnabled", R"(["korrin:K1",true])", {{true, 3}}, {"enable"}, result(3, true), {record(3, true)}},
      // The same report again: answered, but the hub announces nothing new.
      {"tallyglass.setEnabled", R"({"enabled":true})", {{true, 3}}, {"enable"}, result(3, true), {}},
      {"tallyglass.setEnabled",
       R"({"device_id":null})",
       {},
       {},
       R"({"code":-32602,"message":"tallyglass.setEnabled params: missing field `enabled`"})",
       {}},
      {"tallyglass.setEnabled",
       R"({"device_id":"korrin:gone","enabled":true})",
       {},
       {},
       R"({"code":-32602,"message":"device korrin:gone is not attached"})",
       {}},
      {"tallyglass.reset",
       R"({"device_id":"korrin:gone"})",
       {},
       {},
       R"({"code":-32602,"message":"device korrin:gone is not attached"})",
       {}},
  };
  for (const Case& c : cases) {
    for (const auto& report : c.reports) kb->tallyglass_script.push(steps::value(report));
    const auto before = kb->tallyglass_calls().size();
    EXPECT_EQ(call(c.method, c.params), c.answer) << c.method << " " << c.params;
    auto calls = kb->tallyglass_calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(calls, c.calls) << c.method << " " << c.params;
    EXPECT_EQ(hub_events(), c.published) << c.method << " " << c.params;
  }
  // A failed command publishes nothing.
  kb->tallyglass_script.push(steps::error<dd::TallyglassState>(dd::device_error("no answer")));
  EXPECT_EQ(call("tallyglass.reset"), R"({"code":-32603,"message":"tallyglass.reset: no answer"})");
  EXPECT_EQ(hub_events(), std::vector<std::string>{});
}

TEST_F(DeviceActions, RegisteredInOrderWithTheTogglesBound) {
  start();
  const std::vector<std::string> names = h.router->method_names()->snapshot();
  const std::vector<std::string> mine(names.end() - 9, names.end());
  EXPECT_EQ(mine, (std::vector<std::string>{"timer.start", "timer.pause", "timer.reset", "timer.rehome", "timer.toggle",
                                            "timer.configure", "tallyglass.setEnabled", "tallyglass.toggle",
                                            "tallyglass.reset"}));
  for (const std::string& name : mine) {
    const auto* route = h.router->find(name);
    ASSERT_NE(route, nullptr) << name;
    EXPECT_EQ(route->access(), dispatcher::Access::Requires(dispatcher::Capability::DeviceWrite)) << name;
    const bool toggle = name.ends_with(".toggle");
    EXPECT_EQ(route->declared_bound().has_value(), toggle) << name;
    if (toggle) {
      EXPECT_EQ(*route->declared_bound(), std::chrono::milliseconds(10000)) << name;
    }
  }
  EXPECT_EQ(toggle_bound(std::chrono::milliseconds(7)), std::chrono::milliseconds(14));
}

TEST(ToggleBound, ZeroStopsTheStart) {
  EXPECT_DEATH((void)toggle_bound(std::chrono::milliseconds(0)), "a declared method bound must be longer than zero");
}

}  // namespace
}  // namespace scrivanta::ipc_server::actions
