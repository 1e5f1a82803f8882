// Hostile answer and tapped frames for the endpoint explorer: the first byte picks the wire and
// the endpoint name, the rest is the frame. Rendering gives JSON or an error of its own kinds,
// never a crash; a frame is named exactly when it decodes; the development keyboard answers or
// says why not.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "scrivanta/korrin_driver/command_builder/answers.hpp"
#include "scrivanta/korrin_driver/command_builder/dev_device.hpp"
#include "scrivanta/korrin_driver/command_builder/frame_naming.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace cb = scrivanta::korrin_driver::command_builder;
namespace kw = korrin::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool motor = (data[0] & 0x80) != 0;
  const std::size_t pick = data[0] & 0x7f;
  const std::span<const std::uint8_t> frame(data + 1, size - 1);

  // Names past the tables are asked too: they must come back as unknown endpoints.
  const std::string_view name =
      motor ? (pick < kw::kMotorEndpointCount ? kw::name(static_cast<kw::MotorEndpoint>(pick))
                                              : std::string_view("NoSuchEndpoint"))
            : (pick < kw::kPrimaryEndpointCount ? kw::name(static_cast<kw::PrimaryEndpoint>(pick))
                                                : std::string_view("NoSuchEndpoint"));
  auto rendered = cb::render_answer(motor ? cb::Mcu::motor : cb::Mcu::primary, name, frame);
  if (rendered) {
    // Whatever renders is JSON that reads back as itself.
    auto again = scrivanta::protocol::json::parse(scrivanta::protocol::json::to_text(*rendered));
    if (!again || !(*again == *rendered)) std::abort();
  } else if (rendered.error().kind() != cb::InvokeError::Kind::ResponseDecode &&
             rendered.error().kind() != cb::InvokeError::Kind::UnknownEndpoint) {
    std::abort();
  }

  const bool decodes = kw::FrameHeader::decode(frame).has_value();
  auto named = cb::debug_frame_endpoint_name(frame);
  if (named.has_value() != decodes || (named && named->name.empty())) std::abort();

  (void)cb::simulate_device_answer(frame);
  return 0;
}
