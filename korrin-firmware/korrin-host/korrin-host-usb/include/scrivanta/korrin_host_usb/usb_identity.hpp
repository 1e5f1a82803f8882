#pragma once

// The USB identities under which a Korrin keyboard enumerates.

#include <cstdint>

namespace korrin::host {

inline constexpr std::uint16_t kKorrinVendorId = 0x39B6;
inline constexpr std::uint16_t kKorrinProductId = 0x0041;
inline constexpr std::uint16_t kKorrinRecoveryProductId = 0x0141;
inline constexpr std::uint16_t kPidCodesVendorId = 0x1209;
inline constexpr std::uint16_t kPidCodesProductId = 0x0001;

// The keyboard's normal and recovery-mode products under its own vendor id, and its id under the
// shared open-source vendor id.
constexpr bool is_korrin_identity(std::uint16_t vendor_id, std::uint16_t product_id) {
  if (vendor_id == kKorrinVendorId) return ((product_id - kKorrinProductId) & 0xFEFF) == 0;
  return vendor_id == kPidCodesVendorId && product_id == kPidCodesProductId;
}

// A keyboard in recovery mode exposes a serial console instead of the command interface.
constexpr bool is_recovery_mode(std::uint16_t vendor_id, std::uint16_t product_id) {
  return vendor_id == kKorrinVendorId && product_id == kKorrinRecoveryProductId;
}

}  // namespace korrin::host
