// The proc exchange: the CRC-8 of every payload, the request bodies byte for byte, and every way
// an answer can fail, against the simulated drafting device over the channel link.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "drafting_fixture.hpp"
#include "scrivanta/drafting_driver/drafts_errors.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::drafting_driver::testing {
namespace {

// Returns a view of the caller's characters without copying, so the text has to outlive the span.
// Bytes above 0x7F pass through unchanged.
std::span<const std::uint8_t> ascii(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Crc8, CheckValueAndAgreementWithCrcmod) {
  // 0xF4 is the published check value of this CRC-8 for the digits 1 to 9, so the test has a fixed
  // point that does not depend on Python.
  EXPECT_EQ(korrin::wire::crc8(ascii("123456789")), 0xF4);
  // The same inputs through python3-crcmod's CRC-8 (poly 0x07, init 0, no reflection, no XOR).
  const std::vector<std::string> inputs = {"",           "123456789",          std::string(1, '\0'), "\xff\xfe\x80\x01",
                                           "draft body", std::string(511, 'x')};
  // Prints one decimal CRC per argument, in argument order, which is what the two lists are
  // compared by.
  std::string script =
      "import crcmod.predefined, sys\n"
      "f = crcmod.predefined.mkPredefinedCrcFun('crc-8')\n"
      "for line in sys.argv[1:]:\n"
      "    print(f(bytes.fromhex(line)))\n";
  std::vector<std::string> args = {"-c", script};
  std::vector<unsigned> ours;
  for (const auto& input : inputs) {
    // Hex is needed because a program argument cannot contain a zero byte, and one of the inputs
    // is exactly that. The empty input becomes an empty argument, which Python turns back into no
    // bytes.
    std::string hex;
    // The loop variable is unsigned so that 0xFF is formatted as ff and not as a negative number.
    for (unsigned char c : input) hex += fmt::format("{:02x}", c);
    args.push_back(hex);
    ours.push_back(korrin::wire::crc8(ascii(input)));
  }
  scrivanta::testing::TempDir dir;
  scrivanta::testing::ChildProcess python("/usr/bin/python3", args, {}, dir.path() / "out", dir.path() / "err");
  auto finished = python.wait();
  // A Python without crcmod ends with a non-zero code, so the test fails and shows the error
  // output instead of passing without a comparison.
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  std::vector<unsigned> theirs;
  std::size_t start = 0;
  // Each round takes the text up to the next newline and continues just after it. The second line,
  // 244, is the 0xF4 from above. Output after the last newline would not be read.
  for (std::size_t nl; (nl = finished.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    theirs.push_back(static_cast<unsigned>(std::stoul(finished.out.substr(start, nl - start))));
  }
  // Comparing whole lists also catches a missing or extra line.
  EXPECT_EQ(theirs, ours);
}

TEST(ProcEncoding, BodiesTravelAsGivenWithTheirCrc) {
  const std::string host_id(36, 'a');
  const Bytes mac(32, 0x11);
  struct Case {
    std::string name;
    BodyEncoder body;
    std::size_t payload_size;
    Bytes prefix;
  };
  // Each size is the body plus one CRC byte. The prove row is 1 form byte, 1 + 36 for the host id,
  // 1 + 32 for the mac and 1 for the CRC, 72 in all. An empty encoder is allowed and leaves only
  // the CRC of nothing, 0x00.
  const Case cases[] = {
      {"state request", fixed_body({0x00}), 2, {0x00, 0x00}},
      {"bond challenge", [](BodyWriter& w) { return w.form(0); }, 2, {0x00, 0x00}},
      {"bond prove", [&](BodyWriter& w) { return w.form(1) && w.text(host_id) && w.bytes(mac); }, 72, {0x01, 36}},
      {"empty body", {}, 1, {0x00}},
      {"511 body bytes",
       [](BodyWriter& w) {
         // 511 bytes and the CRC fill the payload to exactly 512, the most it can hold. The writer
         // reports a full buffer by returning false, and the encoder has to pass that on.
         for (int i = 0; i < 511; ++i) {
           if (!w.byte(0x42)) return false;
         }
         return true;
       },
       512,
       {0x42}},
  };
  for (const auto& c : cases) {
    auto payload = encode_payload(c.body);
    ASSERT_TRUE(payload) << c.name;
    EXPECT_EQ(payload->size(), c.payload_size) << c.name;
    EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), payload->begin())) << c.name;
    // The CRC covers everything before the last byte, length prefixes and form byte included.
    EXPECT_EQ(payload->back(), korrin::wire::crc8(std::span(*payload).first(payload->size() - 1))) << c.name;
  }
}

class ProcExchangeTest : public DraftingFixture {};

TEST_F(ProcExchangeTest, A512ByteBodyIsRefusedBeforeAnythingIsSent) {
  auto result = run(proc_exchange(host(), proc::kSettings, [](BodyWriter& w) {
    // One byte more than the longest body that fits: with the CRC it would need 513.
    for (int i = 0; i < 512; ++i) {
      if (!w.byte(0x42)) return false;
    }
    return true;
  }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "proc 83 encode: The serialize buffer is full");
  EXPECT_TRUE(device.received_on(proc::kSettings).empty());
}

TEST_F(ProcExchangeTest, RequestGoesToNodeOneOnTheProcEndpoint) {
  auto answer = run(proc_request(host(), proc::kDeviceState, fixed_body({0x00}), read_device_state_answer));
  ASSERT_TRUE(answer) << answer.error().text;
  auto frames = device.received_on(proc::kDeviceState);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].dst, 1u);
  EXPECT_EQ(frames[0].payload, (SimBytes{0x00, 0x00}));
  // The simulated device's own answer stops after nine fields, so it carries neither a bond
  // generation nor a mask.
  EXPECT_EQ(answer->fields_present, 9);
  EXPECT_EQ(answer->battery_soc, 80u);
}

// (proc, how the device answers) -> the exact failure, or the value read.
TEST_F(ProcExchangeTest, AnswersAndFailures) {
  struct Case {
    std::string name;
    std::uint16_t proc;
    // A Raw step sends its bytes as the entire payload, CRC included or missing. A body_step takes
    // the body alone and adds a correct CRC, so its failures come from decoding the fields.
    SimStep step;
    std::string error;  // empty: success
    std::uint32_t value = 0;
  };
  // Checks run from the outside in: an empty payload, then the CRC, then the fields. The arm row
  // with 0x00 is a valid CRC over an empty body, so the u32 is absent and reads as 0. In the
  // largest u32 row the byte 0x07 after the value is ignored.
  const Case cases[] = {
      {"empty answer", proc::kStateSubscribe, SimStep(SimAction::Raw, 0, {}),
       "proc 6 decode: Hit the end of buffer, expected more data"},
      {"bad CRC", proc::kStateSubscribe, SimStep(SimAction::Raw, 0, {0x01, 0x00}),
       "proc 6 decode: Bad CRC while deserializing"},
      {"arm answer of the one byte 0x00", proc::kKeycodesArm, SimStep(SimAction::Raw, 0, {0x00}), "", 0},
      {"arm answer of one other byte", proc::kKeycodesArm, SimStep(SimAction::Raw, 0, {0x01}),
       "proc 98 decode: Bad CRC while deserializing"},
      {"varint cut short", proc::kStateSubscribe, SimDrafting::body_step({0x80}),
       "proc 6 decode: Hit the end of buffer, expected more data"},
      {"fifth varint byte too big", proc::kStateSubscribe, SimDrafting::body_step({0xFF, 0xFF, 0xFF, 0xFF, 0x10}),
       "proc 6 decode: Found a varint that didn't terminate. Is the usize too big for this platform?"},
      {"largest u32 and a trailing byte", proc::kStateSubscribe,
       SimDrafting::body_step({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x07}), "", 4294967295u},
      {"unknown endpoint", proc::kStateSubscribe, SimStep(SimAction::Error, 1),
       "proc 6 request: device address Address(1) has no handler for it (firmware too old for this command?) "
       "(endpoint 0x0006)"},
  };
  for (const auto& c : cases) {
    // Each row scripts one answer and makes one request, so rows that share a proc do not receive
    // each other's step.
    device.script(c.proc, {c.step});
    auto result = run(proc_request(
        host(), c.proc, [](BodyWriter& w) { return w.u32(1); }, read_u32_answer));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().text;
      EXPECT_EQ(*result, c.value) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text, c.error) << c.name;
      EXPECT_EQ(result.error().kind, dd::OperationErrorKind::Message) << c.name;
    }
  }
}

// Error answers: busy on a drafts proc and a refused draft read are DraftRefused, which reaches the
// local API as -32031; the same codes on other procs are plain request errors.
TEST_F(ProcExchangeTest, ErrorAnswersMapByProc) {
  constexpr std::uint16_t kRefused = 3;
  constexpr std::uint16_t kBusy = 4;
  struct Case {
    std::uint16_t proc;
    std::uint16_t code;
    dd::OperationErrorKind kind;
    // Set when the error must be a draft refusal, and then the text has to match in full. Empty
    // means a plain request error, where only the start is compared.
    std::optional<DeviceRefusal> refusal;
    std::string text;  // the whole text, or the start of a request error's
  };
  // The result depends on proc and code together. Code 3 becomes Unreadable for a draft get but
  // stays a request error for the draft list, and code 4 becomes Busy for the list but not for
  // pairing.
  const Case cases[] = {
      {proc::kDraftArchive, kBusy, dd::OperationErrorKind::DraftRefused, DeviceRefusal::Busy,
       "draft archive refused (Busy)"},
      {proc::kDraftsList, kBusy, dd::OperationErrorKind::DraftRefused, DeviceRefusal::Busy,
       "draft list refused (Busy)"},
      {proc::kDraftPut, kBusy, dd::OperationErrorKind::DraftRefused, DeviceRefusal::Busy, "draft put refused (Busy)"},
      {proc::kDraftOpen, kBusy, dd::OperationErrorKind::DraftRefused, DeviceRefusal::Busy, "draft open refused (Busy)"},
      {proc::kDraftGet, kRefused, dd::OperationErrorKind::DraftRefused, DeviceRefusal::Unreadable,
       "draft get refused (Unreadable)"},
      {proc::kPairing, kBusy, dd::OperationErrorKind::Message, std::nullopt, "proc 90 request: "},
      {proc::kDraftsList, kRefused, dd::OperationErrorKind::Message, std::nullopt, "proc 84 request: "},
      {proc::kSettings, kRefused, dd::OperationErrorKind::Message, std::nullopt, "proc 83 request: "},
  };
  for (const auto& c : cases) {
    // With no steps listed, the last argument answers every request on this proc, however many
    // arrive.
    device.script(c.proc, {}, SimStep(SimAction::Error, c.code));
    auto result = run(proc_exchange(host(), c.proc, fixed_body({0x00})));
    ASSERT_FALSE(result) << c.proc;
    const auto& error = result.error();
    EXPECT_EQ(error.kind, c.kind) << c.proc << ": " << error.text;
    EXPECT_EQ(draft_refusal(error), c.refusal) << c.proc << ": " << error.text;
    if (c.refusal) {
      EXPECT_EQ(error.text, c.text);
      EXPECT_EQ(error.draft.detail, "");
    } else {
      EXPECT_EQ(error.text.rfind(c.text, 0), 0u) << error.text;
      // The rest of a request error's text is left open, apart from having to name the endpoint.
      EXPECT_NE(error.text.find("endpoint 0x"), std::string::npos) << error.text;
    }
  }
}

// One attempt: a device that keeps answering busy is asked once, and the refusal comes back at
// once instead of after the 2 s limit.
TEST_F(ProcExchangeTest, ABusyAnswerIsNotSentAgain) {
  // One draft proc and one other, since busy is reported differently for the two kinds and neither
  // may send again.
  for (std::uint16_t p : {proc::kDraftShred, proc::kSettings}) {
    device.script(p, {}, SimStep(SimAction::Error, 4));
    auto result = run(proc_exchange(host(), p, fixed_body({0x00})));
    ASSERT_FALSE(result) << p;
    EXPECT_EQ(device.received_on(p).size(), 1u) << p << ": " << result.error().text;
  }
}

// The test moves the clock itself here, so the limit can be approached and reached exactly without
// real waiting.
class ProcExchangeClock : public ManualClockDraftingFixture {};

// A silent device: the request ends when the 2 s of the link's clock have passed, after one
// attempt, and not before.
TEST_F(ProcExchangeClock, SilenceEndsAfterTheProcLimit) {
  device.script(proc::kIdentity, {SimStep(SimAction::Silent)});
  // The request runs as its own task because the test has to go on and move the clock while it
  // waits. Blocking on it here would never end.
  auto request = rt::spawn(runtime, proc_request(host(), proc::kIdentity, fixed_body({}), read_device_identity_answer));
  // The clock may move only once the request is on the wire. Advanced earlier, the 1900 ms might
  // pass before the request begins to count its limit.
  ASSERT_TRUE(device.wait_received_on(proc::kIdentity, 1));
  // 1900 ms in steps of 100 leave the request 100 ms short of its limit, so it must still be
  // running. The next 100 ms make it 2000.
  advance(std::chrono::milliseconds(1900), std::chrono::milliseconds(100));
  EXPECT_FALSE(request.is_finished());
  clock->advance(std::chrono::milliseconds(100));
  auto result = runtime.block_on(request.join());
  // The first two layers come from joining the task and must both hold a value. Only the innermost
  // one is the request's own result, and that has to be the failure.
  ASSERT_TRUE(result && *result);
  ASSERT_FALSE(**result);
  EXPECT_EQ((**result).error().text.rfind("proc 89 request: ", 0), 0u) << (**result).error().text;
  EXPECT_EQ(device.received_on(proc::kIdentity).size(), 1u);  // one attempt
}

TEST_F(ProcExchangeTest, ShortAnswersLeaveTheRestAtDefaults) {
  // Two fields are sent and the answer still decodes: the email after them stays empty, and the
  // count tells a caller how far the device got.
  device.script(proc::kIdentity, {SimDrafting::body_step(SimDrafting::u32_body({1, 1}))});
  auto identity = run(proc_request(host(), proc::kIdentity, fixed_body({}), read_device_identity_answer));
  ASSERT_TRUE(identity) << identity.error().text;
  EXPECT_EQ(identity->fields_present, 2);
  EXPECT_EQ(identity->signed_in, 1u);
  EXPECT_EQ(identity->email, "");
}

}  // namespace
}  // namespace scrivanta::drafting_driver::testing
