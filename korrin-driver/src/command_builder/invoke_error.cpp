/*
 * Builds invoke errors and turns them into text. An error keeps its kind and a bare detail, and
 * display adds the wording for that kind, so the detail should not repeat it. The JSON helpers set
 * the kind by direction: request payload or response.
 */
#include "scrivanta/korrin_driver/command_builder/invoke_error.hpp"

#include <fmt/format.h>

namespace scrivanta::korrin_driver::command_builder {

std::string_view to_string(Mcu mcu) { return mcu == Mcu::motor ? "motor" : "primary"; }

InvokeError InvokeError::unknown_endpoint(std::string_view endpoint, Mcu mcu) {
  return {Kind::UnknownEndpoint, std::string(endpoint), mcu};
}

std::string InvokeError::display() const {
  switch (kind_) {
    case Kind::UnknownEndpoint: return fmt::format("unknown endpoint {} on the {} MCU", detail_, to_string(mcu_));
    case Kind::PayloadMismatch: return fmt::format("payload does not match the request schema: {}", detail_);
    case Kind::Marshal: return fmt::format("marshal failed: {}", detail_);
    case Kind::ResponseDecode: return fmt::format("response decode failed: {}", detail_);
    case Kind::SchemaExtraction: return fmt::format("schema extraction failed: {}", detail_);
  }
  // Reached only for a kind outside the listed cases; the detail then stands without a prefix.
  return detail_;
}

InvokeError payload_mismatch_from_json_error(const protocol::json::Error& error) {
  return InvokeError::payload_mismatch(error.text());
}

InvokeError response_decode_from_json_error(const protocol::json::Error& error) {
  return InvokeError::response_decode(error.text());
}

}  // namespace scrivanta::korrin_driver::command_builder
