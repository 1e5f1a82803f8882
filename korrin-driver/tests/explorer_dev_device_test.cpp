// The development keyboard's answers to raw frames: the answer frames of the endpoints it
// simulates, byte for byte, and the texts of those it cannot answer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "scrivanta/korrin_driver/command_builder/dev_device.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/korrin_wire/wire_io.hpp"

namespace scrivanta::korrin_driver::command_builder {
namespace {

namespace kw = korrin::wire;
using Bytes = std::vector<std::uint8_t>;

Bytes frame(std::uint32_t dst, std::uint16_t endpoint, std::uint32_t seq, const Bytes& payload, std::uint32_t src = 3) {
  Bytes out(4096);
  kw::FrameHeader header{dst, src, endpoint, seq, kw::FrameKind::Request, payload};
  auto written = header.encode(out);
  EXPECT_TRUE(written);
  return written ? Bytes(written->begin(), written->end()) : Bytes{};
}

Bytes text_payload(std::string_view text, bool good_crc = true) {
  Bytes out(256);
  kw::WireWriter w(out);
  EXPECT_TRUE(w.put_varint(text.size()));
  EXPECT_TRUE(w.put_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  EXPECT_TRUE(w.put(static_cast<std::uint8_t>(good_crc ? w.crc() : w.crc() ^ 0x5a)));
  return Bytes(w.written().begin(), w.written().end());
}

Bytes with_crc(Bytes bytes) {
  bytes.push_back(kw::crc8(bytes));
  return bytes;
}

TEST(DevKeyboardReplies, AnswersWhatItSimulatesAndNamesWhatItCannot) {
  struct Case {
    const char* name;
    Bytes request;
    std::optional<Bytes> answer;  // none: `error` is the outcome
    std::string error;
  };
  const Case cases[] = {
      {"primary Version, the explorer's frame",
       {0x01, 0x03, 0x02, 0x01, 0x00, 0x01, 0x00, 0x63},
       with_crc({0x03, 0x01, 0x02, 0x01, 0x01, 0x04, 0x01, 0x02, 0x00, 0x41}),
       ""},
      {"primary Battery ignores its payload", frame(1, 4, 9, {0xde, 0xad}),
       with_crc({0x03, 0x01, 0x04, 0x09, 0x01, 0x05, 0x00, 0x52, 0xd2, 0x1f, 0x3f}), ""},
      {"motor Version answers from node 2", frame(2, 3, 7, {}),
       with_crc({0x03, 0x02, 0x03, 0x07, 0x01, 0x04, 0x01, 0x02, 0x00, 0x41}), ""},
      {"dst 7 is the primary", frame(7, 2, 1, {0x00}, 5),
       with_crc({0x05, 0x01, 0x02, 0x01, 0x01, 0x04, 0x01, 0x02, 0x00, 0x41}), ""},
      {"motor id above 15", frame(2, 16, 1, {}), std::nullopt, "unknown motor endpoint id 16"},
      {"motor Health", frame(2, 10, 1, {}), std::nullopt,
       "dev device has no simulation for motor Health; attach a real Korrin"},
      {"primary id 5 names nothing", frame(1, 5, 1, {}), std::nullopt, "unknown primary endpoint id 5"},
      {"primary radio compliance", frame(1, 240, 1, {}), std::nullopt,
       "dev device has no simulation for primary ComplianceRadioCw; attach a real Korrin"},
      {"Echo text that is not UTF-8", frame(1, 0, 1, text_payload("\xff\xfe")), std::nullopt,
       "echo request: DeserializeBadUtf8"},
      {"Echo with a wrong check byte", frame(1, 0, 1, text_payload("hi", false)), std::nullopt,
       "echo request: DeserializeBadCrc"},
      {"Echo shorter than its length", frame(1, 0, 1, {0x05, 'h', 'i'}), std::nullopt,
       "echo request: DeserializeUnexpectedEnd"},
      {"a frame that does not decode",
       {0x01, 0x03},
       std::nullopt,
       "response decode failed: frame did not parse: DeserializeUnexpectedEnd"},
  };
  for (const Case& c : cases) {
    auto got = simulate_device_answer(c.request);
    if (c.answer) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.answer) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

TEST(DevKeyboardReplies, EchoComesBackWithTheSameTextOnBothWires) {
  for (std::uint32_t dst : {1u, 2u}) {
    const std::string text = "héllo dev";
    auto got = simulate_device_answer(frame(dst, 0, 42, text_payload(text), 3));
    ASSERT_TRUE(got) << got.error();
    auto answer = kw::FrameHeader::decode(*got);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dst, 3u);
    EXPECT_EQ(answer->src, dst);
    EXPECT_EQ(answer->endpoint, 0u);
    EXPECT_EQ(answer->seq, 42u);
    EXPECT_EQ(answer->kind, kw::FrameKind::Response);
    EXPECT_EQ(Bytes(answer->payload.begin(), answer->payload.end()), text_payload(text));
  }
}

}  // namespace
}  // namespace scrivanta::korrin_driver::command_builder
