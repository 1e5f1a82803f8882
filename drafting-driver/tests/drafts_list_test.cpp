// The drafts list, whole and by pages, against the simulated drafting device over the channel
// link: paging, repeated slugs, the cursor at its top, the slice's end, failures, the lane.

#include <gtest/gtest.h>

#include "drafts_fixture.hpp"
#include "scrivanta/drafting_driver/draft_get.hpp"
#include "scrivanta/drafting_driver/drafts_list.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::drafting_driver::testing {
namespace {

using drafts_lane::LaneQueue;
using scrivanta::testing::SimDraft;

// Encodes one list entry in the order the device sends it: slug, title, folder, body time, sync
// state, last sync time. The fields a test doesn't choose get one-letter texts.
SimBytes entry(std::string_view slug, std::uint32_t sync_state = 1) {
  SimBytes out;
  for (auto t : {slug, std::string_view("t"), std::string_view("f"), std::string_view("u")}) {
    SimDrafting::put_text(out, t);
  }
  SimDrafting::put_u32(out, sync_state);
  SimDrafting::put_text(out, "s");
  return out;
}

// Encodes one page: the number of entries, the entries, then the count for the whole list. The
// total is given separately, so a test can announce 9 drafts and send one.
SimStep page_answer(std::vector<SimBytes> entries, std::uint64_t total) {
  SimBytes out;
  SimDrafting::put_u32(out, entries.size());
  for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
  SimDrafting::put_u32(out, total);
  return SimDrafting::body_step(out);
}

std::vector<std::string> slugs(const std::vector<dd::DraftsPageEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.slug);
  return out;
}

class DraftsList : public DraftsFixture {};

// The cursor moves on by the entries received, not by the slugs kept. In the repeated-slug case
// the pages a, b and b, c bring it to 4, which is the total, so the list ends after two requests
// with three slugs.
TEST_F(DraftsList, WholeListPagesFromTheStartAndListsEachSlugOnce) {
  struct Case {
    std::string name;
    std::vector<SimStep> answers;  // none: the device's own list of five drafts
    std::vector<std::string> slugs;
    std::vector<std::uint32_t> cursors;
  };
  const Case cases[] = {
      {"five drafts in pages of two", {}, {"a", "b", "c", "d", "e"}, {0, 2, 4}},
      {"no drafts", {page_answer({}, 0)}, {}, {0}},
      {"a slug repeated on the next page counts but is listed once",
       {page_answer({entry("a"), entry("b")}, 4), page_answer({entry("b"), entry("c")}, 4)},
       {"a", "b", "c"},
       {0, 2}},
      {"an empty page ends the list before the count",
       {page_answer({entry("a")}, 9), page_answer({}, 9)},
       {"a"},
       {0, 1}},
  };
  for (const auto& c : cases) {
    // An empty script leaves the answers to the device, which then pages through the five drafts
    // held below, two at a time: cursors 0, 2 and 4.
    device.script(proc::kDraftsList, c.answers);
    hold_drafts({sim_draft("a", ""), sim_draft("b", ""), sim_draft("c", ""), sim_draft("d", ""), sim_draft("e", "")});
    // The device keeps the requests of earlier rows, so the row's own cursors are those after this
    // count.
    const auto before = list_cursors().size();
    auto s = session();
    auto listed = run(s->drafts_list());
    ASSERT_TRUE(listed) << c.name << ": " << listed.error().text;
    EXPECT_EQ(slugs(*listed), c.slugs) << c.name;
    auto cursors = list_cursors();
    EXPECT_EQ(std::vector<std::uint32_t>(cursors.begin() + before, cursors.end()), c.cursors) << c.name;
  }
}

TEST_F(DraftsList, EntriesKeepTheirFieldsAndAnUnknownSyncStateReadsAsUnknown) {
  SimDraft d = sim_draft("notes", "");
  // 9 is no known sync state and must come out as 0, while the other draft's 3 passes through
  // unchanged.
  d.sync_state = 9;
  SimDraft live = sim_draft("live", "");
  live.sync_state = 3;
  hold_drafts({d, live});
  // The temporary session lives to the end of this full expression, and run blocks inside it until
  // the operation has ended.
  auto listed = run(session()->drafts_list_background());
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0),
            (dd::DraftsPageEntry{"notes", "Title of notes", "inbox", d.body_updated_at, 0, d.last_synced_at}));
  EXPECT_EQ(listed->at(1).sync_state, 3u);
}

// A missing next_offset means that there is nothing left to ask for, and total is the device's
// count and not the number of entries returned: from offset 2 one entry comes back with a total of
// 3. An offset past the end is no error but an empty page.
TEST_F(DraftsList, PagesGiveWhereToGoOnAndTheDevicesCount) {
  struct Case {
    std::string name;
    std::uint32_t offset;
    std::vector<SimStep> answers;
    std::vector<std::string> slugs;
    std::optional<std::uint32_t> next_offset;
    std::uint32_t total;
    std::size_t requests;
  };
  // Three drafts in pages of two take two requests from 0 but one from 2, since the cursor then
  // reaches the count at once.
  const Case cases[] = {
      {"from 0 to the end", 0, {}, {"a", "b", "c"}, std::nullopt, 3, 2},
      {"from 2", 2, {}, {"c"}, std::nullopt, 3, 1},
      {"an offset past the end", 5, {}, {}, std::nullopt, 3, 1},
      {"no drafts", 0, {page_answer({}, 0)}, {}, std::nullopt, 0, 1},
      // Counting on from the top would wrap to 1, below the count, and ask again.
      {"the cursor stops at its top",
       0xFFFFFFFE,
       {page_answer({entry("x"), entry("y"), entry("z")}, 0xFFFFFFFF)},
       {"x", "y", "z"},
       std::nullopt,
       0xFFFFFFFF,
       1},
  };
  for (const auto& c : cases) {
    device.script(proc::kDraftsList, c.answers);
    hold_drafts({sim_draft("a", ""), sim_draft("b", ""), sim_draft("c", "")});
    // Counted before the call, because the requests of earlier rows are still recorded.
    const auto before = list_cursors().size();
    auto page = run(session()->drafts_list_page(c.offset, false));
    ASSERT_TRUE(page) << c.name << ": " << page.error().text;
    EXPECT_EQ(slugs(page->entries), c.slugs) << c.name;
    EXPECT_EQ(page->next_offset, c.next_offset) << c.name;
    EXPECT_EQ(page->total, c.total) << c.name;
    EXPECT_EQ(list_cursors().size() - before, c.requests) << c.name;
  }
}

// Entries already read are not thrown away when a later page fails: the call succeeds with them
// and next_offset names the cursor that failed, so the caller can try again from there.
TEST_F(DraftsList, AFailedPageAfterOthersEndsTheSliceWhereItFailed) {
  hold_drafts({sim_draft("a", ""), sim_draft("b", ""), sim_draft("c", ""), sim_draft("d", "")});
  device.configure([](SimDrafting::State& s) { s.drafts.page_entries = 1; });
  // The first two steps leave the answer to the device, which sends one entry a page, so the error
  // meets the third request, at cursor 2.
  device.script(proc::kDraftsList, {SimStep(), SimStep(), SimStep(SimAction::Error, 2)});
  // Must exist before the operation runs, since the failure shows up in the log and not in the
  // result.
  scrivanta::testing::LogCapture logs;
  auto page = run(session()->drafts_list_page(0, false));
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(slugs(page->entries), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(page->next_offset, std::optional<std::uint32_t>(2));
  EXPECT_EQ(page->total, 4u);
  auto failed = logs.with_message("drafts list page failed; the slice ends");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, "scrivanta_drafting_driver::drafts_list");
  EXPECT_EQ(failed[0].field("offset"), "2");
  EXPECT_TRUE(failed[0].field("error").starts_with("proc 84 request: ")) << failed[0].field("error");
}

// With nothing read yet, a page call has nothing to give back and fails. The whole list fails on a
// later page too, unlike a slice, so a caller doesn't take part of the list for the whole.
TEST_F(DraftsList, FailuresOfTheFirstPageAndOfTheWholeList) {
  struct Case {
    std::string name;
    std::vector<SimStep> answers;
    bool whole;
    dd::OperationErrorKind kind;
    std::string text;
  };
  // One entry whose slug is the bytes C3 28: C3 opens a two-byte character, but 28 can't continue
  // one.
  const SimBytes bad_utf8 = [] {
    SimBytes out;
    SimDrafting::put_u32(out, 1);
    SimDrafting::put_bytes(out, std::vector<std::uint8_t>{0xC3, 0x28});
    return out;
  }();
  // The entry cut short announces one entry with a slug of 3 bytes and then holds a single byte,
  // so decoding runs out of data inside the slug.
  const Case cases[] = {
      {"busy, first page",
       {SimStep(SimAction::Busy)},
       false,
       dd::OperationErrorKind::DraftRefused,
       "draft list refused (Busy)"},
      {"busy, second page of the whole list",
       {page_answer({entry("a")}, 2), SimStep(SimAction::Busy)},
       true,
       dd::OperationErrorKind::DraftRefused,
       "draft list refused (Busy)"},
      {"a slug that is not UTF-8",
       {SimDrafting::body_step(bad_utf8)},
       true,
       dd::OperationErrorKind::Message,
       "proc 84 decode: Tried to parse invalid utf-8"},
      {"an entry cut short",
       {SimDrafting::body_step({1, 3, 'a'})},
       false,
       dd::OperationErrorKind::Message,
       "proc 84 decode: Hit the end of buffer, expected more data"},
  };
  for (const auto& c : cases) {
    device.script(proc::kDraftsList, c.answers);
    auto s = session();
    // Both calls are brought to one result type, so the checks below serve for either. The page's
    // offset and total are dropped, as a failure has neither.
    auto outcome = c.whole ? run(s->drafts_list()) : [&]() -> dd::OpResult<std::vector<dd::DraftsPageEntry>> {
      auto page = run(s->drafts_list_page(0, true));
      if (!page) return std::unexpected(page.error());
      return page->entries;
    }();
    // Has to stop the test if the call succeeded, because error() may not be read from a result
    // that holds a value.
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().kind, c.kind) << c.name;
    EXPECT_EQ(outcome.error().text, c.text) << c.name;
  }
}

TEST_F(DraftsList, WithoutTheDraftsCapabilityNothingIsSent) {
  // No capability bits at all. The refusal has to come before the first request, which the empty
  // record at the end proves.
  auto s = session(0);
  auto whole = run(s->drafts_list());
  auto page = run(s->drafts_list_page(0, true));
  for (const auto& error : {whole.error(), page.error()}) {
    EXPECT_EQ(error.kind, dd::OperationErrorKind::Unsupported);
    EXPECT_EQ(error.text, "device firmware does not advertise drafts");
  }
  EXPECT_TRUE(device.received_on(proc::kDraftsList).empty());
}

// A list held at its first request, then a background list and a foreground head line up: the head
// goes first, although it came last.
TEST_F(DraftsList, AForegroundHeadOvertakesAWaitingBackgroundList) {
  hold_drafts({sim_draft("a", "body"), sim_draft("b", "")});
  auto s = session();
  // Wraps the session's own sender, so a released request still goes to the device. Its sender
  // refers back to this object, which must outlive the list using it.
  HeldRequest held(s->drafts_sender(), proc::kDraftsList);
  const auto timings = DraftsTimings{};
  // Calls the library function directly, to pass in the held sender while sharing the session's
  // lane. The two later callers use the session's plain sender and are held up by the lane alone.
  auto first =
      rt::spawn(runtime, lib::drafts_list(s->drafts_lane(), kDraftsBit, timings, held.sender(), LaneQueue::Foreground));
  // The first list must be on the lane before the others come, and the background list in its
  // queue before the head is started. Without these waits the order of arrival would be left to
  // the worker threads.
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return held.reached(); }));
  auto background = rt::spawn(runtime, s->drafts_list_background());
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return s->drafts_lane()->view().background.size() == 1; }));
  auto head = rt::spawn(runtime, s->draft_head("a"));
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return s->drafts_lane()->view().foreground.size() == 1; }));
  held.release();
  for (auto* task : {&first, &background}) {
    auto done = finish(*task);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(slugs(*done), (std::vector<std::string>{"a", "b"}));
  }
  ASSERT_TRUE(finish(head));
  std::vector<std::uint16_t> order;
  for (const auto& f : device.received()) {
    if (f.endpoint == proc::kDraftsList || f.endpoint == proc::kDraftGet) order.push_back(f.endpoint);
  }
  // Two drafts fit one page, so a list is one request: the held list (84), the head (85), then the
  // background list (84).
  EXPECT_EQ(order, (std::vector<std::uint16_t>{84, 85, 84}));
}

// A background list that finds a foreground caller waiting steps aside and, back on the lane,
// lists again from the start.
TEST_F(DraftsList, ABackgroundListThatSteppedAsideStartsAgainFromTheBeginning) {
  hold_drafts({sim_draft("a", "x"), sim_draft("b", ""), sim_draft("c", ""), sim_draft("d", ""), sim_draft("e", "")});
  auto s = session();
  HeldRequest held(s->drafts_sender(), proc::kDraftsList);
  // Runs as a background list although its first request is held, so that it finds the head
  // waiting as soon as that page is answered.
  auto list = rt::spawn(
      runtime, lib::drafts_list(s->drafts_lane(), kDraftsBit, DraftsTimings{}, held.sender(), LaneQueue::Background));
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return held.reached(); }));
  auto head = rt::spawn(runtime, s->draft_head("a"));
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return s->drafts_lane()->view().foreground.size() == 1; }));
  held.release();
  auto listed = finish(list);
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(slugs(*listed), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  ASSERT_TRUE(finish(head));
  // The first 0 is the held request. Its page is dropped when the list steps aside, and 0, 2, 4
  // are the fresh run, which is why a and b are not missing or doubled above.
  EXPECT_EQ(list_cursors(), (std::vector<std::uint32_t>{0, 0, 2, 4}));
  EXPECT_EQ(device.received_on(proc::kDraftGet).size(), 1u);
}

// A background page that has its first page ends its slice at once when a foreground caller
// waits, instead of stepping aside.
TEST_F(DraftsList, ABackgroundPageEndsItsSliceForAWaitingForegroundCaller) {
  hold_drafts({sim_draft("a", "x"), sim_draft("b", ""), sim_draft("c", ""), sim_draft("d", "")});
  auto s = session();
  HeldRequest held(s->drafts_sender(), proc::kDraftsList);
  auto page = rt::spawn(runtime, lib::drafts_list_page(s->drafts_lane(), kDraftsBit, DraftsTimings{}, held.sender(), 0,
                                                       LaneQueue::Background));
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return held.reached(); }));
  auto head = rt::spawn(runtime, s->draft_head("a"));
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return s->drafts_lane()->view().foreground.size() == 1; }));
  held.release();
  auto sliced = finish(page);
  ASSERT_TRUE(sliced) << sliced.error().text;
  EXPECT_EQ(slugs(sliced->entries), (std::vector<std::string>{"a", "b"}));
  // Stopping early loses nothing here: the caller learns to go on from 2, where a whole list has
  // no way to say so. The single cursor 0 below shows that no second page was asked for.
  EXPECT_EQ(sliced->next_offset, std::optional<std::uint32_t>(2));
  ASSERT_TRUE(finish(head));
  EXPECT_EQ(list_cursors(), (std::vector<std::uint32_t>{0}));
}

// Built on the manual clock fixture and not on DraftsFixture, so the session and the drafts are
// set up by hand below.
class DraftsListSlice : public ManualClockDraftingFixture {};

// Each page takes 700 ms of the manual clock: the slice asks a third page at 1.4 s and stops
// after it, at 2.1 s.
TEST_F(DraftsListSlice, ASliceEndsOnceTwoSecondsHavePassed) {
  // Ten drafts make five pages of two, more than fit in the time, so it is the clock and not the
  // end of the list that ends the slice.
  std::vector<SimDraft> drafts;
  for (char c = 'a'; c <= 'j'; ++c) drafts.push_back(sim_draft(std::string(1, c), ""));
  device.configure([&](SimDrafting::State& s) { s.drafts.drafts = drafts; });
  // A lane of its own on the manual clock, so the time that the sender below adds is the time the
  // slice measures.
  auto lane = drafts_lane::DraftsLane::create(*clock);
  auto s = new_drafting_session(DraftingSessionOptions{"ostrel:usb:1:2:D", dd::DeviceFamily::ostrel, host(),
                                                       std::string("D"), nullptr, dd::Transport::Usb});
  auto inner = s->drafts_sender();
  auto manual = clock;
  drafts_lane::ProcSender slow = [inner, manual](std::uint16_t p, std::vector<std::uint8_t> body,
                                                 rt::Clock::duration deadline) -> dd::AsyncOp<drafts_lane::ProcAnswer> {
    // The clock moves after the answer has come and before it is handed back, so the slice sees
    // the page as having taken 700 ms.
    auto answer = co_await inner(p, std::move(body), deadline);
    manual->advance(std::chrono::milliseconds(700));
    co_return answer;
  };
  auto page = run(lib::drafts_list_page(lane, kDraftsBit, DraftsTimings{}, slow, 0, LaneQueue::Foreground));
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(slugs(page->entries), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  // Three pages of two were read, a to f, so the next call starts at g, with four drafts still to
  // come.
  EXPECT_EQ(page->next_offset, std::optional<std::uint32_t>(6));
  EXPECT_EQ(page->total, 10u);
}

}  // namespace
}  // namespace scrivanta::drafting_driver::testing
