// Request frames built from JSON for both wires: the frame bytes or the exact refusal.

#include <string>

#include <gtest/gtest.h>

#include "explorer_fixtures.hpp"
#include "scrivanta/korrin_driver/command_builder/requests.hpp"

namespace scrivanta::korrin_driver::command_builder {
namespace {

using testing::hex;
using testing::spaced_hex;

struct Case {
  const char* name;
  Mcu mcu;
  std::string endpoint;
  std::string payload;
  std::string frame;  // spaced hex, or empty when `error` is expected
  std::string error = {};
};

std::expected<Bytes, InvokeError> build(const Case& c) {
  return c.mcu == Mcu::primary ? build_primary_request(c.endpoint, c.payload)
                               : build_motor_request(c.endpoint, c.payload);
}

TEST(ExplorerRequests, FramesOrRefusesEachPayload) {
  const std::string mismatch = "payload does not match the request schema: ";
  const Case cases[] = {
      {"primary Version", Mcu::primary, "Version", "{}", "01 03 02 01 00 01 00 63"},
      {"empty request as an array", Mcu::primary, "GetLimits", " [] ", "01 03 26 01 00 01 00 88"},
      {"empty request skips members", Mcu::primary, "GetLimits", R"({"x": [1, {"y": null}]})",
       "01 03 26 01 00 01 00 88"},
      {"one bool field", Mcu::primary, "KeyMatrixSubscribe", R"({"enable": true})", "01 03 2c 01 00 02 01 07 11"},
      {"one field as an array", Mcu::primary, "KeymapLayerSet", "[3]", "01 03 24 01 00 02 03 09 5e"},
      {"primary Echo", Mcu::primary, "Echo", R"({"message": "hi"})", "01 03 00 01 00 04 02 68 69 93 b3"},
      {"Dfu chunk bytes as they stand", Mcu::primary, "Dfu", R"({"Chunk": {"offset": 5, "data": "abc"}})",
       "01 03 01 01 00 07 00 05 03 61 62 63 88 7d"},
      {"Dfu Done by name", Mcu::primary, "Dfu", R"("Done")", "01 03 01 01 00 02 01 07 e8"},
      {"unit variant as an object of null", Mcu::primary, "SerialNumber", R"({"Get": null})",
       "01 03 08 01 00 02 01 07 8e"},
      {"nested option present", Mcu::primary, "UsbPd",
       R"({"command": {"SelectPdo": {"index": 2, "current_ma": 1000}}})", "01 03 c3 01 01 00 06 01 02 01 e8 07 db f7"},
      {"wire id above one byte", Mcu::primary, "TallyglassSet", R"({"command": {"SetEnabled": {"enabled": true}}})",
       "01 03 b7 01 01 00 03 01 01 12 b0"},
      {"motor Echo", Mcu::motor, "Echo", R"({"message": "hi"})", "02 03 00 01 00 04 02 68 69 93 0b"},
      {"motor Health from an object", Mcu::motor, "Health", R"({"any": 1})", "02 03 0a 01 00 01 00 1c"},
      {"motor Health from an array", Mcu::motor, "Health", "[]", "02 03 0a 01 00 01 00 1c"},
      {"Power Reset", Mcu::motor, "Power", R"({"mode": "Reset"})", "02 03 02 01 00 02 00 00 a6"},
      {"Power Ping", Mcu::motor, "Power", R"({"mode": {"Ping": {"stamp": 1}}})", "02 03 02 01 00 03 02 01 2d 6d"},
      {"MotorLog data", Mcu::motor, "MotorLog", R"({"data": "abc"})", "02 03 08 01 00 05 03 61 62 63 65 d9"},
      {"Bench Stop", Mcu::motor, "Bench", R"({"command": "Stop"})", "02 03 0c 01 00 02 01 07 1f"},
      {"DrumMotion object", Mcu::motor, "DrumMotion",
       R"({"drum": "Timer", "moving": true, "ok": false, "lost_ticks": 300})",
       "02 03 0d 01 00 06 01 01 00 ac 02 9e a8"},
      {"DrumMotion array", Mcu::motor, "DrumMotion", R"(["Timer", true, false, 300])",
       "02 03 0d 01 00 06 01 01 00 ac 02 9e a8"},
      {"motor Version", Mcu::motor, "Version", "{}", "02 03 03 01 00 01 00 67"},
      {"text with blanks around it", Mcu::motor, "Echo", "{ \"message\" :\n \"hi\"\t}\n",
       "02 03 00 01 00 04 02 68 69 93 0b"},
      {"empty text", Mcu::motor, "MotorLog", R"({"data": ""})", "02 03 08 01 00 02 00 00 bb"},
      {"null for an empty request", Mcu::primary, "Version", "null", "",
       mismatch + "invalid type: unit value, expected struct VersionRequest at line 1 column 4"},
      {"a number for an empty request", Mcu::primary, "Version", "7", "",
       mismatch + "invalid type: integer `7`, expected struct VersionRequest at line 1 column 1"},
      {"struct variant as a bare name", Mcu::primary, "Dfu", R"("Chunk")", "",
       mismatch + "invalid type: unit variant, expected struct variant at line 1 column 7"},

      {"lower-case name", Mcu::primary, "version", "{}", "", "unknown endpoint version on the primary MCU"},
      {"name with a blank", Mcu::primary, "Version ", "{}", "", "unknown endpoint Version  on the primary MCU"},
      {"empty name", Mcu::primary, "", "{}", "", "unknown endpoint  on the primary MCU"},
      {"compliance endpoints are not invoked", Mcu::primary, "ComplianceRadioCw", "{}", "",
       "unknown endpoint ComplianceRadioCw on the primary MCU"},
      {"motor name on the primary wire", Mcu::primary, "Tallyglass", "{}", "",
       "unknown endpoint Tallyglass on the primary MCU"},
      {"primary name on the motor wire", Mcu::motor, "TallyglassSet", "{}", "",
       "unknown endpoint TallyglassSet on the motor MCU"},
      {"motor echo", Mcu::motor, "echo", "{}", "", "unknown endpoint echo on the motor MCU"},
      {"empty payload", Mcu::primary, "Version", "", "", mismatch + "EOF while parsing a value at line 1 column 0"},
      {"blank payload", Mcu::motor, "Health", "  ", "", mismatch + "EOF while parsing a value at line 1 column 2"},
      {"second value", Mcu::primary, "Version", "{} {}", "", mismatch + "trailing characters at line 1 column 4"},
      {"non-empty array for an empty request", Mcu::motor, "Health", "[1]", "",
       mismatch + "trailing characters at line 1 column 2"},
      {"missing field", Mcu::primary, "DeviceStateSubscribe", "{}", "",
       mismatch + "missing field `enable` at line 1 column 2"},
      {"duplicate field", Mcu::primary, "KeymapLayerSet", R"({"layer": 1, "layer": 2})", "",
       mismatch + "duplicate field `layer` at line 1 column 20"},
      {"u8 out of range", Mcu::primary, "KeymapLayerSet", R"({"layer": 300})", "",
       mismatch + "invalid value: integer `300`, expected u8 at line 1 column 13"},
      {"u16 out of range", Mcu::motor, "Power", R"({"mode": {"Ping": {"stamp": 70000}}})", "",
       mismatch + "invalid value: integer `70000`, expected u16 at line 1 column 33"},
      {"unknown variant", Mcu::motor, "Bench", R"({"command": "Go"})", "",
       mismatch + "unknown variant `Go`, expected one of `Drive`, `Stop`, `SetTuning`, `SetHomingTuning`, "
                  "`SetPwmFreq`, `DriveSpeed` at line 1 column 16"},
      {"struct array too short", Mcu::motor, "DrumMotion", R"(["Timer", true])", "",
       mismatch + "invalid length 2, expected struct DrumMotionRequest with 4 elements at line 1 column 15"},
      {"text with an escape", Mcu::primary, "Echo", R"({"message": "a\nb"})", "",
       mismatch + "invalid type: string \"a\\nb\", expected a borrowed string at line 1 column 18"},
      {"bytes with an escape", Mcu::motor, "MotorLog", R"({"data": "\u0041"})", "",
       mismatch + "invalid type: string \"A\", expected a borrowed byte array at line 1 column 17"},
      {"bytes as numbers", Mcu::motor, "MotorLog", R"({"data": [97, 98]})", "",
       mismatch + "invalid type: sequence, expected a borrowed byte array at line 1 column 10"},
      {"serial number too long", Mcu::primary, "SerialNumber", R"({"Set": {"serial": "12345678901"}})", "",
       mismatch + "invalid length 11, expected a string no more than 10 bytes long at line 1 column 32"},
  };
  for (const Case& c : cases) {
    auto got = build(c);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().display();
      EXPECT_EQ(spaced_hex(*got), c.frame) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << ": " << spaced_hex(*got);
      EXPECT_EQ(got.error().display(), c.error) << c.name;
    }
  }
}

TEST(InvokeErrors, DisplayTheirWholeMessage) {
  namespace json = protocol::json;
  const struct {
    InvokeError error;
    const char* display;
  } cases[] = {
      {InvokeError::unknown_endpoint(" Echo", Mcu::motor), "unknown endpoint  Echo on the motor MCU"},
      {InvokeError::payload_mismatch("x"), "payload does not match the request schema: x"},
      {InvokeError::marshal("body: SerializeBufferFull"), "marshal failed: body: SerializeBufferFull"},
      {InvokeError::response_decode("y"), "response decode failed: y"},
      {InvokeError::schema_extraction("z"), "schema extraction failed: z"},
      {payload_mismatch_from_json_error(json::Error("no position")),
       "payload does not match the request schema: no position"},
      {payload_mismatch_from_json_error(json::Error("trailing characters", 2, 5)),
       "payload does not match the request schema: trailing characters at line 2 column 5"},
      {response_decode_from_json_error(json::Error("text is not valid UTF-8")),
       "response decode failed: text is not valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
  // A copy is independent of its original.
  InvokeError original = InvokeError::marshal("a");
  InvokeError copy = original;
  original = InvokeError::marshal("b");
  EXPECT_EQ(copy.display(), "marshal failed: a");
}

TEST(ExplorerRequests, TheRefusalKindTellsTheCallersFaultFromAnInternalOne) {
  auto unknown = build_primary_request("Nope", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), InvokeError::Kind::UnknownEndpoint);
  EXPECT_EQ(unknown.error().mcu(), Mcu::primary);
  EXPECT_EQ(unknown.error().detail(), "Nope");
  auto bad = build_motor_request("Health", "null");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), InvokeError::Kind::PayloadMismatch);
  auto large = build_motor_request("Echo", R"({"message": ")" + std::string(5000, 'x') + R"("})");
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind(), InvokeError::Kind::Marshal);
}

TEST(ExplorerRequests, TextsUpToTheBufferFillItAndLongerOnesAreRefused) {
  // A 4093-byte message takes two length bytes and the check byte: exactly the payload buffer,
  // which then leaves no room for the frame's header.
  const struct {
    std::size_t length;
    std::string error;
  } cases[] = {
      {4093, "marshal failed: frame: SerializeBufferFull"},
      {4094, "marshal failed: body: SerializeBufferFull"},
      {100000, "marshal failed: body: SerializeBufferFull"},
  };
  for (const auto& c : cases) {
    const std::string payload = R"({"message":")" + std::string(c.length, 'm') + R"("})";
    for (Mcu mcu : {Mcu::primary, Mcu::motor}) {
      auto got = mcu == Mcu::primary ? build_primary_request("Echo", payload) : build_motor_request("Echo", payload);
      ASSERT_FALSE(got) << c.length;
      EXPECT_EQ(got.error().display(), c.error) << c.length;
    }
  }
  auto fits = build_motor_request("Echo", R"({"message":")" + std::string(4000, 'm') + R"("})");
  ASSERT_TRUE(fits) << fits.error().display();
  // Five one-byte header fields, a two-byte length, the payload (two length bytes, the text and
  // its check byte) and the frame's check byte.
  EXPECT_EQ(fits->size(), 5 + 2 + (2 + 4000 + 1) + 1u);
}

TEST(ExplorerRequests, FramesFillTheirBufferExactly) {
  const std::vector<std::uint8_t> fits(4088, 0x00);
  auto frame = encode_request_frame(1, 38, fits);
  ASSERT_TRUE(frame) << frame.error().display();
  EXPECT_EQ(frame->size(), 4096u);
  const std::vector<std::uint8_t> too_long(4089, 0x00);
  auto refused = encode_request_frame(1, 38, too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "marshal failed: frame: SerializeBufferFull");
  auto small = encode_request_frame(1, 38, hex("00"));
  ASSERT_TRUE(small);
  EXPECT_EQ(spaced_hex(*small), "01 03 26 01 00 01 00 88");
}

TEST(ExplorerRequests, DeepOrLargePayloadsGetTheReadersText) {
  const std::string deep_read = R"({"command": )" + std::string(200, '[') + std::string(200, ']') + "}";
  const std::string deep_skipped = R"({"other": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string unclosed(100000, '{');
  const std::string payloads[] = {deep_read, deep_skipped, unclosed};
  for (const std::string& p : payloads) {
    auto got = build_primary_request("TallyglassSet", p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), InvokeError::Kind::PayloadMismatch) << got.error().display();
    EXPECT_TRUE(got.error().display().starts_with("payload does not match the request schema: "));
  }
}

}  // namespace
}  // namespace scrivanta::korrin_driver::command_builder
