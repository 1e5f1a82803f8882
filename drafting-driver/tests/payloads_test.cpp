// The payload readers: lenient ends, whole fields, bounded reservations, validity masks.

#include <gtest/gtest.h>

#include <string>

#include "scrivanta/drafting_driver/payloads.hpp"
#include "scrivanta/testing/sim_drafting.hpp"

namespace scrivanta::drafting_driver {
namespace {

using scrivanta::testing::SimBytes;
using scrivanta::testing::SimDrafting;

// This error covers both a varint that stops halfway and a length or count that promises more than
// the rest of the body holds.
constexpr auto kEnd = ReadError::DeserializeUnexpectedEnd;
constexpr auto kVarint = ReadError::DeserializeBadVarint;
constexpr auto kUtf8 = ReadError::DeserializeBadUtf8;

// A text travels as its length in bytes followed by the bytes. The é in the table below takes two
// bytes, so that field has length 5 for four characters.
SimBytes text_field(std::string_view text) {
  SimBytes out;
  SimDrafting::put_text(out, text);
  return out;
}

// Joining parts lets a case mix well-formed fields with raw bytes, for example a bare length of 10
// followed by only 9 bytes.
SimBytes cat(std::initializer_list<SimBytes> parts) {
  SimBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One list entry has six fields in this order: four texts, the sync state as a u32 and a last
// text. Only the slug and the sync state matter to the tests, so the rest is fixed.
SimBytes page_entry(std::string slug, std::uint32_t sync) {
  return cat({text_field(slug), text_field("T"), text_field("F"), text_field("2026-01-01"),
              SimDrafting::u32_body({sync}), text_field("2026-01-02")});
}

TEST(Payloads, ReadErrorsAndFieldCounts) {
  struct Case {
    std::string name;
    // The readers return different answer types. Reducing each to its field count or its error
    // lets one table hold them all.
    std::function<std::expected<int, ReadError>(std::span<const std::uint8_t>)> read;  // fields_present
    SimBytes body;
    // A body that ends between two fields is accepted and lowers the count, down to 0 for an empty
    // one. A body that ends inside a field is an error, and bytes after the last field are
    // ignored.
    std::expected<int, ReadError> expected;
  };
  // Wraps a reader so that only fields_present survives. The reader is captured by value because
  // the wrapper outlives this call inside the table.
  auto count = [](auto reader) {
    return [reader](std::span<const std::uint8_t> b) -> std::expected<int, ReadError> {
      auto r = reader(b);
      if (!r) return std::unexpected(r.error());
      return r->fields_present;
    };
  };
  // A varint byte carries 7 bits. Four bytes give a u32 28 bits, so the fifth may add only 4: 0x0F
  // fits and 0x10 would be bit 32. Nine bytes give a u64 63 bits, so the tenth may be 1 but not 2.
  // Padding is allowed within these limits: 0x80 0x00 reads as 0, while a sixth byte is refused
  // even if it is zero.
  const Case cases[] = {
      {"empty state answer", count(read_device_state_answer), {}, 0},
      {"nine state fields", count(read_device_state_answer), SimDrafting::u32_body({1, 0, 0, 0, 0, 0, 0, 0, 0}), 9},
      {"one byte past the last field", count(read_two_u32), SimDrafting::u32_body({1, 2, 3}), 2},
      {"varint cut short", count(read_two_u32), {0x01, 0x80}, std::unexpected(kEnd)},
      {"u32 fifth byte 0x10", count(read_two_u32), {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, std::unexpected(kVarint)},
      {"u32 fifth byte 0x0F", count(read_two_u32), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 1},
      {"u32 of six bytes", count(read_two_u32), {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::unexpected(kVarint)},
      {"non-minimal zero", count(read_two_u32), {0x80, 0x00}, 1},
      {"u64 tenth byte 1",
       count(read_chunk_ack),
       {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       2},
      {"u64 tenth byte 2",
       count(read_chunk_ack),
       {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       std::unexpected(kVarint)},
      {"text 10 with 9 bytes left", count(read_device_name_notice), cat({{10}, SimBytes(9, 'a')}),
       std::unexpected(kEnd)},
      {"text in the last field cut short", count(read_device_identity_answer),
       cat({SimDrafting::u32_body({1, 1}), {5, 'a', 'b'}}), std::unexpected(kEnd)},
      {"text not UTF-8", count(read_device_name_notice), {2, 0xC3, 0x28}, std::unexpected(kUtf8)},
      {"text with é", count(read_device_name_notice), text_field("caf\xC3\xA9"), 1},
      {"bytes longer than the rest", count(read_bond_answer), {40, 1, 2, 3}, std::unexpected(kEnd)},
      {"two and a half entries", count(read_drafts_page_answer),
       cat({{3}, page_entry("a", 1), page_entry("b", 1), text_field("c"), text_field("T")}), std::unexpected(kEnd)},
      {"a list announcing 2^40 entries", count(read_drafts_page_answer),
       cat({{0x80, 0x80, 0x80, 0x80, 0x80, 0x20}, SimBytes(14, 0)}), std::unexpected(kEnd)},
      {"a byte string announcing 2^40 bytes", count(read_pair_answer),
       cat({{0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20}, SimBytes(14, 0)}), std::unexpected(kEnd)},
      {"a plan row without its digest", count(read_offline_plan_answer),
       cat({{1}, SimDrafting::u32_body({1}), text_field("p"), {9}}), std::unexpected(kEnd)},
      {"a config list of texts", count(read_device_config_answer),
       cat({text_field("us"), {2}, text_field("us"), text_field("de"), {3}}), 3},
      {"fourteen notice fields", count(read_device_state_notice), SimBytes(14, 0), 14},
      {"twenty status fields", count(read_offline_status_answer), SimBytes(20, 0), 20},
      {"attestation answer", count(read_attest_answer), cat({SimBytes(5, 0), {1, 9}, {0}, {2, 7, 7}}), 8},
  };
  // Two rows announce 2^40 items with 14 bytes behind them: the sixth varint byte 0x20 is 32,
  // shifted left by 35. They must give the ordinary end error, whereas a reader that reserved
  // memory by the announced number would try to allocate for all of them first.
  for (const auto& c : cases) {
    auto got = c.read(c.body);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(Payloads, ReadErrorTextsAreTheCodecs) {
  EXPECT_EQ(read_error_text(kEnd), "Hit the end of buffer, expected more data");
  EXPECT_EQ(read_error_text(kUtf8), "Tried to parse invalid utf-8");
  EXPECT_EQ(read_error_text(ReadError::DeserializeBadCrc), "Bad CRC while deserializing");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test, and
  // the text may go on after it.
  EXPECT_EQ(std::string(read_error_text(kVarint)).rfind("Found a varint that didn't terminate.", 0), 0u);
}

TEST(Payloads, CheckedBody) {
  // A payload always ends in its CRC byte, even when the body is empty. No bytes at all is
  // therefore a missing end and not a wrong checksum.
  EXPECT_EQ(checked_body(SimBytes{}).error(), kEnd);
  // A single byte is the CRC of an empty body. That CRC is 0, so 0x01 is wrong here and 0x00 below
  // is accepted with nothing left as body.
  EXPECT_EQ(checked_body(SimBytes{0x01}).error(), ReadError::DeserializeBadCrc);
  auto single = checked_body(SimBytes{0x00});
  ASSERT_TRUE(single);
  EXPECT_TRUE(single->empty());
  auto payload = SimDrafting::with_crc({0x05, 0x06});
  auto body = checked_body(payload);
  ASSERT_TRUE(body);
  EXPECT_EQ(SimBytes(body->begin(), body->end()), (SimBytes{0x05, 0x06}));
}

TEST(Payloads, StateViews) {
  struct Case {
    std::string name;
    SimBytes body;
    protocol::DraftingDeviceState expected;
  };
  // Every field of the view is an optional, so a known false or 0 differs from an empty field,
  // which means the device did not vouch for it.
  const auto all_false = protocol::DraftingDeviceState{false, false, false, false, false, 0u, 0u, false, false};
  // In this answer the generation is the tenth field and the mask the eleventh. Mask bit 0 belongs
  // to the first field, so 0x001 keeps only that one and empties the others, although the device
  // sent values for them. Without a mask every field counts as known.
  const Case cases[] = {
      {"empty: every field known and 0", {}, all_false},
      {"nine fields: no mask", SimDrafting::u32_body({1, 0, 1, 0, 1, 55, 3800, 1, 0}),
       protocol::DraftingDeviceState{true, false, true, false, true, 55u, 3800u, true, false}},
      {"mask 0x001: only awake", SimDrafting::u32_body({1, 1, 1, 1, 1, 50, 3800, 1, 1, 7, 0x001}),
       protocol::DraftingDeviceState{true, {}, {}, {}, {}, {}, {}, {}, {}}},
      {"ten fields: a generation but no mask", SimDrafting::u32_body({0, 0, 0, 0, 0, 0, 0, 0, 1, 7}),
       protocol::DraftingDeviceState{false, false, false, false, false, 0u, 0u, false, true}},
  };
  for (const auto& c : cases) {
    auto answer = read_device_state_answer(c.body);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(state_view(*answer), c.expected) << c.name;
  }
  auto ten = read_device_state_answer(SimDrafting::u32_body({0, 0, 0, 0, 0, 0, 0, 0, 1, 7}));
  // Ten fields reach the generation but stop short of the mask, so one is present and the other is
  // not.
  EXPECT_EQ(ten->bond_generation_if_present(), 7u);
  EXPECT_FALSE(ten->mask_if_present());
  // The notice's mask is its fourteenth field.
  auto notice = read_device_state_notice(SimDrafting::u32_body({1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2}));
  ASSERT_TRUE(notice);
  // Mask 0x2 keeps only the second field. The first was sent as 1 too, but it comes out empty and
  // not as true.
  EXPECT_EQ(state_view(*notice), (protocol::DraftingDeviceState{{}, true, {}, {}, {}, {}, {}, {}, {}}));
}

TEST(Payloads, ValueViews) {
  struct SyncCase {
    std::uint32_t raw, view;
  };
  // The highest state passed through here is 3. With 4 and 7 the view falls back to 0 instead of
  // failing.
  for (auto c : {SyncCase{0, 0}, SyncCase{1, 1}, SyncCase{3, 3}, SyncCase{4, 0}, SyncCase{7, 0}}) {
    EXPECT_EQ(sync_state_view(c.raw), c.view) << c.raw;
  }
  // The body is the entry count, one entry and the total. A sync state of 7 does not cost the
  // page: the entry is still read and its view is 0.
  auto page = read_drafts_page_answer(cat({{1}, page_entry("a", 7), SimDrafting::u32_body({1})}));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(sync_state_view(page->entries[0].sync_state), 0u);
  EXPECT_EQ(page->total, 1u);

  EXPECT_EQ(offline_state_view(7), 7u);
  // Unlike the sync state, an offline state outside the known range has no view at all instead of
  // a default.
  EXPECT_EQ(offline_state_view(12), std::nullopt);
  // Reason 0 means there is none to name. A number without a name of its own, such as 40, still
  // gets a text.
  EXPECT_EQ(device_reason_name(0), std::nullopt);
  EXPECT_EQ(device_reason_name(1), "locked");
  EXPECT_EQ(device_reason_name(28), "staging");
  EXPECT_EQ(device_reason_name(40), "unknown_device_reason");

  // Only two of the five values are sent, so index 2 is the first missing one and stays at 0.
  auto settings = read_five_u32(SimDrafting::u32_body({1, 30}));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->values[2], 0u);  // no keyboard backlight

  // A list counts as one field whatever its length. Here that makes a text, an empty list, a u32,
  // two texts, six u32s and a text: 1 + 1 + 1 + 2 + 6 + 1 = 12. The timeout of 30 is the last of
  // the six numbers.
  auto config = read_device_config_answer(cat({text_field("us"),
                                               {0},
                                               SimDrafting::u32_body({2}),
                                               text_field("UTC"),
                                               text_field("/d"),
                                               SimDrafting::u32_body({1, 1, 0, 1, 5, 30}),
                                               text_field("")}));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->fields_present, 12);
  EXPECT_EQ(config->refusal, "");
  EXPECT_EQ(config->timeout_disconnected_min, 30u);

  // The revision is the sixth and last field, so reading 9 there also shows that the five before
  // it were taken at their right lengths.
  auto draft = read_draft_answer(cat({text_field("s"), text_field("t"), text_field("f"), SimDrafting::u32_body({4}),
                                      text_field("body"), SimDrafting::u32_body({9})}));
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->fields_present, 6);
  EXPECT_EQ(draft->revision, 9u);
}

}  // namespace
}  // namespace scrivanta::drafting_driver
