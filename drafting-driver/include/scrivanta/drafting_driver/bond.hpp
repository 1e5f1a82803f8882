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

namespace scrivanta::drafting_driver {

inline constexpr std::uint64_t kPairingBit = std::uint64_t{1} << 37;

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
