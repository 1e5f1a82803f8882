#include "scrivanta/update_orchestrator/drafting_offline/http_downloader.hpp"

#include <limits>

namespace scrivanta::update_orchestrator::drafting_offline {

namespace http = platform::http;
using download::DownloadError;

std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view value = *header;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return std::nullopt;
  }
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && space(value.front())) value.remove_prefix(1);
  while (!value.empty() && space(value.back())) value.remove_suffix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    seconds = seconds * 10 + d;
  }
  return seconds;
}

namespace {

class WriterSink final : public Sink {
 public:
  explicit WriterSink(download::HashingWriter& writer) : writer_(writer) {}
  std::expected<void, std::string> write_all(std::string_view chunk) override {
    if (auto written = writer_.write(chunk); !written) {
      const auto& e = written.error();
      return std::unexpected(e.kind == DownloadError::Kind::Io ? e.error : e.display());
    }
    return {};
  }

 private:
  download::HashingWriter& writer_;
};

}  // namespace

download::StreamingSource streaming_source(Downloader& downloader) {
  return [&downloader](std::string_view url, download::HashingWriter& writer, std::uint64_t limit,
                       const std::atomic<bool>& cancel) -> std::expected<void, DownloadError> {
    WriterSink sink(writer);
    auto fetched = downloader.fetch_cancellable(url, sink, limit, cancel);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    return {};
  };
}

std::expected<http::Client, DownloadError> HttpDownloader::client() {
  std::lock_guard lock(mutex_);
  if (!client_) {
    // No User-Agent of its own: the header is left out.
    auto made = http::Client::create({.user_agent = "", .ca_file = options_.ca_file, .resolve = options_.resolve});
    if (!made) return std::unexpected(DownloadError::fetch("build http client: " + made.error().display()));
    client_.emplace(std::move(*made));
  }
  return *client_;
}

std::expected<std::uint64_t, DownloadError> HttpDownloader::fetch(std::string_view url, Sink& sink,
                                                                  std::uint64_t limit) {
  const std::atomic<bool> never{false};
  return fetch_cancellable(url, sink, limit, never);
}

std::expected<std::uint64_t, DownloadError> HttpDownloader::fetch_cancellable(std::string_view url, Sink& sink,
                                                                              std::uint64_t limit,
                                                                              const std::atomic<bool>& cancel) {
  if (auto allowed = check_url_policy(options_.dev_loopback, url, options_.hosts); !allowed)
    return std::unexpected(std::move(allowed.error()));
  auto client = this->client();
  if (!client) return std::unexpected(std::move(client.error()));
  if (cancel.load(std::memory_order_acquire)) return std::unexpected(DownloadError::fetch("download cancelled"));

  http::Request request{.method = http::Method::Get, .url = std::string(url)};
  request.max_redirects = 16;  // the redirect decision stops the chain after four
  request.redirect_hook = [loopback = options_.dev_loopback, hosts = options_.hosts](
                              std::span<const std::string> requested, std::string_view target) {
    return redirect_decision(loopback, requested, target, hosts);
  };
  request.connect_timeout = kConnectTimeout;
  request.stall_timeout = options_.read_timeout;
  request.total_timeout = kWholeRequest;
  request.cancel_flag = &cancel;
  // One byte over the limit is still taken from the connection, so the chunk that crosses it is
  // seen (and refused) here rather than cut short by the client.
  request.body_limit = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::uint64_t total = 0;
  std::optional<DownloadError> failure;
  request.body_sink = [&](std::string_view chunk) -> std::expected<void, std::string> {
    if (cancel.load(std::memory_order_acquire)) {
      failure = DownloadError::fetch("download cancelled");
      return std::unexpected(std::string("cancelled"));
    }
    if (chunk.size() > limit - std::min(total, limit)) {
      failure = DownloadError::too_large(limit);
      return std::unexpected(std::string("over the limit"));
    }
    total += chunk.size();
    if (auto written = sink.write_all(chunk); !written) {
      failure = DownloadError::fetch("write: " + written.error());
      return std::unexpected(written.error());
    }
    return {};
  };
  auto response = client->perform(request);
  if (failure) return std::unexpected(std::move(*failure));
  if (!response) {
    const auto& e = response.error();
    switch (e.kind) {
      case http::HttpError::Kind::Cancelled: return std::unexpected(DownloadError::fetch("download cancelled"));
      case http::HttpError::Kind::TooLarge: return std::unexpected(DownloadError::too_large(limit));
      default:
        // The client's own texts carry no URL; a failure once body bytes arrived is a read.
        return std::unexpected(DownloadError::fetch(total > 0 ? "read body: " + e.display() : e.display()));
    }
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(DownloadError::http(static_cast<std::uint16_t>(response->status),
                                               retry_after_seconds(response->header("Retry-After"))));
  }
  return total;
}

}  // namespace scrivanta::update_orchestrator::drafting_offline
