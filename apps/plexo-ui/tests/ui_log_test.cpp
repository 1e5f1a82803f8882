/*
 * Checks the app's own log: events become entries with their fields written into the message,
 * secrets are masked, and a bounded ring keeps the newest entries for reading back. The first
 * tests use rings of their own. The last two install the sink and read the process-wide ring, so
 * they look only at its newest entry and remove the sink when done.
 */
#include "scrivanta/plexo_ui/ui_log.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::plexo_ui {
namespace {

using platform::LogField;
using platform::LogLevel;
using platform::LogRecord;

TEST(UiLog, RingKeepsTheNewestThousand) {
  UiLogRing ring;
  // One entry more than the ring holds, so exactly the oldest, "1", has to go.
  for (int i = 1; i <= 1001; ++i) ring.write_entry({std::uint64_t(i), "info", "t", std::to_string(i)});
  auto all = ring.tail(std::nullopt);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().message, "2");
  EXPECT_EQ(all.back().message, "1001");
  struct Case {
    std::optional<std::uint32_t> max;
    std::size_t size;
    std::string first;
  };
  // tail answers the newest entries, oldest first, and a larger request is cut to what is there.
  // Of messages 2 to 1001, asking for 5 starts at 997 and asking for 999 starts at 3.
  const Case cases[] = {{0, 0, ""}, {5, 5, "997"}, {5000, 1000, "2"}, {1000, 1000, "2"}, {999, 999, "3"}};
  for (const auto& c : cases) {
    auto got = ring.tail(c.max);
    ASSERT_EQ(got.size(), c.size);
    // A request for 0 gives an empty list, which has no front or back to look at.
    if (c.size) {
      EXPECT_EQ(got.front().message, c.first);
      EXPECT_EQ(got.back().message, "1001");
    }
  }
}

TEST(UiLog, EntriesFromEventsAndRedaction) {
  // Fields follow the message in their given order, with text in quotes and numbers and booleans
  // bare.
  const LogField fields[] = {{"action", "open-plexo"}, {"accelerator", "Ctrl+Alt+C"}, {"count", 3}, {"ok", true}};
  LogRecord record{LogLevel::Warn, "plexo_ui_lib::hotkeys", "global hotkey registered", fields};
  auto entry = ui_log_entry(record, 42);
  EXPECT_EQ(entry.level, "warn");
  EXPECT_EQ(entry.target, "plexo_ui_lib::hotkeys");
  EXPECT_EQ(entry.timestamp_ms, 42u);
  EXPECT_EQ(entry.message, "global hotkey registered action=\"open-plexo\" accelerator=\"Ctrl+Alt+C\" count=3 ok=true");

  LogRecord bare{LogLevel::Trace, "x", "", {}};
  EXPECT_EQ(ui_log_entry(bare, 0).level, "trace");

  UiLogRing ring;
  // The secret must be gone from what the ring hands back, while the name "token=" stays, so a
  // reader can still tell what was masked.
  ring.write_entry({1, "info", "t", "calling with Authorization: Bearer abcdef123456 now"});
  ring.write_entry({2, "info", "t", "token=s3cr3tvalue"});
  auto got = ring.tail(std::nullopt);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message.find("abcdef123456"), std::string::npos) << got[0].message;
  EXPECT_EQ(got[1].message.find("s3cr3tvalue"), std::string::npos) << got[1].message;
  EXPECT_NE(got[1].message.find("token="), std::string::npos);
}

// 4 threads of 200 entries stay below the limit of 1000, so nothing may be dropped, and a gap in
// one thread's numbers means a lost or reordered entry. Order between threads is left open.
TEST(UiLog, ConcurrentWritersKeepEachThreadsOrder) {
  UiLogRing ring;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) ring.write_entry({std::uint64_t(i), "info", std::to_string(t), std::to_string(i)});
    });
  for (auto& th : threads) th.join();
  auto all = ring.tail(std::nullopt);
  ASSERT_EQ(all.size(), 800u);
  std::map<std::string, int> last;
  for (const auto& e : all) {
    int n = std::stoi(e.message);
    auto it = last.find(e.target);
    if (it != last.end()) {
      EXPECT_EQ(n, it->second + 1);
    }
    last[e.target] = n;
  }
}

TEST(UiLog, StandardErrorLinesAndColour) {
  EXPECT_TRUE(colour_wanted(nullptr));
  EXPECT_TRUE(colour_wanted(""));
  EXPECT_FALSE(colour_wanted("1"));
  // This entry never went through a ring, so the masking seen below is done by stderr_line itself.
  UiLogEntry entry{1000, "warn", "plexo_ui_lib::tray", "x token=s3cr3t"};
  EXPECT_EQ(stderr_line(entry, LogLevel::Warn, false).find("\x1b["), std::string::npos);
  auto plain = stderr_line(entry, LogLevel::Warn, false);
  EXPECT_TRUE(plain.starts_with("1000  WARN plexo_ui_lib::tray: x token=")) << plain;
  EXPECT_EQ(plain.find("s3cr3t"), std::string::npos);
  // The level is padded to five columns, and the padding lies inside the colour codes.
  EXPECT_NE(stderr_line(entry, LogLevel::Warn, true).find("\x1b[33m WARN\x1b[0m"), std::string::npos);
}

TEST(UiLog, SinkFeedsTheProcessRing) {
  install_ui_log_sink();
  platform::log_event(LogLevel::Info, "plexo_ui_lib::test", "sink check", {{"n", 7}});
  platform::set_log_sink({});
  auto got = ui_log_ring().tail(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "sink check n=7");
  EXPECT_EQ(got[0].level, "info");
  // The bound is in milliseconds since 1970; a timestamp in seconds would be about a thousand
  // times too small and fail.
  EXPECT_GT(got[0].timestamp_ms, 1'600'000'000'000u);
}

// The filter applies to standard error and the ring alike; an unparsable variable means "info".
TEST(UiLog, TheFilterDirectivesDecideWhatIsKept) {
  struct Case {
    const char* variable;
    std::vector<std::pair<LogLevel, std::string>> kept, dropped;
  };
  // A directive for a target also covers the targets below it, as "off" for plexo_ui_lib silences
  // plexo_ui_lib::window, and the more specific one wins over the general level.
  const std::vector<Case> cases = {
      {nullptr, {{LogLevel::Info, "plexo_ui_lib"}}, {{LogLevel::Debug, "plexo_ui_lib"}}},
      {"warn", {{LogLevel::Warn, "plexo_ui_lib::tray"}}, {{LogLevel::Info, "plexo_ui_lib::tray"}}},
      {"info,plexo_ui_lib::tray=trace",
       {{LogLevel::Trace, "plexo_ui_lib::tray"}, {LogLevel::Info, "plexo_ui_lib"}},
       {{LogLevel::Debug, "plexo_ui_lib"}}},
      {"plexo_ui_lib=off,scrivanta_plexo::http=debug",
       {{LogLevel::Debug, "scrivanta_plexo::http"}},
       {{LogLevel::Error, "plexo_ui_lib::window"}}},
      {"info,=nonsense=", {{LogLevel::Info, "x"}}, {{LogLevel::Debug, "x"}}},
      {"loud", {{LogLevel::Info, "x"}}, {{LogLevel::Debug, "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable ? c.variable : "(unset)");
    install_ui_log_sink(ui_log_filter(c.variable));
    for (const auto& [level, target] : c.kept) {
      platform::log_event(level, target, "kept line");
      auto got = ui_log_ring().tail(1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].target, target);
      EXPECT_EQ(got[0].message, "kept line");
    }
    // The kept lines went first, so the ring's newest entry is one of them and must still be so
    // after a dropped event.
    for (const auto& [level, target] : c.dropped) {
      platform::log_event(level, target, "dropped line");
      auto got = ui_log_ring().tail(1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_NE(got[0].message, "dropped line") << target;
    }
  }
  // Sink and level belong to the whole process, so later tests would inherit the last row's
  // settings.
  platform::set_log_sink({});
  platform::set_log_max_level(LogLevel::Info);
}

}  // namespace
}  // namespace scrivanta::plexo_ui
