#pragma once
// Errors of the host-slot operations, of adopting the account's slot profiles onto a keyboard,
// and of the keymap and settings rollback. A case that carries another error shows exactly that
// error's text.

#include <cstdint>
#include <string>
#include <variant>

#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/error_cases.hpp"
#include "scrivanta/protocol/errors_keymap.hpp"

namespace scrivanta::api {

inline constexpr std::uint8_t kHostSlotCount = 4;  // slot indices 0 to 3

namespace slots_error {
struct EmptyDeviceId {
  std::string display() const { return "device id is empty"; }
  std::string diagnostic() const { return "EmptyDeviceId"; }
};
struct SlotIndexOutOfRange {
  std::uint8_t index;
  std::string display() const;  // "slot_index {} out of range (must be 0..4)"
  std::string diagnostic() const;
};
// A refusal told in words (a device id that names no device folder, for one).
struct Message {
  std::string text;
  std::string display() const { return text; }
  std::string diagnostic() const;  // Message("..")
};
}  // namespace slots_error

class SlotsError final
    : public platform::CaseErrorSource<slots_error::EmptyDeviceId, slots_error::SlotIndexOutOfRange,
                                       slots_error::Message, protocol::Named<"Persistence", platform::MigrationError>,
                                       protocol::Named<"Store", platform::PersistenceStatus>> {
 public:
  using EmptyDeviceId = slots_error::EmptyDeviceId;
  using SlotIndexOutOfRange = slots_error::SlotIndexOutOfRange;
  using Message = slots_error::Message;
  using CaseErrorSource::CaseErrorSource;
};

// The four SlotsError cases (shown as the SlotsError itself), then keymap busy.
class SlotProfileSyncError final
    : public platform::CaseErrorSource<SlotsError, protocol::Named<"KeymapBusy", protocol::KeymapBusy>> {
 public:
  using CaseErrorSource::CaseErrorSource;
};

namespace rollback_error {
struct EmptyDeviceId {
  std::string display() const { return "device id is empty"; }
  std::string diagnostic() const { return "EmptyDeviceId"; }
};
struct NoSnapshot {
  std::uint64_t timestamp_ms;
  std::string display() const;  // "no snapshot at timestamp {}"
  std::string diagnostic() const;
};
struct ApplyText {
  std::string text;
  std::string display() const { return "apply settings to firmware: " + text; }
  std::string diagnostic() const;  // Apply("..")
};
// An error that shows a text, kept as that text (its cause stays with the caller's log line).
struct ApplyError {
  std::string error_text;
  std::string display() const { return "apply settings to firmware: " + error_text; }
  std::string diagnostic() const;  // ApplyDevice("..")
};
}  // namespace rollback_error

// The keymap-busy text and the device store's text are theirs unchanged.
class RollbackError final : public platform::CaseErrorSource<rollback_error::EmptyDeviceId, rollback_error::NoSnapshot,
                                                             rollback_error::ApplyText, rollback_error::ApplyError,
                                                             protocol::Named<"KeymapBusy", protocol::KeymapBusy>,
                                                             protocol::Named<"Store", platform::DeviceStoreError>> {
 public:
  using EmptyDeviceId = rollback_error::EmptyDeviceId;
  using NoSnapshot = rollback_error::NoSnapshot;
  using ApplyText = rollback_error::ApplyText;
  using ApplyError = rollback_error::ApplyError;
  using CaseErrorSource::CaseErrorSource;
};

}  // namespace scrivanta::api
