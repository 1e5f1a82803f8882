// The drafting hello against the simulated drafting device: the identity check, the capability
// tags, the bond proof with its outcomes in the bond store, the named host and the clock hint.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "drafting_fixture.hpp"
#include "memory_key_store.hpp"
#include "scrivanta/drafting_driver/bond.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::drafting_driver::testing {
namespace {

namespace bonds = platform::device_bonds;
constexpr std::uint64_t bit(int n) { return std::uint64_t{1} << n; }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

TEST(BondMac, Rfc4231Vectors) {
  struct Case {
    std::string name;
    Bytes key;
    Bytes data;
    std::string mac;
  };
  const std::string what = "what do ya want for nothing?";
  const std::string big = "Test Using Larger Than Block-Size Key - Hash Key First";
  const Case cases[] = {
      {"case 1", Bytes(20, 0x0b), Bytes{'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", Bytes{'J', 'e', 'f', 'e'}, Bytes(what.begin(), what.end()),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 6: a key over the block size", Bytes(131, 0xaa), Bytes(big.begin(), big.end()),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(hmac_sha256(c.key, c.data)), c.mac) << c.name;
}

class HelloTest : public DraftingFixture {
 protected:
  void SetUp() override {
    DraftingFixture::SetUp();
    auto store = bonds::DeviceBondStore::open_with_key_store(
        {home.path() / "config", home.path() / "cache", home.path() / "logs"}, std::make_shared<MemoryKeyStore>());
    ASSERT_TRUE(store) << store.error().display();
    bond_store = *store;
  }

  std::shared_ptr<DraftingSession> session(dd::DeviceFamily family = dd::DeviceFamily::sarnetor,
                                           std::optional<std::string> serial = std::string("SN-1")) {
    auto s = new_drafting_session(DraftingSessionOptions{"sarnetor:usb:39b6:0013:SN-1", family, host(),
                                                         std::move(serial), bond_store, dd::Transport::Usb});
    s->set_clock_source([] { return HostClockReading{1766100000123, "Europe/Vienna"}; });
    return s;
  }

  void device_holds(std::uint64_t bits, std::vector<std::string> names = {}, std::optional<Bytes> secret = {}) {
    device.configure([&](SimDrafting::State& s) {
      s.firmware_capabilities = bits | (names.empty() ? 0 : bit(11));
      s.capability_names = names;
      s.bond_secret = secret;
    });
  }

  scrivanta::testing::TempDir home;
  std::shared_ptr<bonds::DeviceBondStore> bond_store;
  const Bytes secret = Bytes(32, 0x42);
};

TEST_F(HelloTest, IdentityMustMatchTheProduct) {
  struct Case {
    dd::DeviceFamily family;
    std::uint8_t stated_family, stated_class;
    std::string error;  // empty: the hello succeeds
  };
  const Case cases[] = {
      {dd::DeviceFamily::wendal, 2, 1, ""},
      {dd::DeviceFamily::wendal, 1, 1,
       "device-stated identity mismatch: family 1 class 1 (PID-derived family 2 class 1)"},
      {dd::DeviceFamily::ostrel, 3, 0,
       "device-stated identity mismatch: family 3 class 0 (PID-derived family 3 class 1)"},
      {dd::DeviceFamily::sarnetor, 4, 0,
       "device-stated identity mismatch: family 4 class 0 (PID-derived family 1 class 1)"},
  };
  for (const auto& c : cases) {
    device.configure([&](SimDrafting::State& s) {
      s.family_code = c.stated_family;
      s.class_code = c.stated_class;
      s.firmware_capabilities = bit(30);
    });
    auto s = session(c.family);
    auto hello = run(s->host_hello(0, 1));
    if (c.error.empty()) {
      ASSERT_TRUE(hello) << hello.error().display();
      EXPECT_EQ(s->capability_bits(), bit(30));
    } else {
      ASSERT_FALSE(hello);
      EXPECT_EQ(hello.error().display(), c.error);
      EXPECT_EQ(s->capability_bits(), 0u);  // nothing stored
      EXPECT_FALSE(s->features_set());
    }
  }
  // The request: the unset OS kind and the host's capability word.
  auto frames = device.received_on(0x0c);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().payload, SimDrafting::with_crc({0x00, 0x01}));
}

TEST_F(HelloTest, UnansweredHelloFailsWithTheHostLibrarysError) {
  device.script(0x0c, {}, SimStep(SimAction::Silent));
  auto s = session();
  auto hello = run(s->host_hello(0, 1));
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().display().rfind("host_hello: ", 0), 0u) << hello.error().display();
  EXPECT_EQ(device.received_on(0x0c).size(), 5u);
}

TEST_F(HelloTest, CapabilityTagsComeFromTheFirstSuccessfulHello) {
  auto s = session();
  EXPECT_EQ(s->capabilities(), (std::vector<std::uint8_t>{kIdentityTag}));
  device_holds(bit(30) | bit(31) | bit(34));
  ASSERT_TRUE(run(s->host_hello(0, 1)));
  const std::vector<std::uint8_t> first{kIdentityTag, kSettingsTag, kStatsTag, kDraftsTag};
  EXPECT_EQ(s->capabilities(), first);
  device_holds(bit(33));
  ASSERT_TRUE(run(s->host_hello(0, 1)));
  EXPECT_EQ(s->capabilities(), first);
  EXPECT_EQ(s->capability_bits(), bit(33));
}

TEST_F(HelloTest, BondProofOutcomes) {
  ASSERT_TRUE(bond_store->record_pairing_locked("sarnetor:SN-1", secret));
  auto s = session();

  // Bit 37 clear: no proof, whatever is stored.
  device_holds(bit(30), {}, secret);
  ASSERT_TRUE(run(s->host_hello(0, 1)));
  EXPECT_TRUE(device.received_on(proc::kBond).empty());
  EXPECT_EQ(s->bond_status(), dd::PairingState::NotApplicable);

  // The device holds the same secret: proven.
  device_holds(bit(37), {}, secret);
  ASSERT_TRUE(run(s->host_hello(0, 1)));
  auto bond_frames = device.received_on(proc::kBond);
  ASSERT_EQ(bond_frames.size(), 2u);
  EXPECT_EQ(bond_frames[0].payload, (SimBytes{0x00, 0x00}));
  const std::string host_id = host_id_text(*s->shared()).value();
  SimBytes prove{0x01};
  SimDrafting::put_text(prove, host_id);
  SimDrafting::put_bytes(prove, SimDrafting::hmac_sha256(secret, device.state().challenge));
  EXPECT_EQ(bond_frames[1].payload, SimDrafting::with_crc(prove));
  EXPECT_EQ(bond_frames[1].payload.size(), 72u);
  EXPECT_TRUE(s->shared()->wire_unlocked.load());
  EXPECT_EQ(s->bond_status(), dd::PairingState::Paired);

  // The device holds another secret: refused, the bond goes stale, and later hellos do not prove.
  device_holds(bit(37), {}, Bytes(32, 0x01));
  {
    scrivanta::testing::LogCapture logs;
    ASSERT_TRUE(run(s->host_hello(0, 1)));
    EXPECT_EQ(logs.with_message("device refused the pairing-bond proof; bond marked stale").size(), 1u);
  }
  EXPECT_FALSE(s->shared()->wire_unlocked.load());
  EXPECT_TRUE(bond_store->bond_for("sarnetor:SN-1")->stale);
  EXPECT_EQ(s->bond_status(), dd::PairingState::StaleBond);
  const auto sent = device.received_on(proc::kBond).size();
  ASSERT_TRUE(run(s->host_hello(0, 1)));
  EXPECT_EQ(device.received_on(proc::kBond).size(), sent);
}

TEST_F(HelloTest, ProofFailuresLeaveTheStateAlone) {
  ASSERT_TRUE(bond_store->record_pairing_locked("sarnetor:SN-1", secret));
  auto s = session();
  device_holds(bit(37), {}, secret);
  // An empty challenge gets no prove request.
  device.script_body(proc::kBond, {0x00}, {SimDrafting::body_step(SimDrafting::u32_body({0, 0}))});
  scrivanta::testing::LogCapture logs;
  ASSERT_TRUE(run(s->host_hello(0, 1)));
  ASSERT_EQ(logs.with_message("bond proof errored; will retry on the next hello").size(), 1u);
  EXPECT_EQ(logs.with_message("bond proof errored; will retry on the next hello")[0].field("error"),
            "device issued no bond challenge");
  EXPECT_EQ(device.received_on(proc::kBond).size(), 1u);
  EXPECT_FALSE(s->shared()->wire_unlocked.load());
  EXPECT_FALSE(bond_store->bond_for("sarnetor:SN-1")->stale);

  // A second proof while one holds the session is skipped at once.
  s->shared()->proof_in_progress.store(true);
  auto skipped = run(prove_bond(s->shared(), host(), std::nullopt));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->kind, ProofOutcome::Kind::Skipped);
  s->shared()->proof_in_progress.store(false);

  // Without a serial there is no key to prove by.
  auto keyless = session(dd::DeviceFamily::sarnetor, std::nullopt);
  auto no_key = run(prove_bond(keyless->shared(), host(), std::nullopt));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "pairing unavailable: device has no serial to key a bond by");
}

TEST_F(HelloTest, NamedHostAndClockHint) {
  ASSERT_TRUE(bond_store->record_pairing_locked("sarnetor:SN-1", secret));
  device_holds(bit(37), {"bond-host-name", "clock-hint"}, secret);
  auto s = session();
  scrivanta::testing::LogCapture logs;
  ASSERT_TRUE(run(s->host_hello(0, 1)));
  EXPECT_TRUE(s->shared()->bond_host_name.load());
  // The first hello proves before it learns the names; the second names the host.
  ASSERT_TRUE(run(s->host_hello(0, 1)));
  auto bond_frames = device.received_on(proc::kBond);
  ASSERT_EQ(bond_frames.size(), 4u);
  EXPECT_EQ(bond_frames[1].payload[0], 0x01);
  EXPECT_EQ(bond_frames[3].payload[0], 0x02);
  const std::string host_name = bond_store->host_identity()->host_name;
  const std::string tail(bond_frames[3].payload.end() - 1 - std::min<std::size_t>(host_name.size(), 64),
                         bond_frames[3].payload.end() - 1);
  EXPECT_EQ(tail, host_name.substr(0, 64));

  auto hints = device.received_on(proc::kClockHint);
  ASSERT_EQ(hints.size(), 2u);
  SimBytes body = SimDrafting::u32_body({1766100000123});
  SimDrafting::put_text(body, "Europe/Vienna");
  EXPECT_EQ(hints[0].payload, SimDrafting::with_crc(body));
  EXPECT_EQ(s->clock_hint_verdict(), 1u);
  auto applied = logs.with_message("clock hint applied");
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].level, platform::LogLevel::Info);   // the status changed
  EXPECT_EQ(applied[1].level, platform::LogLevel::Debug);  // the same status again
  EXPECT_EQ(applied[0].field("tz"), "Europe/Vienna");

  // An unanswered hint resets the cell; the next answer is news again.
  device.script(proc::kClockHint, {SimStep(SimAction::Error, 2), SimDrafting::body_step({})});
  ASSERT_TRUE(run(s->host_hello(0, 1)));
  EXPECT_EQ(s->clock_hint_verdict(), 0u);
  EXPECT_EQ(logs.with_message("clock hint not answered").size(), 1u);
  ASSERT_TRUE(run(s->host_hello(0, 1)));
  auto no_verdict = logs.with_message("clock hint no verdict");
  ASSERT_EQ(no_verdict.size(), 1u);
  EXPECT_EQ(no_verdict[0].level, platform::LogLevel::Debug);  // 0 again: an empty answer is status 0
}

TEST_F(HelloTest, ANewBondGenerationIsProvenAgain) {
  ASSERT_TRUE(bond_store->record_pairing_locked("sarnetor:SN-1", secret));
  device_holds(bit(37), {}, secret);
  auto s = session();
  // While the wire is locked nothing is proven.
  check_bond_generation(s->shared(), 7, host());
  EXPECT_TRUE(device.received_on(proc::kBond).empty());

  ASSERT_TRUE(run(s->host_hello(0, 1)));
  ASSERT_TRUE(s->shared()->wire_unlocked.load());
  EXPECT_EQ(bond_store->bond_for("sarnetor:SN-1")->proven_generation, std::nullopt);
  scrivanta::testing::LogCapture logs;
  rt::spawn(runtime,
            [](std::shared_ptr<DraftingShared> shared, korrin::host::ActorHandle link) -> boost::asio::awaitable<void> {
              check_bond_generation(shared, 7, link);
              co_return;
            }(s->shared(), host()));
  run(s->shared()->bond_changed.wait());
  EXPECT_EQ(bond_store->bond_for("sarnetor:SN-1")->proven_generation, 7u);
  EXPECT_EQ(device.received_on(proc::kBond).size(), 4u);
  EXPECT_EQ(logs.with_message("re-proof after bond-generation change succeeded").size(), 1u);
  EXPECT_EQ(logs.with_message("bond generation not the proven one; re-proving the session").at(0).field("observed"),
            "7");

  // The proven generation again: nothing.
  run([](std::shared_ptr<DraftingShared> shared, korrin::host::ActorHandle link) -> boost::asio::awaitable<void> {
    check_bond_generation(shared, 7, link);
    co_return;
  }(s->shared(), host()));
  EXPECT_EQ(device.received_on(proc::kBond).size(), 4u);
}

}  // namespace
}  // namespace scrivanta::drafting_driver::testing
