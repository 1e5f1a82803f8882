#include "scrivanta/drafting_driver/drafts_list.hpp"

#include <limits>
#include <string>
#include <unordered_set>

#include "drafts/request_bodies.hpp"
#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::drafting_driver {

namespace drafts_list {

namespace {

using drafts_lane::LaneCall;

// What a listing body has collected so far.
struct ListState {
  std::vector<dd::DraftsPageEntry> entries;
  std::unordered_set<std::string> seen;
  std::uint32_t cursor = 0;
  std::optional<std::uint32_t> total;
  bool done = false;

  explicit ListState(std::uint32_t from) : cursor(from) {}

  // One page answer: every entry moves the cursor on (stopping at the top instead of wrapping);
  // only a slug not seen yet in this call adds its entry. Done when the page was empty or the
  // cursor reached the device's count.
  void take_in(const drafts_lane::DraftsCall& call, DraftsPageAnswer answer) {
    call.mark_activity();
    total = answer.total;
    for (auto& entry : answer.entries) {
      if (cursor != std::numeric_limits<std::uint32_t>::max()) ++cursor;
      if (!seen.insert(entry.slug).second) continue;
      entries.push_back(dd::DraftsPageEntry{std::move(entry.slug), std::move(entry.title), std::move(entry.folder),
                                            std::move(entry.body_updated_at), sync_state_view(entry.sync_state),
                                            std::move(entry.last_synced_at)});
    }
    done = answer.entries.empty() || cursor >= answer.total;
  }
};

}  // namespace

asio::awaitable<dd::OpResult<DraftsPageAnswer>> list_page_request(LaneCall call, std::uint32_t cursor) {
  const BodyEncoder encoder = [cursor](BodyWriter& out) { return out.u32(cursor); };
  SCRIVANTA_CO_TRY(auto body, drafts_bodies::encode(proc::kDraftsList, encoder));
  SCRIVANTA_CO_TRY(auto answer, co_await drafts_lane::lane_request(call, proc::kDraftsList, std::move(body)));
  co_return drafts_bodies::decode(proc::kDraftsList, *answer, &read_drafts_page_answer);
}

asio::awaitable<dd::OpResult<std::vector<dd::DraftsPageEntry>>> list_all_body(LaneCall call) {
  SCRIVANTA_CO_TRY_VOID(drafts_lane::checkpoint(*call.call));
  ListState state(0);
  while (!state.done) {
    SCRIVANTA_CO_TRY_VOID(drafts_lane::checkpoint(*call.call));
    SCRIVANTA_CO_TRY(auto stepped, co_await drafts_lane::yield_to_foreground(call.call));
    // The list may have changed meanwhile: start again from the beginning.
    if (stepped) state = ListState(0);
    SCRIVANTA_CO_TRY(auto answer, co_await list_page_request(call, state.cursor));
    state.take_in(*call.call, std::move(answer));
  }
  co_return std::move(state.entries);
}

asio::awaitable<dd::OpResult<dd::DraftsPage>> list_page_body(LaneCall call, std::uint32_t offset) {
  SCRIVANTA_CO_TRY_VOID(drafts_lane::checkpoint(*call.call));
  auto& clock = call.call->clock();
  const auto slice_start = clock.now();
  ListState state(offset);
  std::uint32_t fetched = 0;
  while (!state.done) {
    if (fetched > 0 && (clock.now() - slice_start >= kSliceBudget || drafts_lane::should_yield(*call.call))) break;
    SCRIVANTA_CO_TRY_VOID(drafts_lane::checkpoint(*call.call));
    SCRIVANTA_CO_TRY_VOID(co_await drafts_lane::yield_to_foreground(call.call));
    auto answer = co_await list_page_request(call, state.cursor);
    if (!answer) {
      if (fetched == 0) co_return std::unexpected(std::move(answer.error()));
      dd::trace::log(platform::LogLevel::Debug, kLogTarget, "drafts list page failed; the slice ends",
                     {platform::LogField{"error", answer.error().text}, platform::LogField{"offset", state.cursor}});
      break;
    }
    state.take_in(*call.call, std::move(*answer));
    ++fetched;
  }
  dd::DraftsPage page;
  page.next_offset = state.done ? std::nullopt : std::optional(state.cursor);
  page.total = state.total.value_or(state.cursor);
  page.entries = std::move(state.entries);
  co_return page;
}

}  // namespace drafts_list

namespace lib {

asio::awaitable<dd::OpResult<std::vector<dd::DraftsPageEntry>>> drafts_list(
    std::shared_ptr<drafts_lane::DraftsLane> lane, std::uint64_t capability_bits, DraftsTimings timings,
    drafts_lane::ProcSender send, drafts_lane::LaneQueue queue) {
  auto operation =
      drafts_lane::standard_operation(timings, "drafts", kDraftsCapabilityBit, std::string(drafts_list::kLabel), queue);
  auto body = [](drafts_lane::LaneCall call) { return drafts_list::list_all_body(std::move(call)); };
  co_return co_await drafts_lane::run_drafts_operation<std::vector<dd::DraftsPageEntry>>(
      std::move(lane), capability_bits, std::move(operation), std::move(send), body);
}

asio::awaitable<dd::OpResult<dd::DraftsPage>> drafts_list_page(std::shared_ptr<drafts_lane::DraftsLane> lane,
                                                               std::uint64_t capability_bits, DraftsTimings timings,
                                                               drafts_lane::ProcSender send, std::uint32_t offset,
                                                               drafts_lane::LaneQueue queue) {
  auto operation =
      drafts_lane::standard_operation(timings, "drafts", kDraftsCapabilityBit, std::string(drafts_list::kLabel), queue);
  auto body = [offset](drafts_lane::LaneCall call) { return drafts_list::list_page_body(std::move(call), offset); };
  co_return co_await drafts_lane::run_drafts_operation<dd::DraftsPage>(std::move(lane), capability_bits,
                                                                       std::move(operation), std::move(send), body);
}

}  // namespace lib

}  // namespace scrivanta::drafting_driver
