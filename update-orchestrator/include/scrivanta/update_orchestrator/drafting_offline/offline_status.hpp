#pragma once
// What a drafting device reports about its offline update, as the drafting driver decodes it:
// its status record, its presence on a link, and its verdict on release notes. Plain records;
// the device-side steps read them, and any field may hold any value a device sends.

#include <cstdint>
#include <optional>
#include <string>

#include "scrivanta/update_orchestrator/drafting_offline/reasons.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

enum class DeviceState : std::uint8_t {
  Idle,
  Receiving,
  Verifying,
  NeedArchives,
  AwaitingConfirm,
  Staged,
  Installing,
  Failed,
  Unknown,
};

enum class JobKind : std::uint8_t { Index, Archives, Other, None };

// The device's record of its last install.
enum class RecordKind : std::uint8_t { Success, Failure, RolledBack, None };

struct OfflineStatus {
  std::string running_version{};
  std::string target_version{};  // empty: no job
  std::string udid{};
  std::string model{};
  std::string distribution{};
  std::string arch{};
  std::string record_version{};
  std::uint8_t record_kind = static_cast<std::uint8_t>(RecordKind::None);
  std::uint64_t received = 0;
  std::uint64_t job_size = 0;
  std::uint32_t job_id = 0;  // 0: none
  std::uint8_t job_kind = static_cast<std::uint8_t>(JobKind::None);
  std::uint8_t device_state = static_cast<std::uint8_t>(DeviceState::Idle);
  std::uint8_t reason = kNoReason;
  friend bool operator==(const OfflineStatus&, const OfflineStatus&) = default;
};

// The status's fields read the way the steps take them: a state beyond the known ones is
// unknown, a job kind beyond them none, a record kind beyond them a failure, and a reason byte
// past the last known one a device reason nobody knows.
DeviceState state_of(const OfflineStatus& status);
JobKind job_kind_of(const OfflineStatus& status);
RecordKind record_kind_of(const OfflineStatus& status);
std::optional<OfflineUpdateError> reason_of(const OfflineStatus& status);

// Whether udid, model, running version, distribution and arch are all there.
bool identity_complete(const OfflineStatus& status);

// "idle", "receiving", … "unknown".
std::string_view api_text(DeviceState state);

// Whether the device is on a link now, and which link: the identity changes every time the
// device comes back on a new one.
struct Presence {
  bool present = false;
  std::uint64_t link = 0;
  friend bool operator==(const Presence&, const Presence&) = default;
};

// What the device did with the release notes handed to it.
struct NotesOutcome {
  enum class Kind : std::uint8_t { Kept, NotThisVersion, NoTransfer, Invalid, Unavailable, Unknown };
  Kind kind = Kind::Unknown;
  std::uint32_t raw = 0;  // Unknown: the device's value

  // "Kept", "NotThisVersion", … "Unknown(7)".
  std::string debug() const;
  friend bool operator==(const NotesOutcome&, const NotesOutcome&) = default;
};

}  // namespace scrivanta::update_orchestrator::drafting_offline
