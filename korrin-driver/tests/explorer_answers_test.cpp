// Answer frames rendered as the invoked endpoint's response, on both wires, or refused.

#include <string>

#include <gtest/gtest.h>

#include "explorer_fixtures.hpp"
#include "scrivanta/korrin_driver/command_builder/answers.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::korrin_driver::command_builder {
namespace {

using testing::hex;

struct Case {
  const char* name;
  Mcu mcu;
  std::string endpoint;
  std::string frame;
  std::string json;  // compact JSON text, or empty when `error` is expected
  // The loop branches on this field: left empty, the answer must render and match the JSON;
  // otherwise the call must fail with exactly this text.
  std::string error = {};
};

// In these frames the third byte is the endpoint id, the sixth the payload length and the last the
// frame's check byte. The payload has a check byte of its own after the body. The cases also fix
// an order: a frame that does not parse is reported before the name is looked up, so a bad frame
// with the name Nope gives the frame error.
TEST(ExplorerAnswers, RendersEachAnswerOrRefusesIt) {
  // Prefix for failures found inside the payload, once the frame itself has parsed. Frame failures
  // have another wording and are spelled out in their rows.
  const std::string body = "response decode failed: response body: ";
  // Numbers wider than a byte are varints, seven bits at a time with the low bits first. In the
  // Battery row the payload is 00 52 d2 1f 3f: variant 0 (Status), rsoc 0x52 = 82, then d2 1f = 82
  // + 31 * 128 = 4050 mV, and 3f as the check byte.
  const Case cases[] = {
      {"Version", Mcu::primary, "Version", "03 01 02 01 01 04 01 02 03 48 9e", R"({"major":1,"minor":2,"patch":3})"},
      {"empty response", Mcu::primary, "Reset", "03 01 03 01 01 01 00 81", "{}"},
      {"bytes after the check byte", Mcu::primary, "Reset", "03 01 03 01 01 02 00 ff c0", "{}"},
      {"one flag", Mcu::primary, "KeyMatrixSubscribe", "03 01 2c 01 01 02 01 07 98", R"({"ok":true})"},
      {"unit variant as its name", Mcu::primary, "Battery", "03 01 04 01 01 02 01 07 ec", R"("Error")"},
      {"variant with data", Mcu::primary, "Battery", "03 01 04 01 01 05 00 52 d2 1f 3f eb",
       R"({"Status":{"rsoc":82,"voltage_mv":4050}})"},
      {"motor unit response", Mcu::motor, "MotorLog", "03 02 08 01 01 01 00 45", "null"},
      {"motor unit response ignores the rest", Mcu::motor, "MotorLog", "03 02 08 01 01 02 00 07 74", "null"},
      {"motor flag", Mcu::motor, "Bench", "03 02 0c 01 01 02 01 07 c5", R"({"ok":true})"},
      {"motor Halted admission", Mcu::motor, "Display", "03 02 0b 01 01 04 03 07 00 d6 9e",
       R"({"admission":{"Halted":{"halt_gen":7}},"position":"Unknown"})"},
      {"Timer answers like Display", Mcu::motor, "Timer", "03 02 04 01 01 04 03 07 00 d6 7f",
       R"({"admission":{"Halted":{"halt_gen":7}},"position":"Unknown"})"},
      {"motor Version", Mcu::motor, "Version", "03 02 03 01 01 04 01 02 00 41 06",
       R"({"major":1,"minor":2,"patch":0})"},
      {"motor Echo", Mcu::motor, "Echo", "03 02 00 01 01 04 02 68 69 93 33", R"({"message":"hi"})"},

      {"empty payload of an empty response", Mcu::primary, "Reset", "03 01 03 01 01 00 5d", "",
       body + "DeserializeUnexpectedEnd"},
      {"bool above one", Mcu::primary, "KeyMatrixSubscribe", "03 01 2c 01 01 02 02 07 a7", "",
       body + "DeserializeBadBool"},
      {"wrong check byte", Mcu::primary, "KeyMatrixSubscribe", "03 01 2c 01 01 02 01 00 8d", "",
       body + "DeserializeBadCrc"},
      {"short Version", Mcu::primary, "Version", "03 01 02 01 01 02 01 02 01", "", body + "DeserializeUnexpectedEnd"},
      {"empty motor unit response", Mcu::motor, "MotorLog", "03 02 08 01 01 00 71", "",
       body + "DeserializeUnexpectedEnd"},
      {"Echo text not UTF-8", Mcu::motor, "Echo", "03 02 00 01 01 03 01 ff e6 dc", "", body + "DeserializeBadUtf8"},
      {"bad frame check byte", Mcu::primary, "Version", "03 01 02 01 01 04 01 02 03 48 9f", "",
       "response decode failed: frame did not parse: DeserializeBadCrc"},
      {"bad frame before an unknown name", Mcu::motor, "Nope", "03 01 02 01 01 04 01 02 03 48 9f", "",
       "response decode failed: frame did not parse: DeserializeBadCrc"},
      {"no frame at all", Mcu::primary, "Version", "", "",
       "response decode failed: frame did not parse: DeserializeUnexpectedEnd"},
      {"primary-only name on the motor wire", Mcu::motor, "Reset", "03 01 03 01 01 01 00 81", "",
       "unknown endpoint Reset on the motor MCU"},
      {"compliance names are unknown", Mcu::primary, "ComplianceRadioStop", "03 01 03 01 01 01 00 81", "",
       "unknown endpoint ComplianceRadioStop on the primary MCU"},
      {"an error answer", Mcu::primary, "Version", "03 01 02 01 02 02 01 07 20", "",
       "response decode failed: the keyboard answered with error UnknownEndpoint"},
      {"another endpoint's answer", Mcu::primary, "Version", "03 01 26 01 01 04 01 02 03 48 bc", "",
       "response decode failed: the answer is for endpoint id 38, not Version (id 2)"},
  };
  for (const Case& c : cases) {
    auto got = render_answer(c.mcu, c.endpoint, hex(c.frame));
    if (c.error.empty()) {
      // ASSERT leaves the whole test, so later rows are not run after a wrong outcome; a mere text
      // mismatch below lets the loop go on.
      ASSERT_TRUE(got) << c.name << ": " << got.error().display();
      EXPECT_EQ(protocol::json::to_text(*got), c.json) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << ": " << protocol::json::to_text(*got);
      EXPECT_EQ(got.error().display(), c.error) << c.name;
    }
  }
}

TEST(ExplorerAnswers, ThePrimaryRendererIsTheEntrysPrimarySide) {
  // The Battery frame from the table above, which is known to render, so both calls can be
  // compared by value.
  const auto frame = hex("03 01 04 01 01 05 00 52 d2 1f 3f eb");
  auto direct = render_primary_answer("Battery", frame);
  auto entry = render_answer(Mcu::primary, "Battery", frame);
  ASSERT_TRUE(direct && entry);
  EXPECT_EQ(*direct, *entry);
  // Health is an endpoint of the motor wire only. The frame is valid, so the refusal has to come
  // from the name lookup.
  auto unknown = render_primary_answer("Health", frame);
  ASSERT_FALSE(unknown);
  // The kind is checked here, since callers can branch on it; the wording is covered by the table.
  EXPECT_EQ(unknown.error().kind(), InvokeError::Kind::UnknownEndpoint);
}

}  // namespace
}  // namespace scrivanta::korrin_driver::command_builder
