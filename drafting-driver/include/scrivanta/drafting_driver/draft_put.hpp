#pragma once
// Storing a draft: its text goes to the device as a stream of chunks of at most 256 bytes, cut on
// character boundaries, in one write session on proc 86; the device stores the draft when the
// final chunk (the commit) comes and answers with the slug it stored it under. Only the chunk at
// offset 0 carries the slug (the draft to replace) and the folder.
//
// A busy chunk is sent again up to `busy_retries` times, `busy_pause` apart. The stream starts
// again from offset 0 once, when a chunk before the last goes unanswered or the device lost its
// write session. A commit without an answer leaves the outcome unknown: DraftPutUnconfirmed.
// A chunk that does not fit the request buffer fails with the encoding error before anything of
// it is sent: nothing of it reached the device, so the outcome is not in doubt.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "scrivanta/device_driver/drafts_records.hpp"
#include "scrivanta/drafting_driver/lane.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"

namespace scrivanta::drafting_driver {

namespace draft_put {

inline constexpr std::string_view kLogTarget = "scrivanta_drafting_driver::draft_put";
inline constexpr std::size_t kChunkBytes = 256;

// One chunk of the body: bytes [start, end), and whether more follow.
struct Chunk {
  std::size_t start = 0;
  std::size_t end = 0;
  bool more = false;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// The chunk from `offset`: at most 256 bytes, moved back so that no character is split; the rest
// of the body when that is no longer than 256 bytes. An empty body gives one empty final chunk.
Chunk cut_chunk(std::string_view body, std::size_t offset);

// The chunk's request body: slug and folder (at offset 0 only), offset, text and the more flag.
BodyEncoder chunk_encoder(const dd::DraftPut& request, std::string_view body, const Chunk& chunk);

// The stream the put runs on the lane; the slug the device stored the draft under.
boost::asio::awaitable<dd::OpResult<std::string>> draft_put_body(drafts_lane::LaneCall call, dd::DraftPut request,
                                                                 DraftsTimings timings);

}  // namespace draft_put

namespace lib {

// The put, whole: capability "drafts", the lane (foreground, "draft put", `put_limit` to wait and
// to run, no idle limit) and the stream as a task of its own.
boost::asio::awaitable<dd::OpResult<std::string>> draft_put(std::shared_ptr<drafts_lane::DraftsLane> lane,
                                                            std::uint64_t capability_bits, DraftsTimings timings,
                                                            drafts_lane::ProcSender send, dd::DraftPut request);

}  // namespace lib

}  // namespace scrivanta::drafting_driver
