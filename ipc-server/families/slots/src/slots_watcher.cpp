/*
 * Republishes a device's slot list when one of three broadcast sources reports something about
 * that device. The loop waits for whichever receiver delivers first and turns the item into one
 * handler call. The handler reads or updates the stored record through the service and then
 * publishes the resulting list. Each handler is awaited before the next wait, so two updates never
 * overlap here. The notice and device sources end the loop when they report anything but lag,
 * while the lost-change source can end and leave the other two running.
 */
#include "scrivanta/ipc_server/slots_watcher.hpp"

#include <variant>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/select.hpp"

namespace scrivanta::ipc_server::slots {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;
using platform::LogLevel;

namespace {

// Lives in the coroutine frame of slots_watcher. Its member coroutines use `this`, so they must be
// awaited there and not detached.
struct Watcher {
  std::shared_ptr<dd::DeviceManager> manager;
  SlotServiceHandle service;
  WallClockMs now_ms;

  asio::awaitable<void> publish(SlotList list, std::string device_id) {
    // The clock callback is copied, not moved, because the same Watcher publishes many times.
    co_await publish_slots_update(std::move(list), *manager, *service->slot_changes(), std::move(device_id), now_ms);
  }

  // The record's list without a change; a failure is skipped (the next event rebuilds it).
  asio::awaitable<void> refresh(std::string device_id) {
    // The id is passed by copy here because publish still needs it on the next line.
    auto list = co_await service->list_slots(device_id);
    if (list) co_await publish(std::move(*list), std::move(device_id));
  }

  // Only a notice with the flag set changes the stored active slot. The reference must stay valid
  // across the awaits; the loop's own optional holds the item that long.
  asio::awaitable<void> on_notice(const dd::SlotNotice& notice) {
    if (!notice.flag) {
      co_await refresh(notice.device_id);
      co_return;
    }
    // set_active hands back the updated list, so the success path needs no second read.
    auto list = co_await service->set_active(notice.device_id, notice.slot);
    if (list) {
      co_await publish(std::move(*list), notice.device_id);
      co_return;
    }
    platform::log_event(LogLevel::Warn, kSlotsTarget, "slots watcher: set_active failed; refreshing without it",
                        {{"device_id", notice.device_id},
                         platform::log_unsigned("active_transport", notice.slot),
                         {"error", list.error().display()}});
    // Subscribers still get a current list, with the active slot as the record last had it.
    co_await refresh(notice.device_id);
  }

  asio::awaitable<void> on_device(const dd::DeviceEvent& event) {
    if (const auto* attached = std::get_if<dd::DeviceAttached>(&event)) {
      co_await refresh(attached->snapshot.device_id);
    } else if (const auto* detached = std::get_if<dd::DeviceDetached>(&event)) {
      co_await refresh(detached->device_id);
    }
  }

  // Works like refresh, except that a failed read is logged instead of dropped.
  asio::awaitable<void> on_lost_change(const std::string& device_key) {
    auto list = co_await service->list_slots(device_key);
    if (!list) {
      platform::log_event(LogLevel::Warn, kSlotsTarget,
                          "slots watcher: the stored profiles couldn't be read back after a lost change",
                          {{"device_id", device_key}, {"error", list.error().display()}});
      co_return;
    }
    co_await publish(std::move(*list), device_key);
  }
};

using NoticeItem = std::expected<dd::SlotNotice, runtime::BroadcastError>;
using DeviceItem = std::expected<dd::DeviceEvent, runtime::BroadcastError>;
using LostItem = std::expected<std::string, runtime::BroadcastError>;

}  // namespace

// Everything is taken by value because the spawned coroutine outlives the call that started it.
asio::awaitable<void> slots_watcher(std::shared_ptr<dd::DeviceManager> manager, SlotServiceHandle service,
                                    SlotsWatcherSources sources, WallClockMs now_ms) {
  Watcher watcher{std::move(manager), std::move(service), std::move(now_ms)};
  // Cleared once the lost-change source ends; a finished receiver left in the select could win
  // every round and starve the others.
  bool lost_open = true;
  for (;;) {
    std::optional<NoticeItem> notice;
    std::optional<DeviceItem> device;
    std::optional<LostItem> lost;
    if (lost_open) {
      // The index of the winner follows the argument order, so a reordered argument needs its
      // branch below changed too.
      auto won = co_await runtime::select(sources.notices.receive(), sources.devices.receive(),
                                          sources.lost_changes.receive());
      if (won.index() == 0) notice = std::move(std::get<0>(won));
      if (won.index() == 1) device = std::move(std::get<1>(won));
      if (won.index() == 2) lost = std::move(std::get<2>(won));
    } else {
      auto won = co_await runtime::select(sources.notices.receive(), sources.devices.receive());
      if (won.index() == 0) notice = std::move(std::get<0>(won));
      if (won.index() == 1) device = std::move(std::get<1>(won));
    }

    // There are two layers to unwrap: the optional tells which source won, the expected tells an
    // item from a channel error.
    if (notice) {
      if (*notice) {
        co_await watcher.on_notice(**notice);
      } else if (notice->error().status == runtime::BroadcastStatus::Lagged) {
        platform::log_event(LogLevel::Warn, kSlotsTarget, "slots watcher: slots-state channel lagged",
                            {platform::log_unsigned("skipped", notice->error().missed)});
      } else {
        co_return;
      }
    } else if (device) {
      // Lag is passed over without a log line here, and the loop goes on with the next event.
      if (*device) {
        co_await watcher.on_device(**device);
      } else if (device->error().status != runtime::BroadcastStatus::Lagged) {
        co_return;
      }
    } else if (lost) {
      if (*lost) {
        co_await watcher.on_lost_change(**lost);
      } else if (lost->error().status == runtime::BroadcastStatus::Lagged) {
        platform::log_event(LogLevel::Warn, kSlotsTarget, "slots watcher: lost-change channel lagged",
                            {platform::log_unsigned("skipped", lost->error().missed)});
      } else {
        lost_open = false;
      }
    }
  }
}

runtime::Task<void> spawn_slots_watcher(const asio::any_io_executor& executor,
                                        std::shared_ptr<dd::DeviceManager> manager, SlotServiceHandle service,
                                        WallClockMs now_ms) {
  // Subscribing happens here, not inside the coroutine, so the receivers exist before this
  // function returns. It must also come before the moves below, which empty both handles.
  SlotsWatcherSources sources{manager->subscribe_slot_notices(), manager->subscribe(),
                              service->subscribe_lost_changes()};
  return runtime::spawn(executor,
                        slots_watcher(std::move(manager), std::move(service), std::move(sources), std::move(now_ms)));
}

}  // namespace scrivanta::ipc_server::slots
