#pragma once
// Captures the process's log events for one test: while a LogCapture lives, every event at or
// below its level is kept (and no longer written anywhere else).
//
//   scrivanta::testing::LogCapture logs;
//   ... run the code ...
//   auto warned = logs.with_message("uds connection error");
//   EXPECT_EQ(warned.at(0).field("error"), "write to client timed out");

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::testing {

struct CapturedEvent {
  platform::LogLevel level;
  std::string target;
  std::string message;
  std::vector<platform::LogField> fields;
  std::vector<platform::LogSpan> spans;  // outermost first

  // The field's value, or "<absent>" when the event has no field of that name.
  std::string field(std::string_view name) const;
  // The type the field's value was given (Text when the event has no field of that name).
  platform::LogValueKind field_kind(std::string_view name) const;
};

class LogCapture {
 public:
  explicit LogCapture(platform::LogLevel max = platform::LogLevel::Trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  std::vector<CapturedEvent> with_message(std::string_view message) const;
  std::size_t count(std::string_view message) const;
  void clear();

 private:
  // Shared with the sink: a record another thread is logging while the capture goes may still
  // reach the sink after it was replaced, and must land in something that still exists.
  struct State {
    std::mutex mutex;
    std::vector<CapturedEvent> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace scrivanta::testing
