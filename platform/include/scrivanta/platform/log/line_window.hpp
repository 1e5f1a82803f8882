#pragma once
// The lines one party's work causes, written within that party's window: bound around the work,
// it makes every event inside it that the sink would write ask the window first. An event held
// back is not written; the next one written carries the count held back since the last one, added
// to its own `suppressed` field (or as one when it has none).
//
//   co_await kLogLineWindow.scope(window, handle(request));   // window: shared_ptr<const LogLineWindow>

#include <cstdint>
#include <optional>

#include "scrivanta/runtime/task_local.hpp"

namespace scrivanta::platform {

class LogLineWindow {
 public:
  virtual ~LogLineWindow() = default;
  // Whether one more line may be written now: the count of lines held back since the last one
  // admitted, or none when this one is held back too. Safe from any thread.
  virtual std::optional<std::uint64_t> admit() const = 0;
};

inline const runtime::TaskLocal<LogLineWindow> kLogLineWindow;

}  // namespace scrivanta::platform
