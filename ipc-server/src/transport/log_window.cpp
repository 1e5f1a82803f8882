/*
 * Limits how many log lines are written in a span of time and counts the dropped ones, so that the
 * next admitted line can report them. An admit call answers nullopt to drop a line, or else the
 * number held back since the last one let through. LogWindow spends one budget on all its lines,
 * while LinesByKind gives a target and message pair its own window as long as its table has room.
 * log_listener_line looks up a process-wide line and writes through that line's window.
 */
#include "scrivanta/ipc_server/log_window.hpp"

#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace scrivanta::ipc_server::transport {

namespace {
constexpr std::string_view kTransportTarget = "scrivanta_ipc_server::transport";

// The process's listener lines, by target and message. A line is shared with the callers that
// are writing it, so that forgetting the lines never ends one in use.
struct ListenerLines {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<RateLimitedLine>, std::less<>> lines;
};

ListenerLines& listener_lines() {
  static ListenerLines lines;
  return lines;
}
}  // namespace

std::optional<std::uint64_t> LogWindow::admit() const {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  // The window starts at an admitted line, not at fixed clock times. With lines_ 2 and window_ 10
  // s, calls at 0, 1, 2 and 3 s give 0, 0, nullopt, nullopt; a call at 10 s opens a new window and
  // returns 2.
  if (opened_ && now - *opened_ < window_) {
    if (admitted_ >= lines_) {
      ++held_back_;
      return std::nullopt;
    }
    ++admitted_;
  } else {
    opened_ = now;
    admitted_ = 1;
  }
  const std::uint64_t count = held_back_;
  held_back_ = 0;
  return count;
}

std::optional<std::uint64_t> LogWindow::admit(std::string_view, std::string_view) const { return admit(); }

// Lets one line per window through for a kind. The caller must hold mutex_, since the kind is
// changed in place.
std::optional<std::uint64_t> LinesByKind::admit_in(Kind& kind, runtime::Clock::time_point now) const {
  if (now - kind.opened < window_) {
    ++kind.held_back;
    return std::nullopt;
  }
  kind.opened = now;
  return std::exchange(kind.held_back, 0);
}

std::optional<std::uint64_t> LinesByKind::admit(std::string_view target, std::string_view message) const {
  return admit_among(lines_, target, message);
}

std::optional<std::uint64_t> LinesByKind::admit_change(std::string_view target, std::string_view message) const {
  // Changes have their own table, so ordinary lines can neither fill it nor use up its windows.
  return admit_among(changes_, target, message);
}

std::optional<std::uint64_t> LinesByKind::admit_among(Kinds& kinds, std::string_view target,
                                                      std::string_view message) const {
  const auto now = clock_.now();
  std::string key;
  key.reserve(target.size() + 1 + message.size());
  // The newline keeps pairs such as "ab" + "c" and "a" + "bc" from sharing a key.
  key.append(target).append(1, '\n').append(message);
  std::lock_guard lock(mutex_);
  if (auto it = kinds.known.find(key); it != kinds.known.end()) return admit_in(it->second, now);
  // Sweeps only when the table is full. Kinds with a held-back count stay, as erasing them would
  // lose it.
  if (kinds.known.size() >= kKinds) {
    // A kind whose window has run out with nothing held back is as good as one never seen.
    std::erase_if(kinds.known, [&](const auto& entry) {
      return entry.second.held_back == 0 && now - entry.second.opened >= window_;
    });
  }
  if (kinds.known.size() < kKinds) {
    kinds.known.emplace(std::move(key), Kind{now, 0});
    return 0;
  }
  // With no room left, new kinds share this one window, which bounds the memory used. A count it
  // returns may therefore mix several kinds.
  if (!kinds.others) {
    kinds.others = Kind{now, 0};
    return 0;
  }
  return admit_in(*kinds.others, now);
}

std::uint64_t LogWindow::take_held_back() {
  std::lock_guard lock(mutex_);
  const std::uint64_t count = held_back_;
  // Reset so that a later admit does not report the same lines again.
  held_back_ = 0;
  return count;
}

void RateLimitedLine::log(std::string_view value) {
  auto held_back = window_.admit();
  if (!held_back) return;
  if (field_.empty()) {
    platform::log_event(level_, target_, message_, {{"suppressed", *held_back}});
  } else {
    platform::log_event(level_, target_, message_, {{field_, value}, {"suppressed", *held_back}});
  }
}

void log_listener_line(platform::LogLevel level, std::string_view message, std::string_view field,
                       std::string_view value) {
  log_listener_line(kTransportTarget, level, message, field, value);
}

void log_listener_line(std::string_view target, platform::LogLevel level, std::string_view message,
                       std::string_view field, std::string_view value) {
  ListenerLines& all = listener_lines();
  std::shared_ptr<RateLimitedLine> line;
  {
    // The mutex covers only the lookup. Writing happens after it is released, so a slow log does
    // not hold up other callers.
    std::lock_guard lock(all.mutex);
    auto key = std::pair<std::string, std::string>(target, message);
    auto it = all.lines.find(key);
    // Only target and message form the key, so the level and field of the first call stay in force
    // for later ones.
    if (it == all.lines.end()) {
      it = all.lines
               .emplace(std::move(key),
                        std::make_shared<RateLimitedLine>(runtime::steady_clock(), std::string(target), level,
                                                          std::string(message), std::string(field)))
               .first;
    }
    line = it->second;
  }
  line->log(value);
}

void forget_listener_lines() {
  ListenerLines& all = listener_lines();
  std::lock_guard lock(all.mutex);
  // The next call for a forgotten line starts with a fresh window, and counts not yet reported are
  // dropped.
  all.lines.clear();
}

}  // namespace scrivanta::ipc_server::transport
