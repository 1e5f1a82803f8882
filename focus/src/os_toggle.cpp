#include "scrivanta/focus/os_toggle.hpp"

#include "scrivanta/focus/linux_toggle.hpp"
#include "scrivanta/runtime/runtime.hpp"

namespace scrivanta::focus {

SharedOsFocusToggle os_focus_toggle(SharedToastSink toasts) {
  auto linux_toggle = LinuxFocusToggle::create(std::move(toasts));
  if (linux_toggle) return *std::move(linux_toggle);
  return std::make_shared<UnsupportedFocusToggle>();
}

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
