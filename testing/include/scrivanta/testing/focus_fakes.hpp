#pragma once
// Test doubles for the focus subsystem's neighbours: a toast sink that keeps every toast, an OS
// do-not-disturb toggle that answers what the test scripts and counts its calls, device effects
// that record their calls, and a step executor that records every action it is given and can
// make a step take time on a controllable clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/focus/effects.hpp"
#include "scrivanta/focus/os_toggle.hpp"
#include "scrivanta/focus/toast_sink.hpp"
#include "scrivanta/input_router/router.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::testing {

struct ShownToast {
  std::string title;
  std::string body;
  std::optional<std::string> action_url;
  bool operator==(const ShownToast&) const = default;
};

class RecordingToastSink final : public focus::ToastSink {
 public:
  void show(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    toasts_.push_back({std::string(title), std::string(body), std::nullopt});
  }
  void show_with_action(std::string_view title, std::string_view body, std::optional<std::string> action_url) override {
    std::lock_guard lock(mutex_);
    toasts_.push_back({std::string(title), std::string(body), std::move(action_url)});
  }
  std::vector<ShownToast> toasts() const {
    std::lock_guard lock(mutex_);
    return toasts_;
  }
  std::vector<std::string> titles() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& toast : toasts_) out.push_back(toast.title);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ShownToast> toasts_;
};

// Answers each call with the next scripted result of its kind, success once the script is used up.
class ScriptedOsToggle final : public focus::OsFocusToggle {
 public:
  focus::OsToggleResult enable() override { return next(enables_, enable_script_); }
  focus::OsToggleResult disable() override { return next(disables_, disable_script_); }

  void script_enable(focus::OsToggleResult result) {
    std::lock_guard lock(mutex_);
    enable_script_.push_back(std::move(result));
  }
  void script_disable(focus::OsToggleResult result) {
    std::lock_guard lock(mutex_);
    disable_script_.push_back(std::move(result));
  }
  std::size_t enables() const {
    std::lock_guard lock(mutex_);
    return enables_;
  }
  std::size_t disables() const {
    std::lock_guard lock(mutex_);
    return disables_;
  }

 private:
  focus::OsToggleResult next(std::size_t& count, std::deque<focus::OsToggleResult>& script) {
    std::lock_guard lock(mutex_);
    ++count;
    if (script.empty()) return {};
    focus::OsToggleResult result = std::move(script.front());
    script.pop_front();
    return result;
  }

  mutable std::mutex mutex_;
  std::size_t enables_ = 0;
  std::size_t disables_ = 0;
  std::deque<focus::OsToggleResult> enable_script_;
  std::deque<focus::OsToggleResult> disable_script_;
};

struct EffectCall {
  std::string kind;  // "timer" or "tallyglass"
  std::optional<std::string> device_id;
  std::uint32_t value = 0;  // the duration or the word-count target
  bool operator==(const EffectCall&) const = default;
};

class RecordingFocusEffects final : public focus::FocusEffects {
 public:
  boost::asio::awaitable<focus::EffectResult> run_timer(std::optional<std::string> device_id,
                                                        std::uint32_t duration_secs) override {
    co_return record({"timer", std::move(device_id), duration_secs}, timer_result_);
  }
  boost::asio::awaitable<focus::EffectResult> reset_tallyglass(std::optional<std::string> device_id,
                                                               std::uint32_t target) override {
    co_return record({"tallyglass", std::move(device_id), target}, tallyglass_result_);
  }

  void answer_timer(focus::EffectResult result) {
    std::lock_guard lock(mutex_);
    timer_result_ = std::move(result);
  }
  void answer_tallyglass(focus::EffectResult result) {
    std::lock_guard lock(mutex_);
    tallyglass_result_ = std::move(result);
  }
  std::vector<EffectCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  focus::EffectResult record(EffectCall call, const focus::EffectResult& answer) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return answer;
  }

  mutable std::mutex mutex_;
  std::vector<EffectCall> calls_;
  focus::EffectResult timer_result_;
  focus::EffectResult tallyglass_result_;
};

// Records every action; with a clock and a duration, each step sleeps that long on the clock
// before it is recorded as done.
class RecordingStepExecutor final : public input_router::router::StepExecutor {
 public:
  RecordingStepExecutor() = default;
  RecordingStepExecutor(runtime::Clock* clock, runtime::Clock::duration step_time)
      : clock_(clock), step_time_(step_time) {}

  boost::asio::awaitable<std::expected<void, input_router::StepError>> execute(
      const protocol::Action& action) override {
    {
      std::lock_guard lock(mutex_);
      started_.push_back(action);
    }
    if (clock_) co_await runtime::sleep_for(*clock_, step_time_);
    std::lock_guard lock(mutex_);
    finished_.push_back(action);
    if (failure_) co_return std::unexpected(*failure_);
    co_return std::expected<void, input_router::StepError>();
  }

  void fail_with(input_router::StepError error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  // Every action handed over, in order, whether or not its step has ended.
  std::vector<protocol::Action> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<protocol::Action> finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  runtime::Clock* clock_ = nullptr;
  runtime::Clock::duration step_time_{};
  mutable std::mutex mutex_;
  std::vector<protocol::Action> started_;
  std::vector<protocol::Action> finished_;
  std::optional<input_router::StepError> failure_;
};

}  // namespace scrivanta::testing
