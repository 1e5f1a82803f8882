// Firmware images, resets and the pass-through: the chunk order and rewind checks of both images,
// their serialisation, the motor chunk's own retries, the gates, and one table of operations with
// their request bytes, scripted answers and results or exact errors.

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "korrin_fixture.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::korrin_driver::test {
namespace {

using scrivanta::testing::LogCapture;
using Bytes = std::vector<std::uint8_t>;
using Step = SimKeyboard::Step;
using Action = SimKeyboard::Action;

// Appends the CRC of the body as its last byte. The CRC is worked out before push_back changes the
// vector, so it covers the body alone: {0x01} becomes {0x01, 0x07}.
Bytes with_crc(Bytes body) {
  body.push_back(kw::crc8(body));
  return body;
}
// The two well-formed one-byte answers. kFalse is an answer that says no, which the host handles
// apart from Action::Error, where the request itself is refused.
const Bytes kTrue = with_crc({0x01});
const Bytes kFalse = with_crc({0x00});

class FirmwareTest : public KorrinFixture {
 protected:
  void SetUp() override {
    // These tests look at the host's own offset checks: the keyboard takes a chunk anywhere.
    keyboard.configure([](SimKeyboard::State& s) {
      s.primary_firmware.accept_any_offset = true;
      s.motor_firmware.accept_any_offset = true;
    });
    open();
  }
  // Matches node and endpoint together, since the fixture's requests_on and received_on take
  // primary endpoints. The frames are copied in the order the keyboard received them.
  std::vector<scrivanta::testing::SimReceivedFrame> motor_requests(kw::MotorEndpoint endpoint) const {
    std::vector<scrivanta::testing::SimReceivedFrame> out;
    for (const auto& f : keyboard.received())
      if (f.dst == kw::kMotorNode && f.endpoint == kw::wire_id(endpoint)) out.push_back(f);
    return out;
  }
  // Runs one primary-image chunk to its end. The content is a constant fill because the checks
  // depend on offset and length alone.
  dd::OpResult<void> chunk(std::uint64_t offset, std::size_t length) {
    return run(session->firmware_chunk_write_at(offset, Bytes(length, 0xAB)));
  }
};

// The image state is the end of the furthest accepted chunk, offset plus length. A chunk may start
// at that mark or above it, but not below, except at 0, which starts the image again.
TEST_F(FirmwareTest, ChunksAdvanceTheImageAndARewindIsRefused) {
  ASSERT_TRUE(chunk(0, 100));
  EXPECT_EQ(session->shared()->firmware_image.load(), 100u);
  ASSERT_TRUE(chunk(100, 100));
  EXPECT_EQ(session->shared()->firmware_image.load(), 200u);
  // The same chunk a second time starts at 100 while the mark is at 200, so it is refused. The
  // mark must survive the refusal, or the chunk at 200 below would not continue the image.
  auto repeated = chunk(100, 100);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(),
            dd::message_error("dfu chunk @ 100 rewinds below already-written offset 200 (non-monotonic/overlapping); "
                              "refusing to corrupt the staged image"));
  ASSERT_TRUE(chunk(200, 100));
  ASSERT_TRUE(chunk(350, 10)) << "a gap is accepted";
  // The mark follows the end of the chunk and not the sum of the bytes sent: 350 + 10 = 360,
  // though 310 bytes were accepted.
  EXPECT_EQ(session->shared()->firmware_image.load(), 360u);
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::Dfu), 4u) << "the refused chunk was never sent";

  // The request: Chunk (variant 0), the offset as a variable-length integer, the bytes, the CRC.
  auto sent = requests_on(kw::PrimaryEndpoint::Dfu);
  // Offset 350 is 2 * 128 + 94, so it is sent low group first as 0xDE (94 with the continuation
  // bit) and 0x02. The 0x0A after it is the length of the ten data bytes.
  Bytes expected{0x00, 0xDE, 0x02, 0x0A};
  expected.insert(expected.end(), 10, 0xAB);
  EXPECT_EQ(sent.back().payload, with_crc(expected));

  // A controller refusing a chunk leaves the state; offset 0 restarts the image even when it fails.
  script(kw::PrimaryEndpoint::Dfu, {{Action::Raw, 0, kFalse}, {Action::Error, 2}});
  auto rejected = chunk(360, 10);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), dd::message_error("firmware rejected dfu chunk @ 360"));
  // A refused chunk must not raise the mark to 370, so that the same offset can be sent again.
  EXPECT_EQ(session->shared()->firmware_image.load(), 360u);
  // The second scripted step refuses this chunk. The mark still drops from 360 to 0, which shows
  // that offset 0 resets it before the outcome is known.
  auto restarted = chunk(0, 10);
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().text.rfind("dfu chunk @ 0: Primary refused the request", 0), 0u)
      << restarted.error().text;
  EXPECT_EQ(session->shared()->firmware_image.load(), 0u);
}

// The wire offset has 32 bits, so 1 << 32 would be cut to 0 and restart the image if it were sent.
// Both images check this on the host.
TEST_F(FirmwareTest, OffsetsBeyondThirtyTwoBitsAreRefusedBeforeSending) {
  auto far = chunk(std::uint64_t{1} << 32, 4);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), dd::message_error("dfu chunk offset 4294967296 exceeds u32::MAX (DFU wire offset is u32)"));
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::Dfu), 0u);
  // The limit applies to the start of a chunk and not to its end. The largest offset passes, and
  // the mark then stands at 4294967299, which needs a counter wider than 32 bits.
  EXPECT_TRUE(chunk(0xFFFFFFFFu, 4));
  EXPECT_EQ(session->shared()->firmware_image.load(), 0xFFFFFFFFull + 4);
  auto motor = run(session->motor_dfu_chunk(std::uint64_t{1} << 32, Bytes(4)));
  ASSERT_FALSE(motor);
  EXPECT_EQ(motor.error().text, "motor dfu chunk offset 4294967296 exceeds u32::MAX (DFU wire offset is u32)");
}

// The offset check and the raising of the mark must form one step for an image. If the second
// chunk could check while the first is unanswered, both would compare 100 with a mark of 100 and
// both would be sent.
TEST_F(FirmwareTest, TwoConcurrentChunksOfOneImageNeverBothPassTheCheck) {
  ASSERT_TRUE(chunk(0, 100));
  // Scripted after the chunk at 0, so that one gets its normal answer and the hold falls on the
  // next chunk.
  script(kw::PrimaryEndpoint::Dfu, {{Action::Hold}});
  auto first = spawn(session->firmware_chunk_write_at(100, Bytes(100)));
  keyboard.wait_received(2);  // the first chunk is at the keyboard, unanswered
  auto second = spawn(session->firmware_chunk_write_at(100, Bytes(100)));
  // The second waits for the image; answering the first lets it check against the raised state.
  for (auto& frame : keyboard.answer_held(0, {Action::Raw, 0, kTrue})) ASSERT_TRUE(channel->push(std::move(frame)));
  // The first chunk is accepted and raises the mark to 200, and the second, checked after that,
  // finds its offset 100 below it. The count of two below is the chunk at 0 and the first chunk at
  // 100.
  EXPECT_TRUE(join(first));
  auto refused = join(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("dfu chunk @ 100 rewinds below already-written offset 200", 0), 0u)
      << refused.error().text;
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::Dfu), 2u);
}

// Covers the retry on a missing answer. An answer that says no is not retried, as
// motor_chunk_rejected in the table below shows.
TEST_F(FirmwareTest, AMotorChunkTriesThreeTimesWithAWarningEach) {
  // With no steps in the list, the last argument decides what happens to the requests, so the
  // tries all go unanswered until the script is replaced.
  keyboard.script(kw::kMotorNode, kw::wire_id(kw::MotorEndpoint::Dfu), {}, Action::Silent);
  LogCapture logs;
  const std::size_t before = keyboard.received_count();
  auto task = spawn(session->motor_dfu_chunk(0, Bytes(8, 1)));
  // Each try waits 3 s for its answer, then 150 ms before the next.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The clock is stepped by hand, so the test waits for the try to arrive before it moves time
    // on. Without this the clock could pass the deadline before the try had begun.
    keyboard.wait_received(before + attempt + 1);  // the try reached the keyboard
    // The tries start at 0, 3150 and 6300 ms, and their waits run out at 3000, 6150 and 9300 ms.
    const auto start = std::chrono::milliseconds(3150 * attempt);
    clock->step_to(start + 3s);
    clock->step_to(start + 3150ms);
  }
  auto result = join(task);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text.rfind("motor dfu chunk @ 0: ", 0), 0u) << result.error().text;
  auto warned = logs.with_message("motor dfu chunk transport error; retrying");
  // The last try warns as well, so there are three warnings for three tries although no fourth try
  // follows.
  ASSERT_EQ(warned.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(warned[i].field("attempt"), std::to_string(i + 1));
    EXPECT_EQ(warned[i].field("offset"), "0");
  }
  EXPECT_EQ(motor_requests(kw::MotorEndpoint::Dfu).size(), 3u);

  // Puts the normal answers back. The failed tries leave nothing that blocks offset 0, and the
  // motor mark becomes 0 + 8, which makes the chunk at 4 a rewind.
  keyboard.script(kw::kMotorNode, kw::wire_id(kw::MotorEndpoint::Dfu), {}, Action::Answer);
  EXPECT_TRUE(run(session->motor_dfu_chunk(0, Bytes(8, 1))));
  EXPECT_EQ(session->shared()->motor_image.load(), 8u);
  auto rewind = run(session->motor_dfu_chunk(4, Bytes(8, 1)));
  ASSERT_FALSE(rewind);
  EXPECT_EQ(rewind.error().text.rfind("motor dfu chunk @ 4 rewinds below already-written offset 8", 0), 0u);
  EXPECT_EQ(session->shared()->firmware_image.load(), 0u) << "the two images are apart";
}

// The gates come before anything is sent. A refusal here leaves no "device op failed" event,
// unlike a failed hello, which logs one.
TEST_F(FirmwareTest, GatesRefuseAtOnceAndLogNothing) {
  LogCapture logs;
  const std::string dfu = "firmware update is only supported over USB or BLE; refusing DFU on this transport";
  KorrinSession other("korrin:other", dd::Transport::Parcelon, *host, std::nullopt);
  EXPECT_EQ(run(other.firmware_chunk_write_at(0, Bytes(4))).error(), dd::message_error(dfu));
  EXPECT_EQ(run(other.firmware_finalize()).error(), dd::message_error(dfu));
  EXPECT_EQ(run(other.primary_reset()).error(), dd::message_error(dfu));
  EXPECT_EQ(run(other.motor_dfu_chunk(0, Bytes(4))).error(), dd::message_error(dfu));
  EXPECT_EQ(run(other.motor_dfu_finalize()).error(), dd::message_error(dfu));

  // Bluetooth passes the transport gate, so the motor operations reach a second one: the keyboard
  // must advertise motor routing. That refusal has the kind Unsupported and not a plain message.
  // No hello has run on this session.
  KorrinSession air("korrin:ble:X", dd::Transport::Ble, *host, std::nullopt);
  for (auto result : {run(air.motor_dfu_chunk(0, Bytes(4))), run(air.motor_dfu_finalize())}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, dd::OperationErrorKind::Unsupported);
    EXPECT_EQ(result.error().text.rfind("device firmware does not advertise ble_motor_routing", 0), 0u);
  }
  EXPECT_EQ(keyboard.received_count(), 0u);
  EXPECT_EQ(logs.count("device op failed"), 0u);
}

// One table: operation, the request it sends (endpoint and payload), the keyboard's scripted
// answer, and the result or the exact error.
struct OpCase {
  // Becomes the suffix of the test name, so it must be unique, not empty, and made of letters,
  // digits and underscores, or gtest stops at registration.
  std::string name;
  // Takes the session as a parameter because the table is built before a fixture, and so a
  // session, exists.
  std::function<boost::asio::awaitable<std::string>(KorrinSession&)> call;  // "ok:<result>" or the error
  // The rows give 1 with primary endpoints and 2 with motor endpoints. Node and endpoint must
  // agree, since the pair selects both the scripted answer and the requests that are counted.
  std::uint32_t node = kw::kPrimaryNode;
  std::uint16_t endpoint = 0;
  Bytes request;  // empty: not checked
  Step answer;
  std::string expected;  // exact, or a prefix when it ends in "..."
};

// Turns a result into one string, so that operations with different result types fit one table.
// The operation is taken by value and lives in the coroutine, which runs after the lambda that
// made it has returned.
template <class T>
boost::asio::awaitable<std::string> outcome(dd::AsyncOp<T> op, std::function<std::string(const T&)> show) {
  auto result = co_await std::move(op);
  if (!result) co_return result.error().text;
  co_return "ok:" + show(*result);
}
// The overload for operations without a value: success is plain "ok", with no colon.
boost::asio::awaitable<std::string> outcome(dd::AsyncOp<void> op) {
  auto result = co_await std::move(op);
  if (!result) co_return result.error().text;
  co_return std::string("ok");
}
// Callers write outcome<bool> in full, because T cannot be deduced through std::function from a
// plain function.
std::string show_bool(const bool& b) { return b ? "true" : "false"; }

// For each operation the rows set the three ways it can end against each other: an answer of yes
// or no, an answer that does not parse, and a refused request. Not every operation has all of
// them.
std::vector<OpCase> op_cases() {
  const auto dfu = kw::wire_id(kw::PrimaryEndpoint::Dfu);
  const auto motor_dfu = kw::wire_id(kw::MotorEndpoint::Dfu);
  const auto factory = kw::wire_id(kw::PrimaryEndpoint::FactoryReset);
  const auto activate = kw::wire_id(kw::PrimaryEndpoint::ActivateTransport);
  const auto refused = std::string("Primary refused the request: device address ");
  // The finalize request is variant 1 and its CRC, {0x01, 0x07}, the same bytes as kTrue. In the
  // malformed row the answer {0x01} lacks its CRC. A chunk of one byte 7 at offset 0 is variant 0,
  // offset 0, length 1, the byte, then the CRC.
  return {
      {"finalize_accepted",
       [](KorrinSession& s) { return outcome(s.firmware_finalize()); },
       1,
       dfu,
       {0x01, 0x07},
       {Action::Raw, 0, kTrue},
       "ok"},
      {"finalize_rejected",
       [](KorrinSession& s) { return outcome(s.firmware_finalize()); },
       1,
       dfu,
       {0x01, 0x07},
       {Action::Raw, 0, kFalse},
       "firmware rejected dfu finalize"},
      {"finalize_refused",
       [](KorrinSession& s) { return outcome(s.firmware_finalize()); },
       1,
       dfu,
       {},
       {Action::Error, 2},
       "dfu finalize: " + refused + "..."},
      {"finalize_malformed",
       [](KorrinSession& s) { return outcome(s.firmware_finalize()); },
       1,
       dfu,
       {},
       {Action::Raw, 0, {0x01}},
       "dfu finalize: " + kDidNotParse + "..."},
      {"motor_finalize_accepted",
       [](KorrinSession& s) { return outcome(s.motor_dfu_finalize()); },
       2,
       motor_dfu,
       {0x01, 0x07},
       {Action::Raw, 0, kTrue},
       "ok"},
      {"motor_finalize_rejected",
       [](KorrinSession& s) { return outcome(s.motor_dfu_finalize()); },
       2,
       motor_dfu,
       {},
       {Action::Raw, 0, kFalse},
       "motor firmware rejected dfu finalize"},
      {"motor_chunk_rejected",
       [](KorrinSession& s) { return outcome(s.motor_dfu_chunk(0, {7})); },
       2,
       motor_dfu,
       with_crc({0x00, 0x00, 0x01, 0x07}),
       {Action::Raw, 0, kFalse},
       "motor firmware rejected dfu chunk @ 0"},
      {"factory_reset_true",
       [](KorrinSession& s) { return outcome<bool>(s.factory_reset_answer(), show_bool); },
       1,
       factory,
       {0x00},
       {Action::Raw, 0, kTrue},
       "ok:true"},
      {"factory_reset_false_is_no_error",
       [](KorrinSession& s) { return outcome<bool>(s.factory_reset_answer(), show_bool); },
       1,
       factory,
       {0x00},
       {Action::Raw, 0, kFalse},
       "ok:false"},
      {"factory_reset_busy_is_not_retried",
       [](KorrinSession& s) { return outcome<bool>(s.factory_reset_answer(), show_bool); },
       1,
       factory,
       {0x00},
       {Action::Error, 7},
       "factory_reset: " + refused + "..."},
      {"activate_transport",
       [](KorrinSession& s) { return outcome<bool>(s.activate_transport(2), show_bool); },
       1,
       activate,
       with_crc({0x02}),
       {Action::Raw, 0, kTrue},
       "ok:true"},
      {"activate_transport_refused",
       [](KorrinSession& s) { return outcome<bool>(s.activate_transport(1), show_bool); },
       1,
       activate,
       {},
       {Action::Error, 3},
       "activate transport: " + refused + "..."},
  };
}

class OperationTable : public KorrinFixture, public ::testing::WithParamInterface<OpCase> {};

// Scripts one answer, runs the operation to its end and then compares both sides: the text the
// caller gets and the request the keyboard saw.
TEST_P(OperationTable, RequestAnswerAndResult) {
  const OpCase& c = GetParam();
  open();
  keyboard.script(c.node, c.endpoint, {c.answer});
  const std::string got = run(c.call(*session));
  // Only the three dots are cut off, so "device address ..." compares up to and including the
  // space after "address". What follows in the message is left open.
  if (c.expected.ends_with("...")) {
    const std::string prefix = c.expected.substr(0, c.expected.size() - 3);
    EXPECT_EQ(got.rfind(prefix, 0), 0u) << got;
  } else {
    EXPECT_EQ(got, c.expected);
  }
  std::vector<scrivanta::testing::SimReceivedFrame> sent;
  for (const auto& f : keyboard.received())
    if (f.dst == c.node && f.endpoint == c.endpoint) sent.push_back(f);
  // An assertion and not an expectation, because sent[0] is read below and must exist.
  ASSERT_EQ(sent.size(), 1u) << "one request, no retry after an answer or a refusal";
  if (!c.request.empty()) {
    EXPECT_EQ(sent[0].payload, c.request);
  }
}

INSTANTIATE_TEST_SUITE_P(Firmware, OperationTable, ::testing::ValuesIn(op_cases()),
                         [](const auto& info) { return info.param.name; });

// A reset succeeds with nothing scripted. The pass-through part builds a real frame, relays it,
// and then damages copies of it.
TEST_F(FirmwareTest, ResetIsSentWithoutAnAnswerAndThePassthroughRelaysFrames) {
  ASSERT_TRUE(run(session->primary_reset()));
  // A request without a body is still one byte long, the CRC of nothing, which is 0x00.
  EXPECT_EQ(requests_on(kw::PrimaryEndpoint::Reset).at(0).payload, Bytes{0x00});

  // A Version request as a developer frame: the answer's payload comes back unchanged.
  const Bytes empty{0x00};
  Bytes frame(64);
  auto encoded =
      kw::FrameHeader{kw::kPrimaryNode, 9, kw::wire_id(kw::PrimaryEndpoint::Version), 77, kw::FrameKind::Request, empty}
          .encode(frame);
  ASSERT_TRUE(encoded);
  // The buffer is larger than the frame. The unused tail must go, since bytes after a frame make
  // the pass-through refuse it, as the trailing case below shows.
  frame.resize(encoded->size());
  auto answer = run(session->debug_passthrough(frame));
  ASSERT_TRUE(answer) << answer.error().text;
  const auto v = keyboard.state().version;
  // The payload comes back with its CRC still attached and is not decoded: three version bytes and
  // the check byte.
  EXPECT_EQ(*answer, with_crc({static_cast<std::uint8_t>(v.major), static_cast<std::uint8_t>(v.minor),
                               static_cast<std::uint8_t>(v.patch)}));

  const std::size_t before = keyboard.received_count();
  Bytes bad_crc = frame;
  // Inverting the whole last byte is certain to change it, while setting a fixed value might match
  // by chance.
  bad_crc.back() ^= 0xFF;
  Bytes trailing = frame;
  trailing.push_back(0x00);
  for (const Bytes& wrong : {bad_crc, trailing}) {
    auto refused = run(session->debug_passthrough(wrong));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text.rfind("passthrough: passthrough frame did not parse: ", 0), 0u)
        << refused.error().text;
  }
  EXPECT_EQ(keyboard.received_count(), before) << "nothing sent for a frame that does not parse";
}

}  // namespace
}  // namespace scrivanta::korrin_driver::test
