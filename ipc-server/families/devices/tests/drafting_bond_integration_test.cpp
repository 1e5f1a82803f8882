// A whole pairing through the server against the simulated drafting device, with the bond kept
// in the real device-bond store (its key in gnome-keyring on a private session bus): the
// ceremony begins, the device confirms at a poll and discloses its secret, and forgetting the
// bond drops it again.

#include <gtest/gtest.h>

#include "drafting_fixture.hpp"
#include "scrivanta/testing/keyring_daemon.hpp"

namespace scrivanta::ipc_server::devices::testing {
namespace {

namespace bonds = platform::device_bonds;
constexpr std::uint64_t kPairing = bit(37);
constexpr std::string_view kId = R"({"device_id":"wendal:W-1"})";

TEST_F(DraftingMethodsTest, PairThenForgetTheBond) {
  std::string why;
  auto keyring = scrivanta::testing::PrivateKeyring::start(&why);
  ASSERT_TRUE(keyring) << why;
  auto opened = bonds::DeviceBondStore::open(dirs);
  ASSERT_TRUE(opened) << opened.error().display();
  auto store = *opened;
  device.configure([](SimDrafting::State& s) { s.firmware_capabilities = kPairing; });
  attach_sim(kPairing, "W-1", store);
  EXPECT_EQ(snapshot("wendal:W-1").pairing, dd::PairingState::NotPaired);

  EXPECT_EQ(client().result("device.pair.begin", kId), R"({"status":"pending"})");
  EXPECT_EQ(snapshot("wendal:W-1").pairing, dd::PairingState::Pairing);
  EXPECT_EQ(client().result("device.pair.poll", kId), R"({"status":"pending"})");

  const SimBytes secret(32, 0x6B);
  device.configure([&](SimDrafting::State& s) {
    s.pairing_poll_status = 2;
    s.pairing_secret = secret;
  });
  EXPECT_EQ(client().result("device.pair.poll", kId), R"({"status":"confirmed"})");
  ASSERT_TRUE(store->bond_for("wendal:W-1"));
  EXPECT_EQ(store->bond_for("wendal:W-1")->secret, secret);
  EXPECT_EQ(snapshot("wendal:W-1").pairing, dd::PairingState::Paired);
  EXPECT_LE(clock.sleepers(), 1u);

  EXPECT_EQ(client().result("device.bond.forget", kId), "{}");
  EXPECT_FALSE(store->bond_for("wendal:W-1"));
  EXPECT_EQ(snapshot("wendal:W-1").pairing, dd::PairingState::NotPaired);
  stop();
  store.reset();
}

}  // namespace
}  // namespace scrivanta::ipc_server::devices::testing
