#pragma once
// The periodic device-snapshot refresh: every 300 s each registered device is asked for a fresh
// snapshot, so battery, mode and the other slow-moving facts stay current without a push.
//
// The first pass runs when the task starts. Devices are refreshed one after another in the
// manager's order; a device that is slow to answer delays the ones after it (the manager bounds
// each refresh and keeps the previous snapshot when it fails). Ticks that fall due while a pass
// runs are not skipped: each starts a further pass as soon as the running one ends. The task
// never ends by itself and logs nothing.
//
//   spawn(executor, run_snapshot_refresh(manager));

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::plexod::device_tasks {

inline constexpr std::chrono::seconds kSnapshotRefreshPeriod{300};

// `clock` paces the passes (the real clock when null).
boost::asio::awaitable<void> run_snapshot_refresh(std::shared_ptr<device_driver::DeviceManager> manager,
                                                  runtime::Clock* clock = nullptr);

}  // namespace scrivanta::plexod::device_tasks
