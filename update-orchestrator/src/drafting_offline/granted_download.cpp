#include "scrivanta/update_orchestrator/drafting_offline/granted_download.hpp"

#include <algorithm>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/runtime/runtime.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using download::DownloadError;
using platform::LogLevel;

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What one worker run came to.
struct WorkerResult {
  std::optional<std::expected<fs::path, DownloadError>> outcome;  // none: the worker failed
  std::string failure;
};

// The action a worker result asks for: a final answer, or a wait before the next try.
struct Verdict {
  std::optional<GrantedDownload> answer;
  std::chrono::seconds wait{0};
};

Verdict judge(OfflineFlow& flow, const WorkerResult& result, int retries) {
  if (!result.outcome) {
    platform::log_event(LogLevel::Warn, kLogTarget, "offline update: download task failed",
                        {{"error", result.failure}});
    return {OfflineUpdateError::HostInternal};
  }
  if (*result.outcome) return {GrantedDownload(**result.outcome)};
  const DownloadError& e = result.outcome->error();
  switch (e.kind) {
    case DownloadError::Kind::Http:
      if (e.status == 429 || e.status == 503) {
        if (retries >= 3) return {OfflineUpdateError::ServerBusy};
        const auto hinted = std::chrono::seconds(e.retry_after.value_or(10));
        return {std::nullopt, std::min<std::chrono::seconds>(hinted, flow.updater->server_wait_cap)};
      }
      if (e.status == 410) return {GrantedDownload(Gone{})};
      if (e.status >= 400 && e.status <= 499) {
        anomaly(flow, OfflineUpdateError::ServerRefused, "file download HTTP " + std::to_string(e.status));
        return {OfflineUpdateError::ServerRefused};
      }
      [[fallthrough]];
    case DownloadError::Kind::Fetch:
      platform::log_event(LogLevel::Warn, kLogTarget, "offline update: download failed", {{"error", e.display()}});
      return {OfflineUpdateError::ServerUnavailable};
    case DownloadError::Kind::ShaMismatch:
    case DownloadError::Kind::TooLarge:
      platform::log_event(LogLevel::Warn, kLogTarget, "offline update: a download didn't match its digest",
                          {{"error", e.display()}});
      return {OfflineUpdateError::DownloadDamaged};
    case DownloadError::Kind::Io: return {OfflineUpdateError::HostInternal};
  }
  return {OfflineUpdateError::HostInternal};
}

// One transfer on the blocking pool, holding the device's gate until it finishes.
asio::awaitable<WorkerResult> run_worker(OfflineFlow& flow, const std::string& url, const std::string& digest,
                                         std::uint64_t size, const fs::path& path) {
  auto gate = flow.updater->download_gate(flow.device_id);
  runtime::MutexGuard held = co_await gate->lock();
  OfflineUpdater& updater = *flow.updater;
  ++updater.downloads_in_flight;
  auto job = [updater = flow.updater, ended = flow.ended, url, digest, size, path, held = std::move(held)]() mutable {
    WorkerResult result;
    try {
      const auto check = [&](std::string_view target) {
        return check_url_policy(updater->dev_loopback, target, updater->hosts);
      };
      if (!updater->downloader) throw std::runtime_error("no downloader");
      result.outcome = download::download_file(streaming_source(*updater->downloader), url, digest, size, path,
                                               kFileByteCap, check, *ended);
    } catch (const std::exception& e) {
      result.failure = e.what();
    }
    --updater->downloads_in_flight;
    held.unlock();
    return result;
  };
  WorkerResult result;
  try {
    result = co_await runtime::spawn_blocking(std::move(job), runtime::BlockingPool::Network);
  } catch (const std::exception& e) {
    result.failure = e.what();
  }
  co_return result;
}

asio::awaitable<GrantedDownload> attempt(OfflineFlow& flow, const std::string& url, const std::string& digest,
                                         std::uint64_t size, const fs::path& path, int retries);

asio::awaitable<GrantedDownload> after_wait(OfflineFlow& flow, const std::string& url, const std::string& digest,
                                            std::uint64_t size, const fs::path& path, int retries, Verdict verdict) {
  if (verdict.answer) co_return std::move(*verdict.answer);
  set_phase(flow, flow.phase, 0, 0, OfflineUpdateError::ServerBusy);
  co_await runtime::sleep_for(flow.updater->clock, verdict.wait);
  co_return co_await attempt(flow, url, digest, size, path, retries + 1);
}

asio::awaitable<GrantedDownload> attempt(OfflineFlow& flow, const std::string& url, const std::string& digest,
                                         std::uint64_t size, const fs::path& path, int retries) {
  const WorkerResult result = co_await run_worker(flow, url, digest, size, path);
  co_return co_await after_wait(flow, url, digest, size, path, retries, judge(flow, result, retries));
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> parse_digest_hex(std::string_view text) {
  if (text.size() != 64 || !std::all_of(text.begin(), text.end(), is_hex)) return std::nullopt;
  auto bytes = protocol::hex_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

fs::path cache_path_for(const OfflineFlow& flow, std::string_view digest) {
  return flow.updater->cache_dir / protocol::ascii_lower(digest);
}

asio::awaitable<GrantedDownload> download_granted_file(OfflineFlow& flow, std::string url, std::string digest,
                                                       std::uint64_t size) {
  if (!parse_digest_hex(digest)) {
    anomaly(flow, OfflineUpdateError::ServerRefused, "download digest isn't a SHA-256");
    co_return OfflineUpdateError::ServerRefused;
  }
  const fs::path path = cache_path_for(flow, digest);
  hold_path(flow, path);
  if (auto made = download::ensure_private_dir(flow.updater->cache_dir); !made)
    co_return OfflineUpdateError::HostInternal;
  co_return co_await attempt(flow, url, digest, size, path, 0);
}

}  // namespace scrivanta::update_orchestrator::drafting_offline
