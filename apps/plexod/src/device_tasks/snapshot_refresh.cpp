#include "scrivanta/plexod/device_tasks/snapshot_refresh.hpp"

#include <string>
#include <vector>

namespace scrivanta::plexod::device_tasks {

boost::asio::awaitable<void> run_snapshot_refresh(std::shared_ptr<device_driver::DeviceManager> manager,
                                                  runtime::Clock* clock) {
  runtime::Clock& ticks = clock ? *clock : runtime::steady_clock();
  // Each tick is a fixed step after the previous one, not after the pass: a pass that overruns
  // finds the next tick already due and starts at once.
  auto next_tick = ticks.now();
  for (;;) {
    co_await runtime::sleep_until(ticks, next_tick);
    next_tick += kSnapshotRefreshPeriod;
    std::vector<std::string> ids;
    {
      auto devices = co_await manager->list_devices();
      ids.reserve(devices.size());
      for (auto& snapshot : devices) ids.push_back(std::move(snapshot.device_id));
    }
    for (std::string& id : ids) {
      // The refresh stores and announces the new snapshot itself; its answer is not needed here.
      (void)co_await manager->refresh_snapshot(std::move(id));
    }
  }
}

}  // namespace scrivanta::plexod::device_tasks
