// The window of a client's lines, one per kind of line.

#include "scrivanta/ipc_server/log_window.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scrivanta/runtime/clock.hpp"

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

}  // namespace
}  // namespace scrivanta::ipc_server::transport
