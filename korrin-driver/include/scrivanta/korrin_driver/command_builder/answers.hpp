#pragma once
// Rendering a keyboard's answer frame as the JSON form of the invoked endpoint's response type.
// The frame is decoded first; an answer of kind error, or one for another endpoint than the one
// invoked, is refused with what it carried instead of being read as a response.
//
//   auto json = render_answer(Mcu::primary, "Version", answer_frame);   // {"major":1,...}

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "scrivanta/korrin_driver/command_builder/invoke_error.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::korrin_driver::command_builder {

// ResponseDecode "frame did not parse: <kind>", UnknownEndpoint, ResponseDecode for an error
// answer or another endpoint's answer, ResponseDecode "response body: <kind>".
std::expected<protocol::json::Value, InvokeError> render_primary_answer(std::string_view endpoint,
                                                                        std::span<const std::uint8_t> frame);
// Both wires: primary answers as above, motor answers against the motor endpoint table.
std::expected<protocol::json::Value, InvokeError> render_answer(Mcu mcu, std::string_view endpoint,
                                                                std::span<const std::uint8_t> frame);

}  // namespace scrivanta::korrin_driver::command_builder
