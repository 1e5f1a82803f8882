/*
 * Checks that a usage event reaches its sink only while a consent function agrees, and that the
 * function is asked afresh at each record call. One test pairs the recorder with a sink that
 * stores events in memory; the others send the event to the log and read it back through a
 * capture. Consent sits in local variables captured by reference, so a test flips it between calls
 * without rebuilding the recorder.
 */
#include "scrivanta/platform/log/telemetry.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace scrivanta::platform {
namespace {

class CollectingSink final : public telemetry::UsageTelemetrySink {
 public:
  void record(const telemetry::UsageEvent& event) const override { events.push_back(event); }
  // The overridden record is const, so storing events needs a mutable member.
  mutable std::vector<telemetry::UsageEvent> events;
};

TEST(UsageTelemetry, RecordsOnlyWithConsentAtThatMoment) {
  bool consent = false;
  std::vector<std::string> asked;
  auto sink = std::make_shared<CollectingSink>();
  auto recorder = UsageTelemetry::create(
      [&](std::string_view event, const UsageProperties&) {
        asked.emplace_back(event);
        return consent;
      },
      sink);
  recorder->record("drafting_offline_update", {{"outcome", "ok"}});
  EXPECT_TRUE(sink->events.empty());
  consent = true;
  recorder->record("drafting_offline_update", {{"b", "2"}, {"a", "1"}});
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].event, "drafting_offline_update");
  // Inserted as b then a, yet a comes first: the properties are kept in key order.
  EXPECT_EQ(sink->events[0].props.begin()->first, "a");
  consent = false;  // switched off while running: the very next event is dropped
  recorder->record("drafting_offline_update", {});
  EXPECT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(asked.size(), 3u) << "the gate is asked at every event";
  // The constructor is called directly here to pass a null gate, which has to count as a refusal;
  // the sink still holds the one event from before.
  UsageTelemetry no_gate(nullptr, sink);
  no_gate.record("x", {});
  EXPECT_EQ(sink->events.size(), 1u) << "without a gate nothing is recorded";
}

TEST(UsageTelemetry, ServiceSinkWritesOneInfoEvent) {
  test::LogCapture logs(LogLevel::Info);
  auto recorder = UsageTelemetry::create([](std::string_view, const UsageProperties&) { return true; },
                                         std::make_shared<telemetry::LogTelemetrySink>());
  recorder->record("drafting_offline_update", {{"model", "wendal"}, {"bytes", "10"}});
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Info);
  EXPECT_EQ(events[0].target, "scrivanta_plexo::telemetry");
  EXPECT_EQ(events[0].message, "usage telemetry event");
  EXPECT_EQ(events[0].field("event"), "drafting_offline_update");
  EXPECT_EQ(events[0].field("props"), telemetry::props_text({{"bytes", "10"}, {"model", "wendal"}}));
}

TEST(UsageTelemetry, ServiceRecorderAsksTheConsentAtEveryEvent) {
  test::LogCapture logs(LogLevel::Info);
  int asked = 0;
  bool consent = false;
  // This factory takes a consent function without arguments and no sink, so the outcome shows up
  // in the captured log. Consent off, on, off gives three questions and one logged event.
  auto recorder = UsageTelemetry::for_service([&] {
    ++asked;
    return consent;
  });
  recorder->record("drafting_offline_update", {{"outcome", "ok"}});
  consent = true;
  recorder->record("drafting_offline_update", {{"outcome", "ok"}});
  consent = false;
  recorder->record("drafting_offline_update", {{"outcome", "ok"}});
  EXPECT_EQ(asked, 3);
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "usage telemetry event");
  EXPECT_EQ(events[0].field("props"), R"({"outcome": "ok"})");
  UsageTelemetry::for_service(nullptr)->record("x", {});
  EXPECT_EQ(logs.events().size(), 1u) << "no consent source: nothing recorded";
}

}  // namespace
}  // namespace scrivanta::platform
