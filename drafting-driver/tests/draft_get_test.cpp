// The draft head and read against the simulated drafting device over the channel link: pieces by
// byte offset with their progress records, the change checks, stepping aside, bad answers.

#include <gtest/gtest.h>

#include "drafts_fixture.hpp"
#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/drafting_driver/draft_get.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::drafting_driver::testing {
namespace {

using drafts_lane::LaneQueue;
using scrivanta::testing::SimDraft;
using scrivanta::testing::SimDraftsModel;

constexpr std::uint32_t kHead = 0xFFFFFFFF;

std::string text_of(std::size_t n, char first = 'a') {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(first + i % 26));
  return out;
}

SimBytes draft_answer(std::string_view slug, std::uint32_t body_len, std::string_view piece,
                      std::optional<std::uint32_t> revision = 1) {
  SimBytes out;
  SimDrafting::put_text(out, slug);
  SimDrafting::put_text(out, "T");
  SimDrafting::put_text(out, "F");
  SimDrafting::put_u32(out, body_len);
  SimDrafting::put_text(out, piece);
  if (revision) SimDrafting::put_u32(out, *revision);
  return out;
}

class DraftGet : public DraftsFixture {
 protected:
  dd::OpResult<std::optional<dd::DraftContent>> read(std::string slug, std::vector<dd::DraftReadProgress>* progress) {
    dd::DraftProgressSink sink;
    if (progress) sink = [progress](dd::DraftReadProgress p) { progress->push_back(std::move(p)); };
    return run(session()->draft_get(std::move(slug), sink));
  }
};

TEST_F(DraftGet, A600ByteDraftComesInPiecesOf256And256And88WithTheirProgress) {
  const std::string body = text_of(600);
  hold_drafts({sim_draft("notes", body, 7)});
  std::vector<dd::DraftReadProgress> progress;
  auto got = read("notes", &progress);
  ASSERT_TRUE(got && *got) << (got ? "no draft" : got.error().text);
  EXPECT_EQ(**got, (dd::DraftContent{"notes", "Title of notes", "inbox", body, 7}));
  EXPECT_EQ(piece_offsets(), (std::vector<std::uint32_t>{0, 256, 512}));
  const std::vector<dd::DraftReadProgress> expected{
      {body.substr(0, 256), "Title of notes", "inbox", 3, 256, 600, 1},
      {body.substr(256, 256), std::nullopt, std::nullopt, 3, 512, 600, 2},
      {body.substr(512), std::nullopt, std::nullopt, 3, 600, 600, 3},
  };
  EXPECT_EQ(progress, expected);
}

TEST_F(DraftGet, BodiesOfEveryShape) {
  struct Case {
    std::string name;
    std::string body;
    std::size_t piece_bytes;
    bool revisions;
    std::string expected;
    std::vector<std::uint32_t> offsets;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;  // (chunk_count, chunk_index)
  };
  const Case cases[] = {
      {"empty body", "", 256, true, "", {0}, {}},
      {"300 bytes in one piece", text_of(300), 512, true, text_of(300), {0}, {{2, 1}}},
      // The device sends smaller pieces than the estimate assumes: the count follows the pieces.
      {"pieces smaller than estimated",
       text_of(300),
       100,
       false,
       text_of(300),
       {0, 100, 200},
       {{2, 1}, {2, 2}, {3, 3}}},
      {"trailing NULs go, inner ones stay",
       std::string("a\0b\0\0", 5),
       256,
       true,
       std::string("a\0b", 3),
       {0},
       {{1, 1}}},
      {"characters are never split",
       "\xC3\xA9\xC3\xA9\xC3\xA9",
       3,
       true,
       "\xC3\xA9\xC3\xA9\xC3\xA9",
       {0, 2, 4},
       {{1, 1}, {2, 2}, {3, 3}}},
  };
  for (const auto& c : cases) {
    device.configure([&](SimDrafting::State& s) {
      s.drafts.drafts = {sim_draft("d", c.body)};
      s.drafts.piece_bytes = c.piece_bytes;
      s.drafts.revisions = c.revisions;
    });
    const auto before = piece_offsets().size();
    std::vector<dd::DraftReadProgress> progress;
    auto got = read("d", &progress);
    ASSERT_TRUE(got && *got) << c.name;
    EXPECT_EQ((*got)->body, c.expected) << c.name;
    EXPECT_EQ((*got)->revision, c.revisions ? std::optional<std::uint32_t>(1) : std::nullopt) << c.name;
    auto offsets = piece_offsets();
    EXPECT_EQ(std::vector<std::uint32_t>(offsets.begin() + before, offsets.end()), c.offsets) << c.name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;
    for (const auto& p : progress) counts.emplace_back(p.chunk_count.value_or(0), p.chunk_index);
    EXPECT_EQ(counts, c.progress) << c.name;
  }
}

TEST_F(DraftGet, HeadReadsTheMetadataAtTheHeadOffset) {
  hold_drafts({sim_draft("notes", "body", 4)});
  auto head = run(session()->draft_head("notes"));
  ASSERT_TRUE(head) << head.error().text;
  EXPECT_EQ(*head, (dd::DraftHead{"Title of notes", "inbox", 4}));
  device.configure([](SimDrafting::State& s) { s.drafts.revisions = false; });
  auto older = run(session()->draft_head_background("notes"));
  ASSERT_TRUE(older) << older.error().text;
  EXPECT_EQ(older->revision, std::nullopt);
  EXPECT_EQ(piece_offsets(), (std::vector<std::uint32_t>{kHead, kHead}));
}

TEST_F(DraftGet, ADraftTheDeviceDoesNotHave) {
  hold_drafts({});
  auto got = read("gone", nullptr);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  for (auto head : {run(session()->draft_head("gone")), run(session()->draft_head("")),
                    run(session()->draft_head_background(""))}) {
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, dd::OperationErrorKind::DraftRefused);
    EXPECT_EQ(head.error().text, "draft get refused (NotFound)");
  }
}

TEST_F(DraftGet, BadAnswersEndTheReadWithTheirError) {
  struct Case {
    std::string name;
    std::vector<SimStep> answers;
    std::vector<std::uint32_t> empty_pieces;
    dd::OperationErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"busy", {SimStep(SimAction::Busy)}, {}, dd::OperationErrorKind::DraftRefused, "draft get refused (Busy)"},
      {"refused",
       {SimStep(SimAction::Error, 3)},
       {},
       dd::OperationErrorKind::DraftRefused,
       "draft get refused (Unreadable)"},
      {"another error code", {SimStep(SimAction::Error, 2)}, {}, dd::OperationErrorKind::Message, ""},
      {"a piece that is not UTF-8",
       {SimDrafting::body_step(draft_answer("notes", 2, std::string("\xFF\xFE", 2)))},
       {},
       dd::OperationErrorKind::Message,
       "proc 85 decode: Tried to parse invalid utf-8"},
      {"a piece longer than its answer",
       {SimDrafting::body_step([] {
         auto a = draft_answer("notes", 600, "abc");
         a.resize(a.size() - 2);
         return a;
       }())},
       {},
       dd::OperationErrorKind::Message,
       "proc 85 decode: Hit the end of buffer, expected more data"},
      {"an empty piece before the announced length",
       {},
       {256},
       dd::OperationErrorKind::Message,
       "draft get: the device sent an empty piece at byte 256 of the 600 bytes it announced for notes"},
      {"an empty first piece of a body that is not empty",
       {},
       {0},
       dd::OperationErrorKind::Message,
       "draft get: the device sent an empty piece at byte 0 of the 600 bytes it announced for notes"},
  };
  for (const auto& c : cases) {
    device.script(proc::kDraftGet, c.answers);
    device.configure([&](SimDrafting::State& s) {
      s.drafts.drafts = {sim_draft("notes", text_of(600))};
      s.drafts.empty_pieces_at = c.empty_pieces;
    });
    auto got = read("notes", nullptr);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().text, c.text) << c.name;
    } else {
      EXPECT_TRUE(got.error().text.starts_with("proc 85 request: ")) << c.name << ": " << got.error().text;
    }
  }
}

// A piece that passes the announced length ends the read: nothing more is asked for.
TEST_F(DraftGet, APiecePastTheAnnouncedLengthEndsTheRead) {
  device.script(proc::kDraftGet, {SimDrafting::body_step(draft_answer("notes", 4, "abcdefgh"))});
  auto got = read("notes", nullptr);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->body, "abcdefgh");
  EXPECT_EQ(piece_offsets(), (std::vector<std::uint32_t>{0}));
}

// A draft edited between two pieces of a read that held the lane throughout.
TEST_F(DraftGet, ADraftChangedWhileTheLaneWasHeldEndsWithDraftChanged) {
  struct Case {
    std::string name;
    bool revisions;
    std::size_t grow;  // bytes added to the body by the edit
    std::string was_revision, revision, was_total, total;
  };
  const Case cases[] = {
      {"the revision moves on", true, 0, "1", "2", "600", "600"},
      {"no revisions, the length changes", false, 10, "none", "none", "600", "610"},
  };
  for (const auto& c : cases) {
    device.configure([&](SimDrafting::State& s) {
      s.drafts.drafts = {sim_draft("notes", text_of(600))};
      s.drafts.revisions = c.revisions;
      s.drafts.before_piece = [grow = c.grow](SimDraftsModel& m, std::string_view, std::uint32_t offset) {
        if (offset != 256) return;
        m.drafts[0].body += std::string(grow, 'z');
        ++m.drafts[0].revision;
      };
    });
    scrivanta::testing::LogCapture logs;
    auto s = session();
    auto op = s->draft_get("notes", {});
    auto got = run(dd::trace::in_trace_scope(dd::trace::make_trace_id("trace-7"), std::move(op)));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, dd::OperationErrorKind::DraftChanged) << c.name;
    EXPECT_EQ(got.error().text, "draft notes changed on the device while it was read") << c.name;
    auto changed = logs.with_message("draft changed during read");
    ASSERT_EQ(changed.size(), 1u) << c.name;
    EXPECT_EQ(changed[0].target, "scrivanta_drafting_driver");
    EXPECT_EQ(changed[0].field("slug"), "notes");
    EXPECT_EQ(changed[0].field("was_revision"), c.was_revision) << c.name;
    EXPECT_EQ(changed[0].field("revision"), c.revision) << c.name;
    EXPECT_EQ(changed[0].field("was_total"), c.was_total) << c.name;
    EXPECT_EQ(changed[0].field("total"), c.total) << c.name;
    // The body ran as a task of its own in the caller's trace scope.
    EXPECT_EQ(changed[0].field("trace_id"), "trace-7") << c.name;
  }
}

// A background read holds at its second piece while a foreground head of another draft lines up;
// after the second piece it asks the head once, steps aside, and comes back: it goes on at the
// third piece when the revision proves the draft unchanged, else it reads again from offset 0.
TEST_F(DraftGet, ABackgroundReadThatSteppedAsideGoesOnOrStartsAgain) {
  struct Case {
    std::string name;
    bool revisions;
    bool edit_while_aside;
    std::vector<std::uint32_t> offsets;
  };
  const Case cases[] = {
      {"unchanged, with revisions", true, false, {0, 256, kHead, kHead, 512}},
      // The piece that shows the change is dropped; the read starts again at offset 0.
      {"changed, with revisions", true, true, {0, 256, kHead, kHead, 512, 0, 256, 512}},
      {"without revisions nothing proves it unchanged", false, false, {0, 256, kHead, kHead, 512, 0, 256, 512}},
  };
  for (const auto& c : cases) {
    const std::string body = text_of(600);
    device.configure([&](SimDrafting::State& s) {
      s.drafts.drafts = {sim_draft("notes", body), sim_draft("other", "x")};
      s.drafts.revisions = c.revisions;
      s.drafts.before_piece = [edit = c.edit_while_aside](SimDraftsModel& m, std::string_view slug, std::uint32_t) {
        if (edit && slug == "other") ++m.drafts[0].revision;
      };
    });
    const auto before = piece_offsets().size();
    auto s = session();
    HeldRequest held(s->drafts_sender(), proc::kDraftGet, 2);
    auto reading = rt::spawn(runtime, lib::draft_get(s->drafts_lane(), kDraftsBit, DraftsTimings{}, held.sender(),
                                                     "notes", {}, LaneQueue::Background));
    ASSERT_TRUE(scrivanta::testing::eventually([&] { return held.reached(); }));
    auto head = rt::spawn(runtime, s->draft_head("other"));
    ASSERT_TRUE(scrivanta::testing::eventually([&] { return s->drafts_lane()->view().foreground.size() == 1; }));
    held.release();
    auto got = finish(reading);
    ASSERT_TRUE(got && *got) << c.name << ": " << (got ? "no draft" : got.error().text);
    EXPECT_EQ((*got)->body, body) << c.name;
    ASSERT_TRUE(finish(head)) << c.name;
    auto offsets = piece_offsets();
    EXPECT_EQ(std::vector<std::uint32_t>(offsets.begin() + before, offsets.end()), c.offsets) << c.name;
  }
}

TEST_F(DraftGet, ARangeReadsOnlyItsBytes) {
  const std::string body = text_of(600);
  hold_drafts({sim_draft("notes", body)});
  auto s = session();
  auto part = run(s->draft_get_range("notes", 300, 100));
  ASSERT_TRUE(part && *part);
  EXPECT_EQ((*part)->body, body.substr(300, 100));
  EXPECT_EQ(piece_offsets(), (std::vector<std::uint32_t>{300}));
  auto tail = run(s->draft_get_range("notes", 500, 1000));
  ASSERT_TRUE(tail && *tail);
  EXPECT_EQ((*tail)->body, body.substr(500));
  auto past = run(s->draft_get_range("notes", std::uint64_t{1} << 40, 10));
  ASSERT_TRUE(past && *past);
  EXPECT_EQ((*past)->body, "");
}

TEST_F(DraftGet, WithoutTheDraftsCapabilityNothingIsSent) {
  auto s = session(0);
  auto got = run(s->draft_get("a", {}));
  auto head = run(s->draft_head("a"));
  for (const auto& error : {got.error(), head.error()}) {
    EXPECT_EQ(error.kind, dd::OperationErrorKind::Unsupported);
    EXPECT_EQ(error.text, "device firmware does not advertise drafts");
  }
  EXPECT_TRUE(device.received_on(proc::kDraftGet).empty());
}

class DraftGetLimits : public ManualClockDraftingFixture {};

// A device that stops answering: the piece request fails after its 2 seconds, on the manual
// clock.
TEST_F(DraftGetLimits, ASilentDeviceFailsThePieceAfterTwoSeconds) {
  device.configure([](SimDrafting::State& s) { s.drafts.drafts = {sim_draft("notes", text_of(600))}; });
  device.script(proc::kDraftGet, {SimStep(), SimStep(SimAction::Silent)});
  auto s = new_drafting_session(DraftingSessionOptions{"ostrel:usb:1:2:D", dd::DeviceFamily::ostrel, host(),
                                                       std::string("D"), nullptr, dd::Transport::Usb});
  s->set_capability_bits(kDraftsBit);
  auto reading = rt::spawn(runtime, s->draft_get("notes", {}));
  // The first piece is answered before the second is asked for; only the second's deadline then
  // sleeps on the clock.
  ASSERT_TRUE(device.wait_received_on(proc::kDraftGet, 2));
  run(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(reading.is_finished());
  clock->advance(std::chrono::milliseconds(1));
  auto done = runtime.block_on(reading.join());
  ASSERT_TRUE(done && *done);
  ASSERT_FALSE(**done);
  EXPECT_TRUE((**done).error().text.starts_with("proc 85 request: ")) << (**done).error().text;
}

}  // namespace
}  // namespace scrivanta::drafting_driver::testing
