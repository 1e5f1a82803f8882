#pragma once
// When passes run: 2 s after the account notifications announce a settings change (a burst within
// that window gives one pass), at start-up and on every sign-in, and on demand; and the reset of
// the sync on sign-out. The service handle bundles what the methods need.
//
//   auto handle = SyncService::start(parts, SyncEvents::create(), &auth_events, notifications);
//   register_parcelon_sync(router, handle);

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/parcelon_auth.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sync_record.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/ipc_server/topics_cloud.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

inline constexpr std::chrono::seconds kSettingsChangeDebounce{2};
inline constexpr std::chrono::seconds kResolveWait{5};

struct SyncHandle {
  SyncServiceHandle service;
  subscription::RegistryHandle registry = std::make_shared<subscription::SubscriptionRegistry>();
  std::chrono::seconds resolve_wait = kResolveWait;
  runtime::AbortHandle scheduler;  // not running without a notifications feed
  runtime::AbortHandle watcher;    // not running without an auth event channel
};

// run_pass without an account change, as a detached task holding its own reference.
void spawn_sync_pass(SyncServiceHandle service);

// The only source of passes for account changes; runs them inline, so it never overlaps itself.
asio::awaitable<void> run_scheduler(SyncServiceHandle service, runtime::BroadcastReceiver<subscription::FeedEvent> feed,
                                    std::chrono::seconds debounce);

// Starts a pass when a session is stored, then follows the sign-in events: a pass on signed_in,
// the reset of the sync state, conflicts and times on signed_out.
asio::awaitable<void> watch_sign_in(SyncServiceHandle service, runtime::BroadcastReceiver<parcelon::AuthEvent> events);

}  // namespace scrivanta::ipc_server::parcelon_sync
