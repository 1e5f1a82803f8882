/*
 * Answers request frames in place of a keyboard. A request is decoded, routed by its destination
 * node to the motor or the primary simulation, and answered with a frame derived from its own
 * header. Echo checks the text it was sent and encodes it again, version and battery return fixed
 * payloads, and the remaining endpoints give an error text that asks for a real device. Nothing is
 * kept between calls.
 */
#include "scrivanta/korrin_driver/command_builder/dev_device.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/korrin_wire/wire_io.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::korrin_driver::command_builder {
namespace {

namespace kw = korrin::wire;

// Sizes the payload buffer and the frame buffer alike. With a two-byte length and the CRC, an echo
// text of up to 4093 bytes fits the payload; the frame also needs room for its header, so a text
// close to that size fails only in answer_frame.
constexpr std::size_t kAnswerBufferSize = 4096;
// The highest motor id that is looked up at all: 16 is refused at once, while 15 still goes
// through motor_endpoint_from_u16. Both refusals use the same message.
constexpr std::uint16_t kMotorEndpointLimit = 15;

// VersionResponse {1, 2, 0} and BatteryResponse::Status {82, 4050}, each closed by its CRC-8.
constexpr std::array<std::uint8_t, 4> kVersionPayload{0x01, 0x02, 0x00, 0x41};
constexpr std::array<std::uint8_t, 5> kBatteryPayload{0x00, 0x52, 0xd2, 0x1f, 0x3f};

using Answer = std::expected<std::vector<std::uint8_t>, std::string>;

// An Echo request's text: a length, that many bytes of UTF-8, the CRC-8 of all before it.
std::expected<std::string, std::string> read_echo_text(std::span<const std::uint8_t> payload) {
  auto fail = [](kw::WireError error) { return std::unexpected(fmt::format("echo request: {}", kw::name(error))); };
  kw::WireReader reader(payload);
  auto length = reader.varint_u32();
  if (!length) return fail(length.error());
  auto bytes = reader.bytes(*length);
  if (!bytes) return fail(bytes.error());
  // validate_utf8 yields a value when the text is bad, so here a true result is the failure, the
  // reverse of the reader calls around it.
  if (protocol::validate_utf8(*bytes)) return fail(kw::WireError::DeserializeBadUtf8);
  // Has to come after the length and the text have been read, because the checksum covers exactly
  // those bytes.
  if (auto checked = reader.check_crc(); !checked) return fail(checked.error());
  return std::string(bytes->begin(), bytes->end());
}

// The Echo answer's payload: the same text, re-encoded with its CRC-8.
std::expected<std::vector<std::uint8_t>, std::string> echo_payload(const std::string& text) {
  std::vector<std::uint8_t> buffer(kAnswerBufferSize, 0);
  kw::WireWriter writer(buffer);
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  // The order carries meaning: || runs left to right, so writer.crc() is taken once the length and
  // the text are in. For "hi" that gives 02 68 69 and then the CRC of those three bytes.
  if (!writer.put_varint(text.size()) || !writer.put_bytes({data, text.size()}) || !writer.put(writer.crc())) {
    return std::unexpected(fmt::format("marshal failed: body: {}", kw::name(kw::WireError::SerializeBufferFull)));
  }
  auto written = writer.written();
  // Copied out because the written part lies in the local buffer, which ends with this call.
  return std::vector<std::uint8_t>(written.begin(), written.end());
}

Answer answer_frame(const kw::FrameHeader& request, std::uint32_t node, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> buffer(kAnswerBufferSize, 0);
  const kw::FrameHeader answer = request.answer(node, kw::FrameKind::Response, payload);
  auto written = answer.encode(buffer);
  if (!written) return std::unexpected(fmt::format("marshal response frame: {}", kw::name(written.error())));
  return std::vector<std::uint8_t>(written->begin(), written->end());
}

Answer echo_answer(const kw::FrameHeader& request, std::uint32_t node) {
  auto text = read_echo_text(request.payload);
  if (!text) return std::unexpected(text.error());
  auto payload = echo_payload(*text);
  if (!payload) return std::unexpected(payload.error());
  return answer_frame(request, node, *payload);
}

Answer motor_answer(const kw::FrameHeader& request) {
  if (request.endpoint > kMotorEndpointLimit)
    return std::unexpected(kw::unknown_motor_endpoint_message(request.endpoint));
  auto endpoint = kw::motor_endpoint_from_u16(request.endpoint);
  if (!endpoint) return std::unexpected(kw::unknown_motor_endpoint_message(request.endpoint));
  switch (*endpoint) {
    case kw::MotorEndpoint::Echo: return echo_answer(request, kw::kMotorNode);
    case kw::MotorEndpoint::Version: return answer_frame(request, kw::kMotorNode, kVersionPayload);
    // Reached by endpoints the wire format knows but this simulation does not cover, so the
    // message can give the name instead of a bare id.
    default:
      return std::unexpected(
          fmt::format("dev device has no simulation for motor {}; attach a real Korrin", kw::name(*endpoint)));
  }
}

Answer primary_answer(const kw::FrameHeader& request) {
  auto endpoint = kw::primary_endpoint_from_u16(request.endpoint);
  if (!endpoint) return std::unexpected(kw::unknown_primary_endpoint_message(request.endpoint));
  switch (*endpoint) {
    case kw::PrimaryEndpoint::Echo: return echo_answer(request, kw::kPrimaryNode);
    case kw::PrimaryEndpoint::Version: return answer_frame(request, kw::kPrimaryNode, kVersionPayload);
    case kw::PrimaryEndpoint::Battery: return answer_frame(request, kw::kPrimaryNode, kBatteryPayload);
    default:
      return std::unexpected(
          fmt::format("dev device has no simulation for primary {}; attach a real Korrin", kw::name(*endpoint)));
  }
}

}  // namespace

Answer simulate_device_answer(std::span<const std::uint8_t> request) {
  auto header = kw::FrameHeader::decode(request);
  if (!header)
    return std::unexpected(fmt::format("response decode failed: frame did not parse: {}", kw::name(header.error())));
  // The request's kind is not looked at: a keyboard answers whatever reaches the endpoint.
  if (header->dst == kw::kMotorNode) return motor_answer(*header);
  // Any destination other than the motor node lands here and is answered as the primary node,
  // whatever node the request named.
  return primary_answer(*header);
}

}  // namespace scrivanta::korrin_driver::command_builder
