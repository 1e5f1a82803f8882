/*
 * Stands in for an offline drafting device by playing back answers a test has scripted. Each
 * operation logs its call under mutex_, then picks its next answer through take(); attest()
 * computes its answer instead. send_chunks() also reads the bundle from disk, so the bytes a real
 * transfer would have delivered can be compared afterwards. The accessors at the end return copies
 * taken under the same mutex, so a test may read them while operations run.
 */
#include "scrivanta/testing/scripted_offline_device.hpp"

#include <fstream>

#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/progress_reporter.hpp"

namespace scrivanta::testing {

namespace offline = update_orchestrator::drafting_offline;
using offline::DeviceLinkError;

namespace {

// Default answer for operations whose script is empty, so a test that forgot to script a step gets
// a device error it can see.
std::unexpected<offline::DeviceError> unscripted() {
  return std::unexpected(offline::DeviceError{DeviceLinkError::Unsupported{"not scripted"}});
}

}  // namespace

// Plays the script in order and then repeats its last answer: with two answers, calls one to four
// get [0], [1], [1], [1]. An empty script yields the fallback and leaves the counter alone. The
// caller must hold mutex_, since the counter is shared state.
template <typename T>
T ScriptedOfflineDevice::take(std::vector<T>& script, std::size_t& used, const T& fallback) {
  if (script.empty()) return fallback;
  const std::size_t at = std::min(used, script.size() - 1);
  ++used;
  return script[at];
}

// Expects mutex_ to be held already. Both vectors grow together, so index i in calls_ and times_
// is the same call; without a clock a default time point keeps them aligned.
void ScriptedOfflineDevice::note(std::string call) {
  calls_.push_back(std::move(call));
  times_.push_back(clock_ ? clock_->now() : runtime::Clock::time_point{});
}

offline::OfflineDevice::Answer<std::vector<offline::PlanEntry>> ScriptedOfflineDevice::plan() {
  std::lock_guard lock(mutex_);
  note("plan");
  // Unlike the other operations, an unscripted plan succeeds with the entries member.
  const std::expected<std::vector<PlanEntry>, DeviceError> fallback = entries;
  co_return take(plans, plans_used_, fallback);
}

offline::OfflineDevice::Answer<offline::OfflineStatus> ScriptedOfflineDevice::status() {
  std::lock_guard lock(mutex_);
  note("status");
  const StatusAnswer fallback = unscripted();
  co_return take(statuses, statuses_used_, fallback);
}

// The digest is not logged; kind, size and host name are.
offline::OfflineDevice::Answer<offline::OfflineStatus> ScriptedOfflineDevice::begin(std::uint8_t kind, offline::Sha256,
                                                                                    std::uint64_t size,
                                                                                    std::string host_name) {
  std::lock_guard lock(mutex_);
  note("begin " + std::to_string(kind) + " " + std::to_string(size) + " " + host_name);
  const StatusAnswer fallback = unscripted();
  StatusAnswer answer = take(begins, begins_used_, fallback);
  // Lets a script answer Receiving without knowing the bundle: a job_size of 0 is replaced by the
  // requested size and kind. A script that sets its own job_size keeps both of its values.
  if (answer && answer->device_state == static_cast<std::uint8_t>(offline::DeviceState::Receiving) &&
      answer->job_size == 0) {
    answer->job_size = size;
    answer->job_kind = kind;
  }
  co_return answer;
}

offline::OfflineDevice::Answer<offline::OfflineStatus> ScriptedOfflineDevice::resume(std::uint32_t job_id) {
  std::lock_guard lock(mutex_);
  note("resume " + std::to_string(job_id));
  const StatusAnswer fallback = unscripted();
  co_return take(resumes, resumes_used_, fallback);
}

offline::OfflineDevice::Answer<offline::OfflineStatus> ScriptedOfflineDevice::commit(std::uint32_t job_id) {
  std::lock_guard lock(mutex_);
  note("commit " + std::to_string(job_id));
  const StatusAnswer fallback = unscripted();
  co_return take(commits, commits_used_, fallback);
}

offline::OfflineDevice::Answer<offline::OfflineDevice::ChunksEnd> ScriptedOfflineDevice::send_chunks(
    std::uint32_t job_id, std::filesystem::path bundle, std::uint64_t offset, std::uint64_t total,
    offline::ProgressReporter& reporter) {
  co_return run_pass(job_id, bundle, offset, total, reporter);
}

// Plays one scripted pass. With offset 0, total 1000 and acks 300, 300, kAll, it reads 300 bytes,
// then none, then 700, and reports 300, 300 and 1000.
std::expected<offline::OfflineDevice::ChunksEnd, offline::DeviceError> ScriptedOfflineDevice::run_pass(
    std::uint32_t job_id, const std::filesystem::path& bundle, std::uint64_t offset, std::uint64_t total,
    offline::ProgressReporter& reporter) {
  Pass pass;
  {
    // The lock covers just the script lookup. The clock and the reporter are called with mutex_
    // free, so whatever they trigger may use the accessors here.
    std::lock_guard lock(mutex_);
    note("chunks " + std::to_string(job_id) + " @" + std::to_string(offset));
    const Pass fallback{{}, unscripted()};
    pass = take(passes, passes_used_, fallback);
  }
  std::ifstream file(bundle, std::ios::binary);
  std::uint64_t position = offset;
  for (std::uint64_t ack : pass.acks) {
    if (ack == kAll) ack = total;
    // Time moves before the ack is reported, so the reporter sees the gap as already elapsed.
    if (clock_ && ack_gap.count() > 0) clock_->advance(ack_gap);
    // Reading stops at total, but the ack is reported as scripted: an ack of 1200 with total 1000
    // reads up to 1000 and still reports 1200.
    const std::uint64_t upto = std::min(ack, total);
    if (file && upto > position) {
      std::string chunk(upto - position, '\0');
      file.seekg(static_cast<std::streamoff>(position));
      file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      // A short read trims the chunk and puts the stream in a failed state, so later acks are
      // reported without reading more.
      chunk.resize(static_cast<std::size_t>(file.gcount()));
      std::lock_guard lock(mutex_);
      // A pass that starts past the end of the bytes held so far leaves the gap filled with zero
      // bytes.
      if (received_.size() < position + chunk.size()) received_.resize(position + chunk.size());
      received_.replace(position, chunk.size(), chunk);
      position += chunk.size();
    }
    reporter.report(ack);
  }
  // The scripted end comes after all acks, so a pass can make progress and still fail.
  return pass.end;
}

offline::OfflineDevice::Answer<offline::NotesOutcome> ScriptedOfflineDevice::send_notes(std::uint32_t job_id,
                                                                                        std::string version,
                                                                                        std::string text) {
  std::lock_guard lock(mutex_);
  note("notes " + std::to_string(job_id) + " " + version + " " + std::to_string(text.size()));
  // The text is kept even when the scripted answer is a refusal; the call log holds just its size.
  notes_received_.push_back(text);
  const std::expected<NotesOutcome, DeviceError> fallback = unscripted();
  co_return take(notes, notes_used_, fallback);
}

boost::asio::awaitable<offline::Presence> ScriptedOfflineDevice::presence() {
  std::lock_guard lock(mutex_);
  note("presence");
  co_return take(presences, presences_used_, Presence{true, 1});
}

boost::asio::awaitable<std::expected<offline::Attestation, offline::AttestFailure>> ScriptedOfflineDevice::attest(
    std::string method, std::string path, offline::Sha256 digest, std::string nonce) {
  std::lock_guard lock(mutex_);
  note("attest");
  ++attestations;
  // Signed the way the loopback release stub checks: SHA-256 of method, path, hex digest and nonce.
  const std::string statement = method + "\n" + path + "\n" + protocol::hex_lower(digest) + "\n" + nonce;
  auto sum = platform::crypto::digest(platform::crypto::DigestAlgorithm::Sha256, statement);
  const std::string chain = "test-chain";
  // The digest itself serves as the signature, and the chain is the bytes of a fixed text.
  co_return offline::Attestation{*sum, std::vector<std::uint8_t>(chain.begin(), chain.end())};
}

std::vector<std::string> ScriptedOfflineDevice::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t ScriptedOfflineDevice::count(std::string_view operation) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Compares the first word, so "resume 7" counts for "resume". A call without arguments has no
  // space, and substr then takes all of it.
  for (const auto& call : calls_) n += call.substr(0, call.find(' ')) == operation;
  return n;
}

std::vector<runtime::Clock::time_point> ScriptedOfflineDevice::call_times() const {
  std::lock_guard lock(mutex_);
  return times_;
}

std::string ScriptedOfflineDevice::received_bytes() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<std::string> ScriptedOfflineDevice::notes_received() const {
  std::lock_guard lock(mutex_);
  return notes_received_;
}

}  // namespace scrivanta::testing
