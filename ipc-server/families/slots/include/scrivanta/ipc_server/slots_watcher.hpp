#pragma once
// The slots watcher: the one long-lived task that republishes a keyboard's slot list when the
// keyboard reports its active slot (the device manager's slot notices), when it attaches or
// detaches, and when a save of its slot profiles failed after its caller had answered (the
// store's lost changes), so that subscribers see again what the store really holds.
//
//   auto watcher = spawn_slots_watcher(executor, manager, service);
//
// Each reaction, its publish included, ends before the next event is taken; every wait starts at
// a random one of the three sources, so none starves the others. It ends when the slot notices or
// the device events close; a closed lost-change channel is only no longer waited on.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/slot_live.hpp"
#include "scrivanta/ipc_server/slot_service.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::slots {

// The three sources, subscribed before the task starts so nothing sent after the spawn is missed.
struct SlotsWatcherSources {
  runtime::BroadcastReceiver<device_driver::SlotNotice> notices;
  runtime::BroadcastReceiver<device_driver::DeviceEvent> devices;
  runtime::BroadcastReceiver<std::string> lost_changes;
};

boost::asio::awaitable<void> slots_watcher(std::shared_ptr<device_driver::DeviceManager> manager,
                                           SlotServiceHandle service, SlotsWatcherSources sources,
                                           WallClockMs now_ms = system_wall_ms);

// Subscribes to the three sources and starts the watcher on `executor`.
runtime::Task<void> spawn_slots_watcher(const boost::asio::any_io_executor& executor,
                                        std::shared_ptr<device_driver::DeviceManager> manager,
                                        SlotServiceHandle service, WallClockMs now_ms = system_wall_ms);

}  // namespace scrivanta::ipc_server::slots
