#include "scrivanta/drafting_driver/draft_get.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "drafts/request_bodies.hpp"
#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/drafting_driver/drafts_errors.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::drafting_driver::lib {

namespace {

using drafts_lane::LaneCall;

constexpr std::uint8_t kAllDraftFields = 6;

std::optional<std::uint32_t> revision_of(const DraftAnswer& answer) {
  return answer.fields_present >= kAllDraftFields ? std::optional(answer.revision) : std::nullopt;
}

// What the read compares the later pieces with.
struct Metadata {
  std::optional<std::uint32_t> revision;
  std::uint32_t body_len = 0;
};

bool unchanged(const Metadata& was, const DraftAnswer& answer) {
  return revision_of(answer) == was.revision && answer.body_len == was.body_len;
}

platform::LogField revision_field(std::string name, std::optional<std::uint32_t> revision) {
  if (revision) return platform::LogField(std::move(name), *revision);
  return platform::LogField(std::move(name), "none");
}

// The last byte offset at or before `end` that does not split a UTF-8 character of `text`.
std::size_t character_boundary(std::string_view text, std::size_t end) {
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

asio::awaitable<dd::OpResult<DraftAnswer>> draft_piece_request(LaneCall call, std::string_view slug,
                                                               std::uint32_t offset) {
  const BodyEncoder encoder = [slug, offset](BodyWriter& out) { return out.text(slug) && out.u32(offset); };
  SCRIVANTA_CO_TRY(auto body, drafts_bodies::encode(proc::kDraftGet, encoder));
  SCRIVANTA_CO_TRY(auto answer, co_await drafts_lane::lane_request(call, proc::kDraftGet, std::move(body)));
  co_return drafts_bodies::decode(proc::kDraftGet, *answer, &read_draft_answer);
}

asio::awaitable<dd::OpResult<DraftAnswer>> draft_get_request(LaneCall call, std::string_view slug) {
  co_return co_await draft_piece_request(std::move(call), slug, kHeadOffset);
}

asio::awaitable<dd::OpResult<dd::DraftHead>> draft_head_body(LaneCall call, std::string slug) {
  SCRIVANTA_CO_TRY_VOID(drafts_lane::checkpoint(*call.call));
  SCRIVANTA_CO_TRY(auto answer, co_await draft_get_request(call, slug));
  if (answer.slug.empty())
    co_return std::unexpected(DraftRefused{"get", DeviceRefusal::NotFound, {}}.to_operation_error());
  co_return dd::DraftHead{std::move(answer.title), std::move(answer.folder), revision_of(answer)};
}

asio::awaitable<dd::OpResult<std::optional<dd::DraftContent>>> draft_get_body(LaneCall call, std::string slug,
                                                                              dd::DraftProgressSink progress,
                                                                              DraftRange range) {
  const auto& record = *call.call;
  SCRIVANTA_CO_TRY_VOID(drafts_lane::checkpoint(record));
  std::string body;
  std::string title;
  std::string folder;
  std::optional<Metadata> metadata;
  std::uint32_t pieces = 0;
  // Where the body ends for this read: the announced length, or the range's end before it.
  const auto wanted_end = [&](const Metadata& meta) {
    std::uint64_t end = meta.body_len;
    if (range.length) end = std::min<std::uint64_t>(end, std::uint64_t{range.offset} + *range.length);
    return end;
  };
  for (;;) {
    SCRIVANTA_CO_TRY_VOID(drafts_lane::checkpoint(record));
    bool stepped_aside = false;
    if (drafts_lane::should_yield(record)) {
      if (metadata) {
        SCRIVANTA_CO_TRY(auto ignored, co_await draft_get_request(call, slug));
        (void)ignored;
        stepped_aside = true;
      }
      SCRIVANTA_CO_TRY(auto yielded, co_await drafts_lane::yield_to_foreground(call.call));
      (void)yielded;
    }
    const std::uint64_t position = std::uint64_t{range.offset} + body.size();
    const auto offset = static_cast<std::uint32_t>(std::min<std::uint64_t>(position, kHeadOffset));
    SCRIVANTA_CO_TRY(auto answer, co_await draft_piece_request(call, slug, offset));
    record.mark_activity();
    if (answer.slug.empty()) co_return std::nullopt;

    if (!metadata) {
      title = std::move(answer.title);
      folder = std::move(answer.folder);
      metadata = Metadata{revision_of(answer), answer.body_len};
      const std::uint64_t room = wanted_end(*metadata) > range.offset ? wanted_end(*metadata) - range.offset : 0;
      body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(room, kBodyReserveLimit)));
    } else if (!(unchanged(*metadata, answer) && (metadata->revision || !stepped_aside))) {
      if (stepped_aside) {
        // The draft may have changed while another caller held the lane: read it again.
        title = std::move(answer.title);
        folder = std::move(answer.folder);
        metadata = Metadata{revision_of(answer), answer.body_len};
        body.clear();
        pieces = 0;
        continue;
      }
      dd::trace::log(
          platform::LogLevel::Debug, kLogTarget, "draft changed during read",
          {platform::LogField{"slug", slug}, revision_field("was_revision", metadata->revision),
           revision_field("revision", revision_of(answer)), platform::LogField{"was_total", metadata->body_len},
           platform::LogField{"total", answer.body_len}});
      co_return std::unexpected(DraftChanged{slug}.to_operation_error());
    }

    const std::uint64_t end = wanted_end(*metadata);
    if (answer.body.empty()) {
      if (position < end) {
        co_return std::unexpected(dd::message_error(
            fmt::format("{}: the device sent an empty piece at byte {} of the {} bytes it announced for {}",
                        record.label(), position, metadata->body_len, slug)));
      }
      break;
    }
    if (range.length && body.size() + answer.body.size() > *range.length) {
      answer.body.resize(character_boundary(answer.body, static_cast<std::size_t>(*range.length - body.size())));
    }
    const bool first = pieces == 0;
    body += answer.body;
    ++pieces;
    if (progress) {
      const auto estimate =
          static_cast<std::uint32_t>((std::uint64_t{metadata->body_len} + kPieceBytes - 1) / kPieceBytes);
      progress(dd::DraftReadProgress{std::move(answer.body), first ? std::optional(title) : std::nullopt,
                                     first ? std::optional(folder) : std::nullopt, std::max(estimate, pieces),
                                     body.size(), metadata->body_len, pieces});
    }
    if (std::uint64_t{range.offset} + body.size() >= end) break;
  }
  // Trailing NULs are padding at the body's end; a range that stops short keeps what it holds.
  if (!range.length || std::uint64_t{range.offset} + body.size() >= metadata->body_len) {
    while (!body.empty() && body.back() == '\0') body.pop_back();
  }
  co_return dd::DraftContent{std::move(slug), std::move(title), std::move(folder), std::move(body), metadata->revision};
}

asio::awaitable<dd::OpResult<dd::DraftHead>> draft_head(std::shared_ptr<drafts_lane::DraftsLane> lane,
                                                        std::uint64_t capability_bits, DraftsTimings timings,
                                                        drafts_lane::ProcSender send, std::string slug,
                                                        drafts_lane::LaneQueue queue) {
  auto operation =
      drafts_lane::standard_operation(timings, "drafts", kDraftsCapabilityBit, std::string(kDraftHeadLabel), queue);
  auto body = [slug = std::move(slug)](LaneCall call) { return draft_head_body(std::move(call), slug); };
  co_return co_await drafts_lane::run_drafts_operation<dd::DraftHead>(std::move(lane), capability_bits,
                                                                      std::move(operation), std::move(send), body);
}

asio::awaitable<dd::OpResult<std::optional<dd::DraftContent>>> draft_get(
    std::shared_ptr<drafts_lane::DraftsLane> lane, std::uint64_t capability_bits, DraftsTimings timings,
    drafts_lane::ProcSender send, std::string slug, dd::DraftProgressSink progress, drafts_lane::LaneQueue queue,
    DraftRange range) {
  auto operation =
      drafts_lane::standard_operation(timings, "drafts", kDraftsCapabilityBit, std::string(kDraftGetLabel), queue);
  auto body = [slug = std::move(slug), progress = std::move(progress), range](LaneCall call) {
    return draft_get_body(std::move(call), slug, progress, range);
  };
  co_return co_await drafts_lane::run_drafts_operation<std::optional<dd::DraftContent>>(
      std::move(lane), capability_bits, std::move(operation), std::move(send), std::move(body));
}

}  // namespace scrivanta::drafting_driver::lib
