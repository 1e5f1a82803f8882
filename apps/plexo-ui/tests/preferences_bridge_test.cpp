/*
 * Tests the follower that turns preference and known-device events into calls on a host and
 * updates of a shared flag. The tests build up from reading single events, through applying them
 * by hand, to the retry loop and a full session with a real service process. The recording host
 * keeps its calls as one ordered list, so a call too many fails a test just as a missing one does.
 * Time comes from a manual clock, so the retry delays are checked without waiting for them.
 */
#include "scrivanta/plexo_ui/preferences_bridge.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::plexo_ui {
namespace {

namespace json = protocol::json;
using namespace std::chrono_literals;

// The result is dereferenced unchecked, so callers must pass valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// The list has no lock. In the service test the follower runs on a worker thread, so the list is
// read there only after the session has been joined.
class RecordingHost : public BridgeHost {
 public:
  std::vector<std::string> calls;
  void show_widget(bool on) override { calls.push_back(on ? "widget on" : "widget off"); }
  void clear_tray_title() override { calls.push_back("clear title"); }
  void keyboard_known_changed(bool known) override { calls.push_back(known ? "keyboard known" : "keyboard gone"); }
};

TEST(PreferencesBridge, ReadingTheDocuments) {
  struct Case {
    std::string params;
    std::string result;  // "v=<version> widget=<0|1> menu_bar=<0|1>" or "err:<text>"
  };
  // An event is either an object with named fields or a two-element array of version and value.
  // Absent settings fall back to widget off and menu bar on, so an empty value reads as "widget=0
  // menu_bar=1". Unknown fields such as "subscription" are ignored, but a present field of the
  // wrong type is an error.
  const Case cases[] = {
      {R"({"version":3,"value":{"typing_speed":{"widget":true,"menu_bar":false}},"subscription":"s"})",
       "v=3 widget=1 menu_bar=0"},
      {R"({"version":4,"value":{}})", "v=4 widget=0 menu_bar=1"},
      {R"({"version":5,"value":{"typing_speed":{}}})", "v=5 widget=0 menu_bar=1"},
      {R"([6,{"typing_speed":{"widget":true}}])", "v=6 widget=1 menu_bar=1"},
      {R"([6])", "err:invalid length 1, expected 2"},
      {R"({"value":{}})", "err:missing field `version`"},
      {R"({"version":1})", "err:missing field `value`"},
      {R"({"version":-1,"value":{}})", "err:invalid type for `version`, expected u64"},
      {R"({"version":1,"value":{"typing_speed":{"widget":"yes"}}})",
       "err:invalid type for `widget`, expected a boolean"},
      {R"("x")", "err:invalid type, expected a versioned document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto doc = read_preferences_event(parse(c.params));
    std::string got = doc ? "v=" + std::to_string(doc->version) + " widget=" + (doc->widget ? "1" : "0") +
                                " menu_bar=" + (doc->menu_bar ? "1" : "0")
                          : "err:" + doc.error();
    EXPECT_EQ(got, c.result);
  }
  EXPECT_EQ(read_known_devices_event(parse(R"({"version":1,"value":{"korrin":true}})")), true);
  EXPECT_EQ(read_known_devices_event(parse(R"([2,{"korrin":false}])")), false);
  EXPECT_EQ(read_known_devices_event(parse(R"({"version":1,"value":{}})")).error(), "missing field `korrin`");
}

TEST(PreferencesBridge, ApplyingTheDocuments) {
  RecordingHost host;
  auto flag = std::make_shared<KeyboardKnownFlag>();
  runtime::ManualClock clock;
  PreferencesFollower follower(host, flag, clock);
  // Empty until the first document is applied, which keeps "not known yet" apart from "off".
  EXPECT_EQ(follower.current_widget(), std::nullopt);
  follower.apply_preferences(*read_preferences_event(parse(R"([1,{"typing_speed":{"widget":true}}])")));
  // This document does not mention the widget, so the default applies and the widget goes off
  // again. Its menu_bar false is what clears the tray title; the first document left the menu bar
  // at its default, on, and cleared nothing.
  follower.apply_preferences(*read_preferences_event(parse(R"([2,{"typing_speed":{"menu_bar":false}}])")));
  EXPECT_EQ(follower.current_widget(), false);
  // Only a change of the flag rebuilds the menu and runs the hotkey pass again.
  follower.apply_known_devices(false);
  // The flag starts as false, so of the four calls the first and the third change nothing, and the
  // host hears only "known" and "gone".
  follower.apply_known_devices(true);
  follower.apply_known_devices(true);
  follower.apply_known_devices(false);
  EXPECT_EQ(host.calls,
            (std::vector<std::string>{"widget on", "widget off", "clear title", "keyboard known", "keyboard gone"}));
  EXPECT_FALSE(flag->value.load());

  // With no flag to compare against, the host is not told either: the count stays at the five
  // calls from above.
  PreferencesFollower without_flag(host, nullptr, clock);
  without_flag.apply_known_devices(true);
  EXPECT_EQ(host.calls.size(), 5u);
}

TEST(PreferencesBridge, BackOffUnderTheManualClock) {
  testing::TempHome home;  // no service, no discovery file: every attempt fails at once
  testing::LogCapture logs;
  RecordingHost host;
  runtime::ManualClock clock;
  PreferencesFollower follower(host, std::make_shared<KeyboardKnownFlag>(), clock);
  runtime::Runtime rt({.worker_threads = 1});
  auto task = runtime::spawn(rt, follower.follow());
  // The delay doubles from 500ms; after 8000ms the next would be 16000ms, but it is capped at
  // 15000ms and stays there.
  const std::chrono::milliseconds expected[] = {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 15000ms, 15000ms};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    // The follower must be asleep before the clock moves; otherwise its sleep would start from the
    // later time and the checks below would be off. Each sleep follows a failed attempt, so in
    // round 0 one line is already logged.
    ASSERT_TRUE(rt.block_on(clock.wait_for_sleepers(1)));
    EXPECT_EQ(logs.count("preferences subscription unavailable"), i + 1);
    // Stopping 1ms short, at 499ms in the first round, proves that the delay is not shorter than
    // expected; the last 1ms then has to wake the follower.
    clock.advance(expected[i] - 1ms);
    EXPECT_EQ(clock.sleepers(), 1u);  // not yet
    clock.advance(1ms);
    // The clock is manual but the attempt runs on the worker thread in real time, so its log line
    // has to be polled for.
    ASSERT_TRUE(testing::eventually([&] { return logs.count("preferences subscription unavailable") == i + 2; }));
  }
  auto lines = logs.with_message("preferences subscription unavailable");
  EXPECT_EQ(lines.at(0).field("error"), "the daemon has not written its discovery file");
  task.abort();
}

// The follower against the real service: it follows the preferences document, a widget switch
// goes through preferences.set into preferences.json and comes back as the next event, and the
// service's stop ends the session as a clean close.
TEST(PreferencesBridge, AgainstTheRealService) {
  testing::ServiceHome home("prefs");
  home.share_with_this_process();
  testing::ServiceProcess service(home, {});
  ASSERT_TRUE(service.wait_until_up()) << service.err();
  RecordingHost host;
  runtime::ManualClock clock;
  PreferencesFollower follower(host, std::make_shared<KeyboardKnownFlag>(), clock);
  runtime::Runtime rt({.worker_threads = 1});
  // Runs session() and not follow(), so the task ends when the service closes the connection and
  // can be joined below.
  auto session = runtime::spawn(rt, follower.session());
  // Upper bounds only: the first document, then the change, arrive as events.
  ASSERT_TRUE(testing::eventually([&] { return follower.current_widget().has_value(); }));
  EXPECT_EQ(follower.current_widget(), false) << "a new preferences.json starts with the widget off";
  auto set = rt.block_on(follower.set_widget(true));
  // Two results are nested: the outer one is from block_on, the inner one from set_widget itself.
  ASSERT_TRUE(set && *set) << (set ? set->error() : set.error().message());
  ASSERT_TRUE(testing::eventually([&] { return follower.current_widget() == true; }));
  EXPECT_NE(testing::file_text(home.config() / "preferences.json").find("\"widget\": true"), std::string::npos);

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait().exit_code, 0);
  auto ended = rt.block_on(session.join());
  // Here there are three layers: block_on, the join, and then the session's own result, which the
  // next line checks.
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE(**ended) << (*ended)->error();
  // The first document reports "widget off" even though nothing was on before, and the change adds
  // exactly one more call. The title is not cleared, as neither event switched the menu bar off.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"widget off", "widget on"}));
}

}  // namespace
}  // namespace scrivanta::plexo_ui
