// The wire codec against an independent Python codec of the same protocol: every message kind
// encoded by each side decodes to the same message on the other, and hostile frames fail with
// the same texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/replica_client/codec.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"

namespace codec = scrivanta::replica_client::codec;
namespace json = scrivanta::protocol::json;
using scrivanta::replica_client::hlc::Stamp;
using scrivanta::testing::TempDir;

namespace {

// Compares the C++ wire codec with a Python one by passing both the same cases. Each message is
// written to a JSON file twice, as a description of its fields and as the hex of its encoded
// bytes, followed by the hostile frames as bare hex. The script answers in the same order with its
// own encoding, its decoding or its error text. Describe turns a message into the JSON form that
// both sides share, so it serves both to state the input and to check what came back.
std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, a byte such as 0xC3 would be negative and the
  // shift would give a negative index into digits.
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// An absent string becomes JSON null while an empty one stays "", so a codec that mixes up the two
// fails the comparison.
json::Value opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }
json::Value stamp(const Stamp& h) { return json::Value::array({h.wall_ms, h.counter, h.node}); }

// A visitor for std::visit with one overload per message kind and no catch-all, so a new kind in
// codec::Message doesn't compile until it is described here. The field names and value shapes are
// a contract with the Python script; a change on one side needs the same change on the other.
struct Describe {
  json::Value operator()(const codec::Hello& h) const {
    // Starting from an explicit Array keeps an empty list as [] in the description.
    json::Value subs = json::Value(json::Array{});
    for (const auto& s : h.subscriptions) subs.push_back(json::Value::array({s.scope, s.cursor, s.reserved}));
    json::Value extras = json::Value(json::Array{});
    for (const auto& e : h.extras) extras.push_back(e);
    return json::Value::object({{"kind", "HELLO"},
                                {"surface", static_cast<std::uint64_t>(h.surface)},
                                {"agent_version", h.agent_version},
                                {"encoding", std::uint64_t{h.encoding}},
                                {"extras", extras},
                                {"subscriptions", subs}});
  }
  // An entry's value is described as the text it holds, not as parsed JSON. For k2 below that is
  // the string {"a":1}, so even a change in spacing would show up as a difference.
  json::Value operator()(const codec::Changes& c) const {
    json::Value entries = json::Value(json::Array{});
    for (const auto& e : c.entries)
      entries.push_back(
          json::Value::object({{"key", e.key},
                               {"value", opt(e.value)},
                               {"revision", e.revision},
                               {"hlc", stamp(e.hlc)},
                               {"author", json::Value::array({static_cast<std::uint64_t>(e.author.surface),
                                                              opt(e.author.udid), opt(e.author.session)})}}));
    return json::Value::object(
        {{"kind", "CHANGES"}, {"scope", c.scope}, {"from", c.from}, {"to", c.to}, {"entries", entries}});
  }
  json::Value operator()(const codec::Set& s) const {
    return json::Value::object({{"kind", "SET"},
                                {"op_id", s.op_id},
                                {"scope", s.scope},
                                {"key", s.key},
                                {"value", opt(s.value)},
                                {"if_revision", s.if_revision},
                                {"hlc", stamp(s.hlc)}});
  }
  json::Value operator()(const codec::Ack& a) const {
    return json::Value::object({{"kind", "ACK"}, {"op_id", a.op_id}, {"revision", a.revision}});
  }
  json::Value operator()(const codec::Reject& r) const {
    return json::Value::object({{"kind", "REJECT"},
                                {"op_id", r.op_id},
                                {"reason", static_cast<std::uint64_t>(r.reason)},
                                {"current_revision", r.current_revision},
                                {"value", opt(r.value)}});
  }
  json::Value operator()(const codec::Subscribe& s) const {
    return json::Value::object({{"kind", "SUBSCRIBE"}, {"scope", s.scope}, {"cursor", s.cursor}});
  }
  // The marker is optional, and a marker of 0 is not the same as none: the first gives 0 and the
  // second null. The two Head messages in the test cover both.
  json::Value operator()(const codec::Head& h) const {
    return json::Value::object({{"kind", "HEAD"},
                                {"scope", h.scope},
                                {"head_revision", h.head_revision},
                                {"aux", h.aux},
                                {"marker", h.marker ? json::Value(*h.marker) : json::Value()}});
  }
};

// Taking int values lets bytes from 0x80 up be written in braces without a narrowing error, and
// appending them one by one keeps zero bytes that would end a C string.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(ReplicaCodecCross, AgreesWithAnIndependentCodec) {
  const std::vector<codec::Message> messages = {
      codec::Hello{codec::Surface::plexo, "1.0.1", 1, {}, {{"user", 0, 0}}},
      codec::Hello{codec::Surface::tolvane, "v\u00e9", 0, {"a", "b"}, {{"user", 5, 1}, {"device:x", 300, 0}}},
      codec::Changes{"device:x",
                     3,
                     9,
                     {{"k1", std::nullopt, 4, Stamp{~0ull, 65535, 65535}, {codec::Surface::legacy_bridge, "u", "s"}},
                      {"k2", std::string("{\"a\":1}"), 9, Stamp{1, 2, 3}, {}}}},
      codec::Set{~0ull, "user", "font_size", std::string("14"), 7, Stamp{90, 0, 513}},
      codec::Set{5, "user", "k", std::nullopt, 0, Stamp{}},
      codec::Ack{7, 12},
      codec::Ack{1ull << 63, 128},
      codec::Reject{0, codec::RejectReason::schema, 3, std::string("\"x\"")},
      codec::Reject{9, codec::RejectReason::quota, 4, std::nullopt},
      codec::Subscribe{"user", 1ull << 40},
      codec::Head{"user", 0, ~0ull, 0},
      codec::Head{"device:\u65e5", 5, 6, std::nullopt},
  };
  const std::vector<std::string> hostile = {
      "",
      bytes({0x03}),
      bytes({0x07, 0x01}),
      bytes({0x03, 0x02, 0x00, 0x00}),
      bytes({0x00, 0x01, 0x06}),
      bytes({0x00, 0x01, 0x02, 0x00, 0x02}),
      bytes({0x04, 0x01, 0x01, 0x04}),
      bytes({0x06, 0x01, 0x01, 's', 0x00, 0x00, 0x02}),
      bytes({0x03, 0x01, 0x07, 0x0C, 0x00, 0x00}),
      bytes({0x05, 0x01, 0x02, 0xC3, 0x28, 0x00}),
      bytes({0x05, 0x01, 0x81, 0x80, 0x80, 0x08}),
      bytes({0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x80, 0x04}),
      bytes({0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x80, 0x04}),
      bytes({0x01, 0x01, 0x00, 0x00, 0x00, 0xC0, 0x84, 0x3D}),
      bytes({0x03, 0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}),
      bytes({0x03, 0x01, 0x80, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
  };

  // The order is fixed as messages first, then hostile frames. Answers are found by index alone,
  // with messages.size() as the offset of the second group.
  json::Value cases = json::Value(json::Array{});
  for (const auto& m : messages)
    cases.push_back(
        json::Value::object({{"message", std::visit(Describe{}, m)}, {"hex", hex(codec::encode_message(m))}}));
  for (const auto& f : hostile) cases.push_back(json::Value::object({{"frame", hex(f)}}));

  TempDir dir;
  scrivanta::testing::write_file(dir.path() / "cases.json", json::to_text(cases));
  scrivanta::testing::ChildProcess python(
      "/usr/bin/python3",
      {std::string(SCRIVANTA_TEST_SOURCE_DIR) + "/replica_wire.py", (dir.path() / "cases.json").string(),
       (dir.path() / "answers.json").string()},
      {}, dir.path() / "py.out", dir.path() / "py.err");
  const auto finished = python.wait();
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  auto answers = json::parse(scrivanta::testing::file_text(dir.path() / "answers.json"));
  ASSERT_TRUE(answers.has_value());
  // Both loops below index the answers without a check of their own, so a short list has to stop
  // the test here.
  ASSERT_EQ(answers->as_array()->size(), messages.size() + hostile.size());

  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& a = (*answers->as_array())[i];
    const std::string ours = codec::encode_message(messages[i]);
    EXPECT_EQ(*a["encoded"].as_string(), hex(ours)) << "the same bytes for the same message";
    // Whole numbers must pass through the JSON text exactly. A detour through double would turn
    // 18446744073709551615 into 18446744073709551616.
    EXPECT_EQ(a["decoded"], std::visit(Describe{}, messages[i])) << "our bytes read back by the other side";
  }
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(hex(hostile[i]));
    const auto& a = (*answers->as_array())[messages.size() + i];
    auto ours = codec::decode_message(hostile[i]);
    // A frame in the hostile list may still decode, as long as both sides read the same message.
    // The last one does: 80 00 is an over-long zero, and nine 80 bytes followed by 01 give 1ull <<
    // 63, so it is an ACK with op_id 0.
    if (ours) {
      EXPECT_EQ(a["decoded"], std::visit(Describe{}, *ours));
    } else {
      ASSERT_TRUE(a["error"].is_string()) << json::to_text(a);
      EXPECT_EQ(*a["error"].as_string(), ours.error().text());
    }
  }
}

}  // namespace
