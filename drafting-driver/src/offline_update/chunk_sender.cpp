// The pipelined chunk sender (proc 94): up to `window` chunks in flight, each read from the source
// just before it is sent, their answers taken in the order the chunks went out. A device that
// does not answer, refuses, or reports another count makes the sender gather what is still in
// flight and go on from the device's own count.

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "scrivanta/drafting_driver/offline_update/steps.hpp"
#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::drafting_driver::offline_update {

namespace {

using ChunkAnswer = dd::OpResult<Bytes>;

const OfflineRequest kStatus{Status{}};

// One chunk's exchange: the request exchange's steps, with `queued` told (or dropped, when the
// request ends before that) once the frame is in the link's queue.
asio::awaitable<ChunkAnswer> chunk_request(korrin::host::ActorHandle host, Bytes payload,
                                           std::shared_ptr<runtime::OneshotSender<bool>> queued) {
  auto on_queued = [queued] { (void)queued->send(true); };
  auto answer = co_await host.request(kDeviceNode, proc::kChunk, std::move(payload), kChunkTimeout,
                                      korrin::host::BusyAnswer::Return, on_queued);
  if (!answer) co_return std::unexpected(map_request_error(proc::kChunk, answer.error()));
  auto checked = checked_body(answer->payload.span());
  if (!checked) co_return std::unexpected(decode_error(proc::kChunk, checked.error()));
  co_return Bytes(checked->begin(), checked->end());
}

struct InFlight {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  runtime::Task<ChunkAnswer> answer;
};

// The answer of a chunk in flight: the exchange's result, or its failure when the task ended
// without one.
asio::awaitable<ChunkAnswer> take(InFlight& chunk) {
  auto joined = co_await chunk.answer.join();
  if (!joined)
    co_return std::unexpected(
        dd::message_error(fmt::format("proc {} request: {}", proc::kChunk, joined.error().message())));
  co_return std::move(*joined);
}

// Reads every answer still to come, skipping those that fail to read; the highest `received`.
asio::awaitable<std::optional<std::uint64_t>> drain(std::deque<InFlight>& pending) {
  std::optional<std::uint64_t> highest;
  while (!pending.empty()) {
    auto answer = co_await take(pending.front());
    pending.pop_front();
    if (!answer) continue;
    auto ack = read_chunk_ack(*answer);
    if (!ack) continue;
    highest = std::max(highest.value_or(0), ack->received);
  }
  co_return highest;
}

class ChunkSender {
 public:
  ChunkSender(korrin::host::ActorHandle host, std::uint32_t job, dd::ImageSource& source, std::uint64_t total,
              dd::ChunkProgress progress)
      : host_(std::move(host)), job_(job), source_(source), total_(total), progress_(std::move(progress)) {}

  asio::awaitable<dd::OpResult<std::optional<dd::OfflineStatus>>> run(std::uint64_t host_position) {
    SCRIVANTA_CO_TRY(auto status, co_await status_exchange(host_, kStatus));
    if (status.state != dd::OfflineState::Receiving || status.job != job_) co_return std::move(status);
    if (status.expected != total_) {
      co_return std::unexpected(dd::message_error(
          fmt::format("offline update: device holds a {}-byte transfer, host is sending {}", status.expected, total_)));
    }
    window_ = std::clamp<std::uint32_t>(status.window, 1, kMaxWindow);
    chunk_size_ = status.chunk_size == 0 || status.chunk_size > kMaxChunk ? kMaxChunk : status.chunk_size;

    const std::uint64_t resume = std::min(total_, status.received);
    if (status.received != host_position) {
      platform::log_event(platform::LogLevel::Debug, kLogTarget, "offline update: resuming at the device's checkpoint",
                          {platform::LogField{"host", host_position}, platform::LogField{"device", status.received}});
    }
    SCRIVANTA_CO_TRY_VOID(co_await seek(resume));
    acknowledged_ = next_ = resume;
    report();

    for (;;) {
      while (pending_.size() < window_ && next_ < total_) {
        SCRIVANTA_CO_TRY_VOID(co_await send_next());
      }
      if (pending_.empty()) break;

      InFlight oldest = std::move(pending_.front());
      pending_.pop_front();
      auto answer = co_await take(oldest);
      std::optional<ChunkAck> ack;
      std::string failure;
      if (answer) {
        auto read = read_chunk_ack(*answer);
        if (read) {
          ack = *read;
        } else {
          failure = decode_error(proc::kChunk, read.error()).text;
        }
      } else {
        failure = answer.error().text;
      }

      std::optional<dd::OpResult<std::optional<dd::OfflineStatus>>> ended;
      if (!ack) {
        platform::log_event(platform::LogLevel::Debug, kLogTarget,
                            "offline update: chunk unanswered; re-reading status",
                            {platform::LogField{"error", failure}, platform::LogField{"offset", oldest.offset}});
        ended = co_await reread();
      } else if (ack->status == 1) {
        if (ack->received != oldest.offset + oldest.length) {
          (void)co_await drain(pending_);
          ended = co_await resync(ack->received);
        } else if (ack->received > acknowledged_) {
          advance(ack->received);
        }
      } else if (ack->status == 2 || ack->status == 3) {
        const auto others = co_await drain(pending_);
        ended = co_await resync(std::max(ack->received, others.value_or(0)));
      } else if (ack->status >= 4 && ack->status <= 7) {
        (void)co_await drain(pending_);
        SCRIVANTA_CO_TRY(auto final_status, co_await status_exchange(host_, kStatus));
        co_return std::optional<dd::OfflineStatus>(std::move(final_status));
      } else {
        ended = co_await reread();
      }
      if (ended) co_return std::move(*ended);
    }

    if (acknowledged_ == total_) co_return std::optional<dd::OfflineStatus>();
    SCRIVANTA_CO_TRY(auto final_status, co_await status_exchange(host_, kStatus));
    co_return std::optional<dd::OfflineStatus>(std::move(final_status));
  }

 private:
  using Outcome = std::optional<dd::OpResult<std::optional<dd::OfflineStatus>>>;

  void report() {
    if (progress_) progress_(acknowledged_);
  }
  void advance(std::uint64_t to) {
    acknowledged_ = to;
    refusals_ = 0;
    report();
  }

  asio::awaitable<dd::OpResult<void>> seek(std::uint64_t offset) {
    auto sought = co_await source_.seek(offset);
    if (!sought) {
      co_return std::unexpected(
          dd::message_error(fmt::format("offline update: seek source to {}: {}", offset, sought.error())));
    }
    co_return dd::OpResult<void>{};
  }

  asio::awaitable<dd::OpResult<void>> send_next() {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size_, total_ - next_));
    Bytes data(length);
    auto read = co_await source_.read_exact(data);
    if (!read)
      co_return std::unexpected(dd::message_error(fmt::format("offline update: read source: {}", read.error())));
    auto sum = platform::crypto::digest(platform::crypto::DigestAlgorithm::Sha256, data);
    if (!sum)
      co_return std::unexpected(dd::message_error(fmt::format("offline update: hash chunk: {}", sum.error().text)));
    const BodyEncoder body = [job = job_, offset = next_, &data, &sum](BodyWriter& w) {
      return w.u32(job) && w.u64(offset) && w.bytes(data) && w.bytes(*sum);
    };
    auto payload = encode_payload(body);
    if (!payload) {
      co_return std::unexpected(
          dd::message_error(fmt::format("proc {} encode: {}", proc::kChunk, read_error_text(payload.error()))));
    }
    // The next chunk is issued only once this one is in the link's queue, so the chunks leave
    // in offset order however the tasks are scheduled.
    auto [queued_tx, queued_rx] = runtime::make_oneshot<bool>();
    auto executor = co_await asio::this_coro::executor;
    pending_.push_back(
        InFlight{next_, length,
                 runtime::spawn(executor,
                                chunk_request(host_, std::move(*payload),
                                              std::make_shared<runtime::OneshotSender<bool>>(std::move(queued_tx))),
                                runtime::TaskLocals::Inherited)});
    (void)co_await queued_rx.receive();
    next_ += length;
    co_return dd::OpResult<void>{};
  }

  // After silence or an answer the sender cannot use: gather what is in flight, ask for the
  // status, and go on from the device's checkpoint while it still receives this job.
  asio::awaitable<Outcome> reread() {
    (void)co_await drain(pending_);
    auto status = co_await status_exchange(host_, kStatus);
    if (!status) co_return Outcome(std::unexpected(std::move(status.error())));
    if (status->state == dd::OfflineState::Receiving && status->job == job_)
      co_return co_await resync(status->received);
    co_return Outcome(std::optional<dd::OfflineStatus>(std::move(*status)));
  }

  // Goes on from the device's count `count`; nothing is in flight here.
  asio::awaitable<Outcome> resync(std::uint64_t count) {
    if (count > total_) {
      co_return Outcome(std::unexpected(dd::message_error(
          fmt::format("offline update: device reports {} bytes of a {}-byte transfer", count, total_))));
    }
    if (count > acknowledged_) {
      advance(count);
    } else {
      if (++refusals_ > kMaxRefusals) {
        co_return Outcome(std::unexpected(
            dd::message_error(fmt::format("offline update: device kept refusing chunks at offset {}", count))));
      }
      if (count < acknowledged_ && ++regressions_ >= kMaxRegressions) {
        co_return Outcome(std::unexpected(dd::message_error(
            fmt::format("offline update: device's received count went backwards {} times (last to offset {})",
                        regressions_, count))));
      }
      acknowledged_ = count;
    }
    next_ = count;
    if (auto sought = co_await seek(count); !sought) co_return Outcome(std::unexpected(std::move(sought.error())));
    co_return std::nullopt;
  }

  korrin::host::ActorHandle host_;
  std::uint32_t job_;
  dd::ImageSource& source_;
  std::uint64_t total_;
  dd::ChunkProgress progress_;
  std::uint32_t window_ = 1;
  std::uint32_t chunk_size_ = kMaxChunk;
  std::uint64_t acknowledged_ = 0;
  std::uint64_t next_ = 0;
  int refusals_ = 0;
  int regressions_ = 0;
  std::deque<InFlight> pending_;
};

}  // namespace

asio::awaitable<dd::OpResult<std::optional<dd::OfflineStatus>>> send_chunks(const korrin::host::ActorHandle& host,
                                                                            std::uint32_t job, dd::ImageSource& source,
                                                                            std::uint64_t host_position,
                                                                            std::uint64_t total,
                                                                            const dd::ChunkProgress& progress) {
  ChunkSender sender(host, job, source, total, progress);
  co_return co_await sender.run(host_position);
}

}  // namespace scrivanta::drafting_driver::offline_update
