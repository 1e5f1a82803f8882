// The draft put stream against the simulated drafting device over the channel link: chunks on
// character boundaries, slug and folder at offset 0 only, busy resends, the one restart, the
// commit outcomes and their deadlines, the lane.

#include <gtest/gtest.h>

#include "drafts_fixture.hpp"
#include "scrivanta/drafting_driver/draft_put.hpp"
#include "scrivanta/runtime/try.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::drafting_driver::testing {
namespace {

using draft_put::Chunk;
using drafts_lane::LaneQueue;
using scrivanta::testing::SimPutChunk;
using K = dd::OperationErrorKind;

// Builds an answer as status, slug, detail, in that order. Slug and detail are written even when
// empty, so put_status(1) is a success that names no draft: enough for a chunk in mid-stream, but
// not for the commit.
SimStep put_status(std::uint32_t status, std::string_view slug = {}, std::string_view detail = {}) {
  SimBytes out;
  SimDrafting::put_u32(out, status);
  SimDrafting::put_text(out, slug);
  SimDrafting::put_text(out, detail);
  return SimDrafting::body_step(out);
}

TEST(DraftPutChunks, ChunksHoldAtMost256BytesAndNeverSplitACharacter) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string name;
    std::string body;
    std::vector<Chunk> chunks;
  };
  // Each expected chunk is its start offset, its end offset (exclusive) and whether more follows.
  // In the split case the two-byte character occupies bytes 255 and 256, so a cut at 256 would
  // halve it. The first chunk therefore ends at 255 and the second carries the remaining three
  // bytes, 255 to 258.
  const Case cases[] = {
      {"empty", "", {{0, 0, false}}},
      {"exactly 256 bytes", std::string(256, 'a'), {{0, 256, false}}},
      {"257 bytes", std::string(257, 'a'), {{0, 256, true}, {256, 257, false}}},
      {"a character across byte 256", std::string(255, 'a') + e_acute + "b", {{0, 255, true}, {255, 258, false}}},
      {"600 bytes", std::string(600, 'a'), {{0, 256, true}, {256, 512, true}, {512, 600, false}}},
  };
  for (const auto& c : cases) {
    std::vector<Chunk> chunks;
    // The chunk is taken before the end test, so an empty body still yields one chunk. The walk
    // relies on cut_chunk moving forward whenever it reports more; otherwise it would not end.
    for (std::size_t offset = 0;;) {
      chunks.push_back(draft_put::cut_chunk(c.body, offset));
      if (!chunks.back().more) break;
      offset = chunks.back().end;
    }
    EXPECT_EQ(chunks, c.chunks) << c.name;
  }
}

class DraftPut : public DraftsFixture {
 protected:
  // Decodes the put requests the device has received since the test began, in order. A payload
  // that does not parse becomes a marked placeholder instead of being skipped, so the chunk count
  // stays true and the bad one stands out in a comparison.
  std::vector<SimPutChunk> chunks() {
    std::vector<SimPutChunk> out;
    for (const auto& f : device.received_on(proc::kDraftPut)) {
      auto chunk = SimDrafting::parse_put_chunk(f.payload);
      out.push_back(chunk.value_or(SimPutChunk{std::string("<unreadable>"), {}, 0, {}, false}));
    }
    return out;
  }
  // Resends and restarts appear here as repeated offsets, so this list shows the path a stream
  // took, not just how far it got.
  std::vector<std::uint32_t> offsets() {
    std::vector<std::uint32_t> out;
    for (const auto& c : chunks()) out.push_back(c.offset);
    return out;
  }
};

TEST_F(DraftPut, A257BytePutGoesAs256AndOneWithMoreSetOnTheFirst) {
  const std::string body(257, 'q');
  // With no slug given the device picks the name, and the put returns the name from the commit's
  // answer.
  auto stored = run(session()->draft_put(dd::DraftPut{body, std::nullopt, std::string("inbox")}));
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(*stored, "draft-1");
  auto sent = chunks();
  // Fatal, because the lines below index both chunks.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].slug, std::nullopt);
  EXPECT_EQ(sent[0].folder, std::optional<std::string>("inbox"));
  EXPECT_EQ(sent[0].offset, 0u);
  EXPECT_EQ(sent[0].text, body.substr(0, 256));
  EXPECT_TRUE(sent[0].more);
  EXPECT_EQ(sent[1].slug, std::nullopt);
  EXPECT_EQ(sent[1].folder, std::nullopt);
  EXPECT_EQ(sent[1].offset, 256u);
  EXPECT_EQ(sent[1].text, "q");
  EXPECT_FALSE(sent[1].more);
  // Looks at what the device stored, to show that the two pieces were joined again without loss
  // and that the folder sent with the first one was kept for the whole draft.
  auto held = device.state().drafts.drafts;
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].body, body);
  EXPECT_EQ(held[0].folder, "inbox");
}

TEST_F(DraftPut, AnEmptyBodyIsOneFinalChunkWithSlugAndFolder) {
  // The draft exists beforehand, so the final check proves that an empty put really replaces the
  // old text and is not skipped as having nothing to send.
  hold_drafts({sim_draft("notes", "old text")});
  auto stored = run(session()->draft_put(dd::DraftPut{"", std::string("notes"), std::string("done")}));
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(*stored, "notes");
  auto sent = chunks();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].slug, std::optional<std::string>("notes"));
  EXPECT_EQ(sent[0].folder, std::optional<std::string>("done"));
  EXPECT_EQ(sent[0].text, "");
  EXPECT_FALSE(sent[0].more);
  EXPECT_EQ(device.state().drafts.drafts.at(0).body, "");
}

// (body length, slug, answers) -> the stored slug or the exact error, and the chunk offsets sent.
TEST_F(DraftPut, AnswerSequencesToTheirOutcome) {
  // When the scripted answers run out, the simulated device goes on by its own rules. That is how
  // a case can script only the failure and still end in a stored draft.
  struct Case {
    std::string name;
    std::size_t length;
    std::optional<std::string> slug;
    std::vector<SimStep> answers;  // then the device's own answers
    std::optional<K> kind;         // none: success
    std::string text;              // the slug, or the error's text (a prefix for request errors)
    std::vector<std::uint32_t> offsets;
    // Compared only for DraftWriteUnconfirmed. It is the slug the caller can look up afterwards:
    // the one the device named ("maybe"), else the one the caller asked for ("notes"), else none.
    // An empty requested slug also counts as none.
    std::optional<std::string> unconfirmed_slug = std::nullopt;
  };
  const SimStep ok = put_status(1);
  const SimStep lost = put_status(7, {}, "session gone");
  // The same step has two meanings by position: before the last chunk it allows a restart, but on
  // the commit it leaves the outcome unknown, because the draft may already be stored.
  const SimStep no_answer = SimStep(SimAction::Error, 2);
  const std::string lost_text =
      "draft put refused (Failed): the device answered DRAFT_STATUS_SESSION_LOST to a draft put";
  // Status 1 followed by a one-byte slug that is not valid UTF-8. The device may well have
  // committed, so the put must report an unconfirmed write and not a plain decode error.
  const SimBytes bad_slug = [] {
    SimBytes out;
    SimDrafting::put_u32(out, 1);
    SimDrafting::put_bytes(out, std::vector<std::uint8_t>{0xFF});
    return out;
  }();
  // 800 bytes make chunks at 0, 256, 512 and 768. Losing the session at 512 sends the stream back
  // to 0, and after the three scripted answers the device accepts the second pass, giving seven
  // sends. A stream gets one restart, whichever of the two causes used it, so no answer followed
  // by a session loss fails. A loss on the very first chunk is refused at once without a restart.
  // Status 8 means unconfirmed only on the commit; on an earlier chunk it is an ordinary refusal.
  const std::vector<Case> cases = {
      {"replace mode takes the slug the device answers",
       10,
       "notes",
       {put_status(1, "notes-2")},
       std::nullopt,
       "notes-2",
       {0}},
      {"session lost on the third chunk restarts once",
       800,
       std::nullopt,
       {ok, ok, lost},
       std::nullopt,
       "draft-1",
       {0, 256, 512, 0, 256, 512, 768}},
      {"session lost twice",
       800,
       std::nullopt,
       {ok, ok, lost, ok, ok, lost},
       K::DraftRefused,
       lost_text + ": session gone",
       {0, 256, 512, 0, 256, 512}},
      {"session lost on the first chunk",
       800,
       std::nullopt,
       {lost},
       K::DraftRefused,
       lost_text + ": session gone",
       {0}},
      {"no answer mid-stream, then session lost: the restart is used up",
       800,
       std::nullopt,
       {ok, no_answer, ok, lost},
       K::DraftRefused,
       lost_text + ": session gone",
       {0, 256, 0, 256}},
      {"no answer mid-stream twice",
       800,
       std::nullopt,
       {ok, no_answer, ok, no_answer},
       K::Message,
       "draft put: no answer mid-stream: proc 86 request: ",
       {0, 256, 0, 256}},
      {"no answer to the commit",
       300,
       "notes",
       {ok, no_answer},
       K::DraftWriteUnconfirmed,
       "the device did not confirm the draft write, so it may or may not have been saved (no answer to the commit: "
       "proc 86 request: ",
       {0, 256},
       "notes"},
      {"no answer to the commit of a new draft",
       10,
       std::nullopt,
       {no_answer},
       K::DraftWriteUnconfirmed,
       "the device did not confirm the draft write, so it may or may not have been saved (no answer to the commit: ",
       {0},
       std::nullopt},
      {"a commit answer that does not read",
       10,
       std::nullopt,
       {SimDrafting::body_step(bad_slug)},
       K::DraftWriteUnconfirmed,
       "the device did not confirm the draft write, so it may or may not have been saved (no answer to the commit: "
       "proc 86 decode: Tried to parse invalid utf-8)",
       {0}},
      {"committed without a name",
       10,
       "",
       {ok},
       K::DraftWriteUnconfirmed,
       "the device did not confirm the draft write, so it may or may not have been saved (the device committed the "
       "draft without naming it)",
       {0},
       std::nullopt},
      {"unconfirmed commit",
       10,
       std::nullopt,
       {put_status(8, "maybe", "flash slow")},
       K::DraftWriteUnconfirmed,
       "the device did not confirm the draft write, so it may or may not have been saved (the device couldn't "
       "confirm the commit: flash slow)",
       {0},
       "maybe"},
      {"unconfirmed before the commit",
       300,
       std::nullopt,
       {put_status(8)},
       K::DraftRefused,
       "draft put refused (Failed): the device answered DRAFT_STATUS_UNCONFIRMED to a draft put",
       {0}},
      {"not found in replace mode",
       10,
       "gone",
       {put_status(2)},
       K::DraftRefused,
       "draft replace refused (NotFound)",
       {0}},
      {"locked",
       10,
       std::nullopt,
       {put_status(4, {}, "unlock it")},
       K::DraftRefused,
       "draft put refused (WireLocked): unlock it",
       {0}},
      {"not implemented",
       10,
       std::nullopt,
       {put_status(9, {}, "x")},
       K::Unsupported,
       "this device does not implement draft put",
       {0}},
      {"no verdict",
       10,
       std::nullopt,
       {put_status(0)},
       K::DraftRefused,
       "draft put refused (Failed): the device gave no verdict (status 0)",
       {0}},
  };
  for (const auto& c : cases) {
    device.script(proc::kDraftPut, c.answers);
    // Drops whatever drafts the earlier cases left behind, so each case starts with a device that
    // holds none.
    device.configure([](SimDrafting::State& s) { s.drafts = {}; });
    const auto before = offsets().size();
    // Created inside the loop so that the restart count below covers this case alone.
    scrivanta::testing::LogCapture logs;
    auto stored = run(session()->draft_put(dd::DraftPut{std::string(c.length, 'w'), c.slug, std::nullopt}));
    if (!c.kind) {
      ASSERT_TRUE(stored) << c.name << ": " << stored.error().text;
      EXPECT_EQ(*stored, c.text) << c.name;
    } else {
      ASSERT_FALSE(stored) << c.name;
      EXPECT_EQ(stored.error().kind, *c.kind) << c.name << ": " << stored.error().text;
      // A prefix match, because the request errors go on after the part given in the table. The
      // other texts are written out in full.
      EXPECT_TRUE(stored.error().text.starts_with(c.text)) << c.name << ": " << stored.error().text;
      if (*c.kind == K::DraftWriteUnconfirmed) {
        EXPECT_EQ(stored.error().draft.slug, c.unconfirmed_slug) << c.name;
      }
    }
    auto sent = offsets();
    // Cuts away the offsets of earlier cases, which the device still has on record.
    EXPECT_EQ(std::vector<std::uint32_t>(sent.begin() + before, sent.end()), c.offsets) << c.name;
    // The two causes log different messages, so their counts are added: the limit is one restart
    // per put, not one per cause.
    const auto restarts = logs.count("draft put: no answer mid-stream; restarting the stream") +
                          logs.count("draft put: the device dropped the write session; restarting the stream");
    EXPECT_LE(restarts, 1u) << c.name;
  }
}

TEST_F(DraftPut, ARestartAndAnUnansweredCommitAreLogged) {
  // 600 bytes make chunks at 0, 256 and 512. The first is accepted, the second loses the session,
  // the restart gets 0 and 256 through, and the commit at 512 goes unanswered.
  device.script(proc::kDraftPut, {put_status(1), put_status(7, {}, "expired"), put_status(1), put_status(1),
                                  SimStep(SimAction::Error, 2)});
  scrivanta::testing::LogCapture logs;
  auto stored = run(session()->draft_put(dd::DraftPut{std::string(600, 'w'), std::nullopt, std::nullopt}));
  ASSERT_FALSE(stored);
  auto restarted = logs.with_message("draft put: the device dropped the write session; restarting the stream");
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(restarted[0].target, "scrivanta_drafting_driver::draft_put");
  EXPECT_EQ(restarted[0].level, platform::LogLevel::Warn);
  // This is the offset of the chunk whose answer reported the loss, not the offset the stream
  // returns to.
  EXPECT_EQ(restarted[0].field("offset"), "256");
  EXPECT_EQ(restarted[0].field("detail"), "expired");
  auto unknown = logs.with_message("draft put: no answer to the commit; outcome unknown");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_TRUE(unknown[0].field("error").starts_with("proc 86 request: "));
  // After the restart the chunk at offset 0 carries the slug and folder again (here: none).
  EXPECT_EQ(offsets(), (std::vector<std::uint32_t>{0, 256, 0, 256, 512}));
}

TEST_F(DraftPut, AChunkThatCannotBeEncodedFailsBeforeAnythingIsSent) {
  // The body fits in one chunk, which is therefore also the commit. The failure is still a plain
  // Message and not an unconfirmed write, because it is known that no bytes left the host.
  auto stored = run(session()->draft_put(dd::DraftPut{"text", std::string(300, 's'), std::string(300, 'f')}));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, K::Message);
  EXPECT_EQ(stored.error().text, "proc 86 encode: The serialize buffer is full");
  EXPECT_TRUE(device.received_on(proc::kDraftPut).empty());
}

TEST_F(DraftPut, WithoutTheDraftsCapabilityNothingIsSent) {
  // The session is given no capability bits at all, so the put ends at its gate, before any chunk
  // is encoded.
  auto stored = run(session(0)->draft_put(dd::DraftPut{"text", std::nullopt, std::nullopt}));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, K::Unsupported);
  EXPECT_EQ(stored.error().text, "device firmware does not advertise drafts");
  EXPECT_TRUE(device.received_on(proc::kDraftPut).empty());
}

// Chunks wait 4 s for their answer, the commit 20 s.
TEST_F(DraftPut, ChunksAndTheCommitHaveTheirOwnDeadlines) {
  auto s = session();
  std::vector<rt::Clock::duration> deadlines;
  // The sender is called from the stream's own task, which may run on another thread than the test
  // body.
  std::mutex mutex;
  auto inner = s->drafts_sender();
  // Wraps the session's real sender, so the requests still reach the device while their deadlines
  // are noted. The locals are captured by reference, which holds because run() below waits for the
  // put to end before they go out of scope. The lock covers only the push and is released before
  // the request starts.
  drafts_lane::ProcSender recording = [&, inner](std::uint16_t p, std::vector<std::uint8_t> body,
                                                 rt::Clock::duration deadline) {
    {
      std::lock_guard lock(mutex);
      deadlines.push_back(deadline);
    }
    return inner(p, std::move(body), deadline);
  };
  // Calls the library function directly, since the session's own draft_put leaves no room for
  // another sender. 600 bytes are two full chunks and a last one of 88 bytes, hence 4 s, 4 s and
  // 20 s.
  auto stored = run(lib::draft_put(s->drafts_lane(), kDraftsBit, DraftsTimings{}, recording,
                                   dd::DraftPut{std::string(600, 'd'), std::nullopt, std::nullopt}));
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(deadlines, (std::vector<rt::Clock::duration>{std::chrono::seconds(4), std::chrono::seconds(4),
                                                         std::chrono::seconds(20)}));
}

// Two puts at once: the second waits for the lane and its chunks follow all of the first's.
TEST_F(DraftPut, ConcurrentPutsRunInOrder) {
  auto s = session();
  // Stops the first put at its first chunk, so that it is certain to own the lane while the second
  // one arrives.
  HeldRequest held(s->drafts_sender(), proc::kDraftPut);
  auto first = rt::spawn(runtime, lib::draft_put(s->drafts_lane(), kDraftsBit, DraftsTimings{}, held.sender(),
                                                 dd::DraftPut{std::string(300, '1'), std::nullopt, std::nullopt}));
  // The second put must not be spawned before this point, or it could reach the lane first and
  // swap the names and the order.
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return held.reached(); }));
  auto second = rt::spawn(runtime, s->draft_put(dd::DraftPut{std::string(300, '2'), std::nullopt, std::nullopt}));
  // Waits until the second put is really queued. Releasing earlier could let the first finish
  // before the two ever competed.
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return s->drafts_lane()->view().foreground.size() == 1; }));
  held.release();
  auto one = finish(first);
  auto two = finish(second);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, "draft-1");
  EXPECT_EQ(*two, "draft-2");
  // Each body repeats one digit, so the first character of a chunk tells which put it belongs to.
  // 300 bytes make two chunks each, and any interleaving would give something other than 1122.
  std::string order;
  for (const auto& c : chunks()) order += c.text.substr(0, 1);
  EXPECT_EQ(order, "1122");
}

// The caller gives up while the second chunk is on its way: that chunk is still sent and
// answered, then the stream stops at its next checkpoint and the lane is free again.
TEST_F(DraftPut, ACallerDroppedMidPutLeavesTheStreamRunningToItsNextCheckpoint) {
  auto s = session();
  // The last argument makes the hold apply to the second put request, so the first chunk has
  // already been answered when the caller goes away.
  HeldRequest held(s->drafts_sender(), proc::kDraftPut, 2);
  auto put = rt::spawn(runtime, lib::draft_put(s->drafts_lane(), kDraftsBit, DraftsTimings{}, held.sender(),
                                               dd::DraftPut{std::string(700, 'x'), std::nullopt, std::nullopt}));
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return held.reached(); }));
  put.abort();
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return put.is_finished(); }));
  // The caller's task has ended, yet the lane is still taken: the stream does not live inside that
  // task, and it keeps the lane until its outstanding chunk is answered.
  EXPECT_TRUE(s->drafts_lane()->view().held);
  held.release();
  // The offsets are final only once the lane is free. Checking them sooner could miss a third
  // chunk still to come.
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return !s->drafts_lane()->view().held; }));
  // 700 bytes would need a third chunk at 512. It is never sent, so no commit takes place and the
  // device stores no draft.
  EXPECT_EQ(offsets(), (std::vector<std::uint32_t>{0, 256}));
  EXPECT_TRUE(device.state().drafts.drafts.empty());
}

// Busy answers are resent 150 ms apart, 20 times at most: the 21st send that is answered busy ends
// the put. The answers come at once on the link; the lane's own manual clock has nothing but the
// pauses asleep on it.
TEST_F(DraftPut, BusyChunksAreSentAgainTwentyTimes150MsApart) {
  struct Case {
    std::size_t busy;
    bool stored;
  };
  auto clock = std::make_shared<rt::ManualClock>();
  // The device stamps arrivals with the same clock that times the pauses, so the gaps between
  // sends can be compared exactly.
  device.stamp_with(clock);
  // With 20 busy answers the 21st send is accepted. With 21 the last permitted send is also
  // refused and the put ends as Busy. Both cases therefore make 21 sends with 20 pauses between
  // them, and only the outcome differs.
  for (const Case c : {Case{20, true}, Case{21, false}}) {
    std::vector<SimStep> answers(c.busy, put_status(3));
    device.script(proc::kDraftPut, answers);
    const auto before = device.received_on(proc::kDraftPut).size();
    auto s = session();
    // A lane of its own instead of the session's, because the lane's clock is the one the busy
    // pauses sleep on.
    auto lane = drafts_lane::DraftsLane::create(*clock);
    auto put = rt::spawn(runtime, lib::draft_put(lane, kDraftsBit, DraftsTimings{}, s->drafts_sender(),
                                                 dd::DraftPut{"short", std::nullopt, std::nullopt}));
    for (std::size_t pause = 0; pause < 20; ++pause) {
      // The clock may move only once the put is asleep. An advance made before the pause began
      // would be lost on it, and the put would then sleep on for good.
      run(clock->wait_for_sleepers(1));
      clock->advance(std::chrono::milliseconds(150));
    }
    auto done = finish(put);
    auto times = device.received_times_on(proc::kDraftPut);
    ASSERT_EQ(times.size() - before, 21u) << c.busy;
    // Starts at the second send of this case, so the gap to the previous case's last send is not
    // measured.
    for (std::size_t i = before + 1; i < times.size(); ++i) {
      EXPECT_EQ(times[i] - times[i - 1], std::chrono::milliseconds(150)) << c.busy;
    }
    if (c.stored) {
      ASSERT_TRUE(done) << done.error().text;
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text, "draft put refused (Busy)");
    }
  }
}

// Here the whole fixture runs on a manual clock, so request deadlines and lane waits can be
// stepped to the exact millisecond without real waiting.
class DraftPutTimed : public ManualClockDraftingFixture {
 protected:
  std::shared_ptr<DraftingSession> session() {
    auto s = new_drafting_session(DraftingSessionOptions{"ostrel:usb:1:2:D", dd::DeviceFamily::ostrel, host(),
                                                         std::string("D"), nullptr, dd::Transport::Usb});
    s->set_capability_bits(kDraftsBit);
    return s;
  }
};

// A commit the device never answers: after its 20 s the outcome is unknown.
TEST_F(DraftPutTimed, ASilentCommitIsUnconfirmedAfterTwentySeconds) {
  device.script(proc::kDraftPut, {SimStep(SimAction::Silent)});
  auto s = session();
  auto put = rt::spawn(runtime, s->draft_put(dd::DraftPut{"short", std::string("notes"), std::nullopt}));
  // Makes sure the commit's deadline is already running. Otherwise the advance would pass before
  // there was anything to time out.
  run(clock->wait_for_sleepers(1));
  // One millisecond short of the 20 s limit the put must still be waiting; the single millisecond
  // added next brings it to exactly 20000 and ends it.
  clock->advance(std::chrono::milliseconds(19999));
  EXPECT_FALSE(put.is_finished());
  clock->advance(std::chrono::milliseconds(1));
  auto done = runtime.block_on(put.join());
  // The outer layers say that the task was joined and gave a result; the innermost is the put's
  // own outcome, and only that one is expected to be an error.
  ASSERT_TRUE(done && *done);
  ASSERT_FALSE(**done);
  EXPECT_EQ((**done).error().kind, K::DraftWriteUnconfirmed);
  EXPECT_EQ((**done).error().draft.slug, std::optional<std::string>("notes"));
}

// With the lane held throughout, each operation gives up after its own lane wait, having sent
// nothing, and leaves no place in the queue behind.
TEST_F(DraftPutTimed, EachOperationWaitsItsOwnTimeForTheLane) {
  using Op = std::function<dd::AsyncOp<void>(std::shared_ptr<DraftingSession>)>;
  // The operations return different types, so this drops the value and passes on only the error,
  // which lets one table hold them all. The operation is taken by value, so the coroutine owns it
  // while suspended, and the lambda captures nothing that could go out of scope before the
  // coroutine ends.
  const auto discard = [](auto op) -> dd::AsyncOp<void> {
    SCRIVANTA_CO_TRY_VOID(co_await std::move(op));
    co_return dd::OpResult<void>{};
  };
  struct Case {
    std::string name;
    Op op;
    std::chrono::seconds wait;
    std::string text;
  };
  // A put gives up after 120 s, while the three reads wait 185 s. The texts repeat the time and
  // name the operation, so a wait mixed up between them would show in either check.
  const Case cases[] = {
      {"put",
       [&](auto s) {
         return discard(s->draft_put(dd::DraftPut{"x", std::nullopt, std::nullopt}));
       },
       std::chrono::seconds(120),
       "draft put: the device was still busy with other drafts requests after 120.0 s; nothing was sent to it"},
      {"get", [&](auto s) { return discard(s->draft_get_background("a")); }, std::chrono::seconds(185),
       "draft get: the device was still busy with other drafts requests after 185.0 s; nothing was sent to it"},
      {"head", [&](auto s) { return discard(s->draft_head("a")); }, std::chrono::seconds(185),
       "draft head: the device was still busy with other drafts requests after 185.0 s; nothing was sent to it"},
      {"list page", [&](auto s) { return discard(s->drafts_list_page(0, true)); }, std::chrono::seconds(185),
       "drafts list: the device was still busy with other drafts requests after 185.0 s; nothing was sent to it"},
  };
  for (const auto& c : cases) {
    auto s = session();
    // The holder stays in scope until the end of the iteration, so the lane cannot come free while
    // the operation waits. Each iteration makes a new session and with it takes a lane nobody else
    // is holding.
    auto holder =
        run(drafts_lane::acquire_lane(s->drafts_lane(), "holder", LaneQueue::Foreground, std::chrono::seconds(1)));
    ASSERT_TRUE(holder);
    auto waiting = rt::spawn(runtime, c.op(s));
    run(clock->wait_for_sleepers(1));
    // Stops one millisecond early to show that the wait is not cut short, then the last
    // millisecond shows that it is not longer either.
    clock->advance(c.wait - std::chrono::milliseconds(1));
    EXPECT_FALSE(waiting.is_finished()) << c.name;
    clock->advance(std::chrono::milliseconds(1));
    auto done = runtime.block_on(waiting.join());
    ASSERT_TRUE(done && *done) << c.name;
    ASSERT_FALSE(**done) << c.name;
    EXPECT_EQ((**done).error().text, c.text) << c.name;
    auto view = s->drafts_lane()->view();
    // An entry left behind by an operation that gave up could be handed the lane later, with no
    // one there to release it.
    EXPECT_TRUE(view.foreground.empty() && view.background.empty()) << c.name;
  }
  // Checked once after the loop, since the device's record spans all the cases: none of the
  // timed-out operations may have sent a request on these procs.
  EXPECT_TRUE(device.received_on(proc::kDraftPut).empty());
  EXPECT_TRUE(device.received_on(proc::kDraftGet).empty());
  EXPECT_TRUE(device.received_on(proc::kDraftsList).empty());
}

}  // namespace
}  // namespace scrivanta::drafting_driver::testing
