#pragma once
// The state the device.offlineUpdate.* methods share: the per-device cancel marks (the claim
// table), operation and step locks, the running jobs with the accepting flag under the job guard,
// the latest progress of each device and the 64-slot progress channel. It is also the offline
// updates' coordinator for system.prepareForLifecycle.
//
//   auto hub = OfflineUpdateHub::create(device_manager, updater);
//   publish_progress(*hub, progress);                 // latest, then the channel
//   co_await stop_job(hub, device_id, kNoDeviceState, api::OfflineUpdateError::Cancelled);
//
// The blocking mutexes are held for one map operation only, never across a wait and never two
// at once. Lock entries are made only for registered devices (through resolve_device_link) or
// for a device that has a job entry, so requests for invented ids cannot grow the lock maps.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/api/firmware_results.hpp"
#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/lifecycle.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/offline_update_claims.hpp"
#include "scrivanta/platform/log/telemetry_sink.hpp"
#include "scrivanta/platform/os/inhibit.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/offline_updater.hpp"
#include "scrivanta/update_orchestrator/records.hpp"

namespace scrivanta::ipc_server::offline_update {

namespace asio = boost::asio;
namespace json = protocol::json;
namespace dd = device_driver;
using protocol::JsonRpcError;
using update_orchestrator::drafting_offline::DeviceLinkError;

inline constexpr std::string_view kLogTarget = "scrivanta_ipc_server::offline_update";
inline constexpr std::size_t kEventSlots = 64;
// The read buffer of an update file on its way to the device.
inline constexpr std::size_t kFileBufferBytes = 64 * 1024;
// A device state byte of 9 and a reason byte of 40 mean none.
inline constexpr std::uint8_t kNoDeviceState = 9;
inline constexpr std::uint8_t kNoReason = 40;

// The service's telemetry as the offline updates use it: a usage event passed on only with the
// user's consent, and an anomaly sent as a crash-report message only with the user's consent.
using OfflineTelemetry = platform::telemetry::OfflineUpdateReporter;

using LockMap = std::unordered_map<std::string, std::shared_ptr<runtime::AsyncMutex>>;
// One of the two per-device lock maps, shared by reference count.
struct SharedLocks {
  std::mutex mutex;
  LockMap locks;
};

class OfflineUpdateHub final : public lifecycle::UpdateCoordinator,
                               public std::enable_shared_from_this<OfflineUpdateHub> {
 public:
  // One job task handle per device that ran a job; a finished job's entry stays until the next
  // start replaces it or stop_job removes it. Dropping a handle detaches the task.
  using Jobs = std::unordered_map<std::string, runtime::Task<void>>;

  // Holds the job guard while it lives.
  class LockedJobs {
   public:
    Jobs& jobs() { return owner_->jobs_; }
    bool accepting() const { return owner_->accepting_; }
    void set_accepting(bool accepting) {
      owner_->accepting_ = accepting;
      owner_->accepting_seen_.store(accepting, std::memory_order_release);
    }
    // Keeps the view the managed stop polls in step with the map; call after changing jobs().
    void publish_jobs();

   private:
    friend class OfflineUpdateHub;
    LockedJobs(runtime::MutexGuard guard, OfflineUpdateHub* owner) : guard_(std::move(guard)), owner_(owner) {}
    runtime::MutexGuard guard_;
    OfflineUpdateHub* owner_;
  };

  // `updater` may be null (a service without a release server): no verdicts, nothing in flight,
  // and a job ends at once as not configured. Without `telemetry` nothing is recorded; without
  // `inhibitor` a job does not keep the computer awake.
  static std::shared_ptr<OfflineUpdateHub> create(
      std::shared_ptr<dd::DeviceManager> device_manager,
      std::shared_ptr<update_orchestrator::drafting_offline::OfflineUpdater> updater,
      std::shared_ptr<const OfflineTelemetry> telemetry = nullptr,
      std::shared_ptr<const platform::SleepInhibitor> inhibitor = nullptr);

  const std::shared_ptr<dd::DeviceManager> device_manager;
  const std::shared_ptr<update_orchestrator::drafting_offline::OfflineUpdater> updater;
  const std::shared_ptr<const OfflineTelemetry> telemetry;
  const std::shared_ptr<const platform::SleepInhibitor> inhibitor;
  // Created without a receiver; each subscription adds one.
  runtime::BroadcastSender<api::OfflineUpdateProgress> events{kEventSlots};
  const std::shared_ptr<ClaimTable> cancel_marks = std::make_shared<ClaimTable>();
  const std::shared_ptr<SharedLocks> operation_locks = std::make_shared<SharedLocks>();
  const std::shared_ptr<SharedLocks> step_locks = std::make_shared<SharedLocks>();

  asio::awaitable<LockedJobs> lock_jobs();

  // The latest progress of each device; the mutex is held for one map operation.
  std::optional<api::OfflineUpdateProgress> latest_progress(std::string_view device_id) const;
  void store_latest(const api::OfflineUpdateProgress& progress);

  // Running jobs (as last published under the guard) plus the updater's downloads in flight,
  // read without the guard: the managed stop polls it.
  std::uint64_t active() const;
  // The accepting flag as last set under the guard, read without it.
  bool is_accepting() const { return accepting_seen_.load(std::memory_order_acquire); }

  // Running jobs plus the updater's downloads in flight; accepting = (that sum != 0).
  asio::awaitable<std::uint64_t> count_active_and_close_if_idle() override;
  asio::awaitable<void> reopen() override;

 private:
  OfflineUpdateHub(std::shared_ptr<dd::DeviceManager> device_manager,
                   std::shared_ptr<update_orchestrator::drafting_offline::OfflineUpdater> updater,
                   std::shared_ptr<const OfflineTelemetry> telemetry,
                   std::shared_ptr<const platform::SleepInhibitor> inhibitor);

  runtime::AsyncMutex job_guard_;
  Jobs jobs_;              // under job_guard_
  bool accepting_ = true;  // under job_guard_
  std::atomic<bool> accepting_seen_{true};
  mutable std::mutex published_mutex_;
  std::vector<runtime::AbortHandle> published_jobs_;  // under published_mutex_
  mutable std::mutex latest_mutex_;
  std::unordered_map<std::string, api::OfflineUpdateProgress> latest_;
};

using HubHandle = std::shared_ptr<OfflineUpdateHub>;

// The params of check, start, cancel, status and subscribe: {"device_id"} or [device_id].
struct OfflineUpdateDeviceRequest {
  std::string device_id;
};
const json::Type& json_type(json::TypeTag<OfflineUpdateDeviceRequest>);

// -32602 "<method> params: <error>" or "<method>: device_id must not be empty".
std::expected<OfflineUpdateDeviceRequest, JsonRpcError> read_device_request(std::string_view method,
                                                                            const json::Value& params);

// The device's lock from the map, an unlocked one inserted first when there is none. Callers
// pass only ids of registered devices or of devices with a job entry.
std::shared_ptr<runtime::AsyncMutex> device_lock(SharedLocks& locks, const std::string& device_id);

// The way to one device for the device steps, and the offline updater's device for a job. It
// holds no session: every operation looks the device's USB session up again, so a device that
// came back is reached on its new link.
class OfflineDeviceLink final : public update_orchestrator::drafting_offline::OfflineDevice {
 public:
  template <typename T>
  using Answer = asio::awaitable<std::expected<T, DeviceLinkError>>;
  using UpdaterStatus = update_orchestrator::drafting_offline::OfflineStatus;

  OfflineDeviceLink(std::string device_id, std::shared_ptr<dd::DeviceManager> device_manager,
                    std::shared_ptr<runtime::AsyncMutex> step_lock, std::shared_ptr<ClaimTable> cancel_marks,
                    std::shared_ptr<runtime::AsyncMutex> operation_lock, dd::DeviceFamily family)
      : device_id_(std::move(device_id)),
        device_manager_(std::move(device_manager)),
        step_lock_(std::move(step_lock)),
        cancel_marks_(std::move(cancel_marks)),
        operation_lock_(std::move(operation_lock)),
        family_(family) {}

  std::string device_id() const override { return device_id_; }
  dd::DeviceFamily family() const { return family_; }

  // The device-side operations as the driver answers them.
  Answer<dd::OfflineStatus> read_status();
  // Under the device's operation lock; refused with Wire "a cancel is in progress" while a
  // cancel for the device holds a mark, before anything is sent.
  Answer<dd::OfflineStatus> begin_transfer(std::uint8_t kind, dd::Sha256Bytes sha256, std::uint64_t total,
                                           std::string label);
  Answer<dd::OfflineStatus> commit_transfer(std::uint32_t job);
  Answer<dd::OfflineStatus> abort(std::uint32_t job);
  Answer<std::vector<dd::OfflinePlanRow>> read_plan();
  // Streams the file through a reader with a 64 KiB buffer. A path holding a NUL byte or a file
  // that cannot be opened fails with Wire before any session is looked up.
  Answer<std::optional<dd::OfflineStatus>> send_file(std::uint32_t job, std::string path, std::uint64_t start,
                                                     std::uint64_t total, dd::ChunkProgress progress);
  Answer<dd::NotesOutcome> send_release_notes(std::uint32_t job, std::string version, std::string notes);
  asio::awaitable<bool> is_connected();

  // The device's USB session when it is alive and reports capabilities; else none.
  asio::awaitable<std::optional<dd::SessionHandle>> usable_session();

  // The updater's device over the operations above. The device has no request of its own to take
  // a stopped job up again: resume reads its status, from which the steps go on.
  Answer<UpdaterStatus> status() override;
  Answer<UpdaterStatus> begin(std::uint8_t kind, update_orchestrator::drafting_offline::Sha256 digest,
                              std::uint64_t size, std::string host_name) override;
  Answer<UpdaterStatus> resume(std::uint32_t job_id) override;
  Answer<UpdaterStatus> commit(std::uint32_t job_id) override;
  Answer<std::vector<update_orchestrator::drafting_offline::PlanEntry>> plan() override;
  Answer<ChunksEnd> send_chunks(std::uint32_t job_id, std::filesystem::path bundle, std::uint64_t offset,
                                std::uint64_t total,
                                update_orchestrator::drafting_offline::ProgressReporter& reporter) override;
  Answer<update_orchestrator::drafting_offline::NotesOutcome> send_notes(std::uint32_t job_id, std::string version,
                                                                         std::string notes) override;
  // Present while the device has a usable USB session; the link number grows with every new
  // session, so a device back from its reboot is told apart from one that never left.
  asio::awaitable<update_orchestrator::drafting_offline::Presence> presence() override;
  // Under the device's step lock, so attestations for one device take turns.
  asio::awaitable<std::expected<update_orchestrator::drafting_offline::Attestation,
                                update_orchestrator::drafting_offline::AttestFailure>>
  attest(std::string method, std::string path, update_orchestrator::drafting_offline::Sha256 digest,
         std::string nonce) override;

  // The transfer kinds the last status read through status() listed.
  std::vector<dd::TransferKind> last_accepted_kinds() const;

 private:
  // The usable session that has the drafting-class surface, or why there is none.
  asio::awaitable<std::expected<dd::SessionHandle, DeviceLinkError>> surface_session();

  std::string device_id_;
  std::shared_ptr<dd::DeviceManager> device_manager_;
  std::shared_ptr<runtime::AsyncMutex> step_lock_;
  std::shared_ptr<ClaimTable> cancel_marks_;
  std::shared_ptr<runtime::AsyncMutex> operation_lock_;
  dd::DeviceFamily family_;
  mutable std::mutex seen_mutex_;
  std::weak_ptr<dd::DeviceSession> last_session_;  // under seen_mutex_
  std::uint64_t link_number_ = 0;                  // under seen_mutex_
  std::vector<dd::TransferKind> accepted_kinds_;   // under seen_mutex_
};

// The driver's status as the updater's steps read it.
update_orchestrator::drafting_offline::OfflineStatus updater_status(const dd::OfflineStatus& status);

// A plain-message (or missing-operation) failure is Unsupported with its text; any other is Wire
// with its display text.
DeviceLinkError link_error_of(const dd::OperationError& error);

// -32602 "no such device: <device_id>" when the device manager has no primary session.
asio::awaitable<std::expected<std::shared_ptr<OfflineDeviceLink>, JsonRpcError>> resolve_device_link(
    HubHandle hub, std::string device_id);

// Stores the progress as the device's latest, then sends it to the subscribers (skipped when
// there are none). Never waits.
void publish_progress(OfflineUpdateHub& hub, const api::OfflineUpdateProgress& progress);

// Removes the device's job entry, aborts its task and waits for it to end; publishes a cancelled
// progress when the job was running or the latest progress is not final.
asio::awaitable<void> stop_job(HubHandle hub, std::string device_id, std::uint8_t device_state,
                               std::optional<api::OfflineUpdateError> reason);

// The reason byte's name; empty text for 40 (none) and beyond.
std::string reason_text(std::uint8_t reason);

// Whether the phase ends a job: ready_on_device, done, up_to_date, failed, cancelled.
bool is_final_phase(api::OfflineUpdatePhase phase);

// The status answer as the status method fills it. The reason of unsupported_reason is 0
// needs_wifi_update, 1 not_a_drafting_device, 2 needs_usb, 3 none.
struct OfflineUpdateStatus {
  bool supported = false;
  std::uint8_t unsupported_reason = 3;
  std::uint8_t gate_reason = kNoReason;
  std::uint8_t device_state = kNoDeviceState;
  std::uint8_t device_reason = kNoReason;
  std::optional<std::string> from_version;
  std::optional<std::string> to_version;
  std::optional<api::LastUpdateResult> last_result;
  std::optional<api::OfflineUpdateProgress> active;
  bool running = false;
  std::optional<api::ServerVerdict> server_verdict;
  bool resumable = false;
  bool cancellable = false;
};

json::Value start_answer(bool started);
json::Value status_answer(const OfflineUpdateStatus& status);
json::Value cancel_answer(bool cancelled, std::uint8_t reason);

// The API's form of the device's state byte; none for 9 and anything past. Its reason byte reads
// through reason_from_byte (none for 40 and past).
std::optional<api::OfflineDeviceState> device_state_of(std::uint8_t state);
std::uint8_t state_byte(const dd::OfflineStatus& status);
std::uint8_t reason_byte(const dd::OfflineStatus& status);

}  // namespace scrivanta::ipc_server::offline_update
