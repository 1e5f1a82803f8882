// The pairing ceremony and the bond: begin, poll (storing and proving the secret the device
// discloses on confirmation), cancel, and forgetting the stored bond.

#include <fmt/format.h>

#include "scrivanta/drafting_driver/bond.hpp"
#include "scrivanta/drafting_driver/device_checks.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::drafting_driver {

using platform::LogField;
using platform::LogLevel;

namespace {

// The sense is reversed from a plain check: a value is the refusal to return, and no value means
// that pairing may go ahead.
std::optional<dd::OperationError> pairing_gate(std::uint64_t bits) {
  if ((bits & kPairingBit) != 0) return std::nullopt;
  return dd::OperationError{dd::OperationErrorKind::Unsupported, "device firmware does not advertise pairing"};
}

// Codes above 6 are clamped to 6, so a 9 from the device reads the same as a 6 and the cast stays
// within 0 to 6.
dd::PairingStatus status_of(std::uint32_t code) {
  return static_cast<dd::PairingStatus>(std::min<std::uint32_t>(code, 6));
}

// The strings are moved into the returned encoder, which therefore owns all it writes. The host
// name is written only when given: begin (form 0) sends one, while poll (1) and cancel (2) leave
// it out.
BodyEncoder pairing_body(std::uint32_t form, std::string host_id, std::optional<std::string> host_name) {
  return [form, host_id = std::move(host_id), host_name = std::move(host_name)](BodyWriter& w) {
    if (!(w.form(form) && w.text(host_id))) return false;
    return !host_name || w.text(*host_name);
  };
}

}  // namespace

// Starts the ceremony and returns its first status. No secret is stored here; that happens in
// pair_poll once the device reports Confirmed.
dd::AsyncOp<dd::PairingStatus> DraftingSession::pair_begin() {
  if (auto refused = pairing_gate(capability_bits())) co_return std::unexpected(std::move(*refused));
  auto identity = host_pairing_identity(*shared_);
  if (!identity) co_return std::unexpected(dd::message_error(std::move(identity.error())));
  // The check applies to Bluetooth LE alone, so over another transport a ceremony may start while
  // a bond is held.
  if (transport_ == dd::Transport::Ble) {
    // Over Bluetooth LE a held bond is never replaced silently; the user forgets it first.
    auto key = bond_key(*shared_);
    if (key && key->store->bond_for(key->key)) {
      co_return std::unexpected(
          dd::message_error("this computer already holds a pairing for that device; forget it before pairing again"));
    }
  }
  const BodyEncoder body = pairing_body(0, identity->host_id.hyphenated(), lib::clip_text_64(identity->host_name));
  SCRIVANTA_CO_TRY(auto answer, co_await proc_request(host(), proc::kPairing, body, read_pair_answer));
  co_return status_of(answer.status);
}

// Names the ceremony to the device by host id alone. The bond store is not touched, so a bond held
// from before survives a cancelled ceremony.
dd::AsyncOp<dd::PairingStatus> DraftingSession::pair_cancel() {
  if (auto refused = pairing_gate(capability_bits())) co_return std::unexpected(std::move(*refused));
  auto host_id = host_id_text(*shared_);
  if (!host_id) co_return std::unexpected(dd::message_error(std::move(host_id.error())));
  const BodyEncoder body = pairing_body(2, std::move(*host_id), std::nullopt);
  SCRIVANTA_CO_TRY(auto answer, co_await proc_request(host(), proc::kPairing, body, read_pair_answer));
  co_return status_of(answer.status);
}

// One call makes one poll; the caller repeats it until the status settles. On Confirmed the same
// call also stores the secret, updates the shared state and tries to prove the bond.
dd::AsyncOp<dd::PairingStatus> DraftingSession::pair_poll() {
  if (auto refused = pairing_gate(capability_bits())) co_return std::unexpected(std::move(*refused));
  // Resolved before the device is asked, because a confirming answer carries the secret and there
  // must be a place to store it.
  auto key = bond_key(*shared_);
  if (!key) co_return std::unexpected(dd::message_error(std::move(key.error())));
  auto host_id = host_id_text(*shared_);
  if (!host_id) co_return std::unexpected(dd::message_error(std::move(host_id.error())));
  const ActorHandle link = host();
  const BodyEncoder body = pairing_body(1, std::move(*host_id), std::nullopt);
  SCRIVANTA_CO_TRY(auto answer, co_await proc_request(link, proc::kPairing, body, read_pair_answer));
  const dd::PairingStatus status = status_of(answer.status);
  if (status != dd::PairingStatus::Confirmed) co_return status;

  // A reference into answer, which stays alive in the coroutine until it returns.
  const Bytes& secret = answer.secret;
  if (secret.empty()) {
    co_return std::unexpected(dd::message_error("device confirmed the ceremony but disclosed no secret"));
  }
  // A short secret would make a weak bond; it is refused and not stored.
  if (secret.size() < kBondSecretLen) {
    co_return std::unexpected(dd::message_error(
        fmt::format("device disclosed a {}-byte pairing secret, shorter than the {} bytes a bond needs; nothing was "
                    "stored, pair again",
                    secret.size(), kBondSecretLen)));
  }
  // Only longer secrets get this far. They are stored whole, not cut to length, and the log
  // carries the length but not the bytes.
  if (secret.size() != kBondSecretLen) {
    platform::log_event(LogLevel::Warn, kLogTarget, "pairing secret is not BOND_SECRET_LEN bytes; storing as disclosed",
                        {LogField{"len", secret.size()}});
  }
  // The store is written before the shared state changes, so a failed write leaves
  // disclosed_secret and both flags as they were.
  auto stored = transport_ == dd::Transport::Ble ? key->store->record_pairing_locked_b(key->key, secret)
                                                 : key->store->record_pairing_locked(key->key, secret);
  if (!stored) {
    co_return std::unexpected(
        dd::message_error("bond minted but could not be persisted (re-pair needed): " + stored.error().display()));
  }
  {
    // The scope releases the mutex before the co_await below. A std::mutex must not be held across
    // a suspension, since the coroutine may resume on another thread.
    std::lock_guard lock(shared_->secret_mutex);
    shared_->disclosed_secret = secret;
  }
  // Set after the secret is in place, so whoever sees the flag finds the secret already there.
  // wire_unlocked goes to false before the proof starts, and the branches below don't change it.
  shared_->secret_disclosed.store(true);
  shared_->wire_unlocked.store(false);

  // The bond is already stored, so the outcome of the proof is only logged. Even a refused or
  // failed proof leaves the result at Confirmed.
  auto proof = co_await prove_bond(shared_, link, std::nullopt);
  if (!proof) {
    platform::log_event(LogLevel::Debug, kLogTarget, "post-pair proof errored; next hello retries",
                        {LogField{"error", proof.error()}});
  } else if (proof->kind == ProofOutcome::Kind::Skipped) {
    platform::log_event(LogLevel::Debug, kLogTarget, "another proof in flight after pairing; it settles the state");
  } else if (proof->kind == ProofOutcome::Kind::Proven) {
    platform::log_event(LogLevel::Debug, kLogTarget, "pairing confirmed and session proven");
  } else {
    platform::log_event(LogLevel::Warn, kLogTarget, "device refused the proof right after confirming a bond");
  }
  co_return dd::PairingStatus::Confirmed;
}

// Works on the local store alone: it sends nothing to the device and so needs no pairing gate.
// wire_unlocked is cleared only after the store has dropped the bond, so on an error the flag is
// unchanged.
dd::AsyncOp<void> DraftingSession::bond_forget() {
  auto key = bond_key(*shared_);
  if (!key) co_return std::unexpected(dd::message_error(std::move(key.error())));
  auto forgotten = key->store->forget(key->key);
  if (!forgotten) co_return std::unexpected(dd::message_error("forget bond: " + forgotten.error().display()));
  shared_->wire_unlocked.store(false);
  co_return std::expected<void, dd::OperationError>{};
}

}  // namespace scrivanta::drafting_driver
