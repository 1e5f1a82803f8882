/*
 * Pins down the wire format from the inside out: checksum, variable-length integers, frame header,
 * then the COBS framing that puts a frame on the link. Expected bytes are written as hex text, so
 * encoders are compared through `to_hex` and decoders are fed through `hex`. A frame is built by
 * `FrameHeader::encode` and wrapped by `cobs_frame`; the stream decoder gives back the same bytes,
 * ready for `FrameHeader::decode`. In the decode tests malformed input is matched against one
 * specific error.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string_view>
#include <vector>

#include "scrivanta/korrin_wire/cobs.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/korrin_wire/wire_io.hpp"
#include "wire_test_util.hpp"

namespace korrin::wire {
namespace {

using testing::hex;
using testing::to_hex;

TEST(Crc8, MatchesSmbusCheckValueAndEmptyInput) {
  std::string_view check = "123456789";
  EXPECT_EQ(crc8({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0xF4);
  EXPECT_EQ(crc8({}), 0x00);
}

// Seven value bits go into each byte, lowest first, and the top bit says that another byte
// follows. 128 is seven zero bits and then a one, giving `80 01`. Several rows sit on either side
// of a point where the length grows.
TEST(Varint, EncoderWritesShortestForm) {
  struct Case {
    std::uint64_t value;
    std::string_view bytes;
  };
  for (const Case& c : std::vector<Case>{{0, "00"},
                                         {127, "7F"},
                                         {128, "80 01"},
                                         {16383, "FF 7F"},
                                         {16384, "80 80 01"},
                                         {0xFFFF, "FF FF 03"},
                                         {(1u << 28) - 1, "FF FF FF 7F"},
                                         {1u << 28, "80 80 80 80 01"},
                                         {0xFFFFFFFF, "FF FF FF FF 0F"}}) {
    // 64 bits at seven per byte need at most ten bytes.
    std::uint8_t buf[10];
    WireWriter w(buf);
    ASSERT_TRUE(w.put_varint(c.value));
    EXPECT_EQ(to_hex(w.written()), c.bytes) << c.value;
  }
}

// The last permitted byte cannot use its full seven bits. In a u16 the third byte holds bits 14
// and 15, so 0x03 is its highest value and 0x04 would set bit 16; likewise the fifth byte of a u32
// stops at 0x0F and the tenth of a u64 at 0x01. `80 00` shows that a longer form than needed is
// still accepted.
TEST(Varint, DecoderRangeAndLengthChecks) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    int width;  // 16, 32 or 64
    std::optional<std::uint64_t> value;
    WireError error = WireError::DeserializeBadVarint;
  };
  std::vector<Case> cases{
      {"u16 max", "FF FF 03", 16, 0xFFFF},
      {"u16 third byte 0x04", "FF FF 04", 16, std::nullopt},
      {"u16 continuation on third", "80 80 83", 16, std::nullopt},
      {"u32 fifth byte 0x0F", "FF FF FF FF 0F", 32, 0xFFFFFFFFu},
      {"u32 fifth byte 0x10", "80 80 80 80 10", 32, std::nullopt},
      {"redundant zero", "80 00", 32, 0},
      {"cut inside", "80 80", 32, std::nullopt, WireError::DeserializeUnexpectedEnd},
      {"empty", "", 16, std::nullopt, WireError::DeserializeUnexpectedEnd},
      {"u64 tenth byte 0x01", "FF FF FF FF FF FF FF FF FF 01", 64, ~std::uint64_t{0}},
      {"u64 tenth byte 0x02", "FF FF FF FF FF FF FF FF FF 02", 64, std::nullopt},
  };
  for (const Case& c : cases) {
    auto bytes = hex(c.bytes);
    WireReader r(bytes);
    // Brings the u16 and u32 results to the type `varint_u64` returns, so that one variable can
    // hold any of the three; errors pass through unchanged.
    auto widen = [](auto e) -> std::expected<std::uint64_t, WireError> {
      if (!e) return std::unexpected(e.error());
      return std::uint64_t{*e};
    };
    std::expected<std::uint64_t, WireError> got = c.width == 16   ? widen(r.varint_u16())
                                                  : c.width == 32 ? widen(r.varint_u32())
                                                                  : r.varint_u64();
    if (c.value) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.value) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

TEST(Frame, WorkedExamplesEncodeAndDecode) {
  std::vector<std::uint8_t> empty_payload{0x00};
  FrameHeader request{1, 3, 2, 1, FrameKind::Request, empty_payload};
  std::uint8_t buf[kMaxLinkFrameSize];
  auto frame = request.encode(buf);
  ASSERT_TRUE(frame);
  // In order: destination 1, source 3, endpoint 2, sequence 1, kind 0, payload length 1, the
  // payload byte 00 and the CRC.
  EXPECT_EQ(to_hex(*frame), "01 03 02 01 00 01 00 63");
  std::uint8_t link[32];
  auto framed = cobs_frame(*frame, link);
  ASSERT_TRUE(framed);
  // A zero marks each end. Every code byte gives the distance to the next zero: 05 covers 01 03 02
  // 01, the first 02 covers 01 and the last 02 covers 63, while the frame's own zeros are implied
  // between the runs.
  EXPECT_EQ(to_hex(*framed), "00 05 01 03 02 01 02 01 02 63 00");

  auto answer_bytes = hex("03 01 02 01 01 04 01 02 03 48 9E");
  auto answer = FrameHeader::decode(answer_bytes);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dst, 3u);
  EXPECT_EQ(answer->src, 1u);
  EXPECT_EQ(answer->endpoint, 2u);
  EXPECT_EQ(answer->seq, 1u);
  EXPECT_EQ(answer->kind, FrameKind::Response);
  EXPECT_EQ(to_hex(answer->payload), "01 02 03 48");
  // The payload is a view into the received bytes, not a copy.
  EXPECT_EQ(answer->payload.data(), answer_bytes.data() + 6);

  // The reply goes to the request's source, 3, and keeps its endpoint and sequence number. Its
  // payload lies in `answer_bytes`, so writing over `buf` leaves the source bytes intact.
  auto reply = request.answer(1, FrameKind::Response, answer->payload).encode(buf);
  ASSERT_TRUE(reply);
  EXPECT_EQ(to_hex(*reply), "03 01 02 01 01 04 01 02 03 48 9E");
}

// Builds a frame from raw header bytes and appends the right CRC, so each case breaks one thing.
std::vector<std::uint8_t> with_crc(std::string_view body) {
  auto bytes = hex(body);
  bytes.push_back(crc8(bytes));
  return bytes;
}

TEST(Frame, DecodeFailuresAndAcceptedOddities) {
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> frame;
    // Empty when the frame must be accepted.
    std::optional<WireError> error;
  };
  auto good = with_crc("01 03 02 01 00 01 00");
  auto bad_crc = good;
  bad_crc[bad_crc.size() - 1] ^= 0x01;
  auto trailing = good;
  trailing.push_back(0xAA);
  trailing.push_back(0x00);
  // Fields are checked in wire order, so the kind 3 row fails on the kind although its length and
  // CRC are absent too. The huge length is 2^64 - 1, which must be reported as running out of
  // bytes and not wrap round.
  std::vector<Case> cases{
      {"dst fifth byte 0x10", with_crc("80 80 80 80 10 03 02 01 00 00"), WireError::DeserializeBadVarint},
      {"dst fifth byte 0x0F", with_crc("80 80 80 80 0F 03 02 01 00 00"), std::nullopt},
      {"endpoint third byte 0x04", with_crc("01 03 FF FF 04 01 00 00"), WireError::DeserializeBadVarint},
      {"endpoint 0xFFFF", with_crc("01 03 FF FF 03 01 00 00"), std::nullopt},
      {"kind 3, payload never looked at", hex("01 03 02 01 03"), WireError::DeserializeCustom},
      {"payload longer than the rest", with_crc("01 03 02 01 00 05 00"), WireError::DeserializeUnexpectedEnd},
      {"huge payload length", hex("01 03 02 01 00 FF FF FF FF FF FF FF FF FF 01 00"),
       WireError::DeserializeUnexpectedEnd},
      {"no CRC byte", hex("01 03 02 01 00 01 00"), WireError::DeserializeUnexpectedEnd},
      {"CRC off by one bit", bad_crc, WireError::DeserializeBadCrc},
      {"bytes after the CRC", trailing, std::nullopt},
      {"empty", {}, WireError::DeserializeUnexpectedEnd},
  };
  for (const Case& c : cases) {
    auto got = FrameHeader::decode(c.frame);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(got) << c.name;
    }
  }
  // The fifth byte puts 15 at bit 28, giving 0xF0000000. The frame vector is a temporary that is
  // gone after this statement, so read just the header numbers from the result, not the payload
  // view.
  auto top = FrameHeader::decode(with_crc("80 80 80 80 0F 03 02 01 00 00"));
  EXPECT_EQ(top->dst, 0xF0000000u);
  auto ep = FrameHeader::decode(with_crc("01 03 FF FF 03 01 00 00"));
  EXPECT_EQ(ep->endpoint, 0xFFFF);
}

TEST(Frame, EncoderLimits) {
  std::uint8_t buf[kMaxLinkFrameSize];
  FrameHeader h{1, 3, 0xFFFF, 0, FrameKind::Request, {}};
  auto empty = h.encode(buf);
  ASSERT_TRUE(empty);
  EXPECT_EQ(to_hex(*empty).substr(0, 14), "01 03 FF FF 03");
  EXPECT_EQ(empty->size(), 9u);  // dst, src, 3-byte endpoint, seq, kind, length 00, CRC

  // Header 1+1+1+1+1 bytes, a 2-byte length: a 505-byte payload makes a 513-byte frame.
  std::vector<std::uint8_t> payload(505, 0x11);
  FrameHeader big{1, 3, 2, 1, FrameKind::Request, payload};
  auto too_big = big.encode(buf);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), WireError::SerializeBufferFull);
  // `big` still views 505 bytes after the resize, so the view has to be set again. Then 7 header
  // bytes + 504 + 1 CRC byte make 512.
  payload.resize(504);
  big.payload = payload;
  auto fits = big.encode(buf);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 512u);
}

TEST(Cobs, RunsOfNonZeroBytes) {
  std::vector<std::uint8_t> in254(254), in255(255);
  std::iota(in254.begin(), in254.end(), 1);
  std::iota(in255.begin(), in255.end(), 1);
  in255[254] = 0x42;
  std::uint8_t out[600];
  auto e254 = cobs_encode(in254, out);
  ASSERT_TRUE(e254);
  // 254 is the longest run one code byte can cover, and code FF implies no zero after it. So 254
  // bytes cost one extra, while a 255th starts a second run: 1 + 254 + 2 = 257.
  ASSERT_EQ(e254->size(), 255u);
  EXPECT_EQ((*e254)[0], 0xFF);
  EXPECT_TRUE(std::equal(in254.begin(), in254.end(), e254->begin() + 1));

  auto e255 = cobs_encode(in255, out);
  ASSERT_TRUE(e255);
  ASSERT_EQ(e255->size(), 257u);
  EXPECT_EQ((*e255)[0], 0xFF);
  EXPECT_EQ((*e255)[255], 0x02);
  EXPECT_EQ((*e255)[256], 0x42);

  auto none = cobs_encode({}, out);
  ASSERT_TRUE(none);
  EXPECT_EQ(to_hex(*none), "01");
}

TEST(Cobs, RoundTripsAndRefusesMalformedInput) {
  std::vector<std::vector<std::uint8_t>> frames{hex("00"),
                                                hex("00 00"),
                                                hex("11 00 22"),
                                                hex("11 22 00"),
                                                std::vector<std::uint8_t>(600, 0x5A),
                                                std::vector<std::uint8_t>(300, 0x00)};
  for (const auto& f : frames) {
    std::vector<std::uint8_t> enc(cobs_max_encoded_size(f.size()));
    auto e = cobs_encode(f, enc);
    ASSERT_TRUE(e);
    // The encoded form must hold no zero, because zero is the delimiter on the link.
    EXPECT_EQ(std::find(e->begin(), e->end(), 0), e->end());
    std::vector<std::uint8_t> dec(f.size());
    auto d = cobs_decode(*e, dec);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(std::vector<std::uint8_t>(d->begin(), d->end()), f);
  }
  std::uint8_t out[8];
  EXPECT_EQ(cobs_decode({}, out).error().message(), "empty input frame");
  // Code 05 promises four bytes and just one is left.
  auto cut = hex("02 11 05 22");
  EXPECT_EQ(cobs_decode(cut, out).error().message(), "frame with invalid format, written 2 to decoded buffer");
  auto long_run = hex("05 11 22 33 44");
  std::uint8_t small[2];
  EXPECT_EQ(cobs_decode(long_run, small).error().message(), "target buffer too small");
  std::uint8_t tiny[2];
  EXPECT_FALSE(cobs_encode(hex("11 22 33"), tiny));
}

TEST(CobsStream, SkipsEmptyFramesAndReportsZeroMidRun) {
  std::uint8_t out[64];
  CobsStreamDecoder dec(out);
  auto stream = hex("00 00 05 01 03 02 01 02 01 02 63 00 00 04 11 22 00");
  std::vector<std::string> frames, errors;
  for (std::uint8_t b : stream) {
    auto step = dec.push(b);
    if (step.kind == CobsStreamDecoder::Step::Kind::Frame) {
      // Copied out at once, because the next frame is decoded into the same `out`.
      frames.push_back(to_hex(std::span<const std::uint8_t>(out, step.frame_size)));
    } else if (step.kind == CobsStreamDecoder::Step::Kind::Error) {
      errors.push_back(step.error.message());
    }
  }
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], "01 03 02 01 00 01 00 63");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "frame with invalid format, written 2 to decoded buffer");

  std::uint8_t two[2];
  CobsStreamDecoder small(two);
  std::size_t used = 0;
  auto step = small.push_bytes(hex("04 11 22 33 00"), used);
  EXPECT_EQ(step.kind, CobsStreamDecoder::Step::Kind::Error);
  EXPECT_EQ(step.error.message(), "target buffer too small");
  // Three decoded bytes do not fit in two. The count still covers the closing zero, so the next
  // call can start on a fresh frame.
  EXPECT_EQ(used, 5u);
}

}  // namespace
}  // namespace korrin::wire
