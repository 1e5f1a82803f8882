// Naming the endpoint of raw frames on the developer frame stream.

#include <gtest/gtest.h>

#include "explorer_fixtures.hpp"
#include "scrivanta/korrin_driver/command_builder/frame_naming.hpp"
#include "scrivanta/korrin_wire/frame.hpp"

namespace scrivanta::korrin_driver::command_builder {
namespace {

namespace kw = korrin::wire;
using testing::hex;

std::vector<std::uint8_t> frame(std::uint32_t dst, std::uint32_t src, std::uint16_t endpoint) {
  const std::uint8_t payload[] = {0x00};
  kw::FrameHeader header{dst, src, endpoint, 1, kw::FrameKind::Response, payload};
  std::vector<std::uint8_t> out(64);
  auto written = header.encode(out);
  EXPECT_TRUE(written);
  out.resize(written ? written->size() : 0);
  return out;
}

TEST(FrameNaming, NamesEachFrameOnItsWire) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<FrameEndpointName> expected;
  } cases[] = {
      {"Echo", frame(3, 1, 0), FrameEndpointName{"Echo", false}},
      {"DeviceStateSubscribe", frame(1, 3, 6), FrameEndpointName{"DeviceStateSubscribe", false}},
      {"KeymapSet", frame(1, 3, 32), FrameEndpointName{"KeymapSet", false}},
      {"no primary endpoint 5", frame(1, 3, 5), FrameEndpointName{"endpoint:0x0005", false}},
      {"upper-case hex", frame(1, 3, 201), FrameEndpointName{"endpoint:0x00C9", false}},
      {"below the notifications", frame(3, 1, 0xfff3), FrameEndpointName{"endpoint:0xFFF3", false}},
      {"first notification", frame(3, 1, 0xfff4), FrameEndpointName{"DEVICE_NAME push", false}},
      {"device state", frame(3, 1, 0xfffb), FrameEndpointName{"DEVICE_STATE push", false}},
      {"last notification", frame(3, 1, 0xffff), FrameEndpointName{"SLOT_ASSIGNMENT push", false}},
      {"to the motor, from its table", frame(2, 3, 3), FrameEndpointName{"Version", true}},
      {"from the motor", frame(3, 2, 10), FrameEndpointName{"Health", true}},
      {"motor id 5 is Tallyglass", frame(2, 3, 5), FrameEndpointName{"Tallyglass", true}},
      {"motor id past its table", frame(2, 3, 16), FrameEndpointName{"endpoint:0x0010", true}},
      {"a verified frame from the explorer", hex("01 03 02 01 00 01 00 63"), FrameEndpointName{"Version", false}},
      {"empty", {}, std::nullopt},
      {"wrong check byte", hex("01 03 02 01 00 01 00 64"), std::nullopt},
      {"kind above 2", hex("01 03 02 01 03 01 00 de"), std::nullopt},
      {"cut short", hex("01 03 02"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_frame_endpoint_name(c.bytes), c.expected) << c.name;
}

}  // namespace
}  // namespace scrivanta::korrin_driver::command_builder
