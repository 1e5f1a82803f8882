#pragma once
// Stand-ins for the offline-update tests: a scripted drafting device (plan and attestation),
// a progress sink that keeps every event, and a release server that answers from a script.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/offline_updater.hpp"

namespace scrivanta::update_orchestrator::drafting_offline::fakes {

namespace asio = boost::asio;

class ScriptedDevice final : public OfflineDevice {
 public:
  explicit ScriptedDevice(std::string id = "usb:DEV1") : id_(std::move(id)) {}
  std::string device_id() const override { return id_; }
  asio::awaitable<std::expected<std::vector<PlanEntry>, DeviceError>> plan() override { co_return plan_now(); }
  asio::awaitable<std::expected<Attestation, AttestFailure>> attest(std::string method, std::string path, Sha256 digest,
                                                                    std::string nonce) override {
    co_return sign(method, path, digest, nonce);
  }
  // Signs the way the release stub checks: SHA-256 of method, path, hex digest and nonce.
  std::expected<Attestation, AttestFailure> sign(const std::string& method, const std::string& path,
                                                 const Sha256& digest, const std::string& nonce) {
    std::lock_guard lock(mutex_);
    ++attestations;
    const std::string statement = method + "\n" + path + "\n" + protocol::hex_lower(digest) + "\n" + nonce;
    auto sum = platform::crypto::digest(platform::crypto::DigestAlgorithm::Sha256, statement);
    const std::string chain = "test-chain";
    return Attestation{*sum, std::vector<std::uint8_t>(chain.begin(), chain.end())};
  }
  std::expected<std::vector<PlanEntry>, DeviceError> plan_now() {
    std::lock_guard lock(mutex_);
    return entries;
  }
  std::vector<PlanEntry> entries;
  int attestations = 0;

 private:
  std::string id_;
  std::mutex mutex_;
};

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

inline std::array<std::uint8_t, 32> sha256_of(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  auto sum = platform::crypto::digest(platform::crypto::DigestAlgorithm::Sha256, bytes);
  std::copy(sum->begin(), sum->end(), out.begin());
  return out;
}

inline std::string sha256_hex_of(std::string_view bytes) { return protocol::hex_lower(sha256_of(bytes)); }

}  // namespace scrivanta::update_orchestrator::drafting_offline::fakes
