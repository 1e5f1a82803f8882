#pragma once
// A warning that a client can cause over and over is written at most once per window; the
// lines held back in between are counted and reported with the next line.
//
//   LogWindow window(clock);
//   if (auto held_back = window.admit()) log(..., {"suppressed", *held_back});

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::ipc_server::transport {

class LogWindow {
 public:
  static constexpr runtime::Clock::duration kDefaultWindow = std::chrono::seconds(5);

  explicit LogWindow(const runtime::Clock& clock, runtime::Clock::duration window = kDefaultWindow)
      : clock_(clock), window_(window) {}

  // The first call, and the first one a window or more after the last admitted line, may write
  // its line: it gets the count of lines held back since then. Any other call is counted and
  // gets none. Safe from any thread; two calls in one window never both get a count.
  std::optional<std::uint64_t> admit();

  // The count of lines held back since the last admitted one, taken (reset to 0): for a last
  // line when whatever causes them ends.
  std::uint64_t take_held_back();

 private:
  const runtime::Clock& clock_;
  const runtime::Clock::duration window_;
  std::mutex mutex_;
  std::optional<runtime::Clock::time_point> last_line_;
  std::uint64_t held_back_ = 0;
};

}  // namespace scrivanta::ipc_server::transport
