#pragma once
// The lines one party's work causes, written within that party's window: bound around the work,
// it makes every event inside it that the sink would write ask the window first, naming the
// event's kind (its target and message), so that a window can tell one kind of line from another.
// An event held back is not written; the next one written carries the count held back since the
// last one, added to its own `suppressed` field (or as one when it has none). An event that records
// a change to what the user stored (log_stored_change) asks no window: it is always written.
//
//   co_await kLogLineWindow.scope(window, handle(request));   // window: shared_ptr<const LogLineWindow>

#include <cstdint>
#include <optional>
#include <string_view>

#include "scrivanta/runtime/task_local.hpp"

namespace scrivanta::platform {

class LogLineWindow {
 public:
  virtual ~LogLineWindow() = default;
  // Whether one more line of that kind (an event's target and fixed message) may be written now:
  // the count of lines held back since the last one admitted, or none when this one is held back
  // too. Safe from any thread.
  virtual std::optional<std::uint64_t> admit(std::string_view target, std::string_view message) const = 0;
};

inline const runtime::TaskLocal<LogLineWindow> kLogLineWindow;

}  // namespace scrivanta::platform
