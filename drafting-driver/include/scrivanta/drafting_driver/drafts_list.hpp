#pragma once
// The drafts a drafting device holds. The device hands its list out in pages (proc 84, asked from
// a position; the answer holds the entries from there on and the device's count of drafts). Two
// operations sit on top, both on the drafts lane with the label "drafts list":
//
//   the whole list: pages from position 0 to the end; a background listing that steps aside for
//   a foreground caller starts again from 0, so its result holds no entry twice;
//   one page: what about two seconds give from an offset, with where to go on (`next_offset`,
//   none at the end) and the device's count (`total`).
//
// Within one call a slug the device repeats is listed once; the position still counts it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "scrivanta/device_driver/drafts_records.hpp"
#include "scrivanta/drafting_driver/lane.hpp"
#include "scrivanta/drafting_driver/payloads.hpp"

namespace scrivanta::drafting_driver {

namespace drafts_list {

inline constexpr std::string_view kLabel = "drafts list";
inline constexpr std::string_view kLogTarget = "scrivanta_drafting_driver::drafts_list";
// A slice of the list page operation ends once this much time has passed since it began.
inline constexpr runtime::Clock::duration kSliceBudget = std::chrono::seconds(2);

// One page request from `cursor`.
boost::asio::awaitable<dd::OpResult<DraftsPageAnswer>> list_page_request(drafts_lane::LaneCall call,
                                                                         std::uint32_t cursor);

// The bodies the two operations run on the lane.
boost::asio::awaitable<dd::OpResult<std::vector<dd::DraftsPageEntry>>> list_all_body(drafts_lane::LaneCall call);
boost::asio::awaitable<dd::OpResult<dd::DraftsPage>> list_page_body(drafts_lane::LaneCall call, std::uint32_t offset);

}  // namespace drafts_list

namespace lib {

// The whole list, in the queue `queue` chooses; capability "drafts".
boost::asio::awaitable<dd::OpResult<std::vector<dd::DraftsPageEntry>>> drafts_list(
    std::shared_ptr<drafts_lane::DraftsLane> lane, std::uint64_t capability_bits, DraftsTimings timings,
    drafts_lane::ProcSender send, drafts_lane::LaneQueue queue);

// One slice of the list from `offset`.
boost::asio::awaitable<dd::OpResult<dd::DraftsPage>> drafts_list_page(
    std::shared_ptr<drafts_lane::DraftsLane> lane, std::uint64_t capability_bits, DraftsTimings timings,
    drafts_lane::ProcSender send, std::uint32_t offset, drafts_lane::LaneQueue queue);

}  // namespace lib

}  // namespace scrivanta::drafting_driver
