#pragma once
// A drafting device for the offline-update steps, answering from scripts: each operation takes
// the next answer of its own list (the last one repeats), so a test says what the device reports
// and reads back what it was asked, in order.
//
//   ScriptedOfflineDevice device("usb:DEV1", &clock);
//   device.statuses = {std::unexpected(DeviceError{DeviceLinkError::Wire{"crc"}}), idle};
//   device.presences = {{false, 0}, {true, 2}};           // gone, then back on a new link
//   device.passes = {{.acks = {100, 200}, .end = ScriptedOfflineDevice::AllReceived()}};
//   ... run a step ...
//   EXPECT_EQ(device.calls(), (std::vector<std::string>{"status", "presence", "status"}));
//
// A chunk pass reads the bundle file from its offset up to each acknowledged count (what the
// device got is kept in received_bytes()) and, given a manual clock, moves it on by ack_gap
// before each acknowledgement, the way a device confirms chunks as time passes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/offline_updater.hpp"

namespace scrivanta::testing {

class ScriptedOfflineDevice final : public update_orchestrator::drafting_offline::OfflineDevice {
 public:
  using OfflineStatus = update_orchestrator::drafting_offline::OfflineStatus;
  using DeviceError = update_orchestrator::drafting_offline::DeviceError;
  using NotesOutcome = update_orchestrator::drafting_offline::NotesOutcome;
  using Presence = update_orchestrator::drafting_offline::Presence;
  using PlanEntry = update_orchestrator::drafting_offline::PlanEntry;
  using StatusAnswer = std::expected<OfflineStatus, DeviceError>;

  // The end of a pass in which the device took every byte.
  static std::expected<ChunksEnd, DeviceError> AllReceived() { return ChunksEnd(); }

  // An acknowledgement of every byte of the pass's bundle, whatever its size.
  static constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

  struct Pass {
    std::vector<std::uint64_t> acks;  // byte counts the device confirms, in order (kAll: the total)
    std::expected<ChunksEnd, DeviceError> end = AllReceived();
  };

  explicit ScriptedOfflineDevice(std::string id = "usb:DEV1", runtime::ManualClock* clock = nullptr)
      : id_(std::move(id)), clock_(clock) {}

  std::string device_id() const override { return id_; }
  Answer<std::vector<PlanEntry>> plan() override;
  Answer<OfflineStatus> status() override;
  Answer<OfflineStatus> begin(std::uint8_t kind, update_orchestrator::drafting_offline::Sha256 digest,
                              std::uint64_t size, std::string host_name) override;
  Answer<OfflineStatus> resume(std::uint32_t job_id) override;
  Answer<OfflineStatus> commit(std::uint32_t job_id) override;
  Answer<ChunksEnd> send_chunks(std::uint32_t job_id, std::filesystem::path bundle, std::uint64_t offset,
                                std::uint64_t total,
                                update_orchestrator::drafting_offline::ProgressReporter& reporter) override;
  Answer<NotesOutcome> send_notes(std::uint32_t job_id, std::string version, std::string notes) override;
  boost::asio::awaitable<Presence> presence() override;
  boost::asio::awaitable<std::expected<update_orchestrator::drafting_offline::Attestation,
                                       update_orchestrator::drafting_offline::AttestFailure>>
  attest(std::string method, std::string path, update_orchestrator::drafting_offline::Sha256 digest,
         std::string nonce) override;

  // Scripts (set before the run). An operation with an empty script fails with Unsupported
  // "not scripted"; a receiving begin answer without a job size takes the kind and size asked
  // for (so a script can accept a bundle whose size it does not know); presence without a script is present on link 1;
  // plan without a script answers `entries`.
  std::vector<StatusAnswer> statuses, begins, resumes, commits;
  std::vector<Pass> passes;
  std::vector<std::expected<NotesOutcome, DeviceError>> notes;
  std::vector<Presence> presences;
  std::vector<std::expected<std::vector<PlanEntry>, DeviceError>> plans;
  std::vector<PlanEntry> entries;
  runtime::Clock::duration ack_gap{};

  // What the device was asked, in order: "status", "begin <kind> <size> <host>", "chunks <job> @<offset>",
  // "commit <job>", "resume <job>", "notes <job> <version> <bytes>", "presence", "plan", "attest".
  std::vector<std::string> calls() const;
  std::size_t count(std::string_view operation) const;  // calls whose first word is `operation`
  // The clock's reading at each call (with a clock), in the order of calls().
  std::vector<runtime::Clock::time_point> call_times() const;
  // The bundle bytes the device received in its passes, placed at their offsets.
  std::string received_bytes() const;
  // The notes handed over, in order.
  std::vector<std::string> notes_received() const;
  int attestations = 0;

 private:
  template <typename T>
  T take(std::vector<T>& script, std::size_t& used, const T& fallback);
  void note(std::string call);
  std::expected<ChunksEnd, DeviceError> run_pass(std::uint32_t job_id, const std::filesystem::path& bundle,
                                                 std::uint64_t offset, std::uint64_t total,
                                                 update_orchestrator::drafting_offline::ProgressReporter& reporter);

  std::string id_;
  runtime::ManualClock* clock_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<runtime::Clock::time_point> times_;
  std::size_t statuses_used_ = 0, begins_used_ = 0, resumes_used_ = 0, commits_used_ = 0, passes_used_ = 0,
              notes_used_ = 0, presences_used_ = 0, plans_used_ = 0;
  std::string received_;
  std::vector<std::string> notes_received_;
};

}  // namespace scrivanta::testing
