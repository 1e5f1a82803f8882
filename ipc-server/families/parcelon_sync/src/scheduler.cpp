/*
 * Decides when a sync pass runs for one service. start spawns up to two detached coroutines on the
 * service's executor: one turns settings-change notices from a feed into debounced passes, the
 * other starts a pass on sign-in and clears the sync state on sign-out. Both hold the service
 * handle and run until their broadcast channel closes or they are aborted through the returned
 * SyncHandle.
 */
#include "scrivanta/ipc_server/parcelon_sync/scheduler.hpp"

#include "scrivanta/ipc_server/parcelon_sync/sync_pass.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

SyncHandle SyncService::start(SyncParts parts, SyncEvents events, parcelon::AuthEventSender* auth_events,
                              std::shared_ptr<subscription::FeedSource> notifications) {
  SyncHandle handle;
  handle.service = SyncService::create(std::move(parts), std::move(events));
  const auto& executor = handle.service->executor();
  if (notifications) {
    auto feed = notifications->subscribe();
    auto task = runtime::spawn(executor, run_scheduler(handle.service, std::move(feed), kSettingsChangeDebounce));
    // The abort handle is taken before detach, because detaching consumes the task.
    handle.scheduler = task.abort_handle();
    std::move(task).detach();
  }
  if (auth_events) {
    auto receiver = auth_events->subscribe();
    auto task = runtime::spawn(executor, watch_sign_in(handle.service, std::move(receiver)));
    handle.watcher = task.abort_handle();
    std::move(task).detach();
  }
  return handle;
}

void spawn_sync_pass(SyncServiceHandle service) {
  // Read first, since the next statement moves service into run_pass.
  const auto executor = service->executor();
  runtime::spawn(executor, run_pass(std::move(service), false)).detach();
}

asio::awaitable<void> run_scheduler(SyncServiceHandle service, runtime::BroadcastReceiver<subscription::FeedEvent> feed,
                                    std::chrono::seconds debounce) {
  runtime::Clock& clock = service->clock();
  for (;;) {
    auto item = co_await feed.receive();
    if (!item) {
      if (item.error().status == runtime::BroadcastStatus::Closed) co_return;
      // Lost items may have announced a change: count the loss as one.
    } else if (!is_settings_change(*item)) {
      continue;
    }
    // Whatever comes within the window joins this pass; the deadline does not move.
    const auto deadline = clock.now() + debounce;
    // With a debounce of 5 s, a change at t=10 sets the deadline to 15; one at t=14 is absorbed
    // and the pass still starts at 15. Closure ends the window early: the pass runs once more, and
    // the outer receive then ends the coroutine.
    for (;;) {
      auto next = co_await runtime::timeout_at(clock, deadline, feed.receive());
      if (!next) break;
      if (!*next && next->error().status == runtime::BroadcastStatus::Closed) break;
    }
    platform::log_event(platform::LogLevel::Debug, kTarget,
                        "parcelon.sync: Parcelon says the account's settings changed — syncing", {});
    co_await run_pass(service, true);
  }
}

asio::awaitable<void> watch_sign_in(SyncServiceHandle service, runtime::BroadcastReceiver<parcelon::AuthEvent> events) {
  auto checked = co_await check_signed_in(service);
  // A failed check counts as not signed in; a later signed_in event still starts a pass.
  if (checked && *checked) spawn_sync_pass(service);
  for (;;) {
    auto event = co_await events.receive();
    if (!event) {
      if (event.error().status == runtime::BroadcastStatus::Closed) co_return;
      continue;
    }
    switch (event->state) {
      case parcelon::AuthEventState::signed_in: {
        {
          auto guard = co_await service->status_lock().lock();
          service->status().signed_in = true;
        }
        spawn_sync_pass(service);
        break;
      }
      case parcelon::AuthEventState::signed_out: {
        // Held across the clearing and the publication, so no adoption interleaves with them.
        auto sync_guard = co_await service->sync_lock().lock();
        co_await clear_sync_state(service);
        {
          // status_lock is taken inside sync_lock and released before publish_status. Code that
          // needs both locks must take them in this order.
          auto guard = co_await service->status_lock().lock();
          StatusRecord& status = service->status();
          status.last_synced_at.reset();
          status.last_error.reset();
          status.signed_in = false;
        }
        co_await publish_status(service);
        break;
      }
      default: break;
    }
  }
}

}  // namespace scrivanta::ipc_server::parcelon_sync
