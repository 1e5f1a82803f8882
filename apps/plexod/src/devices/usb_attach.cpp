/*
 * Opens a USB device, registers its session with the device manager, and re-opens it when the
 * transport dies. attach_usb_device claims the key and runs open_and_register; a ready session
 * goes to watch_usb_transport, and a failed open can go to retry_usb_attach. The claims map in the
 * shared loop state ties these tasks together: a task owns a key by its token while Opening and by
 * the wire id once Registered. Since a detach or the reconcile task can change a claim while a
 * task is suspended, ownership is checked again before the key is acted on.
 */
#include "scrivanta/plexod/devices/usb_attach.hpp"

#include <algorithm>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/plexod/devices/greeting.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::plexod::devices {
namespace {

using platform::log_event;
using platform::LogLevel;

std::string family_of(const UsbLoopParts& parts) { return std::string(parts.source->display_name()); }

// Comparing the token, not just the state, keeps a task from mistaking a newer opener's claim on
// the same key for its own. No claim, or a Registered one, gives false.
bool is_opening_with(const ClaimState* claim, const ClaimToken& token) {
  const auto* opening = claim ? std::get_if<Opening>(claim) : nullptr;
  return opening != nullptr && opening->token == token;
}

bool is_registered_with(const ClaimState* claim, const std::string& wire_id) {
  const auto* registered = claim ? std::get_if<Registered>(claim) : nullptr;
  return registered != nullptr && registered->wire_id == wire_id;
}

const ClaimState* find_claim(const UsbLoopState::Claims& claims, const std::string& key) {
  auto it = claims.find(key);
  return it == claims.end() ? nullptr : &it->second;
}

// The task outlives the caller's frame, so coroutines passed here must take their arguments by
// value, as retry_usb_attach and watch_usb_transport do.
void spawn_detached(const UsbLoopParts& parts, asio::awaitable<void> task) {
  runtime::spawn(parts.state->executor(), std::move(task)).detach();
}

// Holds the manager and the id by value, because the guard that spawns it is being destroyed at
// that moment.
asio::awaitable<void> detach_quietly(std::shared_ptr<dd::DeviceManager> manager, std::string wire_id) {
  (void)co_await manager->detach_session(std::move(wire_id));
}

// A session registered with the manager whose claim has not been settled yet. Should the task
// be aborted in between, the registration is undone, so the manager never keeps a session that
// no claim (and so no transport watch and no detach) answers for.
struct UnsettledRegistration {
  std::shared_ptr<dd::DeviceManager> manager;
  std::string wire_id;
  asio::any_io_executor executor;
  bool settled = false;

  // A destructor cannot co_await, so the detach runs as a task of its own. An exception leaving a
  // destructor would end the process, hence the catch around the spawn.
  ~UnsettledRegistration() {
    if (settled) return;
    try {
      runtime::spawn(executor, detach_quietly(manager, wire_id)).detach();
    } catch (...) {
      // The runtime is shutting down: the manager goes with it.
    }
  }
};

// What the registration log line names of the device's snapshot.
struct RegisteredAs {
  std::string device_id;
  std::string serial;
  std::string firmware;
};

// Large snapshots stay off the attach's own coroutine frame.
asio::awaitable<std::unique_ptr<RegisteredAs>> register_with_manager(std::shared_ptr<dd::DeviceManager> manager,
                                                                     dd::SessionHandle session) {
  // The full snapshot dies with this coroutine; only three strings go back to the caller, with an
  // absent serial or firmware version turned into an empty string.
  auto snapshot = std::make_unique<dd::DeviceSnapshot>(co_await manager->register_session(std::move(session)));
  co_return std::make_unique<RegisteredAs>(
      RegisteredAs{snapshot->device_id, snapshot->serial.value_or(""), snapshot->firmware_version.value_or("")});
}

}  // namespace

// The caller must hold the key's claim under token. Ready returns a session whose claim
// register_if_ours accepted, and the caller must start watching it. OpenFailed leaves the claim as
// it was, to be retried or released by the caller. Discarded means that the claim was lost
// meanwhile and the session is already detached, so nothing is left to undo.
asio::awaitable<OpenOutcome> open_and_register(ClaimToken token, std::string device_key, UsbLoopParts parts) {
  const std::string family = family_of(parts);
  auto opened = co_await parts.source->open(device_key);
  if (!opened) {
    log_event(LogLevel::Warn, kDevicesTarget, "failed to open USB device; will retry",
              {{"family", family}, {"device_key", device_key}, {"error", opened.error().display()}});
    // A detach forgets the refusal and removes the claim. Checking the claim first keeps an open
    // that fails after the detach from noting the departed device again.
    if (opened.error().kind == dd::OperationErrorKind::UsbAccessDenied &&
        co_await parts.state->claim_still_ours(device_key, token)) {
      parts.state->usb_access()->note_usb_access_denied(device_key, parts.state->target(), parts.state->clock().now());
    }
    co_return OpenOutcome{OpenOutcome::Kind::OpenFailed, {}, nullptr};
  }
  dd::SessionHandle session = std::move(*opened);
  const std::string wire_id = session->wire_id();
  // The greeting's outcome changes nothing: the session is registered either way.
  co_await first_host_hello(*session, parts.state->clock());
  // The session is passed as a copy because the Ready outcome still has to hand it to the watcher.
  auto snapshot = co_await register_with_manager(parts.manager, session);
  UnsettledRegistration registration{parts.manager, wire_id, parts.state->executor()};

  // Opening, greeting and registering all suspend, so the claim may have been removed or swept by
  // now. This is where the token decides whether the session is kept.
  const bool ours = co_await parts.state->register_if_ours(device_key, token, wire_id);
  if (ours) {
    registration.settled = true;
    log_event(LogLevel::Info, kDevicesTarget, "registered device with manager",
              {{"family", family},
               {"device_key", device_key},
               {"device_id", snapshot->device_id},
               {"serial", snapshot->serial},
               {"firmware", snapshot->firmware}});
    parts.state->usb_access()->forget_usb_access(device_key);
    co_return OpenOutcome{OpenOutcome::Kind::Ready, wire_id, std::move(session)};
  }
  (void)co_await parts.manager->detach_session(wire_id);
  // Set only once the detach has finished: an abort during that co_await still leaves the guard to
  // spawn the detach.
  registration.settled = true;
  log_event(LogLevel::Debug, kDevicesTarget, "device detached while its open was in flight; discarded session",
            {{"family", family}, {"device_key", device_key}, {"wire_id", wire_id}});
  co_return OpenOutcome{OpenOutcome::Kind::Discarded, {}, nullptr};
}

// Makes the first open and returns; watching and retrying continue in detached tasks. With
// AttachRetry::No a failed open releases the claim, so a later reconcile pass can take the key
// again. With AttachRetry::Yes the claim stays held and its token passes to the retry task.
asio::awaitable<void> attach_usb_device(UsbLoopParts parts, std::string device_key, AttachRetry retry) {
  auto token = co_await parts.state->try_claim(device_key);
  if (!token) {
    log_event(LogLevel::Debug, kDevicesTarget, "register skipped: key already claimed/registered",
              {{"family", family_of(parts)}, {"device_key", device_key}});
    if (retry == AttachRetry::No) co_return;
    // Another open is in flight: a retry without a token takes over should that one give up.
    auto claim = co_await parts.state->claim_of(device_key);
    // A Registered key already has a session, so only a claim that is still Opening is worth
    // waiting for.
    if (claim && std::holds_alternative<Opening>(*claim)) {
      spawn_detached(parts, retry_usb_attach(device_key, std::nullopt, parts));
    }
    co_return;
  }
  OpenOutcome outcome = co_await open_and_register(*token, device_key, parts);
  switch (outcome.kind) {
    case OpenOutcome::Kind::Ready:
      spawn_detached(parts,
                     watch_usb_transport(device_key, std::move(outcome.wire_id), std::move(outcome.session), parts));
      break;
    case OpenOutcome::Kind::OpenFailed:
      if (retry == AttachRetry::No) {
        co_await parts.state->release_claim_if_ours(device_key, *token);
      } else {
        spawn_detached(parts, retry_usb_attach(device_key, token, parts));
      }
      break;
    case OpenOutcome::Kind::Discarded: break;
  }
}

// With a token, the task owns the claim and repeats the open. Without one, it polls until it can
// claim the key itself, then continues in the same way, or ends when the other opener has
// registered the device. The window is measured from the start of the task, not from the moment a
// claim is won.
asio::awaitable<void> retry_usb_attach(std::string device_key, std::optional<ClaimToken> token, UsbLoopParts parts) {
  runtime::Clock& clock = parts.state->clock();
  const auto deadline = clock.now() + kRetryWindow;
  for (;;) {
    // Tested before the pause, so a last open can still begin about one kRetryPause after the
    // deadline. The claim must be released here, or the key would stay Opening with nobody opening
    // it.
    if (clock.now() >= deadline) {
      if (token) co_await parts.state->release_claim_if_ours(device_key, *token);
      co_return;
    }
    co_await runtime::sleep_for(clock, kRetryPause);
    if (token) {
      // Detached, or swept by the reconcile task.
      if (!co_await parts.state->claim_still_ours(device_key, *token)) co_return;
    } else {
      token = co_await parts.state->try_claim(device_key);
      if (!token) {
        auto claim = co_await parts.state->claim_of(device_key);
        if (claim && std::holds_alternative<Registered>(*claim)) co_return;
        // The other open is still in flight, or its claim has just gone; either way the next round
        // tries to claim again.
        continue;
      }
    }
    OpenOutcome outcome = co_await open_and_register(*token, device_key, parts);
    switch (outcome.kind) {
      case OpenOutcome::Kind::Ready:
        // This task turns into the watcher itself, so the session passes on without another spawn.
        co_await watch_usb_transport(device_key, std::move(outcome.wire_id), std::move(outcome.session), parts);
        co_return;
      case OpenOutcome::Kind::OpenFailed: break;  // the claim stays held
      case OpenOutcome::Kind::Discarded: co_return;
    }
  }
}

// Expects the key's claim to be Registered with wire_id. The task alternates between checking the
// live session and re-opening a dead one, replacing wire_id and session after each success. It
// ends when the claim is no longer its own or when a listing shows that the device has left the
// bus.
asio::awaitable<void> watch_usb_transport(std::string device_key, std::string wire_id, dd::SessionHandle session,
                                          UsbLoopParts parts) {
  runtime::Clock& clock = parts.state->clock();
  const std::string family = family_of(parts);
  runtime::Clock::duration backoff = kReopenBackoffFirst;
  for (;;) {
    // Watch the registered session.
    const auto watch_started = clock.now();
    for (;;) {
      co_await runtime::sleep_for(clock, kTransportCheckPeriod);
      // The claim is checked before the transport: a session that died because of a detach must
      // end the watch, not start a re-open.
      const bool still_registered = co_await parts.state->with_claims(
          [&](UsbLoopState::Claims& claims) { return is_registered_with(find_claim(claims, device_key), wire_id); });
      // A detach, or another owner, took over.
      if (!still_registered) co_return;
      if (!session->is_alive()) break;
    }

    // Tear the dead session down; the claim turns back into an open in flight, held by this task.
    auto token = co_await parts.state->with_claims([&](UsbLoopState::Claims& claims) -> std::optional<ClaimToken> {
      auto it = claims.find(device_key);
      // Checked again in the same call that replaces the claim, so a detach that came in since the
      // last check is not overwritten by a new Opening.
      if (it == claims.end() || !is_registered_with(&it->second, wire_id)) return std::nullopt;
      const ClaimToken fresh = parts.state->new_token(clock.now());
      it->second = Opening{fresh};
      return fresh;
    });
    if (!token) co_return;
    session.reset();
    (void)co_await parts.manager->detach_session(wire_id);
    log_event(LogLevel::Warn, kDevicesTarget, "USB transport died without a detach; session torn down, re-opening",
              {{"family", family}, {"device_key", device_key}, {"wire_id", wire_id}});
    // A session that lasted at least kBackoffReset starts again from the shortest pause. One that
    // died sooner keeps the grown pause, so a device that fails right after each open is tried
    // less and less often.
    if (clock.now() - watch_started >= kBackoffReset) backoff = kReopenBackoffFirst;

    // Re-open for as long as the device stays on the bus.
    for (;;) {
      co_await runtime::sleep_for(clock, backoff);
      // Doubled after the sleep, so with a first pause of f the waits run f, 2f, 4f and so on up
      // to kReopenBackoffMax.
      backoff = std::min<runtime::Clock::duration>(backoff * 2, kReopenBackoffMax);
      if (!co_await parts.state->claim_still_ours(device_key, *token)) co_return;
      auto listed = co_await parts.source->list_attached();
      // A listing that fails does not prove the device gone.
      const bool present = !listed || std::find(listed->begin(), listed->end(), device_key) != listed->end();
      const auto t = clock.now();
      enum class Next { End, Reopen };
      const Next next = co_await parts.state->with_claims([&](UsbLoopState::Claims& claims) {
        auto it = claims.find(device_key);
        // Listing the bus suspended this task, so ownership is checked in the same call that
        // erases or renews the claim.
        if (it == claims.end() || !is_opening_with(&it->second, *token)) return Next::End;
        if (!present) {
          claims.erase(it);
          parts.state->usb_access()->forget_usb_access(device_key);
          log_event(LogLevel::Debug, kDevicesTarget, "device left the bus; re-open abandoned",
                    {{"family", family}, {"device_key", device_key}});
          return Next::End;
        }
        // Renewed before every try, so the claim stays younger than the reconcile task's limit.
        token = parts.state->new_token(t);
        it->second = Opening{*token};
        return Next::Reopen;
      });
      if (next == Next::End) co_return;
      OpenOutcome outcome = co_await open_and_register(*token, device_key, parts);
      // OpenFailed needs no branch: the claim stays held and the loop goes round with the next
      // pause.
      if (outcome.kind == OpenOutcome::Kind::Discarded) co_return;
      if (outcome.kind == OpenOutcome::Kind::Ready) {
        wire_id = std::move(outcome.wire_id);
        session = std::move(outcome.session);
        log_event(LogLevel::Info, kDevicesTarget, "re-opened after the transport died",
                  {{"family", family}, {"device_key", device_key}, {"wire_id", wire_id}});
        break;  // watch the new session; the backoff carries on from where it was
      }
    }
  }
}

}  // namespace scrivanta::plexod::devices
