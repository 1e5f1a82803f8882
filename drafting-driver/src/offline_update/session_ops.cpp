// The drafting session's offline-update operations: the gate, then the step.

#include <fmt/format.h>

#include "scrivanta/drafting_driver/device_checks.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::drafting_driver {

namespace ou = offline_update;

namespace {

// Any transport other than Usb is treated as Bluetooth LE.
SessionLink link_of(dd::Transport transport) {
  return transport == dd::Transport::Usb ? SessionLink::Usb : SessionLink::BluetoothLe;
}

}  // namespace

// Asks for the current state without naming a job. As in the operations below, the gate comes
// first, so a refusal is returned before anything is sent to the device.
dd::AsyncOp<dd::OfflineStatus> DraftingSession::offline_update_status() {
  SCRIVANTA_CO_TRY_VOID(lib::offline_update_allowed(capability_bits(), link_of(transport_)));
  const ou::OfflineRequest request{ou::Status{}};
  co_return co_await ou::status_exchange(host(), request);
}

dd::AsyncOp<dd::OfflineStatus> DraftingSession::offline_update_begin(dd::TransferKind kind, dd::Sha256Bytes digest,
                                                                     std::uint64_t size, std::string version) {
  SCRIVANTA_CO_TRY_VOID(lib::offline_update_allowed(capability_bits(), link_of(transport_)));
  // Checked on the host so that a zero or oversized transfer never becomes a request. Both 1 and
  // kMaxTransferSize are accepted.
  if (size < 1 || size > ou::kMaxTransferSize) {
    co_return std::unexpected(dd::message_error(fmt::format("offline update: transfer size {} is out of range", size)));
  }
  // The request is a local of this coroutine because status_exchange takes it by reference and it
  // must outlive the co_await.
  const ou::OfflineRequest request{ou::Begin{kind, digest, size, std::move(version)}};
  co_return co_await ou::status_exchange(host(), request);
}

// The result is the status the device gives in answer to this one request. Nothing here waits for
// a later change of state; offline_update_status can be asked for that.
dd::AsyncOp<dd::OfflineStatus> DraftingSession::offline_update_commit(std::uint32_t job) {
  SCRIVANTA_CO_TRY_VOID(lib::offline_update_allowed(capability_bits(), link_of(transport_)));
  const ou::OfflineRequest request{ou::Commit{job}};
  co_return co_await ou::status_exchange(host(), request);
}

// Takes the same path as commit and differs only in the request form, so it too returns the
// device's status after one exchange.
dd::AsyncOp<dd::OfflineStatus> DraftingSession::offline_update_cancel(std::uint32_t job) {
  SCRIVANTA_CO_TRY_VOID(lib::offline_update_allowed(capability_bits(), link_of(transport_)));
  const ou::OfflineRequest request{ou::Cancel{job}};
  co_return co_await ou::status_exchange(host(), request);
}

// Runs as many requests as the plan has pages, but checks the gate only once, before the first.
dd::AsyncOp<std::vector<dd::OfflinePlanRow>> DraftingSession::offline_update_plan() {
  SCRIVANTA_CO_TRY_VOID(lib::offline_update_allowed(capability_bits(), link_of(transport_)));
  co_return co_await ou::fetch_plan(host());
}

// The strings are taken by value and moved into inputs, so they belong to this coroutine while
// attest is suspended and the caller need not keep them.
dd::AsyncOp<dd::AttestationResult> DraftingSession::offline_update_attest(std::string method, std::string path,
                                                                          dd::Sha256Bytes body_sha256,
                                                                          std::string nonce) {
  SCRIVANTA_CO_TRY_VOID(lib::offline_update_allowed(capability_bits(), link_of(transport_)));
  const ou::AttestInputs inputs{std::move(method), std::move(path), body_sha256, std::move(nonce)};
  // The session's cache is handed in so that a later attestation with the same chain fetches only
  // the signature.
  co_return co_await ou::attest(host(), attestation_cache_, inputs);
}

dd::AsyncOp<dd::NotesOutcome> DraftingSession::offline_update_notes(std::uint32_t job, std::string version,
                                                                    std::string notes) {
  SCRIVANTA_CO_TRY_VOID(lib::offline_update_allowed(capability_bits(), link_of(transport_)));
  // Notes need a second check, by capability name, on top of the common gate: a device can pass
  // the gate and still not offer them. The Unsupported kind lets callers tell this apart from a
  // failed transfer.
  if (!dd::list_contains(capability_set().names, "offline-update-notes")) {
    co_return std::unexpected(dd::OperationError{dd::OperationErrorKind::Unsupported,
                                                 "device firmware does not advertise offline-update-notes"});
  }
  // version and notes are passed by reference into a loop of several requests; they are parameters
  // held by value here, so they live until it ends.
  co_return co_await ou::send_notes(host(), job, version, notes);
}

// source is a reference to the caller's object and must stay alive until the operation has
// finished. The positions and the job go to send_chunks unchecked by this method, and the optional
// status comes back as send_chunks gives it.
dd::AsyncOp<std::optional<dd::OfflineStatus>> DraftingSession::offline_update_chunks(std::uint32_t job,
                                                                                     dd::ImageSource& source,
                                                                                     std::uint64_t host_position,
                                                                                     std::uint64_t total,
                                                                                     dd::ChunkProgress progress) {
  SCRIVANTA_CO_TRY_VOID(lib::offline_update_allowed(capability_bits(), link_of(transport_)));
  co_return co_await ou::send_chunks(host(), job, source, host_position, total, progress);
}

}  // namespace scrivanta::drafting_driver
