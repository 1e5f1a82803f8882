#include "scrivanta/plexod/devices/usb_loop_supervisor.hpp"

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::plexod::devices {
namespace {

constexpr std::string_view kTarget = "scrivanta_plexod::devices";

// Aborts the running loop when the supervisor itself is aborted.
struct AbortOnExit {
  runtime::AbortHandle handle;
  ~AbortOnExit() { handle.abort(); }
};

}  // namespace

boost::asio::awaitable<void> supervise_device_loop(boost::asio::any_io_executor executor, runtime::Clock& clock,
                                                   std::string task_name, DeviceLoopFactory start) {
  for (;;) {
    auto task = runtime::spawn(executor, start());
    AbortOnExit guard{task.abort_handle()};
    auto ended = co_await task.join();
    if (ended) {
      platform::log_event(platform::LogLevel::Error, kTarget, "device loop exited; restarting", {{"task", task_name}});
    } else if (ended.error().kind == runtime::TaskErrorKind::Cancelled) {
      // Nothing but the runtime's end cancels a loop, and then this supervisor is aborted during
      // the pause: a line written that late could block on a standard error nobody reads any
      // more. A loop cancelled otherwise is reported once the pause has passed.
      co_await runtime::sleep_for(clock, kLoopRestartPause);
      platform::log_event(platform::LogLevel::Error, kTarget, "device loop died; restarting",
                          {{"task", task_name}, {"error", ended.error().message()}});
      continue;
    } else {
      platform::log_event(platform::LogLevel::Error, kTarget, "device loop died; restarting",
                          {{"task", task_name}, {"error", ended.error().message()}});
    }
    co_await runtime::sleep_for(clock, kLoopRestartPause);
  }
}

}  // namespace scrivanta::plexod::devices
