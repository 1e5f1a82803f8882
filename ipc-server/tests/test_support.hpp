#pragma once
// Shared by the server-core tests: a captured log, a runtime to drive coroutines on, and a router
// with a few test methods.

#include <mutex>
#include <string>
#include <vector>

#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/platform/log_event.hpp"
#include "scrivanta/runtime/runtime.hpp"

namespace scrivanta::ipc_server::testing {

struct CapturedLine {
  platform::LogLevel level;
  std::string target;
  std::string message;
  std::vector<platform::LogField> fields;

  std::string field(std::string_view name) const {
    for (const auto& f : fields) {
      if (f.name == name) return f.value;
    }
    return {};
  }
};

class LogCapture {
 public:
  LogCapture() {
    platform::set_log_max_level(platform::LogLevel::Trace);
    platform::set_log_sink([this](const platform::LogRecord& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back({r.level, std::string(r.target), std::string(r.message), {r.fields.begin(), r.fields.end()}});
    });
  }
  ~LogCapture() {
    platform::set_log_sink({});
    platform::set_log_max_level(platform::LogLevel::Info);
  }
  std::vector<CapturedLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<CapturedLine> with_message(std::string_view message) const {
    std::vector<CapturedLine> out;
    for (auto& l : lines()) {
      if (l.message == message) out.push_back(l);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedLine> lines_;
};

}  // namespace scrivanta::ipc_server::testing
