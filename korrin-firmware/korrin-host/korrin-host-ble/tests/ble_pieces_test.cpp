// The pure pieces of the Bluetooth LE link: write sizing, the SLOT_ASSIGNMENT payload, the serial
// value, the notification pump's COBS assembly, the name rule and the address text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scrivanta/korrin_host_ble/adapter.hpp"
#include "scrivanta/korrin_host_ble/link.hpp"
#include "scrivanta/korrin_wire/cobs.hpp"

namespace korrin::host::ble {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(BleWriteLength, FollowsTheMtu) {
  struct Case {
    std::optional<std::uint16_t> mtu;
    std::size_t expected;
  };
  // The table pins mtu - 8 capped at 253: 23 gives 15, 261 reaches exactly 253 and 262 stays
  // there. The lower edge lies between 11, which still gives 3, and 10, where the subtraction
  // would leave 2: from there down, and when the MTU is absent, the full 253 is expected instead
  // of a tiny length.
  const Case cases[] = {{23, 15}, {247, 239}, {261, 253}, {262, 253}, {517, 253},
                        {11, 3},  {10, 253},  {4, 253},   {0, 253},   {std::nullopt, 253}};
  for (const auto& c : cases) {
    EXPECT_EQ(max_write_len_for_mtu(c.mtu), c.expected) << (c.mtu ? std::to_string(*c.mtu) : "unreadable");
  }
}

TEST(SlotAssignment, DecodesTheAssignedNodeOrTheFirstWireError) {
  struct Case {
    Bytes payload;
    std::optional<std::uint32_t> node;
    // Compared only when `node` is absent, so the rows that decode leave the default in place.
    wire::WireError error = wire::WireError::WontImplement;
  };
  // The node is a varint: AC 02 is 0x2C + (2 << 7) = 300. Fields are checked in order, the CRC
  // last: {01 04 02} lacks its CRC byte and still reports the bad bool, while {01 04 01} has a
  // good bool and so runs out of bytes. In the last row the fifth varint byte, 7F, carries more
  // than the four bits left in a 32-bit value.
  const Case cases[] = {
      {{0x01, 0x04, 0x01, 0x38}, 4},
      {{0x02, 0xAC, 0x02, 0x00, 0xB4}, 300},
      {{0x01, 0x04, 0x01, 0x38, 0xFF, 0x00}, 4},  // bytes after the CRC are not examined
      {{0x01, 0x04, 0x01, 0x39}, std::nullopt, wire::WireError::DeserializeBadCrc},
      {{0x01, 0x04, 0x02}, std::nullopt, wire::WireError::DeserializeBadBool},
      {{0x01, 0x04, 0x02, 0x00}, std::nullopt, wire::WireError::DeserializeBadBool},
      {{}, std::nullopt, wire::WireError::DeserializeUnexpectedEnd},
      {{0x01, 0x04, 0x01}, std::nullopt, wire::WireError::DeserializeUnexpectedEnd},
      {{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x00}, std::nullopt, wire::WireError::DeserializeBadVarint},
  };
  for (const auto& c : cases) {
    auto got = decode_slot_assignment(c.payload);
    if (c.node) {
      // The streamed operand is evaluated only on failure, so the error is read only when there is
      // one; ASSERT also returns before the dereference below.
      ASSERT_TRUE(got.has_value()) << wire::name(got.error());
      EXPECT_EQ(*got, *c.node);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), c.error) << wire::name(got.error());
    }
  }
}

TEST(SlotAssignment, SerializationErrorsDisplayTheWireText) {
  HostError error(TransportError::serialization(wire::WireError::DeserializeBadCrc));
  EXPECT_EQ(error.display(), "Serialization error: Bad CRC while deserializing");
  EXPECT_EQ(HostError(TransportError::of(TransportError::Kind::SlotAssignmentTimeout)).display(),
            "Slot assignment timeout: did not receive SlotAssignmentNotification within 2s");
}

TEST(SerialValue, IsTrimmedUtf8OrNothing) {
  auto text = [](std::string s) { return Bytes(s.begin(), s.end()); };
  struct Case {
    Bytes value;
    std::optional<std::string> serial;
  };
  // Blank and empty values both come out as absent, not as an empty serial. Invalid UTF-8 rejects
  // the whole value: the readable 'A' after FF FE is not salvaged.
  const Case cases[] = {
      {text("  KB-0042\r\n"), "KB-0042"},
      {text("KB-0042"), "KB-0042"},
      {text("   "), std::nullopt},
      {text(""), std::nullopt},
      {{0xFF, 0xFE, 'A'}, std::nullopt},
      {{0xC0, 0x80}, std::nullopt},                // overlong
      {text("\xe3\x80\x80KB 7\xc2\xa0"), "KB 7"},  // U+3000 and U+00A0 trimmed
      {text("\xe2\x80\x8b"
            "KB"),
       "\xe2\x80\x8b"
       "KB"},  // U+200B is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(serial_from_value(c.value), c.serial);
}

// Feeds notifications to the pump's decoder; the frames it completes, in order.
std::vector<Bytes> assemble(const std::vector<Bytes>& notifications) {
  // One assembler serves the whole call, so a frame left partial by one notification continues in
  // the next.
  NotificationAssembler assembler;
  std::vector<Bytes> frames;
  for (const auto& n : notifications) {
    for (auto b : n) {
      if (assembler.push(b)) {
        // Only the first `length` entries belong to the frame. They are copied out before the next
        // push, so the results do not depend on what the assembler holds later.
        const auto& f = assembler.frame();
        frames.emplace_back(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(f.length));
      }
    }
  }
  return frames;
}

Bytes framed(const Bytes& frame) {
  // The two extra bytes leave room for a delimiter on each side of the encoded data; the buffer is
  // then cut to what was written.
  Bytes out(wire::cobs_max_encoded_size(frame.size()) + 2);
  auto done = wire::cobs_frame(frame, out);
  out.resize(done->size());
  return out;
}

TEST(NotificationAssembly, CutsFramesAcrossAndWithinNotifications) {
  const Bytes a{0x11, 0x00, 0x22};
  const Bytes b{0x33, 0x44, 0x00, 0x00, 0x55};
  Bytes both = framed(a);
  auto fb = framed(b);
  both.insert(both.end(), fb.begin(), fb.end());
  // The closing delimiter of the first frame meets the opening one of the second, and the pair
  // must not yield an empty frame between them.
  EXPECT_EQ(assemble({both}), (std::vector<Bytes>{a, b}));

  const Bytes fa = framed(b);
  // `b` is framed as 00 03 33 44 01 02 55 00, eight bytes, so `third` is 2 and the pieces hold 1,
  // 2 and 5 bytes. The first check withholds the final 00: all the data has arrived, yet no frame
  // may come out before its delimiter.
  const std::size_t third = fa.size() / 3;
  EXPECT_EQ(assemble({Bytes(fa.begin(), fa.begin() + 1), Bytes(fa.begin() + 1, fa.begin() + 1 + third),
                      Bytes(fa.begin() + 1 + third, fa.end() - 1)}),
            std::vector<Bytes>{});
  EXPECT_EQ(assemble({Bytes(fa.begin(), fa.begin() + 1), Bytes(fa.begin() + 1, fa.begin() + 1 + third),
                      Bytes(fa.begin() + 1 + third, fa.end())}),
            std::vector<Bytes>{b});

  Bytes gaps{0x00, 0x00, 0x00};
  gaps.insert(gaps.end(), fb.begin(), fb.end());
  gaps.insert(gaps.end(), {0x00, 0x00});
  EXPECT_EQ(assemble({gaps, {}, {0x00}}), std::vector<Bytes>{b});

  // A lone code 01 is the encoding of an empty payload, so this gives one empty frame, unlike the
  // bare delimiters above, which give none.
  EXPECT_EQ(assemble({{0x01, 0x00}}), std::vector<Bytes>{Bytes{}});
}

TEST(NotificationAssembly, AfterLostBytesResumesAtTheNextDelimiter) {
  const Bytes whole{0x21, 0x22, 0x00, 0x23};
  const Bytes next = framed({0x31, 0x32});
  auto then_next = [&](Bytes bytes) {
    bytes.insert(bytes.end(), next.begin(), next.end());
    return bytes;
  };
  struct Case {
    const char* what;
    Bytes before;  // fed before the loss
    Bytes after;   // fed after it
    std::vector<Bytes> frames;
  };
  const Case cases[] = {
      // A frame's start (code 03, then 21), the loss, then the end of some other frame (01 00):
      // joined, they would read as the frame 21 01.
      {"start of a frame before the loss", {0x00, 0x03, 0x21}, then_next({0x01, 0x00}), {Bytes{0x31, 0x32}}},
      // The loss took a frame's start; its rest (02 23 00) would read as the frame 23.
      {"rest of a frame after the loss", {}, then_next({0x02, 0x23, 0x00}), {Bytes{0x31, 0x32}}},
      // A loss between whole frames costs nothing.
      {"between frames", framed(whole), next, {whole, Bytes{0x31, 0x32}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own assembler, so a partial frame cannot leak into the next row.
    NotificationAssembler assembler;
    std::vector<Bytes> got;
    auto feed = [&](const Bytes& bytes) {
      for (std::uint8_t byte : bytes) {
        if (!assembler.push(byte)) continue;
        const auto& frame = assembler.frame();
        got.emplace_back(frame.bytes.begin(), frame.bytes.begin() + static_cast<std::ptrdiff_t>(frame.length));
      }
    };
    feed(c.before);
    // A fresh assembler decodes from its very first byte, so even the row with nothing before the
    // loss needs this call. The skip ends at a 0x00; in the "between frames" row that is the
    // delimiter opening `next`, which is why that frame survives.
    assembler.resync();
    feed(c.after);
    EXPECT_EQ(got, c.frames);
  }
}

TEST(NotificationAssembly, DiscardsBrokenAndOverlongFrames) {
  // A 0x00 inside a run drops the partial frame; the next frame is whole.
  Bytes broken{0x04, 0x11, 0x00};
  // Code 04 announces three data bytes, but only 11 comes before the delimiter.
  auto good = framed({0x66});
  broken.insert(broken.end(), good.begin(), good.end());
  EXPECT_EQ(assemble({broken}), std::vector<Bytes>{Bytes{0x66}});

  // 513 data bytes: the 513th discards the frame and the next byte starts afresh.
  Bytes longest(512, 0x5A);
  // A COBS run holds at most 254 data bytes, so 512 non-zero bytes travel as runs of 254, 254 and
  // 4 and must be joined without zeros between them.
  EXPECT_EQ(assemble({framed(longest)}), std::vector<Bytes>{longest});
  Bytes overlong(513, 0x5A);
  Bytes stream = framed(overlong);
  // After the discarding byte, decoding restarts at the next one: whatever of the overlong frame
  // follows is read as new frames, and a clean frame after the delimiter still arrives.
  auto tail = framed({0x77, 0x78});
  stream.insert(stream.end(), tail.begin(), tail.end());
  auto frames = assemble({stream});
  // Remains of the overlong frame may surface as frames of their own, so only the last frame and
  // the size bound are checked, not the count.
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), (Bytes{0x77, 0x78}));
  for (const auto& f : frames) EXPECT_LT(f.size(), 513u);
}

TEST(NamePrefix, FoldsAsciiCaseAndRespectsCharacterBoundaries) {
  struct Case {
    std::string prefix;
    std::optional<std::string> name;
    bool matches;
  };
  // An absent name passes a non-empty prefix, but an empty name does not. "Caf\xc3" matches byte
  // for byte and still fails, because its last byte is only the first half of a two-byte
  // character.
  const Case cases[] = {
      {"Korrin", std::string("Korrin K1"), true},
      {"Korrin", std::string("KORRIN-x"), true},
      {"Korrin", std::string("korrin"), true},
      {"Korrin", std::string("Korri"), false},
      {"Korrin", std::string(""), false},
      {"Korrin", std::nullopt, true},
      {"", std::string("anything"), true},
      {"", std::string(""), true},
      {"Korrin", std::string("Velsto"), false},
      {"Caf\xc3", std::string("Caf\xc3\xa9"), false},  // cut inside a character
      {"Korrin", std::string("Korrin\xc3\xa9"), true},
      {"K\xc3\xa9", std::string("K\xc3\x89"), false},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_matches_prefix(c.prefix, c.name), c.matches) << c.prefix << " / " << c.name.value_or("<absent>");
  }
}

TEST(AddressText, WritesUpperCaseAndReadsEitherCase) {
  const BleAddress address{{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}};
  EXPECT_EQ(address_to_json(address), "\"0A:1B:2C:3D:4E:5F\"");
  auto read = address_from_json(" \t\"0a:1b:2c:3d:4e:5f\"\n ");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, address);
  EXPECT_EQ(address_from_json("\"\\u0030A:1B:2C:3D:4E:5F\"").value(), address);  // unescaped first

  struct Bad {
    std::string text;
    std::string message;
  };
  // The rows cover too few groups, too many, a group too large for one byte (hex 100) and an empty
  // group. The message quotes the address without its JSON quotes.
  const Bad bad[] = {
      {"\"0A:1B:2C:3D:4E\"", "invalid Bluetooth address: 0A:1B:2C:3D:4E"},
      {"\"0A:1B:2C:3D:4E:5F:60\"", "invalid Bluetooth address: 0A:1B:2C:3D:4E:5F:60"},
      {"\"0A:1B:2C:3D:4E:100\"", "invalid Bluetooth address: 0A:1B:2C:3D:4E:100"},
      {"\"0A::2C:3D:4E:5F\"", "invalid Bluetooth address: 0A::2C:3D:4E:5F"},
  };
  for (const auto& b : bad) {
    auto got = address_from_json(b.text);
    ASSERT_FALSE(got.has_value()) << b.text;
    EXPECT_EQ(got.error().message(), b.message);
  }
  // A valid address is not enough: anything but white space after the closing quote fails the
  // whole text.
  auto trailing = address_from_json("\"0A:1B:2C:3D:4E:5F\" x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().message(), "trailing characters");
  auto number = address_from_json("12");
  ASSERT_FALSE(number.has_value());
  EXPECT_NE(number.error().message().find("invalid type"), std::string::npos) << number.error().message();
}

TEST(DeviceHandle, IsFormedFromTheAddress) {
  // Both pointers are null: forming the handle takes only the adapter's path and name, with the
  // address appended as dev_ and its colons turned into underscores.
  BleAdapter adapter{"/org/bluez/hci0", "hci0", nullptr, nullptr};
  auto device = BleDevice::for_address(adapter, BleAddress{{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}});
  EXPECT_EQ(device.path, "/org/bluez/hci0/dev_0A_1B_2C_3D_4E_5F");
  EXPECT_EQ(device.adapter_name, "hci0");
}

}  // namespace
}  // namespace korrin::host::ble
