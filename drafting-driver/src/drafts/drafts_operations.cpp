// The session's drafts list, head, read and put: each copies the session's drafts timings, reads
// the capability bits once and runs the operation on the session's drafts lane in a log span
// named by its lane label, in the caller's trace scope.

#include <limits>

#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/drafting_driver/draft_get.hpp"
#include "scrivanta/drafting_driver/draft_put.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/drafting_driver/drafts_list.hpp"

namespace scrivanta::drafting_driver {

namespace {

using drafts_lane::LaneQueue;

LaneQueue queue_for(bool background) { return background ? LaneQueue::Background : LaneQueue::Foreground; }

template <typename T>
dd::AsyncOp<T> in_label_span(std::string_view label, dd::AsyncOp<T> op) {
  return dd::trace::in_span(dd::trace::make_span(std::string(label), {}), std::move(op));
}

}  // namespace

// The arguments are named objects, never temporaries inside the co_await expression: GCC 12
// destroys such a temporary twice.
dd::AsyncOp<std::vector<dd::DraftsPageEntry>> DraftingSession::drafts_list() {
  auto timings = drafts_timings_.copy();
  auto send = drafts_sender();
  auto op = lib::drafts_list(lane_, capability_bits(), timings, send, LaneQueue::Foreground);
  co_return co_await in_label_span(drafts_list::kLabel, std::move(op));
}

dd::AsyncOp<std::vector<dd::DraftsPageEntry>> DraftingSession::drafts_list_background() {
  auto timings = drafts_timings_.copy();
  auto send = drafts_sender();
  auto op = lib::drafts_list(lane_, capability_bits(), timings, send, LaneQueue::Background);
  co_return co_await in_label_span(drafts_list::kLabel, std::move(op));
}

dd::AsyncOp<dd::DraftsPage> DraftingSession::drafts_list_page(std::uint32_t offset, bool background) {
  auto timings = drafts_timings_.copy();
  auto send = drafts_sender();
  auto op = lib::drafts_list_page(lane_, capability_bits(), timings, send, offset, queue_for(background));
  co_return co_await in_label_span(drafts_list::kLabel, std::move(op));
}

dd::AsyncOp<dd::DraftHead> DraftingSession::draft_head(std::string slug) {
  auto timings = drafts_timings_.copy();
  auto send = drafts_sender();
  auto op = lib::draft_head(lane_, capability_bits(), timings, send, std::move(slug), LaneQueue::Foreground);
  co_return co_await in_label_span(lib::kDraftHeadLabel, std::move(op));
}

dd::AsyncOp<dd::DraftHead> DraftingSession::draft_head_background(std::string slug) {
  auto timings = drafts_timings_.copy();
  auto send = drafts_sender();
  auto op = lib::draft_head(lane_, capability_bits(), timings, send, std::move(slug), LaneQueue::Background);
  co_return co_await in_label_span(lib::kDraftHeadLabel, std::move(op));
}

dd::AsyncOp<std::optional<dd::DraftContent>> DraftingSession::draft_get(std::string slug,
                                                                        dd::DraftProgressSink progress) {
  auto timings = drafts_timings_.copy();
  auto send = drafts_sender();
  auto op = lib::draft_get(lane_, capability_bits(), timings, send, std::move(slug), std::move(progress),
                           LaneQueue::Foreground);
  co_return co_await in_label_span(lib::kDraftGetLabel, std::move(op));
}

dd::AsyncOp<std::optional<dd::DraftContent>> DraftingSession::draft_get_background(std::string slug) {
  auto timings = drafts_timings_.copy();
  auto send = drafts_sender();
  auto op = lib::draft_get(lane_, capability_bits(), timings, send, std::move(slug), {}, LaneQueue::Background);
  co_return co_await in_label_span(lib::kDraftGetLabel, std::move(op));
}

dd::AsyncOp<std::optional<dd::DraftContent>> DraftingSession::draft_get_range(std::string slug, std::uint64_t offset,
                                                                              std::uint64_t length) {
  auto timings = drafts_timings_.copy();
  auto send = drafts_sender();
  // An offset past what a piece request can name is the head's offset, which carries no body.
  const lib::DraftRange range{
      static_cast<std::uint32_t>(std::min<std::uint64_t>(offset, std::numeric_limits<std::uint32_t>::max())), length};
  auto op = lib::draft_get(lane_, capability_bits(), timings, send, std::move(slug), {}, LaneQueue::Foreground, range);
  co_return co_await in_label_span(lib::kDraftGetLabel, std::move(op));
}

dd::AsyncOp<std::string> DraftingSession::draft_put(dd::DraftPut draft) {
  auto timings = drafts_timings_.copy();
  auto send = drafts_sender();
  auto op = lib::draft_put(lane_, capability_bits(), timings, send, std::move(draft));
  co_return co_await in_label_span("draft put", std::move(op));
}

}  // namespace scrivanta::drafting_driver
