#pragma once
// The lines one party's work causes, written within that party's window: bound around the work,
// it makes every event inside it that the sink would write ask the window first, naming the
// event's kind (its target and message), so that a window can tell one kind of line from another.
// An event held back is not written; the next one written carries the count held back since the
// last one, added to its own `suppressed` field (or as one when it has none). An event that records
// a change to what the user stored (log_stored_change) asks the window as a change (admit_change):
// a window that tells one kind from another holds such lines to their own windows by kind, where
// no line of another kind takes their place; any other window writes every one of them.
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
  // The same for a line that records a change to what the user stored. A window that shares one
  // count among every kind of line would let a party's other lines hide its changes: by default
  // every change is written.
  virtual std::optional<std::uint64_t> admit_change(std::string_view, std::string_view) const { return 0; }
};

inline const runtime::TaskLocal<LogLineWindow> kLogLineWindow;

}  // namespace scrivanta::platform
