/*
 * Runs two supervised tasks for each USB source. Discovery attaches the devices listed at startup
 * and then follows hotplug events, while reconcile lists the bus periodically and opens devices
 * that nobody has claimed. Both go through the claims in the source's shared UsbLoopState, which
 * keeps them from opening the same key twice at once. spawn_usb_device_loops builds the sources
 * with their states and returns these together with the handles for aborting the tasks.
 */
#include "scrivanta/plexod/devices/usb_loop.hpp"

#include "scrivanta/drafting_driver/usb_source.hpp"
#include "scrivanta/korrin_driver/korrin_usb_source.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/plexod/devices/usb_loop_supervisor.hpp"

namespace scrivanta::plexod::devices {
namespace {

using platform::log_event;
using platform::LogLevel;

std::string family_of(const UsbLoopParts& parts) { return std::string(parts.source->display_name()); }

}  // namespace

// Removing the claim is also the signal to the other tasks: a watch or retry for this key fails
// its next ownership check and ends by itself. Only a Registered claim leaves a session to detach
// here.
asio::awaitable<void> handle_usb_detach(UsbLoopParts parts, std::string device_key) {
  const std::string family = family_of(parts);
  parts.state->usb_access()->forget_usb_access(device_key);
  auto removed = co_await parts.state->remove_claim(device_key);
  if (!removed) {
    log_event(LogLevel::Warn, kDevicesTarget, "detach for unknown device_key; ignoring",
              {{"family", family}, {"device_key", device_key}});
    co_return;
  }
  if (std::holds_alternative<Opening>(*removed)) {
    // The open in flight finds its claim gone when it completes and discards its session.
    log_event(LogLevel::Debug, kDevicesTarget, "detach during in-flight open; claim released",
              {{"family", family}, {"device_key", device_key}});
    co_return;
  }
  const std::string wire_id = std::get<Registered>(*removed).wire_id;
  if (co_await parts.manager->detach_session(wire_id)) {
    log_event(LogLevel::Info, kDevicesTarget, "detached USB session",
              {{"family", family}, {"device_key", device_key}, {"wire_id", wire_id}});
  }
}

asio::awaitable<void> run_usb_discovery_loop(UsbLoopParts parts) {
  const std::string family = family_of(parts);
  runtime::Clock& clock = parts.state->clock();
  auto listed = co_await parts.source->list_attached();
  if (!listed) {
    log_event(LogLevel::Warn, kDevicesTarget, "list_attached failed; relying on hotplug stream alone",
              {{"family", family}, {"error", listed.error().display()}});
  } else if (listed->empty()) {
    log_event(LogLevel::Info, kDevicesTarget, "no devices attached at startup", {{"family", family}});
  } else {
    log_event(LogLevel::Info, kDevicesTarget, "devices detected at startup",
              {{"family", family}, platform::log_unsigned("count", listed->size())});
    // A failed open is not retried here: its claim is released, and a later reconcile pass takes
    // the key up again. The opens run one after another, so the hotplug watch starts after the
    // last of them.
    for (const std::string& key : *listed) co_await attach_usb_device(parts, key, AttachRetry::No);
  }

  for (;;) {
    // A device plugged in between the startup listing and this call may appear in neither, which
    // leaves it to the reconcile task.
    auto stream = co_await parts.source->watch();
    if (!stream) {
      log_event(LogLevel::Error, kDevicesTarget, "usb watch failed; retrying",
                {{"family", family}, {"error", stream.error().display()}});
      co_await runtime::sleep_for(clock, kWatchRetryPause);
      continue;
    }
    for (;;) {
      // Events are handled one at a time, so a Detached queued behind an Attached waits for that
      // first open to finish. An open in flight during a detach therefore belongs to a retry, a
      // re-open or the reconcile task.
      auto event = co_await (*stream)->next();
      if (!event) break;
      if (event->kind == UsbHotplugEvent::Kind::Attached) {
        co_await attach_usb_device(parts, std::move(event->device_key), AttachRetry::Yes);
      } else {
        co_await handle_usb_detach(parts, std::move(event->device_key));
      }
    }
    // The stream also ends when the runtime does, which then aborts this loop in the pause: the
    // line is written after the pause, so nothing is logged once the log writer may have stopped
    // (a late line could block on a standard error nobody reads).
    stream->reset();
    co_await runtime::sleep_for(clock, kWatchRenewPause);
    log_event(LogLevel::Warn, kDevicesTarget, "USB hotplug stream ended; re-establishing watch after backoff",
              {{"family", family}});
  }
}

// Sleeps before its first listing, which leaves the devices present at startup to the discovery
// loop.
asio::awaitable<void> run_usb_reconcile(UsbLoopParts parts) {
  const std::string family = family_of(parts);
  runtime::Clock& clock = parts.state->clock();
  for (;;) {
    co_await runtime::sleep_for(clock, kReconcilePeriod);
    auto listed = co_await parts.source->list_attached();
    if (!listed) {
      log_event(LogLevel::Debug, kDevicesTarget, "usb reconcile: list_attached failed; will retry next tick",
                {{"family", family}, {"error", listed.error().display()}});
      // Skipping the pass also skips the pruning, so a failed listing does not make noted refusals
      // disappear.
      continue;
    }
    parts.state->usb_access()->prune_usb_access(parts.state->target(), *listed, clock.now());
    for (const std::string& key : *listed) {
      enum class Seen { Claimed, Unclaimed, Swept };
      // Read anew for each key, because an attach earlier in this pass may have taken long enough
      // to matter for the age of the next claim.
      const auto now = clock.now();
      const Seen seen = co_await parts.state->with_claims([&](UsbLoopState::Claims& claims) {
        auto it = claims.find(key);
        if (it == claims.end()) return Seen::Unclaimed;
        const auto* opening = std::get_if<Opening>(&it->second);
        // A Registered claim is left alone at any age. An Opening is swept only when strictly
        // older than kStaleClaimAge; at exactly that age it still counts as Claimed.
        if (opening == nullptr || now - opening->token.since <= kStaleClaimAge) return Seen::Claimed;
        // Erasing the claim invalidates its token. Should the old opener still be running, its
        // next check fails, even after the attach below has claimed the key anew.
        claims.erase(it);
        return Seen::Swept;
      });
      if (seen == Seen::Claimed) continue;
      if (seen == Seen::Swept) {
        log_event(LogLevel::Warn, kDevicesTarget, "usb reconcile: sweeping stale open claim (opener died mid-flight)",
                  {{"family", family}, {"device_key", key}});
      }
      log_event(LogLevel::Debug, kDevicesTarget, "usb reconcile: attached but unregistered; opening",
                {{"family", family}, {"device_key", key}});
      co_await attach_usb_device(parts, key, AttachRetry::No);
    }
  }
}

std::vector<runtime::AbortHandle> spawn_usb_source_loops(UsbLoopParts parts) {
  const std::string target = parts.state->target();
  const auto executor = parts.state->executor();
  runtime::Clock& clock = parts.state->clock();
  std::vector<runtime::AbortHandle> handles;
  auto discovery = runtime::spawn(
      executor, supervise_device_loop(executor, clock, target, [parts] { return run_usb_discovery_loop(parts); }));
  // Taken before the task object is moved away and detached, since the returned handles are then
  // what the caller has for stopping the loops.
  handles.push_back(discovery.abort_handle());
  std::move(discovery).detach();
  auto reconcile = runtime::spawn(executor, supervise_device_loop(executor, clock, target + "-reconcile",
                                                                  [parts] { return run_usb_reconcile(parts); }));
  handles.push_back(reconcile.abort_handle());
  std::move(reconcile).detach();
  return handles;
}

// All sources share one access tracker, while each has a UsbLoopState of its own, so claims never
// mix between sources. The clock is passed on by reference and must outlive the spawned tasks.
UsbDeviceLoops spawn_usb_device_loops(std::shared_ptr<dd::DeviceManager> manager,
                                      std::shared_ptr<platform::device_bonds::DeviceBondStore> bonds,
                                      std::shared_ptr<UsbAccessTracker> usb_access, runtime::Clock& clock,
                                      DraftingDriveParts drive) {
  const auto executor = manager->executor();
  std::vector<UsbSourceHandle> sources;
  sources.push_back(korrin_usb_device_source(
      std::make_shared<korrin_driver::KorrinUsbSource>(korrin_driver::KorrinUsbSourceOptions{executor, nullptr})));
  drafting_driver::DraftingUsbSourceOptions drafting;
  drafting.bonds = std::move(bonds);
  drafting.drive_choice = std::move(drive.choice);
  drafting.ejector = std::move(drive.ejector);
  sources.push_back(drafting_usb_device_source(std::make_shared<drafting_driver::DraftingUsbSource>(drafting)));

  UsbDeviceLoops loops;
  for (UsbSourceHandle& source : sources) {
    // The log target has to be read here, before source is moved into the parts below.
    auto state = std::make_shared<UsbLoopState>(usb_access, std::string(source->log_target()), clock, executor);
    loops.states.push_back(state);
    auto handles = spawn_usb_source_loops(UsbLoopParts{std::move(state), std::move(source), manager});
    loops.tasks.insert(loops.tasks.end(), handles.begin(), handles.end());
  }
  return loops;
}

}  // namespace scrivanta::plexod::devices
