// The params of the device actions: every accepted form and every refusal with its exact text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivanta/ipc_server/device_action_params.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"

namespace scrivanta::ipc_server::actions {
namespace {

namespace json = protocol::json;

// "id <text>", "none" or "error <code> <message>".
std::string outcome(std::string_view params_text) {
  auto params = json::from_text<json::Value>(params_text);
  if (!params) return "<unparsable>";
  auto read = DeviceActionParams::deserialize(*params);
  if (!read) {
    return "error " + std::to_string(read.error().code) + " " + read.error().message +
           (read.error().data ? " data" : "");
  }
  return read->device_id ? "id " + *read->device_id : "none";
}

TEST(DeviceActionParamsRead, FormsAndRefusals) {
  const std::string refused = "error -32602 device-action params: ";
  struct Case {
    const char* params;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"null", "none"},
      {"{}", "none"},
      {"[]", "none"},
      {R"({"device_id":null})", "none"},
      {"[null]", "none"},
      {R"({"other":5})", "none"},
      {R"({"device_id":"korrin:K1","other":[1,2],"x":{}})", "id korrin:K1"},
      {R"(["korrin:K1"])", "id korrin:K1"},
      // The id is taken as given: neither trimmed nor checked here.
      {R"({"device_id":""})", "id "},
      {R"([" korrin:K1 "])", "id  korrin:K1 "},
      {R"(["a","b"])", refused + "invalid length 2, expected fewer elements in array"},
      {R"([null,null,null])", refused + "invalid length 3, expected fewer elements in array"},
      {R"({"device_id":5})", refused + "invalid type: integer `5`, expected a string"},
      {R"({"device_id":-3})", refused + "invalid type: integer `-3`, expected a string"},
      {R"({"device_id":1.5})", refused + "invalid type: floating point `1.5`, expected a string"},
      {R"({"device_id":true})", refused + "invalid type: boolean `true`, expected a string"},
      {R"({"device_id":["korrin:K1"]})", refused + "invalid type: sequence, expected a string"},
      {R"({"device_id":{}})", refused + "invalid type: map, expected a string"},
      {"[5]", refused + "invalid type: integer `5`, expected a string"},
      {R"("korrin:K1")", refused + R"(invalid type: string "korrin:K1", expected struct DeviceActionParams)"},
      {"5", refused + "invalid type: integer `5`, expected struct DeviceActionParams"},
      {"false", refused + "invalid type: boolean `false`, expected struct DeviceActionParams"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.params), c.expected) << c.params;
}

}  // namespace
}  // namespace scrivanta::ipc_server::actions
