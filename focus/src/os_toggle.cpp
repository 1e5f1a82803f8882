/*
 * Creates the focus toggle and keeps its blocking work away from threads that must not wait. The
 * deferred toggle builds the real one exactly once, on a background thread started by begin or
 * else inside the first enable or disable. The awaitable helpers run a switch on the runtime's
 * blocking pool, or in place when there is no runtime.
 */
#include "scrivanta/focus/os_toggle.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "scrivanta/focus/linux_toggle.hpp"
#include "scrivanta/runtime/runtime.hpp"

namespace scrivanta::focus {

SharedOsFocusToggle os_focus_toggle(SharedToastSink toasts) {
  auto linux_toggle = LinuxFocusToggle::create(std::move(toasts));
  if (linux_toggle) return *std::move(linux_toggle);
  return std::make_shared<UnsupportedFocusToggle>();
}

// Shared with the detached thread, which may outlive the DeferredFocusToggle that started it.
struct DeferredFocusToggle::State {
  std::once_flag made;
  SharedToastSink toasts;  // handed to the toggle when it is made
  SharedOsFocusToggle toggle;
  std::atomic<bool> begun{false};

  OsFocusToggle& toggle_made() {
    // A caller arriving while the toggle is being made waits here until it is ready.
    std::call_once(made, [this] { toggle = os_focus_toggle(std::move(toasts)); });
    return *toggle;
  }
};

DeferredFocusToggle::DeferredFocusToggle(SharedToastSink toasts) : state_(std::make_shared<State>()) {
  state_->toasts = std::move(toasts);
}

void DeferredFocusToggle::begin() {
  if (state_->begun.exchange(true)) return;
  // Failing to start a thread is harmless, since the first enable or disable makes the toggle
  // itself.
  try {
    std::thread([state = state_] {
      pthread_setname_np(pthread_self(), "focus-toggle");
      state->toggle_made();
    }).detach();
  } catch (const std::system_error&) {}
}

OsToggleResult DeferredFocusToggle::enable() { return state_->toggle_made().enable(); }
OsToggleResult DeferredFocusToggle::disable() { return state_->toggle_made().disable(); }

namespace {

enum class Switch { On, Off };

boost::asio::awaitable<OsToggleResult> run_off_worker(SharedOsFocusToggle toggle, Switch to) {
  auto call = [toggle, to] { return to == Switch::On ? toggle->enable() : toggle->disable(); };
  runtime::Runtime* runtime = runtime::Runtime::current();
  if (runtime == nullptr) co_return call();
  auto answer = co_await runtime->blocking(std::move(call));
  co_return answer;
}

}  // namespace

boost::asio::awaitable<OsToggleResult> enable_off_worker(SharedOsFocusToggle toggle) {
  return run_off_worker(std::move(toggle), Switch::On);
}

boost::asio::awaitable<OsToggleResult> disable_off_worker(SharedOsFocusToggle toggle) {
  return run_off_worker(std::move(toggle), Switch::Off);
}

}  // namespace scrivanta::focus
