// The replica wire codec: byte layouts of every message kind, the decoder's limits and error
// texts, batches and the canonical value text.
#include "scrivanta/replica_client/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivanta/protocol/json/text_reader.hpp"

namespace codec = scrivanta::replica_client::codec;
namespace json = scrivanta::protocol::json;
using codec::Message;
using scrivanta::replica_client::hlc::Stamp;

namespace {

// Pins the wire codec down to single bytes, first for whole frames in both directions, then for
// the exact error text of broken frames, and last for batches and the canonical JSON text of
// values. Frames are written by hand with bytes, and varint supplies lengths that are awkward to
// spell out. Decoding exists in two forms, one that owns its text and one that refers to the
// frame, and many tests run both to hold them to the same results and errors.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// write_varint appends to its target, so this wrapper hands it an empty string to get one number's
// bytes alone, ready to be joined into a frame.
std::string varint(std::uint64_t v) {
  std::string out;
  codec::write_varint(out, v);
  return out;
}

// Gives bytes as spaced pairs such as 04 03 01, so that a failed comparison shows which byte
// differs. The space goes in front of every pair but the first.
std::string hex(std::string_view s) {
  std::string out;
  static const char* digits = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Each row is checked in both directions against bytes written out by hand. A round trip alone
// would not notice a layout change made in the encoder and the decoder together.
TEST(ReplicaCodec, EncodesTheDocumentedBytes) {
  struct Row {
    const char* name;
    Message message;
    std::string expected;
  };
  // Numbers are varints, low seven bits first: 300 is 2 * 128 + 44, so it becomes AC 02. An
  // optional field starts with a flag byte, so no value is 00, and the value "42" is 01, length 02
  // and the two characters. The CHANGES entry reads in order: key, value, revision, three stamp
  // numbers, surface, udid and session, the last absent as 00.
  const std::vector<Row> rows = {
      {"HELLO 1.0.1 user@0", codec::Hello{codec::Surface::plexo, "1.0.1", 1, {}, {{"user", 0, 0}}},
       bytes({0x00, 0x01, 0x02, 0x05, 0x31, 0x2E, 0x30, 0x2E, 0x31, 0x01, 0x00, 0x01, 0x04, 0x75, 0x73, 0x65, 0x72,
              0x00, 0x00})},
      {"ACK 7 12", codec::Ack{7, 12}, bytes({0x03, 0x01, 0x07, 0x0C})},
      {"ACK with a two-byte varint", codec::Ack{300, 0}, bytes({0x03, 0x01, 0xAC, 0x02, 0x00})},
      {"SET null value", codec::Set{5, "user", "k", std::nullopt, 3, Stamp{10, 1, 2}},
       bytes({0x02, 0x01, 0x05, 0x04, 'u', 's', 'e', 'r', 0x01, 'k', 0x00, 0x03, 0x0A, 0x01, 0x02})},
      {"SET with value", codec::Set{1, "u", "k", std::string("42"), 0, Stamp{0, 0, 0}},
       bytes({0x02, 0x01, 0x01, 0x01, 'u', 0x01, 'k', 0x01, 0x02, '4', '2', 0x00, 0x00, 0x00, 0x00})},
      {"REJECT quota", codec::Reject{9, codec::RejectReason::quota, 4, std::nullopt},
       bytes({0x04, 0x01, 0x09, 0x03, 0x04, 0x00})},
      {"SUBSCRIBE", codec::Subscribe{"s", 2}, bytes({0x05, 0x01, 0x01, 's', 0x02})},
      {"HEAD with marker", codec::Head{"s", 3, 4, 5}, bytes({0x06, 0x01, 0x01, 's', 0x03, 0x04, 0x01, 0x05})},
      {"HEAD without marker", codec::Head{"s", 3, 4, std::nullopt}, bytes({0x06, 0x01, 0x01, 's', 0x03, 0x04, 0x00})},
      {"CHANGES one entry",
       codec::Changes{
           "u", 0, 2, {{"k", std::string("1"), 2, Stamp{1, 0, 3}, {codec::Surface::web, "d", std::nullopt}}}},
       bytes({0x01, 0x01, 0x01, 'u',  0x00, 0x02, 0x01, 0x01, 'k', 0x01, 0x01,
              '1',  0x02, 0x01, 0x00, 0x03, 0x03, 0x01, 0x01, 'd', 0x00})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string encoded = codec::encode_message(row.message);
    EXPECT_EQ(hex(encoded), hex(row.expected));
    auto decoded = codec::decode_message(encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(*decoded, row.message);
  }
}

// Covers what the byte table leaves out: two extras, two entries in one CHANGES, the largest
// 64-bit and 16-bit numbers, and an entry whose stamp and author are left at their defaults.
TEST(ReplicaCodec, EveryKindRoundTrips) {
  const std::vector<Message> messages = {
      codec::Hello{codec::Surface::tolvane, "v", 0, {"a", "b"}, {{"user", 5, 1}, {"device:x", 0, 0}}},
      codec::Changes{"device:x",
                     3,
                     9,
                     {{"k1", std::nullopt, 4, Stamp{~0ull, 65535, 65535}, {codec::Surface::legacy_bridge, "u", "s"}},
                      {"k2", std::string("{\"a\":1}"), 9, Stamp{}, {}}}},
      codec::Set{~0ull, "user", "font_size", std::string("14"), 7, Stamp{90, 0, 513}},
      codec::Ack{1, 2},
      codec::Reject{0, codec::RejectReason::schema, 3, std::string("\"x\"")},
      codec::Subscribe{"user", 1ull << 40},
      codec::Head{"user", 0, ~0ull, 0},
  };
  for (const auto& m : messages) {
    // The encoded frame is a temporary that is gone after this statement, so the decoded message
    // has to own its text for the comparison below to work.
    auto decoded = codec::decode_message(codec::encode_message(m));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(*decoded, m);
  }
}

TEST(ReplicaCodec, DecodingFailuresCarryTheirTexts) {
  // The varint for 16777217, one above the cap, which is the bytes 81 80 80 08. The frames that
  // end with it hold nothing after it, so the cap error also shows that a length is checked
  // against the cap before its bytes are looked for.
  const std::string cap = varint(codec::kLengthCap + 1);
  struct Row {
    const char* name;
    std::string frame;
    const char* text;
  };
  // Fields are checked as they are read, so a frame may stop right at its bad byte: 00 01 06
  // reports the surface code, not the lacking rest. The kind is a varint, since 80 01 is named as
  // tag 128. An option flag is a single byte: FF at the end of a frame is reported as flag 255,
  // where a varint would still be waiting for its next byte.
  const std::vector<Row> rows = {
      {"empty", "", "frame truncated"},
      {"kind only", bytes({0x03}), "frame truncated"},
      {"kind 7", bytes({0x07, 0x01}), "unknown tag 7"},
      {"kind as a long varint", bytes({0x80, 0x01, 0x01}), "unknown tag 128"},
      {"version 2", bytes({0x03, 0x02, 0x00, 0x00}), "unsupported proto 2"},
      {"version 0", bytes({0x03, 0x00}), "unsupported proto 0"},
      {"hello surface 6", bytes({0x00, 0x01, 0x06}), "bad surface code 6"},
      {"hello encoding 2", bytes({0x00, 0x01, 0x02, 0x00, 0x02}), "bad encoding code 2"},
      {"reject reason 4", bytes({0x04, 0x01, 0x01, 0x04}), "bad reject reason code 4"},
      {"option flag 2", bytes({0x06, 0x01, 0x01, 's', 0x00, 0x00, 0x02}), "bad option flag 2"},
      {"value option flag 255", bytes({0x04, 0x01, 0x01, 0x00, 0x00, 0xFF}), "bad option flag 255"},
      {"ack trailing byte", bytes({0x03, 0x01, 0x07, 0x0C, 0x00}), "1 trailing byte(s) after frame"},
      {"ack three trailing bytes", bytes({0x03, 0x01, 0x07, 0x0C, 0x00, 0x00, 0x00}), "3 trailing byte(s) after frame"},
      {"string not utf-8", bytes({0x05, 0x01, 0x02, 0xC3, 0x28, 0x00}), "string is not UTF-8"},
      {"string cut", bytes({0x05, 0x01, 0x05, 'a'}), "frame truncated"},
      {"string over cap", bytes({0x05, 0x01}) + cap, "length 16777217 exceeds cap"},
      {"hlc counter 65536", bytes({0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x80, 0x04}),
       "hlc.counter out of range"},
      {"hlc node 65536", bytes({0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x80, 0x04}),
       "hlc.node out of range"},
      {"author surface 6", bytes({0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06}),
       "bad surface code 6"},
      {"author udid not utf-8",
       bytes({0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x01, 0xFF}),
       "string is not UTF-8"},
      {"value bytes over cap", bytes({0x04, 0x01, 0x01, 0x00, 0x00, 0x01}) + cap, "length 16777217 exceeds cap"},
      {"list count over cap", bytes({0x01, 0x01, 0x00, 0x00, 0x00}) + cap, "length 16777217 exceeds cap"},
      {"varint runs out", bytes({0x03, 0x01, 0x80}), "frame truncated"},
      {"varint continues past ten bytes",
       bytes({0x03, 0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}), "frame truncated"},
      {"hostile entry count", bytes({0x01, 0x01, 0x00, 0x00, 0x00, 0xC0, 0x84, 0x3D}), "frame truncated"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = codec::decode_message(row.frame);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().text(), row.text);
    // The in-place decoder is a second way through the same format, so it must fail with an equal
    // error, not just with some error.
    auto in_place = codec::decode_message_view(row.frame);
    ASSERT_FALSE(in_place.has_value());
    EXPECT_EQ(in_place.error(), decoded.error());
  }
}

// A CHANGES whose first entry is sound and whose second is not: the failure is found in the
// middle of the list, after the fast path took the first entry.
TEST(ReplicaCodec, AFaultyLaterEntryFailsTheWholeChanges) {
  // A CHANGES for scope u, from 0 to 0, that announces two entries and holds only the first: key
  // a, no value, revision 1, a zero stamp, surface 3, no udid and no session. Whatever is appended
  // is read as the second entry.
  const std::string head =
      bytes({0x01, 0x01, 0x01, 'u', 0x00, 0x00, 0x02, 0x01, 'a', 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00});
  struct Row {
    const char* name;
    std::string second;
    const char* text;
  };
  // Each text is a second entry that is sound up to the field named in its row. The revision row
  // has nine 80 bytes and then 81, whose high bit asks for an eleventh byte; that is refused as
  // truncated although another byte follows.
  const std::vector<Row> rows = {
      {"cut in the key", bytes({0x03, 'b'}), "frame truncated"},
      {"key not utf-8", bytes({0x01, 0xC3, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00}), "string is not UTF-8"},
      // Keys are checked for non-ASCII bytes four or eight at a time, the last load overlapping.
      {"five-byte key not utf-8",
       bytes({0x05, 'a', 'b', 'c', 0xC3, 0x28, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00}), "string is not UTF-8"},
      {"long key not utf-8 in its first eight bytes",
       bytes({0x0C, 'a', 'b',  0xC3, 0x28, 'c',  'd',  'e',  'f',  'g', 'h',
              'i',  'j', 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00}),
       "string is not UTF-8"},
      {"long key not utf-8 after its eighth byte",
       bytes({0x0C, 'a',  'b',  'c',  'd',  'e',  'f',  'g',  'h',  'i', 'j',
              0xC3, 0x28, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00}),
       "string is not UTF-8"},
      {"value flag 2", bytes({0x01, 'b', 0x02}), "bad option flag 2"},
      {"value over cap", bytes({0x01, 'b', 0x01}) + varint(codec::kLengthCap + 1), "length 16777217 exceeds cap"},
      {"counter 65536", bytes({0x01, 'b', 0x00, 0x01, 0x00, 0x80, 0x80, 0x04}), "hlc.counter out of range"},
      {"node 65536", bytes({0x01, 'b', 0x00, 0x01, 0x00, 0x00, 0x80, 0x80, 0x04}), "hlc.node out of range"},
      {"author surface 9", bytes({0x01, 'b', 0x00, 0x01, 0x00, 0x00, 0x00, 0x09}), "bad surface code 9"},
      {"udid not utf-8", bytes({0x01, 'b', 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0xE2, 0x82, 0x00}),
       "string is not UTF-8"},
      {"session flag 7", bytes({0x01, 'b', 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x07}), "bad option flag 7"},
      {"session cut", bytes({0x01, 'b', 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x04, 's'}), "frame truncated"},
      {"revision past ten bytes",
       bytes({0x01, 'b', 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}), "frame truncated"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The extra zero byte changes how much input is left, and with it possibly the path the
    // decoder picks, but not the error. It can't complete a cut entry either: the key of length 3
    // has b and the zero, still one byte short.
    for (const auto& decoded : {codec::decode_message_view(head + row.second),
                                codec::decode_message_view(head + row.second + bytes({0x00}))}) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().text(), row.text);
    }
    auto owned = codec::decode_message(head + row.second);
    ASSERT_FALSE(owned.has_value());
    EXPECT_EQ(owned.error().text(), row.text);
  }
}

TEST(ReplicaCodec, InPlaceDecodingMatchesTheOwnedForm) {
  codec::Changes many{"user", 0, 300, {}};
  for (int i = 0; i < 300; ++i)  // more than the decoder reserves up front
    many.entries.push_back({"k" + std::to_string(i), std::to_string(i), static_cast<std::uint64_t>(i), {}, {}});
  // Rows with an empty list, non-ASCII text, an empty key, and author strings that are empty next
  // to ones that are absent. The 70,000-byte value needs a three-byte length, since two varint
  // bytes reach only 16383.
  const std::vector<codec::Changes> rows = {
      {"user", 0, 0, {}},
      {"device:dé",
       4,
       9,
       {{"clé", std::string(R"({"a":[1,"é"]})"), 5, Stamp{1, 2, 3}, {codec::Surface::web, "dé", "s1"}},
        {"", std::nullopt, 0, {}, {codec::Surface::legacy_bridge, std::nullopt, std::nullopt}},
        // Ten-byte varints and the largest counters take the checked readers.
        {"k", std::string(70'000, 'x'), ~0ull, Stamp{~0ull, 65'535, 65'535}, {codec::Surface::ostrel, "", ""}}}},
      many,
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scope);
    // The frame needs a name and must outlive the decoded view, because the view's text points
    // into it.
    const std::string frame = codec::encode_message(row);
    auto in_place = codec::decode_message_view(frame);
    ASSERT_TRUE(in_place.has_value()) << in_place.error().text();
    // Null when the variant holds another kind, so the assertion below has to come before the view
    // is used.
    const auto* view = std::get_if<codec::ChangesView>(&*in_place);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(*view, codec::view_of(row));
    EXPECT_EQ(codec::to_owned(*view), row);
    // This has to follow the two checks above: view points into in_place, which is moved from
    // here.
    EXPECT_EQ(codec::to_owned(std::move(*in_place)), Message(row));
    EXPECT_EQ(codec::decode_message(frame), Message(row));
  }
  // Every other kind decodes owned in both forms.
  const Message ack = codec::Ack{7, 12};
  // A temporary frame is fine in this case, because an ACK is decoded into an owned message that
  // keeps no reference to the bytes.
  auto in_place = codec::decode_message_view(codec::encode_message(ack));
  ASSERT_TRUE(in_place.has_value());
  EXPECT_EQ(std::get<codec::Ack>(*in_place), std::get<codec::Ack>(ack));
}

TEST(ReplicaCodec, VarintLimits) {
  struct Row {
    std::string encoded;
    std::uint64_t value;
  };
  // Nine bytes carry 63 bits, so a tenth byte has room for one more. In the last row 7F has seven
  // bits set, but the result is 1ull << 63 alone: the other six are dropped without an error.
  const std::vector<Row> rows = {
      {bytes({0x80, 0x00}), 0},  // an over-long zero is accepted
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), ~0ull},
      // The tenth byte contributes only bit 63.
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}), 1ull << 63},
  };
  for (const auto& row : rows) {
    codec::Reader in(row.encoded);
    auto v = in.read_varint();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, row.value);
    // The whole text must be consumed, including the padding byte of the over-long zero. Otherwise
    // the next field of a frame would start at the wrong place.
    EXPECT_EQ(in.remaining(), 0u);
  }
  // Writing uses the shortest form: 127 is the largest number that fits in one byte, and 128
  // leaves its low seven bits zero and carries 1 into a second byte. Reading is more lenient, as
  // the over-long zero above shows.
  EXPECT_EQ(hex(varint(0)), "00");
  EXPECT_EQ(hex(varint(127)), "7F");
  EXPECT_EQ(hex(varint(128)), "80 01");
  EXPECT_EQ(varint(~0ull).size(), 10u);
}

// The lower side of the cap: exactly 16777216 bytes pass, while one more is refused in
// DecodingFailuresCarryTheirTexts. The frame is a SUBSCRIBE, the shortest kind with a string in
// it, and its last byte is cursor 0.
TEST(ReplicaCodec, StringAtTheCapIsAccepted) {
  std::string frame = bytes({0x05, 0x01}) + varint(codec::kLengthCap);
  frame.append(codec::kLengthCap, 'a');
  frame.push_back(0x00);
  auto decoded = codec::decode_message(frame);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(std::get<codec::Subscribe>(*decoded).scope.size(), codec::kLengthCap);
}

TEST(ReplicaCodec, HostileCountsReserveLittle) {
  // Claims a million entries, holds two.
  codec::Changes two{"u", 0, 1, {{"a", std::nullopt, 1, {}, {}}, {"b", std::nullopt, 1, {}, {}}}};
  std::string frame = codec::encode_message(two);
  // The count byte sits after kind, version, scope (2 bytes), from and to.
  ASSERT_EQ(frame[6], 2);
  // One count byte becomes the three bytes C0 84 3D. The two entries after it are still sound, so
  // decoding gets through both and runs out of input at the third.
  frame.replace(6, 1, varint(1'000'000));
  auto decoded = codec::decode_message(frame);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().text(), "frame truncated");
}

// A batch is a plain run of records, each a length followed by one frame, with no count in front.
// That is why no messages encode to an empty body and an empty body decodes to an empty list. In
// the body below, 04 is the length of the ACK frame 03 01 07 0C.
TEST(ReplicaCodec, Batches) {
  EXPECT_EQ(codec::encode_batch({}), "");
  auto empty = codec::decode_batch("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const std::vector<Message> two = {codec::Ack{7, 12}, codec::Head{"user", 3, 0, std::nullopt}};
  const std::string body = codec::encode_batch(two);
  EXPECT_EQ(hex(body.substr(0, 5)), "04 03 01 07 0C");
  auto decoded = codec::decode_batch(body);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, two);

  struct Row {
    const char* name;
    std::string body;
    const char* text;
  };
  // One bad record fails the whole batch, even after a sound one: the first row holds a complete
  // ACK before its unknown tag. A frame must also fill its record exactly, so a length of 5 around
  // the four-byte ACK reports a trailing byte. A record of length 0 fails just as an empty frame
  // does.
  const std::vector<Row> rows = {
      {"second record bad", bytes({0x04, 0x03, 0x01, 0x07, 0x0C, 0x02, 0x07, 0x01}), "unknown tag 7"},
      {"length runs out", bytes({0x04, 0x03, 0x01, 0x07, 0x0C, 0x80}), "frame truncated"},
      {"frame runs past the end", bytes({0x05, 0x03, 0x01, 0x07, 0x0C}), "frame truncated"},
      {"record over cap", varint(codec::kLengthCap + 1), "length 16777217 exceeds cap"},
      {"record with trailing byte", bytes({0x05, 0x03, 0x01, 0x07, 0x0C, 0x00}), "1 trailing byte(s) after frame"},
      {"empty record", bytes({0x00}), "frame truncated"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = codec::decode_batch(row.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), row.text);
  }
}

// The gtest ASSERT macros need a function that returns void, so a text that doesn't parse is
// recorded with EXPECT and an empty string is returned in its place.
std::string canonical(std::string_view json_text) {
  auto v = json::parse(json_text);
  EXPECT_TRUE(v.has_value()) << json_text;
  return v ? codec::canonical_value_text(*v) : std::string();
}

TEST(ReplicaCanonicalText, ValuesAndNumbers) {
  struct Row {
    const char* in;
    const char* out;
  };
  // Object keys are sorted at every level, so a comes before ab and ab before b. Plain digits are
  // kept up to 1e20 and down to 0.000001; from 1e21 and at 1e-7 the exponent form takes over.
  // Digits are the shortest that give back the same double, padded with zeros:
  // 12345678901234567890 ends in 7000. Negative zero and numbers too large for a double become 0.
  // Control characters are escaped, but 7F, the slash and non-ASCII text stay as they are.
  const std::vector<Row> rows = {
      {"null", "null"},
      {" true ", "true"},
      {"false", "false"},
      {R"({"b": 1, "a": [true, null]})", R"({"a":[true,null],"b":1})"},
      {R"({"ab":1,"a":2,"b":{"d":[],"c":{}}})", R"({"a":2,"ab":1,"b":{"c":{},"d":[]}})"},
      {"1.0", "1"},
      {"100", "100"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"-2.5", "-2.5"},
      {"-0", "0"},
      {"0.0", "0"},
      {"1e400", "0"},
      {"-1e400", "0"},
      {"12345678901234567890", "12345678901234567000"},
      {"123.456", "123.456"},
      {"1.5e300", "1.5e+300"},
      {"-1.25e-10", "-1.25e-10"},
      {"0.1", "0.1"},
      {"5e-324", "5e-324"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {R"("\u001f")", "\"\\u001f\""},
      {R"("a\"b\\c/d")", R"("a\"b\\c/d")"},
      {R"("\b\f\n\r\t\u0000\u007f")", "\"\\b\\f\\n\\r\\t\\u0000\x7f\""},
      {R"("é€😀")", "\"é€😀\""},
  };
  for (const auto& row : rows) EXPECT_EQ(canonical(row.in), row.out) << row.in;
}

// An absent text stands for JSON null, and whitespace around a value is allowed. Both readers, the
// one that returns a value and the one that fills a given one, must agree on good and bad input.
TEST(ReplicaCanonicalText, ValueTextParsing) {
  auto null_value = codec::parse_value_text(std::nullopt);
  ASSERT_TRUE(null_value.has_value());
  EXPECT_TRUE(null_value->is_null());

  auto spaced = codec::parse_value_text(std::string(" 42 \t\r\n"));
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->as_u64(), 42u);

  for (const char* good : {"null", "[1,{\"a\":\"b\"}]", " {\"k\":[true]}\n"}) {
    json::Value in_place;
    ASSERT_TRUE(codec::read_value_bytes(std::string_view(good), in_place).has_value()) << good;
    EXPECT_EQ(in_place, *codec::parse_value_text(std::string(good))) << good;
  }

  // A container read whole before the trailing text counts as not read: the value read in
  // place is left null.
  for (const char* bad : {"42x", "", "{", "\"a", "1 2", "\xff", "[1,[2]] x", R"({"a":{}}})"}) {
    auto r = codec::parse_value_text(std::string(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    // A caller can tell this failure by its kind; the text is checked only for its prefix and for
    // naming a line, which leaves the parser's own wording free to change.
    EXPECT_EQ(r.error().kind(), codec::WireError::Kind::not_json);
    EXPECT_TRUE(r.error().text().starts_with("value is not JSON: ")) << r.error().text();
    EXPECT_NE(r.error().text().find("line"), std::string::npos) << r.error().text();
    json::Value in_place;
    auto read = codec::read_value_bytes(std::string_view(bad), in_place);
    ASSERT_FALSE(read.has_value()) << bad;
    EXPECT_EQ(read.error(), r.error()) << bad;
    EXPECT_TRUE(in_place.is_null()) << bad;
  }

  // The reverse of parse_value_text: null is sent as no value at all, and anything else as its
  // canonical text without spaces.
  EXPECT_EQ(codec::wire_value(json::Value()), std::nullopt);
  EXPECT_EQ(codec::wire_value(json::Value::array({1, "x"})), std::optional<std::string>("[1,\"x\"]"));
}

// Surface names are checked in both directions. They are case-sensitive, so Plexo is not found,
// and names of two words use a hyphen where the enumerator has an underscore, as in legacy-bridge
// and revision-mismatch.
TEST(ReplicaCodec, NamesOfSurfacesAndReasons) {
  const std::vector<std::pair<codec::Surface, const char*>> surfaces = {
      {codec::Surface::ostrel, "ostrel"},   {codec::Surface::brackwell, "brackwell"},
      {codec::Surface::plexo, "plexo"},     {codec::Surface::web, "web"},
      {codec::Surface::tolvane, "tolvane"}, {codec::Surface::legacy_bridge, "legacy-bridge"}};
  for (const auto& [s, name] : surfaces) {
    EXPECT_EQ(codec::surface_name(s), name);
    EXPECT_EQ(codec::surface_from_name(name), s);
  }
  EXPECT_EQ(codec::surface_from_name("Plexo"), std::nullopt);
  EXPECT_EQ(codec::reject_reason_name(codec::RejectReason::revision_mismatch), "revision-mismatch");
  EXPECT_EQ(codec::reject_reason_name(codec::RejectReason::forbidden), "forbidden");
  EXPECT_EQ(codec::reject_reason_name(codec::RejectReason::schema), "schema");
  EXPECT_EQ(codec::reject_reason_name(codec::RejectReason::quota), "quota");
}

}  // namespace
