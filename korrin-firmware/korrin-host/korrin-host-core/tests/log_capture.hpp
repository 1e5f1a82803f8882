#pragma once
// Captures the log events of the process for one test.

#include <mutex>
#include <string>
#include <vector>

#include "scrivanta/platform/log_event.hpp"

namespace korrin::host::testing {

struct CapturedEvent {
  scrivanta::platform::LogLevel level;
  std::string target;
  std::string message;
  std::vector<scrivanta::platform::LogField> fields;

  std::string field(const std::string& name) const {
    for (const auto& f : fields) {
      if (f.name == name) return f.value;
    }
    return "<absent>";
  }
};

class LogCapture {
 public:
  LogCapture() {
    scrivanta::platform::set_log_max_level(scrivanta::platform::LogLevel::Trace);
    scrivanta::platform::set_log_sink([this](const scrivanta::platform::LogRecord& record) {
      std::lock_guard lock(mutex_);
      events_.push_back({record.level, std::string(record.target), std::string(record.message),
                         {record.fields.begin(), record.fields.end()}});
    });
  }
  ~LogCapture() {
    scrivanta::platform::set_log_sink({});
    scrivanta::platform::set_log_max_level(scrivanta::platform::LogLevel::Info);
  }
  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<CapturedEvent> with_message(const std::string& message) const {
    std::vector<CapturedEvent> out;
    for (auto& e : events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace korrin::host::testing
