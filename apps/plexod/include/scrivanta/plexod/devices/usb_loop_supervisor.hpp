#pragma once
// The supervisor of the service's long-lived device loops (the USB discovery loops, their
// reconcile tasks and the Bluetooth loop): it runs the loop as a task of its own and starts a
// fresh one 2 s after it ends, fails or is cancelled, forever. The pause is fixed; it does not
// grow with repeated failures. Tasks the loop spawned keep running when it dies, and the state it
// works on lives in the handles its factory captures, so it survives the restart.

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::plexod::devices {

inline constexpr std::chrono::seconds kLoopRestartPause{2};

// Builds one run of the loop with fresh handles of what it works on.
using DeviceLoopFactory = std::function<boost::asio::awaitable<void>()>;

// Never returns; aborting it aborts the loop it runs. `clock` outlives it.
boost::asio::awaitable<void> supervise_device_loop(boost::asio::any_io_executor executor, runtime::Clock& clock,
                                                   std::string task_name, DeviceLoopFactory start);

}  // namespace scrivanta::plexod::devices
