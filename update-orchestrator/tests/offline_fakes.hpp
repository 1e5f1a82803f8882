#pragma once
// Stand-ins for the offline-update tests: the scripted drafting device,
// a progress sink that keeps every event, and a release server that answers from a script.

#include <deque>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include <ostream>
#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/scripted_offline_device.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/http_downloader.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/offline_updater.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/run_stop.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

// How GoogleTest shows a run's end in a failed expectation.
inline void PrintTo(const RunStop& stop, std::ostream* out) { *out << stop.debug(); }

}  // namespace scrivanta::update_orchestrator::drafting_offline

namespace scrivanta::update_orchestrator::drafting_offline::fakes {

namespace asio = boost::asio;
using download::DownloadError;

// The scripted drafting device of the shared test helpers: plan entries and attestation, as the
// release stub checks them.
using ScriptedDevice = scrivanta::testing::ScriptedOfflineDevice;

class RecordingSink final : public ProgressSink {
 public:
  void progress(const ProgressRecord& record) override {
    std::lock_guard lock(mutex_);
    events_.push_back(record);
  }
  void anomaly(OfflineUpdateError reason, const std::string& detail) override {
    std::lock_guard lock(mutex_);
    anomalies_.emplace_back(reason, detail);
  }
  std::vector<ProgressRecord> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::pair<OfflineUpdateError, std::string>> anomalies() const {
    std::lock_guard lock(mutex_);
    return anomalies_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ProgressRecord> events_;
  std::vector<std::pair<OfflineUpdateError, std::string>> anomalies_;
};

// Answers the offer and archives requests from scripts, one answer per request (the last
// repeats); without offers scripted, the offer request fails as unavailable.
class ScriptedServer final : public ReleaseServer {
 public:
  asio::awaitable<std::expected<Offer, TeswickError>> offer(UpdateIdentity identity, Attestor&) override {
    co_return next_offer(std::move(identity));
  }
  std::expected<Offer, TeswickError> next_offer(UpdateIdentity identity) {
    std::lock_guard lock(mutex_);
    offer_requests.push_back(std::move(identity));
    if (offers.empty()) return std::unexpected(TeswickError::unavailable("no offers here"));
    return offers.at(std::min(offers.size() - 1, offer_requests.size() - 1));
  }
  std::vector<std::expected<Offer, TeswickError>> offers;
  std::vector<UpdateIdentity> offer_requests;
  asio::awaitable<std::expected<ArchivesGrant, TeswickError>> archives(UpdateIdentity, std::string,
                                                                       std::vector<WantedFile> wanted,
                                                                       Attestor&) override {
    co_return next(std::move(wanted));
  }
  std::expected<ArchivesGrant, TeswickError> next(std::vector<WantedFile> wanted) {
    std::lock_guard lock(mutex_);
    requests.push_back(std::move(wanted));
    const auto& answer = answers.at(std::min(answers.size() - 1, requests.size() - 1));
    return answer;
  }
  std::vector<std::expected<ArchivesGrant, TeswickError>> answers;
  std::vector<std::vector<WantedFile>> requests;

 private:
  std::mutex mutex_;
};

// Serves file contents by URL; a URL may answer errors first.
class ScriptedDownloader final : public Downloader {
 public:
  std::expected<std::uint64_t, DownloadError> fetch(std::string_view url, Sink& sink, std::uint64_t limit) override {
    const std::atomic<bool> never{false};
    return fetch_cancellable(url, sink, limit, never);
  }
  std::expected<std::uint64_t, DownloadError> fetch_cancellable(std::string_view url, Sink& sink, std::uint64_t limit,
                                                                const std::atomic<bool>&) override {
    std::lock_guard lock(mutex_);
    ++fetches[std::string(url)];
    auto& queue = failures[std::string(url)];
    if (!queue.empty()) {
      auto e = queue.front();
      queue.erase(queue.begin());
      return std::unexpected(e);
    }
    const auto& body = files.at(std::string(url));
    if (body.size() > limit) return std::unexpected(DownloadError::too_large(limit));
    if (auto written = sink.write_all(body); !written) return std::unexpected(DownloadError::fetch(written.error()));
    return body.size();
  }
  std::map<std::string, std::string> files;
  std::map<std::string, std::vector<DownloadError>> failures;
  std::map<std::string, int> fetches;

 private:
  std::mutex mutex_;
};

// Runs `op` on the runtime while the test thread moves the manual clock on by `step` whenever
// the operation sleeps on it, so that waits of minutes take milliseconds. Fails the test (and
// answers none) when more than `limit` of clock time passes.
template <typename T>
std::optional<T> drive(runtime::Runtime& rt, runtime::ManualClock& clock, asio::awaitable<T> op,
                       runtime::Clock::duration step = std::chrono::milliseconds(250),
                       runtime::Clock::duration limit = std::chrono::hours(3)) {
  auto done = std::async(std::launch::async, [&rt, op = std::move(op)]() mutable {
    auto out = rt.block_on(std::move(op));
    return out ? std::optional<T>(std::move(*out)) : std::optional<T>();
  });
  const auto start = clock.now();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (clock.now() - start > limit) {
      ADD_FAILURE() << "the operation did not end within the clock limit";
      rt.shutdown();
      break;
    }
    if (clock.sleepers() > 0) {
      clock.advance(step);
    } else {
      std::this_thread::yield();
    }
  }
  return done.get();
}

inline std::array<std::uint8_t, 32> sha256_of(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  auto sum = platform::crypto::digest(platform::crypto::DigestAlgorithm::Sha256, bytes);
  std::copy(sum->begin(), sum->end(), out.begin());
  return out;
}

inline std::string sha256_hex_of(std::string_view bytes) { return protocol::hex_lower(sha256_of(bytes)); }

}  // namespace scrivanta::update_orchestrator::drafting_offline::fakes
