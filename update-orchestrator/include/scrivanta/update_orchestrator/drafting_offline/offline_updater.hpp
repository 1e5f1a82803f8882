#pragma once
// The offline update's shared coordinator and its per-run flow records: phases and progress
// events, the anomaly log, files of the update cache held by runs, the release server's last
// outcome per device, and the start-up sweep of temporary files an earlier run left.
//
//   auto updater = OfflineUpdater::create(release_server, downloader, offline_cache_dir(paths.cache), host);
//   OfflineFlow flow(updater, device, hub);          // one per run; dropping it ends its downloads
//   set_phase(flow, Phase::Downloading, 0, total, std::nullopt);

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/update_orchestrator/download.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/http_downloader.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/offline_status.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/reasons.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/teswick_client.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

inline constexpr std::string_view kLogTarget = "scrivanta_update_orchestrator::drafting_offline";

enum class Phase : std::uint8_t {
  Preparing,
  Downloading,
  Sending,
  Verifying,
  AwaitingConfirmation,
  Staging,
  WaitingForDevice,
  ReadyOnDevice,
  Installing,
  Done,
  UpToDate,
  Failed,
  Cancelled,
};
std::string_view api_text(Phase phase);  // "preparing", … "cancelled"
std::string_view log_name(Phase phase);  // "Preparing", … "Cancelled"

// Device states as the device reports them; 9 means none yet.
inline constexpr std::uint8_t kNoDeviceState = 9;

// What a progress event carries.
struct ProgressRecord {
  std::string device_id;
  std::optional<std::string> from_version;
  std::optional<std::string> to_version;
  Phase phase = Phase::Preparing;
  std::uint32_t bytes_done = 0;   // larger values clamp
  std::uint32_t bytes_total = 0;  // larger values clamp
  std::uint8_t device_state = kNoDeviceState;
  std::optional<OfflineUpdateError> reason;
  std::optional<std::uint32_t> needed_bytes;  // only with reason no_space, when known
  friend bool operator==(const ProgressRecord&, const ProgressRecord&) = default;
};

// Where a flow's progress events and anomalies go (the service's offline-update hub).
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void progress(const ProgressRecord& record) = 0;
  virtual void anomaly(OfflineUpdateError reason, const std::string& detail) = 0;
};

// One entry of the device's plan: a file it still needs.
// The repository of a planned file: the records module's Origin (kind, and the raw value of an
// unknown one).
using PlanOrigin = Origin::Kind;
struct PlanEntry {
  std::string path;
  Origin origin{};
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> digest{};
};

class ProgressReporter;

// The device a flow updates: every exchange the offline-update steps have with it. The service
// implements it over the drafting driver; tests put a scripted device behind it.
class OfflineDevice : public AttestingDevice {
 public:
  template <typename T>
  using Answer = boost::asio::awaitable<std::expected<T, DeviceError>>;
  // Nothing: the device holds every byte. A status: the device stopped taking chunks.
  using ChunksEnd = std::optional<OfflineStatus>;

  virtual std::string device_id() const = 0;
  virtual Answer<std::vector<PlanEntry>> plan() = 0;
  virtual Answer<OfflineStatus> status() = 0;
  // kind: 0 index, 1 archives.
  virtual Answer<OfflineStatus> begin(std::uint8_t kind, Sha256 digest, std::uint64_t size, std::string host_name) = 0;
  virtual Answer<OfflineStatus> resume(std::uint32_t job_id) = 0;
  virtual Answer<OfflineStatus> commit(std::uint32_t job_id) = 0;
  // Streams the file from `offset`; tells `reporter` each acknowledged byte count as it comes.
  virtual Answer<ChunksEnd> send_chunks(std::uint32_t job_id, std::filesystem::path bundle, std::uint64_t offset,
                                        std::uint64_t total, ProgressReporter& reporter) = 0;
  virtual Answer<NotesOutcome> send_notes(std::uint32_t job_id, std::string version, std::string notes) = 0;
  // Never fails.
  virtual boost::asio::awaitable<Presence> presence() = 0;
};

struct PreparedBundle {
  std::filesystem::path path;
  std::vector<std::filesystem::path> member_files;
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t size = 0;
  friend bool operator==(const PreparedBundle&, const PreparedBundle&) = default;
};

struct ServerOutcome {
  bool stopped_by_server = false;
  bool rechecked = false;
  std::optional<OfflineUpdateError> reason;
};

struct ServerVerdict {
  bool replaces_stop = false;
  std::optional<OfflineUpdateError> reason;
  friend bool operator==(const ServerVerdict&, const ServerVerdict&) = default;
};

// The update cache inside the service's cache folder: "drafting-offline", or
// "drafting-offline-<instance>" for a named instance, so that one instance's start-up sweep never
// removes another instance's downloads in flight.
std::filesystem::path offline_cache_dir(const std::filesystem::path& cache_root);

class OfflineUpdater {
 public:
  struct Options {
    // The update's time; the waits for busy servers sleep on it.
    runtime::Clock* clock = nullptr;
    bool dev_loopback = false;
    UpdateHosts hosts = builtin_update_hosts();
  };

  // Sweeps temporary files of other processes from the cache first, then builds the record.
  static std::shared_ptr<OfflineUpdater> create(std::shared_ptr<ReleaseServer> release_server,
                                                std::shared_ptr<Downloader> downloader, std::filesystem::path cache_dir,
                                                std::string host_name, Options options);
  static std::shared_ptr<OfflineUpdater> create(std::shared_ptr<ReleaseServer> release_server,
                                                std::shared_ptr<Downloader> downloader, std::filesystem::path cache_dir,
                                                std::string host_name) {
    return create(std::move(release_server), std::move(downloader), std::move(cache_dir), std::move(host_name), {});
  }

  const std::filesystem::path cache_dir;
  const std::string host_name;
  const std::chrono::seconds status_poll{1};
  const std::chrono::seconds verify_deadline{1200};
  const std::chrono::seconds confirm_window{150};
  const std::chrono::seconds staging_bound{1800};
  const std::chrono::seconds device_return_wait{600};
  const std::chrono::seconds install_deadline{1800};
  const std::chrono::seconds identity_wait{600};
  const std::chrono::seconds server_wait_cap{120};
  const std::chrono::milliseconds progress_interval{250};
  const std::shared_ptr<ReleaseServer> release_server;
  const std::shared_ptr<Downloader> downloader;
  std::atomic<std::size_t> downloads_in_flight{0};
  const std::shared_ptr<FileClaimRegistry> held_paths;
  const bool dev_loopback;
  const UpdateHosts hosts;
  runtime::Clock& clock;

  // The device's download gate, created on first use and kept.
  std::shared_ptr<runtime::AsyncMutex> download_gate(const std::string& device_id);

  void clear_server_flags(const std::string& device_id);
  void note_run_outcome(const std::string& device_id, OfflineUpdateError reason);
  void note_server_outcome(const std::string& device_id, std::optional<OfflineUpdateError> reason, bool from_check);
  std::optional<ServerVerdict> server_verdict(const std::string& device_id) const;

 private:
  OfflineUpdater(std::shared_ptr<ReleaseServer> release_server, std::shared_ptr<Downloader> downloader,
                 std::filesystem::path cache_dir, std::string host_name, Options options);

  std::mutex gates_mutex_;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>> gates_;
  mutable std::mutex outcomes_mutex_;
  std::map<std::string, ServerOutcome> outcomes_;
};

// Removes the temporary files ("….writing", "….downloading") of other processes from the
// folder; answers how many were removed. An unreadable folder sweeps nothing.
std::size_t sweep_temporary_files(const std::filesystem::path& cache_dir);

// One run of the offline update for one device. Dropping it sets `ended` (which stops its file
// downloads) and releases the files it holds.
class OfflineFlow {
 public:
  OfflineFlow(std::shared_ptr<OfflineUpdater> updater, OfflineDevice& device, ProgressSink& sink);
  OfflineFlow(const OfflineFlow&) = delete;
  OfflineFlow& operator=(const OfflineFlow&) = delete;

  const std::shared_ptr<OfflineUpdater> updater;
  OfflineDevice& device;
  ProgressSink& sink;
  const std::string device_id;
  const runtime::Clock::time_point started;
  bool needed_known = false;
  std::uint64_t needed_bytes = 0;
  std::uint8_t baseline_kind = 3;
  std::string baseline_version;
  bool baseline_frozen = false;
  std::optional<std::string> from_version;
  std::optional<std::string> to_version;
  std::optional<UpdateIdentity> identity;
  std::optional<PreparedBundle> index_bundle;
  std::optional<PreparedBundle> archives_bundle;
  const std::shared_ptr<std::atomic<bool>> ended;
  std::optional<Offer> cached_offer;
  std::uint64_t bytes_sent = 0;
  bool index_resent = false;
  bool notes_sent = false;
  std::uint8_t device_state = kNoDeviceState;
  Phase phase = Phase::Preparing;

  FileClaims& held() { return held_; }

 private:
  FileClaims held_;  // declared last: released first when the flow goes
};

void set_phase(OfflineFlow& flow, Phase phase, std::uint64_t bytes_done, std::uint64_t bytes_total,
               std::optional<OfflineUpdateError> reason);
ProgressRecord progress_snapshot(const OfflineFlow& flow, Phase phase, std::uint64_t bytes_done,
                                 std::uint64_t bytes_total, std::optional<OfflineUpdateError> reason);
void anomaly(OfflineFlow& flow, OfflineUpdateError reason, const std::string& detail);
void hold_path(OfflineFlow& flow, const std::filesystem::path& path);
void discard_file(OfflineUpdater& updater, const std::filesystem::path& path);

}  // namespace scrivanta::update_orchestrator::drafting_offline
