#include "scrivanta/update_orchestrator/drafting_offline/offline_updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>

#include "scrivanta/platform/instance_name.hpp"
#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

namespace fs = std::filesystem;
using platform::LogLevel;

namespace {

struct PhaseNames {
  std::string_view api;
  std::string_view log;
};

constexpr std::array<PhaseNames, 13> kPhases = {{
    {"preparing", "Preparing"},
    {"downloading", "Downloading"},
    {"sending", "Sending"},
    {"verifying", "Verifying"},
    {"awaiting_confirmation", "AwaitingConfirmation"},
    {"staging", "Staging"},
    {"waiting_for_device", "WaitingForDevice"},
    {"ready_on_device", "ReadyOnDevice"},
    {"installing", "Installing"},
    {"done", "Done"},
    {"up_to_date", "UpToDate"},
    {"failed", "Failed"},
    {"cancelled", "Cancelled"},
}};

std::uint32_t clamp32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

std::string reason_name(std::optional<OfflineUpdateError> reason) {
  return reason ? std::string(variant_name(*reason)) : std::string("None");
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a temporary name ("<name>.<pid>-<n>.<suffix>") was made by this process.
bool ours(std::string_view stem) {
  const auto dot = stem.rfind('.');
  const auto tail = dot == std::string_view::npos ? stem : stem.substr(dot + 1);
  const auto dash = tail.find('-');
  if (dash == std::string_view::npos) return false;
  const auto pid = tail.substr(0, dash);
  const auto sequence = tail.substr(dash + 1);
  return is_digits(pid) && is_digits(sequence) && pid == std::to_string(::getpid());
}

bool server_reason(OfflineUpdateError reason) {
  return reason == OfflineUpdateError::ServerUnavailable || reason == OfflineUpdateError::ServerBusy ||
         reason == OfflineUpdateError::OffersDisabled || reason == OfflineUpdateError::ServerRefused;
}

}  // namespace

fs::path offline_cache_dir(const fs::path& cache_root) {
  std::string name = "drafting-offline";
  if (auto instance = platform::instance_name()) name += "-" + *instance;
  return cache_root / name;
}

std::string_view api_text(Phase phase) { return kPhases[static_cast<std::size_t>(phase)].api; }
std::string_view log_name(Phase phase) { return kPhases[static_cast<std::size_t>(phase)].log; }

std::size_t sweep_temporary_files(const fs::path& cache_dir) {
  std::error_code ec;
  fs::directory_iterator it(cache_dir, ec);
  if (ec) return 0;
  std::size_t swept = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::string_view stem = name;
    if (stem.ends_with(".downloading")) {
      stem.remove_suffix(std::string_view(".downloading").size());
    } else if (stem.ends_with(".writing")) {
      stem.remove_suffix(std::string_view(".writing").size());
    } else {
      continue;
    }
    if (ours(stem)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++swept;
  }
  return swept;
}

OfflineUpdater::OfflineUpdater(std::shared_ptr<ReleaseServer> release_server, std::shared_ptr<Downloader> downloader,
                               fs::path cache_dir, std::string host_name, Options options)
    : cache_dir(std::move(cache_dir)),
      host_name(host_name.empty() ? std::string("this computer") : std::move(host_name)),
      release_server(std::move(release_server)),
      downloader(std::move(downloader)),
      held_paths(std::make_shared<FileClaimRegistry>()),
      dev_loopback(options.dev_loopback),
      hosts(std::move(options.hosts)),
      clock(options.clock ? *options.clock : runtime::steady_clock()) {}

std::shared_ptr<OfflineUpdater> OfflineUpdater::create(std::shared_ptr<ReleaseServer> release_server,
                                                       std::shared_ptr<Downloader> downloader, fs::path cache_dir,
                                                       std::string host_name, Options options) {
  if (const auto swept = sweep_temporary_files(cache_dir); swept > 0) {
    platform::log_event(LogLevel::Info, kLogTarget, "offline update: removed temp files an earlier run left",
                        {{"swept", swept}});
  }
  return std::shared_ptr<OfflineUpdater>(new OfflineUpdater(std::move(release_server), std::move(downloader),
                                                            std::move(cache_dir), std::move(host_name),
                                                            std::move(options)));
}

std::shared_ptr<runtime::AsyncMutex> OfflineUpdater::download_gate(const std::string& device_id) {
  std::lock_guard lock(gates_mutex_);
  auto& gate = gates_[device_id];
  if (!gate) gate = std::make_shared<runtime::AsyncMutex>();
  return gate;
}

void OfflineUpdater::clear_server_flags(const std::string& device_id) {
  std::lock_guard lock(outcomes_mutex_);
  if (auto it = outcomes_.find(device_id); it != outcomes_.end()) {
    it->second.stopped_by_server = false;
    it->second.rechecked = false;
  }
}

void OfflineUpdater::note_run_outcome(const std::string& device_id, OfflineUpdateError reason) {
  if (!server_reason(reason)) return;
  std::lock_guard lock(outcomes_mutex_);
  outcomes_[device_id] = ServerOutcome{true, false, reason};
}

void OfflineUpdater::note_server_outcome(const std::string& device_id, std::optional<OfflineUpdateError> reason,
                                         bool from_check) {
  if (reason && !server_reason(*reason)) return;
  std::lock_guard lock(outcomes_mutex_);
  auto& entry = outcomes_[device_id];
  entry.reason = reason;
  if (from_check) entry.rechecked = true;
}

std::optional<ServerVerdict> OfflineUpdater::server_verdict(const std::string& device_id) const {
  std::lock_guard lock(outcomes_mutex_);
  const auto it = outcomes_.find(device_id);
  if (it == outcomes_.end()) return std::nullopt;
  return ServerVerdict{it->second.stopped_by_server && it->second.rechecked, it->second.reason};
}

OfflineFlow::OfflineFlow(std::shared_ptr<OfflineUpdater> updater_, OfflineDevice& device_, ProgressSink& sink_)
    : updater(std::move(updater_)),
      device(device_),
      sink(sink_),
      device_id(device_.device_id()),
      started(updater->clock.now()),
      ended(std::make_shared<std::atomic<bool>>(false)),
      held_(updater->held_paths, ended) {}

ProgressRecord progress_snapshot(const OfflineFlow& flow, Phase phase, std::uint64_t bytes_done,
                                 std::uint64_t bytes_total, std::optional<OfflineUpdateError> reason) {
  ProgressRecord record;
  record.device_id = flow.device_id;
  record.from_version = flow.from_version;
  record.to_version = flow.to_version;
  record.phase = phase;
  record.bytes_done = clamp32(bytes_done);
  record.bytes_total = clamp32(bytes_total);
  record.device_state = flow.device_state;
  record.reason = reason;
  if (flow.needed_known && reason == OfflineUpdateError::NoSpace) record.needed_bytes = clamp32(flow.needed_bytes);
  return record;
}

void set_phase(OfflineFlow& flow, Phase phase, std::uint64_t bytes_done, std::uint64_t bytes_total,
               std::optional<OfflineUpdateError> reason) {
  if (phase != flow.phase) {
    platform::log_event(LogLevel::Debug, kLogTarget, "offline update phase",
                        {{"from", log_name(flow.phase)}, {"to", log_name(phase)}, {"reason", reason_name(reason)}});
  }
  flow.phase = phase;
  flow.sink.progress(progress_snapshot(flow, phase, bytes_done, bytes_total, reason));
}

void anomaly(OfflineFlow& flow, OfflineUpdateError reason, const std::string& detail) {
  platform::log_event(LogLevel::Warn, kLogTarget, "offline update anomaly",
                      {{"reason", api_text(reason)}, {"detail", detail}});
  flow.sink.anomaly(reason, detail);
}

void hold_path(OfflineFlow& flow, const fs::path& path) {
  if (flow.held().holds(path)) return;
  flow.held().claim(path);
}

void discard_file(OfflineUpdater& updater, const fs::path& path) {
  if (updater.held_paths->remove_unless_shared(path)) {
    platform::log_event(LogLevel::Debug, kLogTarget,
                        "offline update: a damaged bundle's file is in use by another flow; kept");
  }
}

}  // namespace scrivanta::update_orchestrator::drafting_offline
