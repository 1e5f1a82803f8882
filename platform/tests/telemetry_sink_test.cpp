/*
 * Checks how a usage event becomes a log record, how its properties are rendered as text, and a
 * few fixed strings and default key bindings. The fixture installs a log sink that copies records
 * into a vector, so a test records an event and then inspects what arrived. The sink and the
 * maximum level are shared logging state, which is why teardown resets both.
 */
#include <gtest/gtest.h>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/log/telemetry_sink.hpp"
#include "scrivanta/platform/stores/hotkeys.hpp"

namespace {

using namespace scrivanta::platform;

struct Captured {
  LogLevel level;
  std::string target, message;
  std::vector<LogField> fields;
};

class SinkTest : public ::testing::Test {
 protected:
  std::vector<Captured> lines;
  void SetUp() override {
    // The record's texts and fields are copied into owning types, so the captured lines can still
    // be compared after the logging call has returned.
    set_log_sink([this](const LogRecord& r) {
      lines.push_back({r.level, std::string(r.target), std::string(r.message), {r.fields.begin(), r.fields.end()}});
    });
  }
  void TearDown() override {
    // The sink from SetUp captures this, so it has to go before the fixture is destroyed; a later
    // log call would otherwise write into a dead vector.
    set_log_sink({});
    set_log_max_level(LogLevel::Info);
  }
};

telemetry::UsageEvent offline_update_event() {
  // Inserted out of order: the event keeps its properties in key order.
  return {"drafting_offline_update",
          {{"to", "2.1.0"},
           {"from", "2.0.3"},
           {"family", "wendal"},
           {"outcome", "done"},
           {"reason", ""},
           {"duration_s", "41"},
           {"bytes", "1048576"}}};
}

TEST_F(SinkTest, LogsOneInfoEventWithPropsInKeyOrder) {
  set_log_max_level(LogLevel::Info);
  telemetry::LogTelemetrySink{}.record(offline_update_event());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::Info);
  EXPECT_EQ(lines[0].target, "scrivanta_plexo::telemetry");
  EXPECT_EQ(lines[0].message, "usage telemetry event");
  ASSERT_EQ(lines[0].fields.size(), 2u);
  EXPECT_EQ(lines[0].fields[0].name, "event");
  EXPECT_EQ(lines[0].fields[0].text(), "drafting_offline_update");
  EXPECT_EQ(lines[0].fields[1].name, "props");
  EXPECT_EQ(lines[0].fields[1].text(),
            "{\"bytes\": \"1048576\", \"duration_s\": \"41\", \"family\": \"wendal\", \"from\": \"2.0.3\", "
            "\"outcome\": \"done\", \"reason\": \"\", \"to\": \"2.1.0\"}");
}

TEST_F(SinkTest, WarnFilterDropsTheEvent) {
  set_log_max_level(LogLevel::Warn);
  telemetry::LogTelemetrySink{}.record(offline_update_event());
  EXPECT_TRUE(lines.empty());
}

// Names and values in their debug form: quotes, backslashes, NUL, controls and invisible
// characters escaped, so no text can forge the structure or a terminal sequence.
TEST(PropsText, EscapesQuotes) {
  // In the last row the explicit length 3 keeps the NUL inside the key; built from the bare
  // literal, the string would end after the first letter. The printable é stays as it is, while
  // ESC and the zero width space are escaped.
  const struct {
    std::map<std::string, std::string> props;
    std::string expected;
  } rows[] = {
      {{}, "{}"},
      {{{"reason", "said \"no\"\n"}}, "{\"reason\": \"said \\\"no\\\"\\n\"}"},
      {{{std::string("a\0b", 3), "\x1b[0m\u200b caf\u00e9"}}, R"({"a\0b": "\u{1b}[0m\u{200b} café"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(telemetry::props_text(row.props), row.expected);
  }
}

TEST(OfflineUpdateReport, Text) {
  EXPECT_EQ(telemetry::offline_update_report_text("wendal", "verify failed"),
            "drafting offline update: wendal: verify failed");
}

TEST(Hotkeys, Defaults) {
  auto d = settings::HotkeyBindings::defaults();
  EXPECT_EQ(d.open_plexo, "Ctrl+Alt+C");
  EXPECT_EQ(d.timer_toggle, "Ctrl+Alt+T");
  EXPECT_EQ(d.tallyglass_toggle, "Ctrl+Alt+W");
  EXPECT_EQ(d.focus_toggle_profile, "Ctrl+Alt+F");
}

}  // namespace
