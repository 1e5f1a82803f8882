#pragma once
// The device side of an offline update: the status family (status, begin, commit, cancel), the
// paged plan, the attestation with its chain cache, the release notes and the pipelined chunk
// sender. Every step is one or a series of proc requests on the session's link; the steps keep
// no state between calls except the attestation cache. The session's operations run the gate
// (capability "offline-update", USB only) before any of them.
//
//   auto status = co_await offline_update::status_exchange(host, offline_update::Status{});
//   auto done = co_await offline_update::send_chunks(host, job, source, 0, size, progress);

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "scrivanta/device_driver/offline_update_records.hpp"
#include "scrivanta/device_driver/session.hpp"
#include "scrivanta/drafting_driver/payloads.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"

namespace scrivanta::drafting_driver::offline_update {

namespace dd = scrivanta::device_driver;
using namespace std::chrono_literals;

inline constexpr std::string_view kLogTarget = "scrivanta_drafting_driver::offline_update";

namespace proc {
inline constexpr std::uint16_t kStatusFamily = 93;
inline constexpr std::uint16_t kChunk = 94;
inline constexpr std::uint16_t kPlan = 95;
inline constexpr std::uint16_t kAttest = 96;
inline constexpr std::uint16_t kNotes = 101;
}  // namespace proc

inline constexpr auto kStepTimeout = 2s;    // status family, plan page, attestation, notes piece
inline constexpr auto kChunkTimeout = 10s;  // one chunk
inline constexpr std::uint64_t kMaxTransferSize = std::uint64_t{1} << 30;
inline constexpr std::size_t kVersionBytes = 64;
inline constexpr std::size_t kMaxPlanRows = 20000;
inline constexpr std::size_t kAttestBlobCeiling = 16384;
inline constexpr std::size_t kNotesPiece = 320;
inline constexpr std::size_t kMaxNotes = 65536;
inline constexpr std::uint32_t kMaxWindow = 16;
inline constexpr std::uint32_t kMaxChunk = 384;
inline constexpr int kMaxRefusals = 8;
inline constexpr int kMaxRegressions = 9;

// The four requests of the status family (proc 93), all answered with the device's status.
struct Status {};
struct Begin {
  dd::TransferKind kind = dd::TransferKind::UpdateFile;
  dd::Sha256Bytes digest{};
  std::uint64_t size = 0;
  std::string version;  // sent cut to 64 bytes at a character boundary
};
struct Commit {
  std::uint32_t job = 0;
};
// Form 3: the update flow's cancel of a job.
struct Cancel {
  std::uint32_t job = 0;
};
using OfflineRequest = std::variant<Status, Begin, Commit, Cancel>;

BodyEncoder offline_request_body(const OfflineRequest& request);
// The typed status of a status answer.
dd::OfflineStatus to_offline_status(const OfflineStatusAnswer& answer);

// The session's one remembered certificate chain, by its digest.
class AttestationCache {
 public:
  struct Entry {
    dd::Sha256Bytes digest{};
    Bytes chain;
  };
  std::optional<Entry> get() const;
  void put(Entry entry);

 private:
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
};

// What the attestation offer carries: the request the release server is about to receive.
struct AttestInputs {
  std::string method;
  std::string path;
  dd::Sha256Bytes body_sha256{};
  std::string nonce;
};

// The steps take their arguments by reference: callers pass named values that outlive the
// await, never temporaries inside the co_await expression (GCC 12 destroys such a temporary
// twice).

// One status-family request and its typed answer.
asio::awaitable<dd::OpResult<dd::OfflineStatus>> status_exchange(const korrin::host::ActorHandle& host,
                                                                 const OfflineRequest& request);
// The whole plan, page by page.
asio::awaitable<dd::OpResult<std::vector<dd::OfflinePlanRow>>> fetch_plan(const korrin::host::ActorHandle& host);
asio::awaitable<dd::OpResult<dd::AttestationResult>> attest(const korrin::host::ActorHandle& host,
                                                            const std::shared_ptr<AttestationCache>& cache,
                                                            const AttestInputs& inputs);
// The release notes in pieces of at most 320 bytes.
asio::awaitable<dd::OpResult<dd::NotesOutcome>> send_notes(const korrin::host::ActorHandle& host, std::uint32_t job,
                                                           const std::string& version, const std::string& notes);
// The chunk sender: none when the device acknowledged all `total` bytes, else its status.
asio::awaitable<dd::OpResult<std::optional<dd::OfflineStatus>>> send_chunks(const korrin::host::ActorHandle& host,
                                                                            std::uint32_t job, dd::ImageSource& source,
                                                                            std::uint64_t host_position,
                                                                            std::uint64_t total,
                                                                            const dd::ChunkProgress& progress);

}  // namespace scrivanta::drafting_driver::offline_update
