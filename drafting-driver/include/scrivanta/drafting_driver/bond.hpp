#pragma once

// The bond of a drafting session: its key in the host's bond store, the host's pairing identity
// as the wire carries it, the bond status a session reports, and the proof that unlocks the
// device's wire (the HMAC-SHA256 of the device's challenge keyed with the stored secret).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "scrivanta/device_driver/device_snapshot.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::drafting_driver {

inline constexpr std::uint64_t kPairingBit = std::uint64_t{1} << 37;
// The length of a pairing secret.
inline constexpr std::size_t kBondSecretLen = 32;

struct BondKey {
  std::shared_ptr<BondStore> store;
  std::string key;
};

// The store and the key, or "pairing unavailable: no host bond store for this session" /
// "pairing unavailable: device has no serial to key a bond by".
std::expected<BondKey, std::string> bond_key(const DraftingShared& shared);

// Not applicable without the pairing bit or a bond key; not paired without a stored bond; stale
// for a stale one; paired otherwise.
dd::PairingState bond_status(const DraftingShared& shared, std::uint64_t capability_bits);

}  // namespace scrivanta::drafting_driver

namespace scrivanta::drafting_driver {

// The host's pairing identity from the session's store, or the bond-key errors and
// "host pairing identity: {}".
std::expected<platform::device_bonds::HostIdentity, std::string> host_pairing_identity(const DraftingShared& shared);
// The host id as 36 characters, 8-4-4-4-12 lowercase hexadecimal digits joined by "-".
std::expected<std::string, std::string> host_id_text(const DraftingShared& shared);

// HMAC-SHA256 of `message` keyed with `key` (a key over 64 bytes is hashed first).
Bytes hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

struct ProofOutcome {
  enum class Kind : std::uint8_t { Skipped, Proven, Refused };
  Kind kind = Kind::Skipped;
  friend bool operator==(const ProofOutcome&, const ProofOutcome&) = default;
};

// The bond proof: the device's challenge (proc 91, form 0), then the MAC of it keyed with the
// stored secret (form 1, or form 2 with the host name when the device names "bond-host-name").
// Skipped when another proof holds the session; an accepted proof unlocks the wire and records
// the bond as proven (with `generation` when given), a refused one locks it and marks the bond
// stale.
asio::awaitable<std::expected<ProofOutcome, std::string>> prove_bond(std::shared_ptr<DraftingShared> shared,
                                                                     korrin::host::ActorHandle link,
                                                                     std::optional<std::uint32_t> generation);

// A device state reported bond generation `observed`: while the wire is unlocked and the stored
// bond's proven generation differs, the generation waits to be proven and one re-proof task per
// session proves it (retrying every 250 ms, 40 times, while another proof holds the session), then
// raises the session's bond-change signal.
void check_bond_generation(const std::shared_ptr<DraftingShared>& shared, std::uint32_t observed,
                           const korrin::host::ActorHandle& link, runtime::Clock& clock = runtime::steady_clock());

}  // namespace scrivanta::drafting_driver
