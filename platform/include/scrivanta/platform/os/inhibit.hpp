#pragma once
// Keeping the computer awake while a guard is held, through `systemd-inhibit`. Best effort: when
// the tool cannot be started the work goes on and the computer may sleep.

#include <memory>
#include <optional>
#include <string_view>

#include "scrivanta/platform/os/inhibit_release.hpp"

namespace scrivanta::platform {

// Holds the started `systemd-inhibit` (leading a process group of its own) or nothing; dropping
// it kills the group and collects the child, which ends the inhibition.
class SleepInhibitGuard {
 public:
  SleepInhibitGuard() = default;
  explicit SleepInhibitGuard(sleep_inhibit::InhibitorChild child) : child_(child) {}
  SleepInhibitGuard(SleepInhibitGuard&& other) noexcept : child_(other.child_) { other.child_.reset(); }
  SleepInhibitGuard& operator=(SleepInhibitGuard&& other) noexcept {
    if (this != &other) {
      sleep_inhibit::release(child_);
      child_ = other.child_;
      other.child_.reset();
    }
    return *this;
  }
  SleepInhibitGuard(const SleepInhibitGuard&) = delete;
  SleepInhibitGuard& operator=(const SleepInhibitGuard&) = delete;
  ~SleepInhibitGuard() { sleep_inhibit::release(child_); }

  std::optional<pid_t> child() const {
    if (!child_) return std::nullopt;
    return child_->pid;
  }

 private:
  std::optional<sleep_inhibit::InhibitorChild> child_;
};

class SleepInhibitor {
 public:
  static std::shared_ptr<SleepInhibitor> create() { return std::make_shared<SleepInhibitor>(); }
  // Never fails: without the tool the guard holds nothing and one debug line is logged.
  SleepInhibitGuard inhibit(std::string_view reason) const;
};

}  // namespace scrivanta::platform
