// The command layer and the typed primary commands against the simulated keyboard: attempts and
// their timing under the stepped clock, which refusals end a command, the error texts, and the
// paging of KeymapGetAll.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "scrivanta/korrin_host_core/command.hpp"

namespace korrin::host::testing {
namespace {

using Step = SimKeyboard::Step;
using Action = SimKeyboard::Action;
using wire::PrimaryEndpoint;

// Scripted answers and raw sends use the same numeric ids that the typed commands put on the wire.
const std::uint16_t kVersionId = wire::wire_id(PrimaryEndpoint::Version);
const std::uint16_t kLimitsId = wire::wire_id(PrimaryEndpoint::GetLimits);

class CommandTest : public HostFixture {};

// The clock is never stepped here, so the error has to come back without waiting for a timeout.
TEST_F(CommandTest, ZeroAttemptsSendsNothing) {
  // A request without fields is still one byte long: the CRC byte of an empty body, which is 0x00.
  const std::vector<std::uint8_t> payload = {0x00};
  auto result = run(send_with_retry(host(), 1, kVersionId, payload, 500ms, 0));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_display(), "request not sent: zero attempts");
  EXPECT_EQ(keyboard.received_count(), 0u);
}

TEST_F(CommandTest, TypedCommandsDecodeTheirAnswers) {
  auto limits = run(get_limits(host()));
  ASSERT_TRUE(limits) << limits.error().full_display();
  EXPECT_EQ(*limits, (wire::GetLimitsResponse{8, 4, 64, 16}));
  auto v = run(version(host()));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (wire::VersionResponse{1, 4, 2}));
  // With a value the command writes and the answer echoes it. With nullopt it only reads, so the
  // next call shows that 60 and 900 were kept between the two requests.
  auto config = run(power_config(host(), wire::PowerConfigWire{60, 900}));
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (wire::PowerConfigWire{60, 900}));
  auto read_back = run(power_config(host(), std::nullopt));
  ASSERT_TRUE(read_back);
  EXPECT_EQ(*read_back, (wire::PowerConfigWire{60, 900}));
  std::array<std::uint8_t, 32> hash{};
  hash[0] = 0xAB;
  auto set = run(keymap_doc_hash_set(host(), hash));
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->ok);
  EXPECT_EQ(set->hash, hash);
  // The request and the answer are both variants, so the test checks which alternative came back
  // before it takes the text out of it.
  auto serial = run(serial_number(host(), wire::SerialNumberRequest{wire::SerialNumberRequest::Get{}}));
  ASSERT_TRUE(serial);
  ASSERT_TRUE(std::holds_alternative<wire::SerialNumberResponse::Serial>(serial->v));
  EXPECT_EQ(std::get<wire::SerialNumberResponse::Serial>(serial->v).value.text.view(), "KB-0042");
  // The four subscribe commands share one signature, which lets a list of function pointers run
  // them through the same checks.
  for (auto* subscribe :
       {&vendor_signal_subscribe, &aux_button_subscribe, &key_matrix_subscribe, &device_state_subscribe}) {
    auto ok = run(subscribe(host(), true));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
  }
  auto matrix =
      run(keyboard_matrix(host(), wire::KeyboardMatrixRequest::Enter, wire::wire_id(PrimaryEndpoint::KeyboardMatrix),
                          kPrimaryTimeout, kKeyboardMatrixEnterAttempts));
  ASSERT_TRUE(matrix);
  EXPECT_EQ(*matrix, wire::KeyboardMatrixResponse::Ok);
  // Frames are listed in the order they arrived, so sent[0] belongs to get_limits, the first
  // command of this test. Its payload is the lone CRC byte of an empty body.
  const auto sent = keyboard.received();
  for (const auto& frame : sent) EXPECT_EQ(frame.dst, wire::kPrimaryNode);
  EXPECT_EQ(sent[0].endpoint, kLimitsId);
  EXPECT_EQ(sent[0].payload, std::vector<std::uint8_t>{0x00});
}

// Busy is retried inside an attempt, and an attempt that runs out is followed by another. Nine
// frames in each of five attempts make the 45 frames counted at the end.
TEST_F(CommandTest, DeviceAnsweringBusyGetsEveryAttemptThenBusyIsReported) {
  // The list holds answers that are used up one by one, and the last argument answers whatever
  // comes after them. With an empty list, each request gets Busy.
  keyboard.script(wire::kPrimaryNode, kLimitsId, {}, Step{Action::Busy});
  auto command = spawn(get_limits(host()));
  // Per attempt: frames at 0, 50, ..., 400 ms of its own 500 ms; the next attempt starts at once.
  std::size_t frames = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // An attempt that sees only Busy ends with its frame at 400 ms, not at its 500 ms limit, so
    // the starts lie 400 ms apart: 0, 400, 800, 1200 and 1600 ms.
    const auto start = std::chrono::milliseconds(400 * attempt);
    for (int pause = 1; pause <= 8; ++pause) {
      // The frame must have arrived before the clock moves. Otherwise the 50 ms pause after it
      // could be measured from a later time, and the expected schedule would no longer hold.
      keyboard.wait_received(++frames);
      clock->step_to(start + std::chrono::milliseconds(50 * pause));
    }
    // The ninth frame is not followed by a clock step, because the first frame of the next attempt
    // goes out at the same instant. For attempt 0 that is 400 ms, also the start of attempt 1.
    keyboard.wait_received(++frames);
  }
  auto result = join(command);
  ASSERT_FALSE(result);
  // display() gives only the outermost context. The device's own reason is further down the chain
  // and shows up in full_display().
  EXPECT_EQ(result.error().display(), "Primary refused the request");
  EXPECT_THAT(result.error().full_display(), ::testing::HasSubstr("was too busy to take it"));
  EXPECT_EQ(keyboard.received_count(), 45u);
}

// Unlike Busy, these codes end the command at once: there is neither a resend within the attempt
// nor a second attempt.
TEST_F(CommandTest, FinalRefusalIsOneFrame) {
  for (std::uint16_t code : {1, 3}) {
    // The keyboard keeps its frames across the passes of the loop, so each pass counts from where
    // it began.
    const std::size_t before = keyboard.received_count();
    // Only one refusal is scripted. A retry would therefore show up as an additional frame and
    // break the count below.
    keyboard.script(wire::kPrimaryNode, kLimitsId, {Step{Action::Error, code}});
    auto result = run(get_limits(host()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Primary refused the request");
    EXPECT_EQ(keyboard.received_count(), before + 1);
  }
}

// The resend comes 50 ms after the Busy answer, well inside the 500 ms of the first attempt, so
// two frames are enough and no new attempt is started.
TEST_F(CommandTest, BusyOnceThenAnswerCompletesInTheFirstAttempt) {
  keyboard.script(wire::kPrimaryNode, kLimitsId, {Step{Action::Busy}});
  auto command = spawn(get_limits(host()));
  keyboard.wait_received(1);
  clock->step_to(50ms);
  auto result = join(command);
  ASSERT_TRUE(result);
  EXPECT_EQ(keyboard.received_count(), 2u);
}

// Silence costs the whole timeout, and nothing is resent within an attempt. Five attempts
// therefore mean five frames and 5 x 500 = 2500 ms, with no extra pause between attempts or after
// the last one.
TEST_F(CommandTest, SilentDeviceGetsFiveAttemptsOfHalfASecond) {
  keyboard.script(wire::kPrimaryNode, kLimitsId, {}, Step{Action::Silent});
  auto command = spawn(get_limits(host()));
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // The attempt's frame has to be out before its timeout is stepped over, since the next attempt
    // begins only when this one has expired.
    keyboard.wait_received(static_cast<std::size_t>(attempt));
    clock->step_to(std::chrono::milliseconds(500 * attempt));
  }
  auto result = join(command);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_display(), "Failed to receive primary response: timeout waiting for response");
  EXPECT_EQ(keyboard.received_count(), 5u);
  EXPECT_EQ(clock->now() - clock->start(), 2500ms);
}

// A request is encoded once and its attempts share the bytes: the frame sent again after a
// silent attempt and the one resent after a Busy answer carry the whole request, as the first.
TEST_F(CommandTest, EveryAttemptCarriesTheWholeRequest) {
  const std::vector<std::uint8_t> chunk(200, 0x5A);
  const wire::DfuRequest request{wire::DfuRequest::Chunk{0, chunk}};
  const auto encoded = encode_primary_request(request);
  ASSERT_TRUE(encoded);
  const std::uint16_t dfu_id = wire::wire_id(PrimaryEndpoint::Dfu);
  struct Case {
    const char* name;
    Step first;
    // Time from the start of the case to the second frame: the full 500 ms timeout when nothing is
    // answered, or the 50 ms pause after Busy.
    std::chrono::milliseconds resent_after;
  };
  const Case cases[] = {{"silent first attempt", Step{Action::Silent}, 500ms},
                        {"busy first answer", Step{Action::Busy}, 50ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = keyboard.received_count();
    // The clock runs on from case to case, so step targets are offsets from this value. The first
    // case starts at 0 and steps to 500 ms; the second starts there and steps to 550 ms.
    const auto started = clock->now() - clock->start();
    // Just the first frame is scripted. The second gets the simulator's normal answer, which lets
    // the command succeed.
    keyboard.script(wire::kPrimaryNode, dfu_id, {c.first});
    // Two attempts are allowed. The silent case needs both, while the busy case sends its second
    // frame within the first.
    auto command = spawn(dfu(host(), request, dfu_id, 500ms, 2));
    keyboard.wait_received(before + 1);
    clock->step_to(started + c.resent_after);
    auto result = join(command);
    ASSERT_TRUE(result) << result.error().full_display();
    const auto frames = keyboard.received();
    ASSERT_EQ(frames.size(), before + 2);
    EXPECT_EQ(frames[before].payload, encoded->to_vector());
    EXPECT_EQ(frames[before + 1].payload, encoded->to_vector());
    // The payload is shared but the sequence number is not: each frame sent gets its own, even
    // when it repeats the same request.
    EXPECT_NE(frames[before].seq, frames[before + 1].seq);
  }
}

// An answer that arrives but cannot be parsed leaves open whether the device acted on the request.
// Sending it again could apply it twice, so the command stops after one frame.
TEST_F(CommandTest, UndecodableAnswerIsNotRetried) {
  const auto subscribe_id = wire::wire_id(PrimaryEndpoint::VendorSignalSubscribe);
  struct Case {
    std::vector<std::uint8_t> payload;
    wire::WireError error;
  };
  // In turn: a true followed by a CRC byte that does not match, a payload without even a CRC byte,
  // and a 0x02 where a bool may only be 0 or 1, which is reported as such and not as a bad CRC.
  const Case cases[] = {{{0x01, 0x2A}, wire::WireError::DeserializeBadCrc},
                        {{}, wire::WireError::DeserializeUnexpectedEnd},
                        {{0x02, 0x00}, wire::WireError::DeserializeBadBool}};
  for (const auto& c : cases) {
    const std::size_t before = keyboard.received_count();
    // Raw sends the payload exactly as given. The 0 fills the error code field, which matters only
    // for an Error step.
    keyboard.script(wire::kPrimaryNode, subscribe_id, {Step{Action::Raw, 0, c.payload}});
    auto result = run(vendor_signal_subscribe(host(), true));
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error().display(),
        "Primary response did not parse \u2014 the command may have been applied (firmware/host version mismatch?)");
    // The text names only the outer context, so the exact cause is looked up by type in the
    // error's chain.
    const auto* kind = result.error().find<wire::WireError>();
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(*kind, c.error);
    EXPECT_EQ(keyboard.received_count(), before + 1);
  }
}

// Moving to the next phase is not repeatable: if only the answer were lost, a second request would
// skip a phase. One timeout therefore ends the command with a single frame sent.
TEST_F(CommandTest, TimerStepCommandsAreSentOnce) {
  const auto timer_id = wire::wire_id(PrimaryEndpoint::Timer);
  keyboard.script(wire::kPrimaryNode, timer_id, {Step{Action::Silent}});
  auto step = spawn(timer(host(), wire::TimerPrimaryRequest{{wire::TimerPrimaryCommand::NextTimerPhase{}}}));
  keyboard.wait_received(1);
  clock->step_to(500ms);
  auto result = join(step);
  ASSERT_FALSE(result);
  EXPECT_EQ(keyboard.received_count(), 1u);
  // The one Silent step has been used up, so this request is answered from the simulated timer
  // state.
  auto state = run(timer(host(), wire::TimerPrimaryRequest{{wire::TimerPrimaryCommand::GetState{}}}));
  ASSERT_TRUE(state) << state.error().full_display();
  EXPECT_EQ(state->work_minutes, 25);
}

TEST_F(CommandTest, KeymapGetAllPages) {
  struct Case {
    const char* name;
    std::uint8_t total;
    std::uint8_t page;
    bool ok;
    std::size_t frames;
    std::string error;  // empty: success with `total` entries
  };
  // With 20 entries and pages of 16, the first answer brings 16 and the second the remaining 4. An
  // empty layer is finished after one answer. A page size of 0 never gets nearer to the total of
  // 5, so the limit of 64 pages stops the loop. A rejected layer ends on its first frame.
  const Case cases[] = {
      {"two pages", 20, 16, true, 2, ""},
      {"empty layer", 0, 16, true, 1, ""},
      {"pages never fill", 5, 0, true, 64,
       "KeymapGetAll pagination for layer 7 did not terminate after 64 pages (malformed firmware pagination?)"},
      {"layer out of range", 20, 16, false, 1, "firmware rejected KeymapGetAll for layer 7 (out of range)"},
  };
  for (const auto& c : cases) {
    // Each case sets all three fields, so nothing carries over from the case before it.
    keyboard.configure([&](SimKeyboard::State& s) {
      s.keymap_total = c.total;
      s.keymap_page_size = c.page;
      s.keymap_layer_ok = c.ok;
    });
    const std::size_t before = keyboard.received_count();
    auto entries = run(keymap_get_all(host(), 7));
    EXPECT_EQ(keyboard.received_count() - before, c.frames) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(entries) << c.name << ": " << entries.error().full_display();
      EXPECT_EQ(entries->size(), c.total) << c.name;
    } else {
      ASSERT_FALSE(entries) << c.name;
      EXPECT_EQ(entries.error().full_display(), c.error) << c.name;
    }
  }
  // The two-page case asked from 0, then from 16.
  const auto sent = keyboard.received();
  // The first case ran on a keyboard that had received nothing, so its two requests are at 0 and
  // 1. The second start equals the number of entries already received.
  auto first = wire::decode<wire::KeymapGetAllRequest>(sent[0].payload);
  auto second = wire::decode<wire::KeymapGetAllRequest>(sent[1].payload);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->start, 0);
  EXPECT_EQ(second->start, 16);
  EXPECT_EQ(first->layer, 7);
}

TEST_F(CommandTest, HostHeartbeat) {
  EXPECT_TRUE(run(host_heartbeat(host())));
  const auto heartbeat_id = wire::wire_id(PrimaryEndpoint::HostHeartbeat);
  // The three answers are used in order by the three calls below. In the first, 0x00 is the valid
  // CRC of an empty body and 0x77 is surplus; in the second, 0x05 is a wrong CRC; the third is a
  // refusal.
  keyboard.script(wire::kPrimaryNode, heartbeat_id,
                  {Step{Action::Raw, 0, {0x00, 0x77}}, Step{Action::Raw, 0, {0x05}}, Step{Action::Error, 3}});
  EXPECT_TRUE(run(host_heartbeat(host()))) << "bytes after the CRC byte are not read";
  auto bad = run(host_heartbeat(host()));
  ASSERT_FALSE(bad);
  // The command's own name is the outermost context, ahead of the general message and the wire
  // error.
  EXPECT_EQ(bad.error().full_display(),
            "host_heartbeat: Primary response did not parse \u2014 the command may have been applied (firmware/host "
            "version mismatch?): Bad CRC while deserializing");
  auto refused = run(host_heartbeat(host()));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().full_display(),
              ::testing::StartsWith(
                  "host_heartbeat: Primary refused the request: device address Address(1) refused to run it"));
}

}  // namespace
}  // namespace korrin::host::testing
