// The pairing ceremony against the simulated drafting device, with the bond store sealing its
// secrets under a key kept by the real Secret Service (gnome-keyring on a private session bus).

#include <gtest/gtest.h>

#include "drafting_fixture.hpp"
#include "scrivanta/drafting_driver/bond.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/keyring_daemon.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::drafting_driver::testing {
namespace {

namespace bonds = platform::device_bonds;
// Bit 37 is the capability that opens the pairing gate. The sessions below carry it unless a test
// passes other bits, and without it pair_begin is refused as Unsupported while bond_forget still
// works.
constexpr std::uint64_t kPairing = std::uint64_t{1} << 37;

// Each test gets its own keyring, home directory and bond store on top of the simulated device.
// Sessions made by one test share that store, so a bond recorded through one of them is there for
// the next.
class Pairing : public DraftingFixture {
 protected:
  // The keyring has to run before the store is opened, because the store seals its secrets under a
  // key kept there. A failed assertion here skips the test body but not TearDown, which therefore
  // has to cope with an empty store or keyring.
  void SetUp() override {
    std::string why;
    keyring = scrivanta::testing::PrivateKeyring::start(&why);
    ASSERT_TRUE(keyring) << why;
    DraftingFixture::SetUp();
    auto opened = bonds::DeviceBondStore::open({home.path() / "config", home.path() / "cache", home.path() / "logs"});
    ASSERT_TRUE(opened) << opened.error().display();
    store = *opened;
  }
  // Teardown goes in the reverse order of setup: the device side first, then the store, and last
  // the keyring that the store depends on. Resetting a pointer that was never filled does nothing.
  void TearDown() override {
    DraftingFixture::TearDown();
    store.reset();
    keyring.reset();
  }

  // The bits are set by hand, so the pairing gate is open without a hello. The first option always
  // contains SN-1, even when no serial is passed, and such a session still has no bond key. The
  // key therefore comes from the serial argument, and the default one gives sarnetor:SN-1.
  std::shared_ptr<DraftingSession> session(std::optional<std::string> serial = std::string("SN-1"),
                                           dd::Transport transport = dd::Transport::Usb,
                                           std::uint64_t bits = kPairing) {
    auto s = new_drafting_session(DraftingSessionOptions{"sarnetor:usb:39b6:0013:SN-1", dd::DeviceFamily::sarnetor,
                                                         host(), std::move(serial), store, transport});
    s->set_capability_bits(bits);
    return s;
  }
  // Poll status 2 is what pair_poll reads as Confirmed, and the secret goes out with it. This
  // changes the device's state rather than scripting one answer, so it holds until the state is
  // configured again.
  void device_confirms(Bytes secret) {
    device.configure([&](SimDrafting::State& s) {
      s.firmware_capabilities = kPairing;
      s.pairing_poll_status = 2;
      s.pairing_secret = secret;
    });
  }

  std::unique_ptr<scrivanta::testing::PrivateKeyring> keyring;
  scrivanta::testing::TempDir home;
  std::shared_ptr<bonds::DeviceBondStore> store;
  // A bond needs at least 32 bytes, so this is the shortest secret that is accepted. The repeated
  // byte makes it easy to look for in the stored file.
  const Bytes secret = Bytes(32, 0x6B);
};

TEST_F(Pairing, ConfirmStoresAndProvesTheNextHelloProvesAndForgetLocks) {
  auto s = session();
  // The device has not been told to confirm yet, so beginning the ceremony can only give Pending.
  auto begun = run(s->pair_begin());
  ASSERT_TRUE(begun) << begun.error().text;
  EXPECT_EQ(*begun, dd::PairingStatus::Pending);
  auto begin_frame = device.received_on(proc::kPairing).at(0);
  // The begin request is the byte 0x00, the host id in its hyphenated form and the host name cut
  // to 64 bytes, followed by the CRC. Comparing the whole payload fixes the order of these fields
  // too.
  SimBytes begin{0x00};
  SimDrafting::put_text(begin, store->host_identity()->host_id.hyphenated());
  SimDrafting::put_text(begin, store->host_identity()->host_name.substr(0, 64));
  EXPECT_EQ(begin_frame.payload, SimDrafting::with_crc(begin));

  device_confirms(secret);
  auto confirmed = run(s->pair_poll());
  ASSERT_TRUE(confirmed) << confirmed.error().text;
  EXPECT_EQ(*confirmed, dd::PairingStatus::Confirmed);
  ASSERT_TRUE(store->bond_for("sarnetor:SN-1"));
  EXPECT_EQ(store->bond_for("sarnetor:SN-1")->secret, secret);
  EXPECT_TRUE(s->shared()->wire_unlocked.load());  // proven at once
  // One proof takes two requests on the bond proc. The count is thus 2 here and 4 after the second
  // session's hello, and a repeated proof would show up as a higher number.
  EXPECT_EQ(device.received_on(proc::kBond).size(), 2u);
  // The file holds the secret sealed, never in the clear.
  const std::string file = scrivanta::testing::file_text(home.path() / "config" / "device-bonds.json");
  // Without this check the search below would also pass on an empty text and prove nothing.
  ASSERT_FALSE(file.empty());
  // Written as hex, the secret would be 6b repeated 32 times. Eight repeats are enough to find it.
  EXPECT_EQ(file.find("6b6b6b6b6b6b6b6b"), std::string::npos) << file;

  // A new session (the device reconnected) proves from the store at its hello.
  auto again = session();
  ASSERT_TRUE(run(again->host_hello(0, 1)));
  EXPECT_TRUE(again->shared()->wire_unlocked.load());
  EXPECT_EQ(device.received_on(proc::kBond).size(), 4u);
  EXPECT_EQ(again->bond_status(), dd::PairingState::Paired);

  // Forgetting needs no pairing bit, drops the bond and locks the wire.
  again->set_capability_bits(0);
  auto forgot = run(again->bond_forget());
  ASSERT_TRUE(forgot) << forgot.error().text;
  EXPECT_FALSE(store->bond_for("sarnetor:SN-1"));
  EXPECT_FALSE(again->shared()->wire_unlocked.load());
  // With the bit back, the session that read Paired a moment ago reads NotPaired, so the
  // difference comes from the dropped bond and not from a missing capability.
  again->set_capability_bits(kPairing);
  EXPECT_EQ(again->bond_status(), dd::PairingState::NotPaired);
}

TEST_F(Pairing, PollAnswers) {
  // A row with a result expects the poll to succeed with that status. A row without one expects a
  // failure with exactly the given text. The last field tells whether a bond exists afterwards,
  // whichever way the poll went.
  struct Case {
    std::string name;
    std::uint32_t status;
    Bytes disclosed;
    std::optional<dd::PairingStatus> result;
    std::string error;
    bool stored;
  };
  // Only status 2 may store anything: the first row discloses 32 bytes, long enough for a bond,
  // but with status 1 they are ignored. Once confirmed, the length decides: 0 and 16 bytes are
  // errors, while 40 bytes are stored.
  const Case cases[] = {
      {"pending with bytes stores nothing", 1, Bytes(32, 1), dd::PairingStatus::Pending, "", false},
      {"an unknown status", 9, {}, dd::PairingStatus::Unknown, "", false},
      {"confirmed without a secret",
       2,
       {},
       std::nullopt,
       "device confirmed the ceremony but disclosed no secret",
       false},
      {"confirmed with a 16-byte secret", 2, Bytes(16, 2), std::nullopt,
       "device disclosed a 16-byte pairing secret, shorter than the 32 bytes a bond needs; nothing was stored, pair "
       "again",
       false},
      {"confirmed with a 40-byte secret", 2, Bytes(40, 3), dd::PairingStatus::Confirmed, "", true},
  };
  for (const auto& c : cases) {
    // Starting each round without a bond makes the check at the end speak about this row alone.
    // Forgetting has to succeed with nothing stored as well, as in the first round.
    ASSERT_TRUE(store->forget("sarnetor:SN-1"));
    auto s = session();
    SimBytes answer;
    SimDrafting::put_u32(answer, c.status);
    SimDrafting::put_bytes(answer, c.disclosed);
    device.script(proc::kPairing, {SimDrafting::body_step(answer)});
    // The capture has to exist before the poll, since the warning is logged while the answer is
    // handled.
    scrivanta::testing::LogCapture logs;
    auto polled = run(s->pair_poll());
    if (c.result) {
      ASSERT_TRUE(polled) << c.name << ": " << polled.error().text;
      EXPECT_EQ(*polled, *c.result) << c.name;
    } else {
      ASSERT_FALSE(polled) << c.name;
      EXPECT_EQ(polled.error().text, c.error) << c.name;
    }
    EXPECT_EQ(store->bond_for("sarnetor:SN-1").has_value(), c.stored) << c.name;
    // Only the last row discloses more than 32 bytes. It is stored at its full length, with one
    // warning that carries the length as text.
    if (c.disclosed.size() == 40) {
      auto warned = logs.with_message("pairing secret is not BOND_SECRET_LEN bytes; storing as disclosed");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].field("len"), "40");
    }
  }
}

TEST_F(Pairing, RefusalsBeforeAnythingIsSent) {
  // Without a serial, past the gate: every operation says there is no key, and nothing is sent.
  auto keyless = session(std::nullopt);
  const std::string no_serial = "pairing unavailable: device has no serial to key a bond by";
  EXPECT_EQ(run(keyless->pair_begin()).error().text, no_serial);
  EXPECT_EQ(run(keyless->pair_poll()).error().text, no_serial);
  EXPECT_EQ(run(keyless->pair_cancel()).error().text, no_serial);
  EXPECT_EQ(run(keyless->bond_forget()).error().text, no_serial);
  // Without the pairing bit.
  auto ungated = session(std::string("SN-1"), dd::Transport::Usb, 0);
  auto refused = run(ungated->pair_begin());
  EXPECT_EQ(refused.error().kind, dd::OperationErrorKind::Unsupported);
  EXPECT_EQ(refused.error().text, "device firmware does not advertise pairing");
  // Over Bluetooth LE a held bond is never replaced by a new ceremony.
  ASSERT_TRUE(store->record_pairing_locked("sarnetor:SN-1", secret));
  auto ble = session(std::string("SN-1"), dd::Transport::Ble);
  auto held = run(ble->pair_begin());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text, "this computer already holds a pairing for that device; forget it before pairing again");
  // This covers the whole test so far: the sessions without a serial, without the bit and over
  // Bluetooth LE all failed before sending. It has to stay ahead of the USB part, which does send
  // on this proc.
  EXPECT_TRUE(device.received_on(proc::kPairing).empty());
  // On USB the old bond is replaced by a confirmed ceremony.
  device_confirms(Bytes(32, 0x11));
  // The bond recorded above, with 0x6B bytes, is still in the store. The poll alone replaces it
  // with the 0x11 one, as the device already answers Confirmed and needs no begin first.
  auto usb = session();
  ASSERT_TRUE(run(usb->pair_poll()));
  EXPECT_EQ(store->bond_for("sarnetor:SN-1")->secret, Bytes(32, 0x11));
  EXPECT_EQ(*run(usb->pair_cancel()), dd::PairingStatus::Idle);
}

}  // namespace
}  // namespace scrivanta::drafting_driver::testing
