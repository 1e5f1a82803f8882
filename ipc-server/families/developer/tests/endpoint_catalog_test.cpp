// The endpoint catalogue over the keyboard wire codecs: the list of both processors' endpoints
// with their shapes, JSON payloads turned into whole request frames (and refused before any
// frame exists), and answer frames turned back into JSON.

#include "scrivanta/ipc_server/endpoint_catalog.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/type_shape.hpp"

namespace scrivanta::ipc_server::developer {
namespace {

namespace kw = korrin::wire;

// A whole frame from `node` to the host carrying these payload bytes.
std::vector<std::uint8_t> answer_frame(std::uint32_t node, std::uint16_t endpoint, kw::FrameKind kind,
                                       std::span<const std::uint8_t> payload) {
  kw::FrameHeader header{kw::kHostNode, node, endpoint, 9, kind, payload};
  std::vector<std::uint8_t> out(kw::kExplorerFrameBufferSize);
  auto written = header.encode(out);
  EXPECT_TRUE(written);
  if (written) out.resize(written->size());
  return out;
}

template <class T>
std::vector<std::uint8_t> payload_of(const T& value) {
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  auto encoded = kw::encode(value, buffer);
  EXPECT_TRUE(encoded);
  return encoded ? std::vector<std::uint8_t>(encoded->begin(), encoded->end()) : std::vector<std::uint8_t>{};
}

TEST(EndpointCatalog, ListsEveryDescribedEndpointPrimaryFirst) {
  auto catalog = make_endpoint_registry_adapter();
  auto listed = catalog->descriptors();
  ASSERT_TRUE(listed) << listed.error();

  std::size_t primary = 0;
  std::size_t motor = 0;
  bool motor_seen = false;
  std::set<std::pair<Mcu, std::string>> names;
  for (const EndpointDescriptor& d : *listed) {
    EXPECT_TRUE(names.insert({d.mcu, d.name}).second) << "listed twice: " << d.name;
    EXPECT_TRUE(d.request_schema.is_object()) << d.name;
    EXPECT_TRUE(d.response_schema.is_object()) << d.name;
    if (d.mcu == Mcu::primary) {
      EXPECT_FALSE(motor_seen) << d.name << " comes after a motor endpoint";
      ++primary;
      auto endpoint = kw::primary_endpoint_from_name(d.name);
      ASSERT_TRUE(endpoint) << d.name;
      EXPECT_EQ(d.id, kw::wire_id(*endpoint)) << d.name;
    } else {
      motor_seen = true;
      ++motor;
      auto endpoint = kw::motor_endpoint_from_name(d.name);
      ASSERT_TRUE(endpoint) << d.name;
      EXPECT_EQ(d.id, kw::wire_id(*endpoint)) << d.name;
    }
  }
  // The four radio compliance endpoints have no layout and are left out.
  EXPECT_EQ(primary, kw::kPrimaryEndpointCount - 4);
  EXPECT_EQ(motor, kw::kMotorEndpointCount);
  EXPECT_TRUE(names.contains({Mcu::primary, "Echo"}));
  EXPECT_TRUE(names.contains({Mcu::motor, "Echo"}));
  EXPECT_FALSE(names.contains({Mcu::primary, "ComplianceRadioCw"}));

  // The shapes are those of the message types.
  for (const EndpointDescriptor& d : *listed) {
    if (d.mcu != Mcu::primary || d.name != "BleEnterPairing") continue;
    EXPECT_EQ(d.request_schema, protocol::TypeShape::structure("BleEnterPairingRequest",
                                                               {{"slot_index", protocol::TypeShape::integer(false, 8)}})
                                    .to_value());
    EXPECT_EQ(
        d.response_schema,
        protocol::TypeShape::structure("BleEnterPairingResponse", {{"ok", protocol::TypeShape::boolean()}}).to_value());
  }
  // Built once: a second call gives the same list.
  auto again = catalog->descriptors();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), listed->size());
}

TEST(EndpointCatalog, BuildsWholeRequestFramesOrRefusesThePayload) {
  auto catalog = make_endpoint_registry_adapter();
  struct Case {
    const char* name;
    Mcu mcu;
    std::string endpoint;
    json::Value payload;
    std::optional<EndpointErrorKind> refused;
    std::string message;  // the refusal's text, or its start for the reader's own texts
  };
  const std::vector<Case> cases = {
      {"a struct by member name", Mcu::primary, "BleEnterPairing", json::Value::object({{"slot_index", 2}}),
       std::nullopt, ""},
      {"a struct by position", Mcu::primary, "BleEnterPairing", json::Value::array({1}), std::nullopt, ""},
      {"a request without fields", Mcu::motor, "Version", json::Value::object({}), std::nullopt, ""},
      {"a primary-only name asked of the motor", Mcu::motor, "BleEnterPairing",
       json::Value::object({{"slot_index", 2}}), EndpointErrorKind::EndpointNotFound,
       "unknown endpoint BleEnterPairing on the motor MCU"},
      {"a name no processor has", Mcu::primary, "NoSuchEndpoint", json::Value(), EndpointErrorKind::EndpointNotFound,
       "unknown endpoint NoSuchEndpoint on the primary MCU"},
      {"an endpoint without a layout", Mcu::primary, "ComplianceRadioCw", json::Value(),
       EndpointErrorKind::EndpointNotFound, "unknown endpoint ComplianceRadioCw on the primary MCU"},
      {"a name in another letter case", Mcu::primary, "bleenterpairing", json::Value::object({{"slot_index", 2}}),
       EndpointErrorKind::EndpointNotFound, "unknown endpoint bleenterpairing on the primary MCU"},
      {"a payload of the wrong JSON type", Mcu::primary, "BleEnterPairing", json::Value("two"),
       EndpointErrorKind::PayloadMismatch, "payload does not match the request schema: invalid type: string"},
      {"a member missing", Mcu::primary, "BleEnterPairing", json::Value::object({}), EndpointErrorKind::PayloadMismatch,
       "payload does not match the request schema: missing field `slot_index`"},
      {"a number out of range", Mcu::primary, "BleEnterPairing", json::Value::object({{"slot_index", 256}}),
       EndpointErrorKind::PayloadMismatch, "payload does not match the request schema: invalid value"},
      {"firmware chunks on the primary", Mcu::primary, "Dfu", json::Value("Done"), EndpointErrorKind::EndpointNotFound,
       "endpoint Dfu is not invoked here on the primary MCU; firmware is installed with firmware.update"},
      {"firmware chunks on the motor", Mcu::motor, "Dfu", json::Value("Done"), EndpointErrorKind::EndpointNotFound,
       "endpoint Dfu is not invoked here on the motor MCU; firmware is installed with firmware.update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = catalog->build_request(c.mcu, c.endpoint, c.payload);
    if (c.refused) {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error().kind, *c.refused);
      EXPECT_TRUE(frame.error().message.starts_with(c.message)) << frame.error().message;
      continue;
    }
    ASSERT_TRUE(frame) << frame.error().message;
    auto header = kw::FrameHeader::decode(*frame);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->dst, c.mcu == Mcu::motor ? kw::kMotorNode : kw::kPrimaryNode);
    EXPECT_EQ(header->src, kw::kHostNode);
    EXPECT_EQ(header->kind, kw::FrameKind::Request);
    EXPECT_EQ(header->seq, 1u);
    if (c.mcu == Mcu::primary) {
      EXPECT_EQ(header->endpoint, kw::wire_id(kw::PrimaryEndpoint::BleEnterPairing));
      auto request = kw::decode<kw::BleEnterPairingRequest>(header->payload);
      ASSERT_TRUE(request);
      EXPECT_EQ(request->slot_index, c.payload.is_array() ? 1 : 2);
    } else {
      EXPECT_EQ(header->endpoint, kw::wire_id(kw::MotorEndpoint::Version));
      EXPECT_TRUE(kw::decode<kw::VersionRequest>(header->payload));
    }
  }
}

TEST(EndpointCatalog, DecodesOnlyTheAnswerOfTheEndpointAsked) {
  auto catalog = make_endpoint_registry_adapter();
  const std::uint16_t version = kw::wire_id(kw::PrimaryEndpoint::Version);
  const std::uint16_t battery = kw::wire_id(kw::PrimaryEndpoint::Battery);
  const std::vector<std::uint8_t> v = payload_of(kw::VersionResponse{1, 2, 3});
  const std::vector<std::uint8_t> busy{4, kw::crc8(std::vector<std::uint8_t>{4})};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    std::optional<std::string> json;
    std::string error;
  };
  std::vector<std::uint8_t> cut = answer_frame(kw::kPrimaryNode, version, kw::FrameKind::Response, v);
  cut.pop_back();
  const std::vector<Case> cases = {
      {"the answer", answer_frame(kw::kPrimaryNode, version, kw::FrameKind::Response, v),
       R"({"major":1,"minor":2,"patch":3})", ""},
      {"an answer of another endpoint", answer_frame(kw::kPrimaryNode, battery, kw::FrameKind::Response, v),
       std::nullopt, "response decode failed: the answer is for endpoint id 4, not Version (id 2)"},
      {"an error frame", answer_frame(kw::kPrimaryNode, version, kw::FrameKind::Error, busy), std::nullopt,
       "response decode failed: the keyboard answered with error Busy"},
      {"a cut frame", cut, std::nullopt, "response decode failed: frame did not parse: "},
      {"no bytes", {}, std::nullopt, "response decode failed: frame did not parse: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = catalog->decode_response(Mcu::primary, "Version", c.frame);
    if (c.json) {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(json::to_text(*decoded), *c.json);
      continue;
    }
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().starts_with(c.error)) << decoded.error();
  }
}

}  // namespace
}  // namespace scrivanta::ipc_server::developer
