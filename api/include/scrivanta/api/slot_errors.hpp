#pragma once
// Errors of the host-slot operations, of adopting the account's slot profiles onto a keyboard,
// and of the keymap and settings rollback. A case that carries another error shows exactly that
// error's text.

#include <cstdint>
#include <string>
#include <variant>

#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/errors_keymap.hpp"

namespace scrivanta::api {

inline constexpr std::uint8_t kHostSlotCount = 4;  // slot indices 0 to 3

class SlotsError final : public platform::ErrorSource {
 public:
  struct EmptyDeviceId {};
  struct SlotIndexOutOfRange {
    std::uint8_t index;
  };
  using Variant =
      std::variant<EmptyDeviceId, SlotIndexOutOfRange, platform::MigrationError, platform::PersistenceStatus>;

  SlotsError(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  // "device id is empty", "slot_index {} out of range (must be 0..4)", the inner text.
  std::string display() const override;
  const platform::ErrorSource* cause() const override;
  std::string debug() const override;

 private:
  Variant v_;
};

class SlotProfileSyncError final : public platform::ErrorSource {
 public:
  using Variant = std::variant<SlotsError, protocol::KeymapBusy>;  // the four SlotsError cases, then keymap busy
  SlotProfileSyncError(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  std::string display() const override;
  const platform::ErrorSource* cause() const override;
  std::string debug() const override;

 private:
  Variant v_;
};

class RollbackError final : public platform::ErrorSource {
 public:
  struct EmptyDeviceId {};
  struct NoSnapshot {
    std::uint64_t timestamp_ms;
  };
  struct ApplyText {
    std::string text;
  };
  // An error that shows a text, kept as that text (its cause stays with the caller's log line).
  struct ApplyError {
    std::string error_text;
  };
  using Variant =
      std::variant<EmptyDeviceId, NoSnapshot, ApplyText, ApplyError, protocol::KeymapBusy, platform::DeviceStoreError>;

  RollbackError(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  // "device id is empty", "no snapshot at timestamp {}", "apply settings to firmware: {}", the
  // keymap-busy text, the device store's text.
  std::string display() const override;
  const platform::ErrorSource* cause() const override;
  std::string debug() const override;

 private:
  Variant v_;
};

}  // namespace scrivanta::api
