#include "scrivanta/drafting_driver/draft_put.hpp"

#include <utility>

#include "drafts/request_bodies.hpp"
#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/drafting_driver/drafts_errors.hpp"
#include "scrivanta/drafting_driver/status_codes.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::drafting_driver {

namespace draft_put {

namespace {

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool optional_text(BodyWriter& out, const std::optional<std::string>& text) {
  if (!text) return out.byte(0);
  return out.byte(1) && out.text(*text);
}

}  // namespace

Chunk cut_chunk(std::string_view body, std::size_t offset) {
  if (offset + kChunkBytes < body.size()) {
    std::size_t end = offset + kChunkBytes;
    while (end > offset && continuation_byte(body[end])) --end;
    return Chunk{offset, end, true};
  }
  return Chunk{offset, body.size(), false};
}

BodyEncoder chunk_encoder(const dd::DraftPut& request, std::string_view body, const Chunk& chunk) {
  return [&request, body, chunk](BodyWriter& out) {
    const bool first = chunk.start == 0;
    return optional_text(out, first ? request.slug : std::nullopt) &&
           optional_text(out, first ? request.folder : std::nullopt) &&
           out.u32(static_cast<std::uint32_t>(chunk.start)) &&
           out.text(body.substr(chunk.start, chunk.end - chunk.start)) && out.byte(chunk.more ? 1 : 0);
  };
}

asio::awaitable<dd::OpResult<std::string>> draft_put_body(drafts_lane::LaneCall call, dd::DraftPut request,
                                                          DraftsTimings timings) {
  const auto& record = *call.call;
  SCRIVANTA_CO_TRY_VOID(drafts_lane::checkpoint(record));
  const std::string_view mode = request.slug ? "replace" : "put";
  const std::string_view body = request.body;
  std::size_t offset = 0;
  bool restarted = false;
  for (;;) {
    const Chunk chunk = cut_chunk(body, offset);
    SCRIVANTA_CO_TRY(auto encoded, drafts_bodies::encode(proc::kDraftPut, chunk_encoder(request, body, chunk)));
    const auto deadline = chunk.more ? timings.chunk_answer_timeout : timings.commit_answer_timeout;
    std::uint32_t busy = 0;
    bool next_chunk = false;
    while (!next_chunk) {
      SCRIVANTA_CO_TRY_VOID(drafts_lane::checkpoint(record));
      auto answer = co_await drafts_lane::lane_request(call, proc::kDraftPut, encoded, deadline);
      dd::OpResult<DraftPutAnswer> outcome =
          answer ? drafts_bodies::decode(proc::kDraftPut, **answer, &read_draft_put_answer)
                 : dd::OpResult<DraftPutAnswer>(std::unexpected(std::move(answer.error())));
      if (!outcome) {
        const std::string& failure = outcome.error().text;
        if (chunk.more && !restarted) {
          restarted = true;
          dd::trace::log(platform::LogLevel::Warn, kLogTarget, "draft put: no answer mid-stream; restarting the stream",
                         {platform::LogField{"offset", chunk.start}, platform::LogField{"error", failure}});
          offset = 0;
          next_chunk = true;
          continue;
        }
        if (chunk.more) co_return std::unexpected(dd::message_error("draft put: no answer mid-stream: " + failure));
        dd::trace::log(platform::LogLevel::Warn, kLogTarget, "draft put: no answer to the commit; outcome unknown",
                       {platform::LogField{"error", failure}});
        co_return std::unexpected(
            DraftPutUnconfirmed(request.slug, "no answer to the commit: " + failure).to_operation_error());
      }
      DraftPutAnswer& put = *outcome;
      if (put.status == kDraftStatusBusy && busy < timings.busy_retries) {
        ++busy;
        co_await runtime::sleep_for(record.clock(), timings.busy_pause);
        continue;
      }
      if (put.status == kDraftStatusOk && chunk.more) {
        offset = chunk.end;
        next_chunk = true;
        continue;
      }
      if (put.status == kDraftStatusOk) {
        if (!put.slug.empty()) co_return std::move(put.slug);
        co_return std::unexpected(
            DraftPutUnconfirmed(request.slug, "the device committed the draft without naming it").to_operation_error());
      }
      if (put.status == kDraftStatusSessionLost && chunk.start != 0 && !restarted) {
        restarted = true;
        dd::trace::log(platform::LogLevel::Warn, kLogTarget,
                       "draft put: the device dropped the write session; restarting the stream",
                       {platform::LogField{"offset", chunk.start}, platform::LogField{"detail", put.detail}});
        offset = 0;
        next_chunk = true;
        continue;
      }
      if (put.status == kDraftStatusUnconfirmed && !chunk.more) {
        co_return std::unexpected(
            DraftPutUnconfirmed(std::move(put.slug), "the device couldn't confirm the commit: " + put.detail)
                .to_operation_error());
      }
      co_return std::unexpected(lib::draft_status_error(mode, put.status, std::move(put.detail)));
    }
  }
}

}  // namespace draft_put

namespace lib {

asio::awaitable<dd::OpResult<std::string>> draft_put(std::shared_ptr<drafts_lane::DraftsLane> lane,
                                                     std::uint64_t capability_bits, DraftsTimings timings,
                                                     drafts_lane::ProcSender send, dd::DraftPut request) {
  auto operation = drafts_lane::put_operation(timings);
  auto body = [request = std::move(request), timings](drafts_lane::LaneCall call) {
    return draft_put::draft_put_body(std::move(call), request, timings);
  };
  co_return co_await drafts_lane::run_drafts_operation<std::string>(std::move(lane), capability_bits,
                                                                    std::move(operation), std::move(send), body);
}

}  // namespace lib

}  // namespace scrivanta::drafting_driver
