#include "scrivanta/drafting_driver/bond.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "scrivanta/drafting_driver/device_checks.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::drafting_driver {

std::expected<BondKey, std::string> bond_key(const DraftingShared& shared) {
  if (!shared.bonds) return std::unexpected(std::string("pairing unavailable: no host bond store for this session"));
  if (!shared.device_id) {
    return std::unexpected(std::string("pairing unavailable: device has no serial to key a bond by"));
  }
  return BondKey{shared.bonds, *shared.device_id};
}

dd::PairingState bond_status(const DraftingShared& shared, std::uint64_t capability_bits) {
  if ((capability_bits & kPairingBit) == 0) return dd::PairingState::NotApplicable;
  auto key = bond_key(shared);
  if (!key) return dd::PairingState::NotApplicable;
  auto bond = key->store->bond_for(key->key);
  if (!bond) return dd::PairingState::NotPaired;
  return bond->stale ? dd::PairingState::StaleBond : dd::PairingState::Paired;
}

std::expected<platform::device_bonds::HostIdentity, std::string> host_pairing_identity(const DraftingShared& shared) {
  auto key = bond_key(shared);
  if (!key) return std::unexpected(std::move(key.error()));
  auto identity = key->store->host_identity();
  if (!identity) return std::unexpected("host pairing identity: " + identity.error().display());
  return std::move(*identity);
}

std::expected<std::string, std::string> host_id_text(const DraftingShared& shared) {
  auto identity = host_pairing_identity(shared);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return identity->host_id.hyphenated();
}

Bytes hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Bytes mac(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  static const std::uint8_t kEmpty = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
           message.empty() ? &kEmpty : message.data(), message.size(), mac.data(), &length) == nullptr) {
    return {};
  }
  mac.resize(length);
  return mac;
}

namespace {

// Clears the proof flag however the proof ends.
struct ProofClaim {
  DraftingShared& shared;
  ~ProofClaim() { shared.proof_in_progress.store(false); }
};

}  // namespace

asio::awaitable<std::expected<ProofOutcome, std::string>> prove_bond(std::shared_ptr<DraftingShared> shared,
                                                                     korrin::host::ActorHandle link,
                                                                     std::optional<std::uint32_t> generation) {
  if (shared->proof_in_progress.exchange(true)) co_return ProofOutcome{ProofOutcome::Kind::Skipped};
  ProofClaim claim{*shared};

  SCRIVANTA_CO_TRY(auto key, bond_key(*shared));
  auto bond = key.store->bond_for(key.key);
  if (!bond) co_return std::unexpected(std::string("no bond stored for this device"));
  if (shared->secret_disclosed.load()) {
    std::optional<Bytes> disclosed;
    {
      std::lock_guard lock(shared->secret_mutex);
      disclosed = shared->disclosed_secret;
    }
    if (!disclosed || *disclosed != bond->secret)
      co_return std::unexpected(std::string("the stored bond is not this pairing's"));
  }

  auto guard = co_await shared->hello_lock.lock();
  const BodyEncoder challenge_body = [](BodyWriter& w) { return w.form(0); };
  auto challenge = co_await proc_request(link, proc::kBond, challenge_body, read_bond_answer);
  if (!challenge) co_return std::unexpected(std::move(challenge.error().text));
  if (challenge->challenge.empty()) co_return std::unexpected(std::string("device issued no bond challenge"));

  SCRIVANTA_CO_TRY(auto identity, host_pairing_identity(*shared));
  const std::string host_id = identity.host_id.hyphenated();
  const Bytes mac = hmac_sha256(bond->secret, challenge->challenge);
  const bool named = shared->bond_host_name.load();
  const std::string host_name = named ? lib::clip_text_64(identity.host_name) : std::string();
  const BodyEncoder proof_body = [&](BodyWriter& w) {
    if (!(w.form(named ? 2 : 1) && w.text(host_id) && w.bytes(mac))) return false;
    return !named || w.text(host_name);
  };
  auto proof = co_await proc_request(link, proc::kBond, proof_body, read_bond_answer);
  if (!proof) co_return std::unexpected(std::move(proof.error().text));

  if (proof->verdict != 0) {
    shared->wire_unlocked.store(true);
    // Without a generation the one recorded stays.
    key.store->update_bond_locked_b(key.key, bond->secret, generation ? generation : bond->proven_generation);
    co_return ProofOutcome{ProofOutcome::Kind::Proven};
  }
  shared->wire_unlocked.store(false);
  key.store->update_bond_locked(key.key, bond->secret);
  co_return ProofOutcome{ProofOutcome::Kind::Refused};
}

namespace {

constexpr int kReproofAttempts = 40;
constexpr auto kReproofPause = std::chrono::milliseconds(250);

asio::awaitable<void> reprove_task(std::shared_ptr<DraftingShared> shared, korrin::host::ActorHandle link,
                                   runtime::Clock& clock) {
  for (;;) {
    std::optional<std::uint32_t> generation;
    {
      std::lock_guard lock(shared->reproof_mutex);
      generation = std::exchange(shared->reproof.pending, std::nullopt);
      if (!generation) {
        shared->reproof.running = false;
        co_return;
      }
    }
    std::optional<std::expected<ProofOutcome, std::string>> outcome;
    for (int attempt = 0; attempt < kReproofAttempts; ++attempt) {
      auto result = co_await prove_bond(shared, link, generation);
      if (!result || result->kind != ProofOutcome::Kind::Skipped) {
        outcome = std::move(result);
        break;
      }
      co_await runtime::sleep_for(clock, kReproofPause);
    }
    if (!outcome) {
      platform::log_event(platform::LogLevel::Debug, kLogTarget,
                          "another proof held the session throughout; it settles the state");
    } else if (!*outcome) {
      platform::log_event(platform::LogLevel::Debug, kLogTarget, "re-proof errored; keeping previous state",
                          {platform::LogField{"error", outcome->error()}});
    } else if ((*outcome)->kind == ProofOutcome::Kind::Proven) {
      platform::log_event(platform::LogLevel::Debug, kLogTarget, "re-proof after bond-generation change succeeded");
    } else {
      platform::log_event(platform::LogLevel::Warn, kLogTarget,
                          "re-proof after bond-generation change refused; bond marked stale");
    }
    shared->bond_changed.raise();
  }
}

}  // namespace

void check_bond_generation(const std::shared_ptr<DraftingShared>& shared, std::uint32_t observed,
                           const korrin::host::ActorHandle& link, runtime::Clock& clock) {
  auto key = bond_key(*shared);
  if (!key) return;
  if (!shared->wire_unlocked.load()) return;
  auto bond = key->store->bond_for(key->key);
  if (!bond) return;
  if (bond->proven_generation == observed) return;
  {
    std::lock_guard lock(shared->reproof_mutex);
    shared->reproof.pending = observed;
    if (shared->reproof.running) return;
    shared->reproof.running = true;
  }
  constexpr std::string_view kReproving = "bond generation not the proven one; re-proving the session";
  if (bond->proven_generation) {
    platform::log_event(
        platform::LogLevel::Debug, kLogTarget, kReproving,
        {platform::LogField{"recorded", *bond->proven_generation}, platform::LogField{"observed", observed}});
  } else {
    platform::log_event(platform::LogLevel::Debug, kLogTarget, kReproving, {platform::LogField{"observed", observed}});
  }
  auto* rt = runtime::Runtime::current();
  if (rt == nullptr) {  // outside the runtime nothing can run the re-proof; the next hello proves
    std::lock_guard lock(shared->reproof_mutex);
    shared->reproof = ReproofState{};
    return;
  }
  std::move(runtime::spawn(rt->executor(), reprove_task(shared, link, clock))).detach();
}

}  // namespace scrivanta::drafting_driver
