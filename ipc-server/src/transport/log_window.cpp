#include "scrivanta/ipc_server/log_window.hpp"

#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace scrivanta::ipc_server::transport {

namespace {
constexpr std::string_view kTransportTarget = "scrivanta_ipc_server::transport";
}  // namespace

std::optional<std::uint64_t> LogWindow::admit() {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  if (last_line_ && now - *last_line_ < window_) {
    ++held_back_;
    return std::nullopt;
  }
  last_line_ = now;
  const std::uint64_t count = held_back_;
  held_back_ = 0;
  return count;
}

std::uint64_t LogWindow::take_held_back() {
  std::lock_guard lock(mutex_);
  const std::uint64_t count = held_back_;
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
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::unique_ptr<RateLimitedLine>, std::less<>> lines;
  RateLimitedLine* line = nullptr;
  {
    std::lock_guard lock(mutex);
    auto key = std::pair<std::string, std::string>(target, message);
    auto it = lines.find(key);
    if (it == lines.end()) {
      it = lines
               .emplace(std::move(key),
                        std::make_unique<RateLimitedLine>(runtime::steady_clock(), std::string(target), level,
                                                          std::string(message), std::string(field)))
               .first;
    }
    line = it->second.get();
  }
  line->log(value);
}

}  // namespace scrivanta::ipc_server::transport
