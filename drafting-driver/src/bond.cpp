#include "scrivanta/drafting_driver/bond.hpp"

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

}  // namespace scrivanta::drafting_driver
