#pragma once
// Reading one draft by its slug. The head reads the draft's metadata only (proc 85 at offset
// 4294967295). The read asks for the body piece by piece by byte offset and checks between pieces,
// by the draft's revision and length, that the draft has not changed: a change while the read held
// the lane throughout ends it with DraftChanged; a background read that stepped aside for a
// foreground caller reads the draft again from offset 0 when it cannot prove the draft unchanged.
// A foreground read reports every piece to its progress receiver.
//
// A piece that comes empty before the announced length is reached ends the read with an error, so
// a draft is never returned cut short. Trailing NUL characters of the body are not part of it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/device_driver/drafts_records.hpp"
#include "scrivanta/drafting_driver/lane.hpp"
#include "scrivanta/drafting_driver/payloads.hpp"

namespace scrivanta::drafting_driver {

namespace lib {

inline constexpr std::string_view kDraftHeadLabel = "draft head";
inline constexpr std::string_view kDraftGetLabel = "draft get";
// The offset that asks for the metadata alone.
inline constexpr std::uint32_t kHeadOffset = 0xFFFFFFFF;
// The body is reserved in advance up to this many bytes; a longer one grows as pieces come.
inline constexpr std::size_t kBodyReserveLimit = 4 * 1024 * 1024;
// A piece count estimate assumes pieces of this many bytes.
inline constexpr std::uint32_t kPieceBytes = 256;

// Which part of the body a read collects: from byte `offset`, at most `length` bytes (none: to the
// end). The whole draft is {0, none}.
struct DraftRange {
  std::uint32_t offset = 0;
  std::optional<std::uint64_t> length;
};

// One piece request: the slug and the byte offset where the piece starts.
boost::asio::awaitable<dd::OpResult<DraftAnswer>> draft_piece_request(drafts_lane::LaneCall call, std::string_view slug,
                                                                      std::uint32_t offset);
// The head request.
boost::asio::awaitable<dd::OpResult<DraftAnswer>> draft_get_request(drafts_lane::LaneCall call, std::string_view slug);

// The bodies the two operations run on the lane.
boost::asio::awaitable<dd::OpResult<dd::DraftHead>> draft_head_body(drafts_lane::LaneCall call, std::string slug);
boost::asio::awaitable<dd::OpResult<std::optional<dd::DraftContent>>> draft_get_body(drafts_lane::LaneCall call,
                                                                                     std::string slug,
                                                                                     dd::DraftProgressSink progress,
                                                                                     DraftRange range = {});

// The head; DraftRefused {get, NotFound} when the device has no such draft.
boost::asio::awaitable<dd::OpResult<dd::DraftHead>> draft_head(std::shared_ptr<drafts_lane::DraftsLane> lane,
                                                               std::uint64_t capability_bits, DraftsTimings timings,
                                                               drafts_lane::ProcSender send, std::string slug,
                                                               drafts_lane::LaneQueue queue);
// The read; none when the device has no such draft. `progress` may be empty.
boost::asio::awaitable<dd::OpResult<std::optional<dd::DraftContent>>> draft_get(
    std::shared_ptr<drafts_lane::DraftsLane> lane, std::uint64_t capability_bits, DraftsTimings timings,
    drafts_lane::ProcSender send, std::string slug, dd::DraftProgressSink progress, drafts_lane::LaneQueue queue,
    DraftRange range = {});

}  // namespace lib

}  // namespace scrivanta::drafting_driver
