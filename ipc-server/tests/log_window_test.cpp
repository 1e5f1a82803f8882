// The window of a client's lines, one per kind of line.

#include "scrivanta/ipc_server/log_window.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scrivanta/platform/log/line_window.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task_local.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::transport {
namespace {

using namespace std::chrono_literals;

// In one window the first line of each kind is admitted and its repeats held back; the count of a
// kind goes with its own next line, a window later, and never with a line of another kind.
TEST(LinesByKind, EachKindWritesItsFirstLineOfAWindowAndCountsItsRepeats) {
  runtime::ManualClock clock;
  const LinesByKind lines(clock);
  struct Step {
    std::chrono::milliseconds after;  // since the step before
    const char* target;
    const char* message;
    std::optional<std::uint64_t> admitted;
  };
  const std::vector<Step> steps = {
      {0ms, "t", "IPC method failed", 0},
      {0ms, "t", "IPC method failed", std::nullopt},
      {0ms, "t", "IPC method failed", std::nullopt},
      {0ms, "t", "channel updated", 0},    // another kind: its first line
      {0ms, "u", "IPC method failed", 0},  // the same text of another target
      {4999ms, "t", "IPC method failed", std::nullopt},
      {1ms, "t", "channel updated", 0},    // nothing of its kind held back
      {0ms, "t", "IPC method failed", 3},  // its own three repeats
      {0ms, "t", "IPC method failed", std::nullopt},
      {5s, "t", "IPC method failed", 1},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    clock.advance(steps[i].after);
    EXPECT_EQ(lines.admit(steps[i].target, steps[i].message), steps[i].admitted) << i;
  }
}

// A client whose lines have ever more kinds (a message built from what it sent): past kKinds
// kinds in their windows, every further kind shares one window, so a window admits at most
// kKinds + 1 lines; once the kinds' windows have run out with nothing held back, new kinds are
// told apart again.
TEST(LinesByKind, EverMoreKindsWriteABoundedNumberOfLines) {
  runtime::ManualClock clock;
  const LinesByKind lines(clock);
  const auto admitted = [&](int first, int count) {
    std::size_t written = 0;
    for (int i = first; i < first + count; ++i) {
      if (lines.admit("t", "kind " + std::to_string(i))) ++written;
    }
    return written;
  };
  EXPECT_EQ(admitted(0, 1000), LinesByKind::kKinds + 1);
  EXPECT_EQ(admitted(0, 1000), 0u) << "all within the window";
  clock.advance(5s);
  // The first kKinds are known and give their counts; the others share one window again.
  EXPECT_EQ(admitted(0, 1000), LinesByKind::kKinds + 1);
  clock.advance(5s);
  // Their windows have run out with nothing held back: new kinds take their places.
  EXPECT_EQ(admitted(5000, static_cast<int>(LinesByKind::kKinds)), LinesByKind::kKinds);
}

// The lines that record a change to what the user stored, written within a client's window: the
// first of each kind in a window is written, however many other kinds of line came first (more
// than the kinds told apart), and the changes after it are counted with its next one.
TEST(LinesByKind, EachKindOfChangeWritesItsFirstLineOfAWindowWhateverElseCame) {
  runtime::ManualClock clock;
  auto lines = std::make_shared<const LinesByKind>(clock);
  enum class Line { Other, Change };
  struct Step {
    std::chrono::milliseconds after;  // since the step before
    Line line;
    const char* message;
    std::optional<std::uint64_t> suppressed;  // none: not written
  };
  const std::vector<Step> steps = {
      {0ms, Line::Change, "channel updated", 0},
      {0ms, Line::Change, "channel updated", std::nullopt},
      {0ms, Line::Change, "channel updated", std::nullopt},
      // Not a change: past the kinds told apart, it shares the window the failures spent.
      {0ms, Line::Other, "channel updated", std::nullopt},
      {0ms, Line::Change, "profile saved", 0},
      {0ms, Line::Change, "profile saved", std::nullopt},
      {5s, Line::Change, "channel updated", 2},
      {0ms, Line::Change, "profile saved", 1},
  };
  testing::LogCapture log;
  runtime::Runtime runtime({.worker_threads = 1});
  auto written = runtime.block_on(platform::kLogLineWindow.scope(
      std::shared_ptr<const platform::LogLineWindow>(lines), [&]() -> boost::asio::awaitable<void> {
        for (std::size_t i = 0; i <= LinesByKind::kKinds; ++i) {
          platform::log_event(platform::LogLevel::Warn, "t", "failure " + std::to_string(i));
        }
        for (std::size_t i = 0; i < steps.size(); ++i) {
          clock.advance(steps[i].after);
          log.clear();
          const auto write = steps[i].line == Line::Change ? platform::log_stored_change : platform::log_event;
          write(platform::LogLevel::Info, "t", steps[i].message, {{"step", i}});
          const auto events = log.with_message(steps[i].message);
          EXPECT_EQ(events.size(), steps[i].suppressed ? 1u : 0u) << i;
          if (steps[i].suppressed && !events.empty()) {
            EXPECT_EQ(events[0].field("suppressed"),
                      *steps[i].suppressed ? std::to_string(*steps[i].suppressed) : "<absent>")
                << i;
          }
        }
        co_return;
      }()));
  ASSERT_TRUE(written);
}

}  // namespace
}  // namespace scrivanta::ipc_server::transport
