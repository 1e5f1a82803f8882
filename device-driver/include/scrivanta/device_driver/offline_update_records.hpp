#pragma once
// The records of a drafting device's offline update as the update flow sees them: the device's
// typed update status, the rows of its plan, the outcome of an attestation and of the release
// notes, and the source the update file is streamed from (never held whole).

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scrivanta/protocol/drafting_records.hpp"

namespace scrivanta::device_driver {

// The update flow's transfer kinds; the device numbers them one higher (1 to 3).
enum class TransferKind : std::uint8_t { UpdateFile = 0, ArchivesBundle = 1, Third = 2 };

enum class OfflineState : std::uint8_t {
  Idle,
  Receiving,
  Verifying,
  NeedArchives,
  AwaitingConfirm,
  Staged,
  Installing,
  Failed,
  Unknown,  // a state number this build does not know
};
// "idle", "receiving", ... "failed", "unknown".
std::string_view offline_state_name(OfflineState state);

// The device's reasons for refusing or stopping an update: the first 29 of the offline update's
// reasons (wire values 1 to 28 in order, and UnknownDeviceReason for every value above), read by
// protocol::device_reason_from_wire and named by protocol::api_text.
using DeviceReason = protocol::OfflineUpdateError;
using protocol::device_reason_from_wire;

enum class InstallOutcome : std::uint8_t { Succeeded, Failed, RolledBack };

// The device's update status.
struct OfflineStatus {
  OfflineState state = OfflineState::Idle;
  std::optional<DeviceReason> reason;
  std::uint32_t job = 0;
  std::optional<TransferKind> job_kind;
  std::uint64_t received = 0;  // the device's checkpoint
  std::uint64_t expected = 0;  // the size the transfer was begun with
  std::uint32_t window = 0;
  std::uint32_t chunk_size = 0;
  std::vector<TransferKind> accepted_kinds;  // ascending
  std::uint64_t number_10 = 0;
  std::string firmware_version;
  std::string target_version;
  std::string udid;
  std::string model;
  std::string distribution;
  std::string arch;
  std::uint32_t number_17 = 0;
  std::uint64_t number_18 = 0;
  std::optional<InstallOutcome> install_outcome;
  std::string install_version;
  friend bool operator==(const OfflineStatus&, const OfflineStatus&) = default;
};

// The repository a planned file comes from.
enum class PlanOrigin : std::uint8_t { Maker, DebianSecurity, Debian, Unknown };

// A file the device still needs.
struct OfflinePlanRow {
  std::string path;
  PlanOrigin origin = PlanOrigin::Unknown;
  std::uint32_t origin_code = 0;  // as the device sent it
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
  friend bool operator==(const OfflinePlanRow&, const OfflinePlanRow&) = default;
};

using Sha256Bytes = std::array<std::uint8_t, 32>;

// A request the device signed: the signature, its certificate chain and the algorithm (0 to 2).
struct Attested {
  std::vector<std::uint8_t> signature;
  std::vector<std::uint8_t> chain;
  std::uint8_t algorithm = 0;
  friend bool operator==(const Attested&, const Attested&) = default;
};
// The device gave no attestation, with its reason when it named one.
struct NotAttested {
  std::optional<DeviceReason> reason;
  friend bool operator==(const NotAttested&, const NotAttested&) = default;
};
using AttestationResult = std::variant<Attested, NotAttested>;

// What the device made of the release notes: verdict 0 kept them (its final status 2); 1 to 4
// stand for its final statuses 3 to 6; 5 for any other final status.
struct NotesOutcome {
  std::uint8_t verdict = 5;
  std::uint32_t device_status = 0;
  bool kept() const { return verdict == 0; }
  // "offline update notes: kept", "offline update notes: device answered <status>" (verdicts 1
  // to 4) or "offline update notes: no verdict".
  std::string display() const;
  friend bool operator==(const NotesOutcome&, const NotesOutcome&) = default;
};

// Where the update file's bytes come from: positioned, then read chunk by chunk, so the file is
// never held in memory whole. Errors are texts for the user.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> seek(std::uint64_t offset) = 0;
  // Fills `out` completely from the current position.
  virtual boost::asio::awaitable<std::expected<void, std::string>> read_exact(std::span<std::uint8_t> out) = 0;
};

// Called with the byte count the device has acknowledged, each time it grows (and once at the
// start with the position sending resumes from).
using ChunkProgress = std::function<void(std::uint64_t acknowledged)>;

}  // namespace scrivanta::device_driver
