/*
 * Collects log records so that tests can check them. While a LogCapture exists, the platform's log
 * sink copies each record that reaches it into a shared list, and the query methods return copies
 * taken under the same mutex, so logging from other threads may go on meanwhile.
 */
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::testing {

// The first field of that name wins. The placeholder lets a comparison fail with a readable
// message.
std::string CapturedEvent::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return f.text();
  }
  return "<absent>";
}

// A missing field also gives Text, so this result alone doesn't prove that the field is there.
platform::LogValueKind CapturedEvent::field_kind(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return f.kind();
  }
  return platform::LogValueKind::Text;
}

LogCapture::LogCapture(platform::LogLevel max) {
  platform::set_log_max_level(max);
  // The sink holds its own copy of the state pointer and doesn't refer to this object. Target and
  // message are copied into strings, so that events outlive the record.
  platform::set_log_sink([state = state_](const platform::LogRecord& r) {
    std::lock_guard lock(state->mutex);
    state->events.push_back({r.level,
                             std::string(r.target),
                             std::string(r.message),
                             {r.fields.begin(), r.fields.end()},
                             {r.spans.begin(), r.spans.end()}});
  });
}

LogCapture::~LogCapture() {
  // Sets fixed values, an empty sink and level Info, not the ones in force before the capture.
  platform::set_log_sink({});
  platform::set_log_max_level(platform::LogLevel::Info);
}

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<CapturedEvent> LogCapture::with_message(std::string_view message) const {
  std::vector<CapturedEvent> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& e : state_->events) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

std::size_t LogCapture::count(std::string_view message) const { return with_message(message).size(); }

void LogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->events.clear();
}

}  // namespace scrivanta::testing
