// The Bluetooth bond operations: request bytes, answers and results, and their failures.

#include <gtest/gtest.h>

#include <array>

#include "korrin_fixture.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"

namespace scrivanta::korrin_driver::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Action = SimKeyboard::Action;

// Turns a message body into a payload: the body followed by one CRC-8 byte computed over all of
// it.
Bytes with_crc(Bytes body) {
  body.push_back(kw::crc8(body));
  return body;
}
template <class T>
SimKeyboard::Step answer(const T& value) {
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  auto encoded = kw::encode(value, buffer);
  EXPECT_TRUE(encoded);
  // The encoded bytes are copied into a vector because the buffer ends with this call, while the
  // scripted step is played later.
  return {Action::Raw, 0, Bytes(encoded->begin(), encoded->end())};
}

class BondsTest : public KorrinFixture {
 protected:
  // Every test body starts with an open session, so it can script an endpoint and call it straight
  // away.
  void SetUp() override { open(); }
};

TEST_F(BondsTest, StatusFormatsBondedPeersOnly) {
  kw::BleBondStatusResponse wire{};
  // The wire holds the peer address lowest byte first, so 42 9E 1F 00 5A C3 must come out as
  // C3:5A:00:1F:9E:42.
  wire.slots[0] = {true, true, {0x42, 0x9E, 0x1F, 0x00, 0x5A, 0xC3}, false};
  // An unbonded slot with a nonzero address: the expected nullopt can only follow from the bonded
  // flag.
  wire.slots[1] = {false, false, {1, 2, 3, 4, 5, 6}, false};
  wire.slots[2] = {true, false, {0, 0, 0, 0, 0, 1}, true};
  script(kw::PrimaryEndpoint::BleBondStatus, {answer(wire)});
  auto slots = run(session->ble_bond_status());
  ASSERT_TRUE(slots) << slots.error().text;
  EXPECT_EQ((*slots)[0], (BleBondSlot{true, true, false, "C3:5A:00:1F:9E:42"}));
  EXPECT_EQ((*slots)[1], (BleBondSlot{false, false, false, std::nullopt}));
  EXPECT_EQ((*slots)[2], (BleBondSlot{true, false, true, "01:00:00:00:00:00"}));
  // The request has no fields, so its payload is just the check byte of an empty body.
  EXPECT_EQ(requests_on(kw::PrimaryEndpoint::BleBondStatus).at(0).payload, Bytes{0x00});
}

TEST_F(BondsTest, ClearAndPairSendTheSlotAndReturnTheFlag) {
  struct Case {
    bool pairing;
    std::uint8_t slot;
    bool ok;
  };
  // Slot 7 lies beyond the three slots of the status answer, yet it must still be sent, and the
  // keyboard's flag is the result.
  for (const Case& c : std::vector<Case>{{false, 1, true}, {false, 2, false}, {true, 0, true}, {true, 7, false}}) {
    const auto endpoint = c.pairing ? kw::PrimaryEndpoint::BleEnterPairing : kw::PrimaryEndpoint::BleClearBond;
    script(endpoint, {{Action::Raw, 0, with_crc({static_cast<std::uint8_t>(c.ok)})}});
    auto result = run(c.pairing ? session->ble_enter_pairing(c.slot) : session->ble_clear_bond(c.slot));
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, c.ok);
    // Two cases share each endpoint, so only the newest request belongs to this one.
    EXPECT_EQ(requests_on(endpoint).back().payload, with_crc({c.slot}));
  }
  // Literal bytes pin the helper itself, which otherwise would only be compared with its own
  // output.
  EXPECT_EQ(with_crc({1}), (Bytes{0x01, 0x07}));
}

TEST_F(BondsTest, FailuresCarryTheLabel) {
  const std::string prefix = "ble bond status: ";
  script(kw::PrimaryEndpoint::BleBondStatus, {{Action::Raw, 0, {0x02}}});
  auto malformed = run(session->ble_bond_status());
  ASSERT_FALSE(malformed);
  // rfind from position 0 yields 0 only if the text starts with the prefix; the detail after it
  // stays open.
  EXPECT_EQ(malformed.error().text.rfind(prefix + kDidNotParse + ": ", 0), 0u) << malformed.error().text;

  script(kw::PrimaryEndpoint::BleClearBond, {{Action::Error, 1}});
  auto refused = run(session->ble_clear_bond(0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("ble clear bond: Primary refused the request: ", 0), 0u) << refused.error().text;
  // An error answer ends the call after one request, with no resend.
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::BleClearBond), 1u);

  script(kw::PrimaryEndpoint::BleEnterPairing, {}, Action::Silent);
  const std::size_t before = keyboard.received_count();
  auto silent = spawn(session->ble_enter_pairing(1));
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // Each send must have arrived before time moves on: five sends, with steps at 500 to 2500 ms.
    keyboard.wait_received(before + static_cast<std::size_t>(attempt));
    clock->step_to(std::chrono::milliseconds(500 * attempt));
  }
  auto lost = join(silent);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text.rfind("ble enter pairing: Failed to receive primary response: ", 0), 0u)
      << lost.error().text;
}

}  // namespace
}  // namespace scrivanta::korrin_driver::test
