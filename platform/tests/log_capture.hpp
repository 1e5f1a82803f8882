#pragma once
// Collects the platform layer's log events for one test.

#include <mutex>
#include <string>
#include <vector>

#include "scrivanta/platform/log_event.hpp"

namespace scrivanta::platform::test {

struct CapturedEvent {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<LogField> fields;

  std::string field(const std::string& name) const {
    for (const auto& f : fields) {
      if (f.name == name) return f.value;
    }
    return "<absent>";
  }
};

class LogCapture {
 public:
  explicit LogCapture(LogLevel max = LogLevel::Trace) {
    set_log_max_level(max);
    set_log_sink([this](const LogRecord& r) {
      std::lock_guard lock(mutex_);
      events_.push_back({r.level, std::string(r.target), std::string(r.message), {r.fields.begin(), r.fields.end()}});
    });
  }
  ~LogCapture() {
    set_log_sink({});
    set_log_max_level(LogLevel::Info);
  }
  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace scrivanta::platform::test
