#pragma once
// The blocking download client of the offline update: one URL fetched with a plain GET, its
// body streamed chunk by chunk into a sink, a byte limit, a cancel flag. Every URL and every
// redirect passes the update host policy first.
//
//   auto downloader = std::make_shared<HttpDownloader>(HttpDownloaderOptions{});
//   auto n = downloader->fetch_cancellable(url, sink, limit, flow_ended);   // on a worker thread
//
// The calls block; run them on a blocking worker, never on a thread that drives tasks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/platform/http/client.hpp"
#include "scrivanta/update_orchestrator/download.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/host_policy.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

// Where a download's bytes go: a whole chunk is taken, or the write fails with its text.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::expected<void, std::string> write_all(std::string_view chunk) = 0;
};

class Downloader {
 public:
  virtual ~Downloader() = default;
  // The number of bytes written to the sink.
  virtual std::expected<std::uint64_t, download::DownloadError> fetch(std::string_view url, Sink& sink,
                                                                      std::uint64_t limit) = 0;
  virtual std::expected<std::uint64_t, download::DownloadError> fetch_cancellable(std::string_view url, Sink& sink,
                                                                                  std::uint64_t limit,
                                                                                  const std::atomic<bool>& cancel) = 0;
};

// The Downloader as the streaming source of download::download_file: the file's hashing writer
// becomes the sink.
download::StreamingSource streaming_source(Downloader& downloader);

// The Retry-After header as whole seconds: printable ASCII and tabs, trimmed, decimal digits
// with one optional "+". Anything else (a date, a sign alone, an overflow) gives none.
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header);

struct HttpDownloaderOptions {
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  bool dev_loopback = false;
  UpdateHosts hosts = builtin_update_hosts();
  // Trust anchors instead of the system store, and fixed host answers (tests).
  std::filesystem::path ca_file{};
  std::vector<std::string> resolve{};
};

class HttpDownloader final : public Downloader {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{15};
  static constexpr std::chrono::seconds kWholeRequest{1800};

  explicit HttpDownloader(HttpDownloaderOptions options = {}) : options_(std::move(options)) {}

  std::expected<std::uint64_t, download::DownloadError> fetch(std::string_view url, Sink& sink,
                                                              std::uint64_t limit) override;
  std::expected<std::uint64_t, download::DownloadError> fetch_cancellable(std::string_view url, Sink& sink,
                                                                          std::uint64_t limit,
                                                                          const std::atomic<bool>& cancel) override;
  // The download HTTP client, built on first use; a failed build leaves the cell empty.
  std::expected<platform::http::Client, download::DownloadError> client();

 private:
  HttpDownloaderOptions options_;
  std::mutex mutex_;
  std::optional<platform::http::Client> client_;
};

}  // namespace scrivanta::update_orchestrator::drafting_offline
