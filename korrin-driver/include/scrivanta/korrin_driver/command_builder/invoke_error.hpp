#pragma once
// The endpoint explorer's records: which controller an endpoint lives on, one entry of the
// endpoint registry, and the one error every explorer operation returns. The error owns its
// texts and is displayed as its whole message.
//
//   InvokeError::unknown_endpoint("version", Mcu::primary).display()
//       == "unknown endpoint version on the primary MCU"

#include <cstdint>
#include <string>
#include <string_view>

#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/type_shape.hpp"

namespace scrivanta::korrin_driver::command_builder {

// The keyboard controller an endpoint lives on.
enum class Mcu : std::uint8_t { primary = 0, motor = 1 };
// "primary" or "motor".
std::string_view to_string(Mcu mcu);

class InvokeError {
 public:
  enum class Kind : std::uint8_t { UnknownEndpoint, PayloadMismatch, Marshal, ResponseDecode, SchemaExtraction };

  static InvokeError unknown_endpoint(std::string_view endpoint, Mcu mcu);
  static InvokeError payload_mismatch(std::string detail) { return {Kind::PayloadMismatch, std::move(detail)}; }
  static InvokeError marshal(std::string detail) { return {Kind::Marshal, std::move(detail)}; }
  static InvokeError response_decode(std::string detail) { return {Kind::ResponseDecode, std::move(detail)}; }
  static InvokeError schema_extraction(std::string detail) { return {Kind::SchemaExtraction, std::move(detail)}; }

  Kind kind() const { return kind_; }
  // The endpoint text of UnknownEndpoint, the detail of every other kind.
  const std::string& detail() const { return detail_; }
  Mcu mcu() const { return mcu_; }
  // "unknown endpoint {} on the {} MCU", "payload does not match the request schema: {}",
  // "marshal failed: {}", "response decode failed: {}", "schema extraction failed: {}".
  std::string display() const;

  bool operator==(const InvokeError&) const = default;

 private:
  InvokeError(Kind kind, std::string detail, Mcu mcu = Mcu::primary)
      : kind_(kind), detail_(std::move(detail)), mcu_(mcu) {}

  Kind kind_;
  std::string detail_;
  Mcu mcu_;
};

// A JSON reading error as the caller's fault: its text (message and position) is the detail.
InvokeError payload_mismatch_from_json_error(const protocol::json::Error& error);
// A JSON error met while reading an answer.
InvokeError response_decode_from_json_error(const protocol::json::Error& error);

// One entry of the endpoint registry.
struct EndpointDescriptor {
  std::string name;      // the endpoint's enumerator name ("Version", "KeymapGetAll")
  std::uint16_t id = 0;  // its wire id (the motor wire: its ordinal)
  Mcu mcu = Mcu::primary;
  protocol::TypeShape request_schema;
  protocol::TypeShape response_schema;
};

}  // namespace scrivanta::korrin_driver::command_builder
