/*
 * Answers the JSON-RPC requests about a device's offline update and registers them, together with
 * start, on the router. Status joins what the hub knows (job, latest progress, server verdict)
 * with what the device reports over USB. Check asks the release server for an offer, with the
 * device attesting the request through its link, and gives up at a deadline. Cancel aborts on the
 * device first and stops the job according to the answer, holding a cancel mark and the device's
 * operation lock meanwhile. Subscribe sends the hub's progress events through a per-device filter
 * and a queue to the client's connection.
 */
#include "scrivanta/ipc_server/offline_update/offline_update_methods.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "scrivanta/ipc_server/device_streams.hpp"
#include "scrivanta/ipc_server/offline_update/offline_job.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::offline_update {

namespace uo = update_orchestrator::drafting_offline;
using api::OfflineUpdateError;
using dispatcher::HandlerResult;
using dispatcher::kInternalError;
using dispatcher::kInvalidParams;
using dispatcher::rpc_error;

namespace {

// These three go out as numbers in the status answer's unsupported_reason, so their values must
// stay as they are.
constexpr std::uint8_t kUnsupportedWifi = 0;
constexpr std::uint8_t kUnsupportedFamily = 1;
constexpr std::uint8_t kUnsupportedUsb = 2;

constexpr std::uint8_t byte_of(OfflineUpdateError reason) { return static_cast<std::uint8_t>(reason); }

// These are the five fields run_check sends to the release server. A single empty one makes the
// identity incomplete, and both callers then look to the device's reason for why it is withheld.
bool identity_complete(const dd::OfflineStatus& status) {
  return !status.udid.empty() && !status.model.empty() && !status.firmware_version.empty() &&
         !status.distribution.empty() && !status.arch.empty();
}

bool accepts_kind(const dd::OfflineStatus& status, dd::TransferKind kind) {
  return std::find(status.accepted_kinds.begin(), status.accepted_kinds.end(), kind) != status.accepted_kinds.end();
}

// Empty both when there is no updater and when the updater holds no verdict for this device.
std::optional<api::ServerVerdict> verdict_of(const OfflineUpdateHub& hub, const std::string& device_id) {
  if (!hub.updater) return std::nullopt;
  auto verdict = hub.updater->server_verdict(device_id);
  if (!verdict) return std::nullopt;
  api::ServerVerdict answer;
  answer.replaces_stop = verdict->replaces_stop;
  answer.reason = verdict->reason;
  return answer;
}

std::optional<api::LastUpdateResult> last_result_of(const dd::OfflineStatus& status) {
  if (!status.install_outcome) return std::nullopt;
  api::LastUpdateResult result;
  switch (*status.install_outcome) {
    case dd::InstallOutcome::Succeeded: result.result = api::UpdateOutcome::succeeded; break;
    case dd::InstallOutcome::Failed: result.result = api::UpdateOutcome::failed; break;
    case dd::InstallOutcome::RolledBack: result.result = api::UpdateOutcome::rolled_back; break;
  }
  result.version = status.install_version;
  return result;
}

// Whether the device's answer to the abort says it took the cancel.
bool took_cancel(std::uint8_t state, std::uint8_t reason) {
  constexpr auto kIdle = static_cast<std::uint8_t>(dd::OfflineState::Idle);
  constexpr auto kStaged = static_cast<std::uint8_t>(dd::OfflineState::Staged);
  // Three answers count as a cancel: Staged with UserDeclined, Cancelled in whatever state, and
  // Idle without a reason. Staged without a reason, or Idle with, say, Locked, does not, and the
  // caller then reports the cancel as refused.
  if (reason == byte_of(OfflineUpdateError::UserDeclined) && state == kStaged) return true;
  if (reason == byte_of(OfflineUpdateError::Cancelled)) return true;
  return reason == kNoReason && state == kIdle;
}

// The device's operation lock for a cancel. A device that is neither registered nor has a job
// entry gets a lock of its own that no map keeps: nothing else can be using its link, and an
// invented id then leaves nothing behind.
asio::awaitable<std::shared_ptr<runtime::AsyncMutex>> cancel_lock(HubHandle hub, std::string device_id) {
  const bool registered = co_await hub->device_manager->is_registered(device_id);
  bool has_job = false;
  // A device can be gone from the registry while its job entry remains. Such a job needs the
  // shared lock, so the jobs are searched before a private one is handed out.
  if (!registered) {
    auto locked = co_await hub->lock_jobs();
    has_job = locked.jobs().contains(device_id);
  }
  if (registered || has_job) co_return device_lock(*hub->operation_locks, device_id);
  co_return std::make_shared<runtime::AsyncMutex>();
}

}  // namespace

// Only an unknown device or a failed status call is an error. A device that can't update offline
// gets a normal answer with unsupported_reason set. The hub's own fields are filled in first, so
// those early answers carry them too.
asio::awaitable<HandlerResult> offline_update_status(HubHandle hub, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, read_device_request("device.offlineUpdate.status", params));
  const std::string device_id = request.device_id;

  auto primary = co_await hub->device_manager->primary_session(device_id);
  if (!primary || !*primary) {
    co_return std::unexpected(
        rpc_error(kInvalidParams, fmt::format("no such device: {}", protocol::echoed(device_id))));
  }

  OfflineUpdateStatus status;
  {
    // Scoped so that the jobs lock is free again before the calls to the device, which can take
    // long.
    auto locked = co_await hub->lock_jobs();
    auto found = locked.jobs().find(device_id);
    status.running = found != locked.jobs().end() && !found->second.is_finished();
  }
  auto latest = hub->latest_progress(device_id);
  // A record from the middle of a run is shown only while a job is running. Without this test, the
  // last "sending" step of a job that has gone would look like an active update; a final phase
  // stays visible after the job ends.
  if (latest && (status.running || is_final_phase(latest->phase))) status.active = std::move(latest);
  status.server_verdict = verdict_of(*hub, device_id);

  const dd::DeviceFamily family = (*primary)->family();
  if (family != dd::DeviceFamily::sarnetor && family != dd::DeviceFamily::wendal) {
    status.unsupported_reason = kUnsupportedFamily;
    co_return status_answer(status);
  }
  // The primary session may be on another transport, so the USB session is asked for separately.
  auto usb = co_await hub->device_manager->session_on_transport(device_id, dd::Transport::Usb);
  if (!usb || !*usb) {
    status.unsupported_reason = kUnsupportedUsb;
    co_return status_answer(status);
  }
  const auto names = (*usb)->capability_names();
  auto surface = (*usb)->as_drafting_class();
  // The capability name and the drafting surface are both needed: the name says that the device
  // offers the operation, the surface is what it is called through.
  if (std::find(names.begin(), names.end(), "offline-update") == names.end() || !surface) {
    status.unsupported_reason = kUnsupportedWifi;
    co_return status_answer(status);
  }
  auto device = co_await surface->offline_update_status();
  if (!device) {
    // A plain device message (the device lacks the operation) answers as unsupported, like the
    // link's Unsupported in cancel.
    const std::string context = fmt::format("device.offlineUpdate.status for {}", protocol::echoed(device_id));
    const auto& error = device.error();
    const bool plain =
        error.kind == dd::OperationErrorKind::Message || error.kind == dd::OperationErrorKind::Unsupported;
    const auto mapped =
        plain ? dispatcher::OperationError::unsupported(error.text) : dispatcher::OperationError::from_device(error);
    co_return std::unexpected(dispatcher::device_error_to_rpc(context, mapped));
  }
  if (!accepts_kind(*device, dd::TransferKind::UpdateFile) ||
      !accepts_kind(*device, dd::TransferKind::ArchivesBundle)) {
    // The same value as for a missing capability: a device that accepts only one of the two
    // transfer kinds can't take a whole update this way.
    status.unsupported_reason = kUnsupportedWifi;
    co_return status_answer(status);
  }

  status.supported = true;
  status.device_state = state_byte(*device);
  status.device_reason = reason_byte(*device);
  if (!device->target_version.empty()) status.to_version = device->target_version;
  const bool identity = identity_complete(*device);
  // With a complete identity the answer names the installed version; without one it names what
  // holds the identity back. Locked and PolicyDisabled pass through as the device gave them, and
  // anything else, no reason included, becomes NotAuthorized.
  if (identity) {
    status.from_version = device->firmware_version;
  } else if (status.device_reason == byte_of(OfflineUpdateError::Locked) ||
             status.device_reason == byte_of(OfflineUpdateError::PolicyDisabled)) {
    status.gate_reason = status.device_reason;
  } else {
    status.gate_reason = byte_of(OfflineUpdateError::NotAuthorized);
  }
  status.last_result = last_result_of(*device);
  // Without an identity neither flag is set, whatever state the device is in.
  if (identity) {
    switch (device->state) {
      case dd::OfflineState::Receiving:
      case dd::OfflineState::NeedArchives:
        status.cancellable = true;
        // Resuming in these two states is ruled out when the server has switched its offers off. A
        // device in Receiving with that verdict can be cancelled but not resumed, while one in
        // Verifying can still do both.
        status.resumable =
            !(status.server_verdict && status.server_verdict->reason == OfflineUpdateError::OffersDisabled);
        break;
      case dd::OfflineState::Verifying:
        status.resumable = true;
        status.cancellable = true;
        break;
      default: break;
    }
  }
  co_return status_answer(status);
}

// Takes the mark first, then the device's operation lock, then asks the device to abort. The job
// is stopped only if the device took the cancel or can't be reached; after a refusal or another
// link error it keeps running.
asio::awaitable<HandlerResult> offline_update_cancel(HubHandle hub, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, read_device_request("device.offlineUpdate.cancel", params));
  const std::string device_id = request.device_id;

  // From the mark until it goes, a transfer start for the device is refused.
  Claim mark = ClaimTable::take(hub->cancel_marks, device_id);
  std::shared_ptr<runtime::AsyncMutex> lock = co_await cancel_lock(hub, device_id);
  // Kept in an optional so the lock can be let go before the answer is built, after the mark.
  std::optional<runtime::MutexGuard> held = co_await lock->lock();

  // Starts out as Disconnected, so a link that can't be resolved is handled like one that broke
  // during the abort.
  std::expected<dd::OfflineStatus, DeviceLinkError> aborted =
      std::unexpected(DeviceLinkError{DeviceLinkError::Disconnected{}});
  {
    auto link = co_await resolve_device_link(hub, device_id);
    if (link) aborted = co_await (*link)->abort(0);
  }

  std::optional<JsonRpcError> failure;
  bool cancelled = true;
  std::uint8_t reason = kNoReason;
  if (aborted) {
    const std::uint8_t state = state_byte(*aborted);
    const std::uint8_t device_reason = reason_byte(*aborted);
    if (took_cancel(state, device_reason)) {
      // Runs while the operation lock is still held, so no other holder of that lock can act on
      // the device between its answer and the end of the job.
      co_await stop_job(hub, device_id, state, OfflineUpdateError::Cancelled);
    } else {
      cancelled = false;
      // A refusal has to name a reason, so an answer without one is reported as
      // UnknownDeviceReason.
      reason = device_reason == kNoReason ? byte_of(OfflineUpdateError::UnknownDeviceReason) : device_reason;
    }
  } else if (std::holds_alternative<DeviceLinkError::Disconnected>(aborted.error().value)) {
    // With no device to answer, the job is stopped anyway. The answer still says cancelled, and
    // the reason tells the client that the device did not confirm it.
    co_await stop_job(hub, device_id, kNoDeviceState, OfflineUpdateError::DeviceDisconnected);
    reason = byte_of(OfflineUpdateError::DeviceDisconnected);
  } else {
    const std::string context = fmt::format("device.offlineUpdate.cancel for {}", protocol::echoed(device_id));
    if (const auto* unsupported = std::get_if<DeviceLinkError::Unsupported>(&aborted.error().value)) {
      failure = dispatcher::device_error_to_rpc(context, dispatcher::OperationError::unsupported(unsupported->text));
    } else {
      // The other two alternatives are handled above. A further one in DeviceLinkError would need
      // its own branch, since std::get throws on a mismatch.
      const auto& wire = std::get<DeviceLinkError::Wire>(aborted.error().value);
      failure = rpc_error(kInternalError, fmt::format("{}: {}", context, wire.text));
    }
  }

  // The mark goes before the lock, whatever the answer, so a transfer start that waited for the
  // lock finds none: a cancel that failed must not refuse it.
  mark.release();
  held.reset();
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return cancel_answer(cancelled, reason);
}

namespace {

// The device's attestation for the release server's requests, through the link (under its step
// lock).
class LinkAttestor final : public uo::Attestor {
 public:
  explicit LinkAttestor(std::shared_ptr<OfflineDeviceLink> link) : link_(std::move(link)) {}
  asio::awaitable<std::expected<uo::Attestation, uo::AttestFailure>> attest(std::string method, std::string path,
                                                                            uo::Sha256 digest,
                                                                            std::string nonce) override {
    co_return co_await link_->attest(std::move(method), std::move(path), digest, std::move(nonce));
  }

 private:
  std::shared_ptr<OfflineDeviceLink> link_;
};

// A set reason means that the check got no offer to judge. No reason with upgrade_available false
// means that the server answered and has nothing to install.
struct CheckAnswer {
  bool upgrade_available = false;
  std::optional<std::string> from_version;
  std::optional<std::string> to_version;
  std::optional<bool> mandatory;
  std::optional<std::uint32_t> download_bytes;
  std::optional<OfflineUpdateError> reason;
};

json::Value check_answer(const CheckAnswer& a) {
  json::Value answer = json::Value::object({{"upgrade_available", a.upgrade_available}});
  answer.set("from_version", json::to_value(a.from_version));
  answer.set("to_version", json::to_value(a.to_version));
  answer.set("mandatory", json::to_value(a.mandatory));
  answer.set("download_bytes", json::to_value(a.download_bytes));
  api::put_error_field(answer, "reason", a.reason);
  return answer;
}

CheckAnswer no_offer(OfflineUpdateError reason) {
  CheckAnswer answer;
  answer.reason = reason;
  return answer;
}

// Steps 4 to 6 of the check: the device's status, its identity, the server's offer.
asio::awaitable<CheckAnswer> run_check(HubHandle hub, std::shared_ptr<OfflineDeviceLink> link) {
  // Each step needs the one before: the status gives the identity, and the identity is what the
  // server is asked with. Failures become a reason in the answer, not an RPC error.
  auto status = co_await link->read_status();
  if (!status) {
    // Only Unsupported points to the network route; the other link errors, wire errors included,
    // are reported as a lost device.
    const bool unsupported = std::holds_alternative<DeviceLinkError::Unsupported>(status.error().value);
    co_return no_offer(unsupported ? OfflineUpdateError::NetworkUpdateRequired
                                   : OfflineUpdateError::DeviceDisconnected);
  }
  if (!identity_complete(*status)) {
    const std::uint8_t reason = reason_byte(*status);
    // Unlike the status method, this one also names NotAuthorized, but the result is the same: a
    // reason outside these three becomes NotAuthorized.
    if (reason == byte_of(OfflineUpdateError::Locked) || reason == byte_of(OfflineUpdateError::NotAuthorized) ||
        reason == byte_of(OfflineUpdateError::PolicyDisabled)) {
      co_return no_offer(static_cast<OfflineUpdateError>(reason));
    }
    co_return no_offer(OfflineUpdateError::NotAuthorized);
  }
  // Without an updater no release server is set up for any device.
  if (!hub->updater || !hub->updater->release_server) co_return no_offer(OfflineUpdateError::NotConfigured);

  // Copied from the status, not moved, because the firmware version is read again for the answer.
  uo::UpdateIdentity identity{status->udid, status->model, status->firmware_version, status->distribution,
                              status->arch};
  // Lives in this coroutine's frame, so it stays valid for as long as the offer call is awaited.
  LinkAttestor attestor(link);
  auto offer = co_await hub->updater->release_server->offer(std::move(identity), attestor);
  const std::string& device_id = link->device_id();
  if (!offer) {
    const OfflineUpdateError reason = check_reason_of(offer.error());
    // Failures and successes are both recorded with the updater, which is where the status method
    // reads its server verdict from.
    hub->updater->note_server_outcome(device_id, reason, true);
    co_return no_offer(reason);
  }
  hub->updater->note_server_outcome(device_id, std::nullopt, true);
  CheckAnswer answer;
  // An upgrade counts only if the offer also has its index; without one there is nothing to
  // download.
  answer.upgrade_available = offer->upgrade_available && offer->index.has_value();
  answer.from_version = status->firmware_version;
  answer.to_version = offer->firmware_version_next;
  answer.mandatory = offer->mandatory;
  if (offer->index) {
    // Capped at the largest 32-bit value, because the cast alone would wrap: 5,000,000,000 bytes
    // would turn into 705,032,704 instead of 4,294,967,295.
    answer.download_bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(offer->index->size, 4294967295u));
  }
  co_return answer;
}

}  // namespace

// Reduces the release server client's errors to the reasons clients know. Link errors are split
// just as in run_check, so a device that lacks the operation gives the same reason whether the
// status read or the attestation found it out.
OfflineUpdateError check_reason_of(const uo::TeswickError& error) {
  using K = uo::TeswickError::Kind;
  switch (error.kind) {
    case K::UnknownFamily: return OfflineUpdateError::NotConfigured;
    case K::Unavailable: return OfflineUpdateError::ServerUnavailable;
    case K::Busy: return OfflineUpdateError::ServerBusy;
    case K::OffersDisabled: return OfflineUpdateError::OffersDisabled;
    case K::Refused:
      // Both texts have to match; a refusal with only one of them stays a plain ServerRefused.
      if (error.error == "offline_unsupported" && error.reason == "network_update_required") {
        return OfflineUpdateError::NetworkUpdateRequired;
      }
      return OfflineUpdateError::ServerRefused;
    case K::AttestationRejected: return OfflineUpdateError::ServerRefused;
    // The device's own reason is passed on when it gave one.
    case K::DeviceRefused: return error.device_reason.value_or(OfflineUpdateError::HostInternal);
    case K::Link:
      return std::holds_alternative<DeviceLinkError::Unsupported>(error.link.value)
                 ? OfflineUpdateError::NetworkUpdateRequired
                 : OfflineUpdateError::DeviceDisconnected;
    case K::BadAnswer: return OfflineUpdateError::HostInternal;
  }
  return OfflineUpdateError::HostInternal;
}

asio::awaitable<HandlerResult> offline_update_check(HubHandle hub, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, read_device_request("device.offlineUpdate.check", params));
  SCRIVANTA_CO_TRY(auto link, co_await resolve_device_link(hub, request.device_id));

  // Without an updater, run_check still reads the device before it answers NotConfigured, so a
  // clock for the deadline is needed then too.
  runtime::Clock& clock = hub->updater ? hub->updater->clock : runtime::steady_clock();
  const auto deadline = clock.now() + kCheckDeadline;
  auto work = run_check(hub, link);
  auto timer = clock.sleep_until(deadline);
  // The index tells who won: 0 is the check, 1 the timer.
  auto first = co_await runtime::select(std::move(work), std::move(timer));
  if (first.index() == 1) {
    platform::log_event(platform::LogLevel::Warn, kLogTarget, "offline update check: no answer within 60s",
                        {{"deadline", std::string("60s")}, {"device_id", request.device_id}});
    // A timeout is a normal answer with a reason, not an RPC error. The deadline covers the device
    // steps as well, so a slow device also ends up here as ServerUnavailable.
    co_return check_answer(no_offer(OfflineUpdateError::ServerUnavailable));
  }
  co_return check_answer(std::get<0>(first));
}

// Carries one subscriber's events from the hub's broadcast to its queue. It runs detached, so it
// must end by itself: when the queue closes, when the broadcast ends or when a send fails.
asio::awaitable<void> run_progress_filter(runtime::BroadcastReceiver<api::OfflineUpdateProgress> events,
                                          runtime::Sender<api::OfflineUpdateProgress> queue, std::string device_id) {
  for (;;) {
    // Waiting on the queue's closing as well lets the task end with its subscriber, even if no
    // further event ever arrives.
    auto next = co_await runtime::select(events.receive(), queue.closed());
    if (next.index() == 1) co_return;  // the forwarder ended
    auto& item = std::get<0>(next);
    if (!item) {
      if (item.error().status == runtime::BroadcastStatus::Lagged) continue;  // the lost ones are skipped
      co_return;                                                              // the hub is gone
    }
    // The hub broadcasts the progress of all devices on one channel.
    if (item->device_id != device_id) continue;
    // No further event is taken until this one is queued. A slow client can therefore make the
    // receiver fall behind, which shows up above as Lagged.
    auto sent = co_await queue.send(std::move(*item));
    if (!sent) co_return;
  }
}

// The device id only serves as a filter and is not looked up, so a client can subscribe before the
// device is connected or has a job.
asio::awaitable<HandlerResult> offline_update_subscribe(HubHandle hub, subscription::RegistryHandle registry,
                                                        json::Value params, dispatcher::ConnectionInfo connection) {
  SCRIVANTA_CO_TRY(auto request, read_device_request("device.offlineUpdate.subscribe", params));

  // Subscribed before the relay is set up, so events published in between wait in the receiver and
  // are not missed.
  auto receiver = hub->events.subscribe();
  auto [sender, forward] = runtime::make_queue<api::OfflineUpdateProgress>(kForwardQueueDepth);
  const auto executor = co_await asio::this_coro::executor;
  std::move(runtime::spawn(executor, run_progress_filter(std::move(receiver), std::move(sender), request.device_id)))
      .detach();

  std::string id = subscription::make_subscription_id();
  std::function<subscription::Encoded(const api::OfflineUpdateProgress&)> encoder =
      [](const api::OfflineUpdateProgress& progress) -> subscription::Encoded { return progress.to_value(); };
  // The relay takes over the queue's reading end, which ties the filter task's life to it: once
  // the relay is gone, the queue closes and the filter returns.
  auto relay = subscription::forward_device_stream<api::OfflineUpdateProgress>(
      id, std::string(kEventMethod), connection.notifications, std::move(forward), std::move(encoder));
  // The id is returned only after the relay has started, so a client never gets an id for a stream
  // that failed to start.
  SCRIVANTA_CO_TRY_VOID(co_await subscription::start_relay(registry, id, connection, std::move(relay)));
  co_return subscription::subscription_answer(std::move(id), "serialize device.offlineUpdate.subscribe: {}");
}

}  // namespace scrivanta::ipc_server::offline_update

namespace scrivanta::ipc_server::dispatcher {

namespace {

namespace ou = offline_update;
namespace asio = boost::asio;

// Turns a free function that takes the hub and the parameters into a router method. The function
// is a template argument, so status, check, start and cancel share this class; none of them needs
// the connection.
template <auto Body>
class HubHandler final : public MethodHandler {
 public:
  explicit HubHandler(ou::HubHandle hub) : hub_(std::move(hub)) {}
  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo&) override {
    co_return co_await Body(hub_, std::move(params));
  }

 private:
  ou::HubHandle hub_;
};

// Has its own class because subscribing also needs the registry and the caller's connection.
class SubscribeHandler final : public MethodHandler {
 public:
  explicit SubscribeHandler(OfflineUpdateContext context) : context_(std::move(context)) {}
  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo& connection) override {
    co_return co_await ou::offline_update_subscribe(context_.hub, context_.registry, std::move(params), connection);
  }

 private:
  OfflineUpdateContext context_;
};

}  // namespace

// All six methods ask for the same capability, the read-only ones included. Only check is given a
// time bound here, 60,000 ms or one minute.
void register_offline_update(MethodRouter& router, OfflineUpdateContext context) {
  const Access access = Access::Requires(Capability::FirmwareUpdate);
  router.register_method("device.offlineUpdate.status", access, HubHandler<&ou::offline_update_status>(context.hub));
  router.register_method("device.offlineUpdate.check", access, HubHandler<&ou::offline_update_check>(context.hub))
      .bound(std::chrono::milliseconds(60000));
  router.register_method("device.offlineUpdate.start", access, HubHandler<&ou::offline_update_start>(context.hub));
  router.register_method("device.offlineUpdate.cancel", access, HubHandler<&ou::offline_update_cancel>(context.hub));
  router.register_method("device.offlineUpdate.subscribe", access, SubscribeHandler(context));
  // Uses the registry that subscribe starts its relays in, as otherwise the ids it handed out
  // would not be found.
  subscription::register_unsubscribe(router, "device.offlineUpdate.unsubscribe", access, context.registry);
}

}  // namespace scrivanta::ipc_server::dispatcher
