#pragma once
// A warning that a client can cause over and over is written at most once per window; the
// lines held back in between are counted and reported with the next line.
//
//   LogWindow window(clock);
//   if (auto held_back = window.admit()) log(..., {"suppressed", *held_back});

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/platform/log/line_window.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::ipc_server::transport {

class LogWindow final : public platform::LogLineWindow {
 public:
  static constexpr runtime::Clock::duration kDefaultWindow = std::chrono::seconds(5);

  // `lines`: how many lines one window admits (at least 1).
  explicit LogWindow(const runtime::Clock& clock, runtime::Clock::duration window = kDefaultWindow,
                     std::uint64_t lines = 1)
      : clock_(clock), window_(window), lines_(lines == 0 ? 1 : lines) {}

  // The first call opens a window and may write its line; so may the next calls until the
  // window has admitted its lines, and the first call a window or more after the window opened,
  // which opens the next. An admitted call gets the count of lines held back since the last
  // admitted one; any other call is counted and gets none. Safe from any thread; with one line
  // per window, two calls in one window never both get a count. Bound as the window of a party's
  // lines (platform::kLogLineWindow), it admits every line of that party's work.
  std::optional<std::uint64_t> admit() const;
  // As the window of a party's lines: every kind of line shares this one window.
  std::optional<std::uint64_t> admit(std::string_view target, std::string_view message) const override;

  // The count of lines held back since the last admitted one, taken (reset to 0): for a last
  // line when whatever causes them ends.
  std::uint64_t take_held_back();

 private:
  const runtime::Clock& clock_;
  const runtime::Clock::duration window_;
  const std::uint64_t lines_;
  mutable std::mutex mutex_;
  mutable std::optional<runtime::Clock::time_point> opened_;  // when the current window opened
  mutable std::uint64_t admitted_ = 0;                        // lines admitted in it
  mutable std::uint64_t held_back_ = 0;
};

// The window of the lines one client's calls cause, one per kind of line (its target and fixed
// message): in each window the first line of each kind is written, and the others of that kind are
// held back and counted, the count given with the next line of that kind written. So however often
// a client repeats one thing, it writes a line of it per window, and what it repeats never hides
// the first line of something else it does. At most kKinds kinds are told apart at once; a kind
// past them, while every one of them is in its window or has a count to give, shares one window
// with every other such kind, so a client whose lines have ever more kinds (a message built from
// what it sent) still writes a bounded number of lines. The lines that record a change to what the
// user stored (admit_change) have kinds and a bound of their own, so that no other line, however
// many kinds of them a client causes, takes the place of a change's first line in a window.
class LinesByKind final : public platform::LogLineWindow {
 public:
  static constexpr std::size_t kKinds = 64;

  explicit LinesByKind(const runtime::Clock& clock, runtime::Clock::duration window = LogWindow::kDefaultWindow)
      : clock_(clock), window_(window) {}
  std::optional<std::uint64_t> admit(std::string_view target, std::string_view message) const override;
  std::optional<std::uint64_t> admit_change(std::string_view target, std::string_view message) const override;

 private:
  struct Kind {
    runtime::Clock::time_point opened;  // when its current window opened
    std::uint64_t held_back = 0;
  };
  struct Kinds {
    std::map<std::string, Kind, std::less<>> known;  // by target, '\n', message
    std::optional<Kind> others;                      // the kinds past kKinds
  };
  std::optional<std::uint64_t> admit_among(Kinds& kinds, std::string_view target, std::string_view message) const;
  // Opens the kind's next window when its last one has run out: the count to give, or none.
  std::optional<std::uint64_t> admit_in(Kind& kind, runtime::Clock::time_point now) const;

  const runtime::Clock& clock_;
  const runtime::Clock::duration window_;
  mutable std::mutex mutex_;
  mutable Kinds lines_;
  mutable Kinds changes_;
};

// One line that any client can cause once per connection (or per accept), on its own LogWindow:
// the line written carries its one field (none when `field` is empty) and, as `suppressed`, the
// count of lines held back since the last one. Concurrent calls never lose a count and never write
// two lines in one window.
class RateLimitedLine {
 public:
  RateLimitedLine(const runtime::Clock& clock, std::string target, platform::LogLevel level, std::string message,
                  std::string field)
      : window_(clock),
        target_(std::move(target)),
        level_(level),
        message_(std::move(message)),
        field_(std::move(field)) {}
  void log(std::string_view value);

 private:
  LogWindow window_;
  const std::string target_;
  const platform::LogLevel level_;
  const std::string message_;
  const std::string field_;
};

// The listeners' lines of that kind: one RateLimitedLine per target and message for the whole
// process, on the steady clock, so that however many connections another local user opens, each
// message reaches the owner's log at most once per window. The first form writes with the
// transport's target; a listener of a method family names its own.
void log_listener_line(platform::LogLevel level, std::string_view message, std::string_view field,
                       std::string_view value);
void log_listener_line(std::string_view target, platform::LogLevel level, std::string_view message,
                       std::string_view field = {}, std::string_view value = {});

// Starts every listener line's window afresh, as in a process that has just started: for a
// process that runs one server after another (a test program), so that each server's first
// line of each kind is written, whatever an earlier server of the process wrote.
void forget_listener_lines();

}  // namespace scrivanta::ipc_server::transport
