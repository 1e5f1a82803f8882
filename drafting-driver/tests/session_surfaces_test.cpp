// The base operations of the drafting sessions, seen through the device manager's session
// interface.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../../korrin-firmware/korrin-host/korrin-host-core/tests/host_fixture.hpp"
#include "scrivanta/drafting_driver/drafting_session_base.hpp"

namespace korrin::host::testing {
namespace {

using namespace scrivanta::drafting_driver;

namespace dd = scrivanta::device_driver;

// What a driver adds on top of the base operations, reduced to fixed answers.
class TestDraftingSession final : public DraftingSessionBase {
 public:
  using DraftingSessionBase::DraftingSessionBase;
  // These overrides exist only to make the class concrete. What the tests check comes from the
  // base class, so the answers here stay constant and empty.
  std::string wire_id() const override { return "usb:drafting"; }
  std::vector<std::uint8_t> capabilities() const override { return {}; }
  std::vector<std::string> firmware_capabilities() const override { return {}; }
  dd::Transport transport() const override { return dd::Transport::Usb; }
  // Being a coroutine, this returns an operation that still has to be run, and it then yields a
  // default DeviceInfo.
  dd::AsyncOp<dd::DeviceInfo> snapshot() override { co_return dd::DeviceInfo{}; }
  // The sender is dropped at once and no task is started, so the handle that comes back has
  // nothing to abort.
  rt::AbortHandle start_notifications(rt::Sender<dd::DeviceNotification>) override { return {}; }
};

// Builds sessions over the host of the shared fixture, whose simulated peer is called keyboard
// even though the sessions are drafting ones. Closing the fixture's channel is how a test ends the
// link.
class DraftingSessionTest : public HostFixture {
 protected:
  // The bond check is optional. A session made without one reports NotApplicable whatever its
  // capability bits say.
  std::shared_ptr<TestDraftingSession> session(dd::DeviceFamily family, std::optional<std::string> label = {},
                                               DraftingBondCheck check = {}) {
    return std::make_shared<TestDraftingSession>(
        DraftingSessionParts{family, host(), std::move(label), std::move(check)});
  }
};

TEST_F(DraftingSessionTest, DisplayName) {
  struct Case {
    dd::DeviceFamily family;
    std::optional<std::string> label;
    std::optional<std::string> reported;
    std::string expected;
  };
  // A reported name replaces everything, label included. Otherwise the family gives the model name
  // and a label follows in parentheses, so wendal with label reads Wendal (label).
  const Case cases[] = {
      {dd::DeviceFamily::wendal, std::nullopt, std::nullopt, "Wendal"},
      {dd::DeviceFamily::ostrel, std::nullopt, std::nullopt, "Ostrel"},
      {dd::DeviceFamily::sarnetor, std::nullopt, std::nullopt, "Sarnetor"},
      {dd::DeviceFamily::wendal, std::string("label"), std::nullopt, "Wendal (label)"},
      {dd::DeviceFamily::korrin, std::string("usb"), std::nullopt, "Sarnetor (usb)"},  // any other family
      {dd::DeviceFamily::sarnetor, std::string("usb"), std::string("Desk"), "Desk"},
      {dd::DeviceFamily::ostrel, std::nullopt, std::string(""), ""},  // a reported empty name is a name
  };
  for (const auto& c : cases) {
    auto drafting = session(c.family, c.label);
    // The name is set only when the row has one, because never reported and reported as empty give
    // different results: the first falls back to the model, the second shows nothing.
    if (c.reported) drafting->reported_name().set(*c.reported);
    // Asking through the interface checks the call as the device manager makes it.
    const dd::DeviceSession& as_session = *drafting;
    EXPECT_EQ(as_session.display_name(), c.expected);
  }
}

TEST_F(DraftingSessionTest, HeartbeatAndLivenessFollowTheActor) {
  std::shared_ptr<dd::DeviceSession> drafting = session(dd::DeviceFamily::wendal);
  EXPECT_TRUE(drafting->is_alive());
  auto beat = run(drafting->host_heartbeat());
  EXPECT_TRUE(beat) << beat.error().display();
  // One heartbeat is exactly one frame, and the check below confirms that it went to the heartbeat
  // endpoint.
  ASSERT_EQ(keyboard.received_count(), 1u);
  EXPECT_EQ(keyboard.received()[0].endpoint, wire::wire_id(wire::PrimaryEndpoint::HostHeartbeat));

  channel->close();
  auto failed = run(drafting->host_heartbeat());
  ASSERT_FALSE(failed);
  // A lost link has the kind Device here. The display starts with the operation's name, while the
  // rest depends on how far the shutdown had got, so only the start is compared.
  EXPECT_EQ(failed.error().kind, dd::OperationErrorKind::Device);
  EXPECT_EQ(failed.error().display().rfind("host_heartbeat: ", 0), 0u) << failed.error().display();
  // The actor's tasks wind down after the failure has been answered.
  for (int i = 0; i < 5000 && drafting->is_alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above waits at most 5000 rounds of 1 ms and stops early once the session is dead. If
  // it runs out, this check fails instead of the test hanging.
  EXPECT_FALSE(drafting->is_alive());
}

TEST_F(DraftingSessionTest, BondStatusComesFromTheDriversCheck) {
  // Declared ahead of the session because the check holds a reference to it and must not outlive
  // it.
  std::vector<std::uint64_t> seen;
  auto drafting = session(dd::DeviceFamily::sarnetor, std::nullopt, [&](std::uint64_t bits) {
    seen.push_back(bits);
    return bits & (std::uint64_t{1} << 37) ? dd::PairingState::StaleBond : dd::PairingState::NotApplicable;
  });
  // No bits have been set yet, so the check receives 0.
  EXPECT_EQ(drafting->bond_status(), dd::PairingState::NotApplicable);
  drafting->set_capability_bits(std::uint64_t{1} << 37);
  EXPECT_EQ(drafting->bond_status(), dd::PairingState::StaleBond);
  // Two status calls give two entries, so the check runs once per call with the current bits, and
  // setting the bits does not run it.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, std::uint64_t{1} << 37}));
  // Without a way to key a bond there is no bond to report.
  auto unkeyed = session(dd::DeviceFamily::sarnetor);
  // Even with the same bit that gave StaleBond above, the status stays NotApplicable, so the bit
  // alone is not enough.
  unkeyed->set_capability_bits(std::uint64_t{1} << 37);
  EXPECT_EQ(unkeyed->bond_status(), dd::PairingState::NotApplicable);
}

TEST_F(DraftingSessionTest, CapabilitySetFromBitsAndCachedNames) {
  auto drafting = session(dd::DeviceFamily::wendal);
  // Bits 34 and 37 stand for drafts and pairing. Bit 48 is added to show that a row meant for the
  // keyboard yields no name in a drafting session.
  const std::uint64_t bits = (std::uint64_t{1} << 34) | (std::uint64_t{1} << 37) | (std::uint64_t{1} << 48);
  drafting->set_capability_bits(bits);
  // Names not fetched yet: the bits alone (the keyboard-only row of bit 48 stays clear).
  EXPECT_EQ(drafting->capability_set(), (dd::CapabilitySet{{"drafts", "pairing"}, {}}));
  EXPECT_FALSE(drafting->named_capability("pairing"));
  EXPECT_FALSE(drafting->named_capability("tallyglass-set"));

  // The names are cached together with the bits they belong to, here the ones the session holds.
  // The list repeats drafts and includes one malformed name on purpose.
  dd::cache_names(drafting->capability_names_cache(),
                  dd::CachedCapabilityNames{bits, {"clock-hint", "ink-well", "Bad Name", "drafts"}});
  // Names from bits come first, then the advertised ones that are new, so drafts appears once. The
  // malformed name is kept apart in the second list.
  const dd::CapabilitySet expected{{"drafts", "pairing", "clock-hint", "ink-well"}, {"Bad Name"}};
  EXPECT_EQ(drafting->capability_set(), expected);
  const dd::DeviceSession& as_session = *drafting;
  // The interface hands out the first list only, so the malformed name does not reach the manager.
  EXPECT_EQ(as_session.capability_names(), expected.names);
  EXPECT_FALSE(as_session.named_capability("ink-well"));
  EXPECT_FALSE(as_session.named_capability("Bad Name"));
}

// The manager's name test gates keyboard features (the keymap sync on "keymap-doc-hash", the
// button actions on "aux-action"); a drafting session answers no even for names in its set.
TEST_F(DraftingSessionTest, NamedCapabilityIsNoWhateverTheSetHolds) {
  // The first group of bits has rows in the keyboard's table as well, which makes it the likeliest
  // to produce a yes by mistake.
  const std::uint64_t keyboard_rows = (std::uint64_t{1} << 17) | (std::uint64_t{1} << 21) | (std::uint64_t{1} << 25);
  const std::uint64_t drafting_rows = (std::uint64_t{1} << 11) | (std::uint64_t{1} << 34) | (std::uint64_t{1} << 37);
  struct Case {
    const char* what;
    dd::DeviceFamily family;
    std::uint64_t bits;
    // Empty means that the name cache is not filled, so the set comes from the bits alone.
    std::optional<std::vector<std::string>> advertised;
  };
  const Case cases[] = {
      {"nothing announced", dd::DeviceFamily::sarnetor, 0, std::nullopt},
      {"rows the keyboard also has, from bits", dd::DeviceFamily::wendal, keyboard_rows, std::nullopt},
      {"drafting rows from bits", dd::DeviceFamily::ostrel, drafting_rows, std::nullopt},
      {"advertised names and extras", dd::DeviceFamily::sarnetor, drafting_rows,
       std::vector<std::string>{"keymap-doc-hash", "aux-action", "ink-well", "drafts"}},
  };
  for (const auto& c : cases) {
    auto drafting = session(c.family);
    drafting->set_capability_bits(c.bits);
    if (c.advertised)
      dd::cache_names(drafting->capability_names_cache(), dd::CachedCapabilityNames{c.bits, *c.advertised});
    const dd::DeviceSession& as_session = *drafting;
    // The session's own names are asked first, as these are the ones an ordinary lookup would
    // confirm. The fixed names are added so that a row with an empty set still asks something,
    // including the empty name.
    std::vector<std::string> asked = as_session.capability_names();
    for (const char* name : {"keymap-doc-hash", "aux-action", "media-key", "named-caps", "tallyglass-set", "", "x"}) {
      asked.emplace_back(name);
    }
    for (const auto& name : asked) EXPECT_FALSE(as_session.named_capability(name)) << c.what << ": " << name;
  }
  // The set itself still holds the names: the answer is not an empty set in disguise.
  auto advertised = session(dd::DeviceFamily::sarnetor);
  // The bits are the same as those stored with the names below, so both sources feed the set.
  advertised->set_capability_bits(drafting_rows);
  dd::cache_names(advertised->capability_names_cache(),
                  dd::CachedCapabilityNames{drafting_rows, {"keymap-doc-hash", "ink-well"}});
  // This is one of the names refused in the loop above, now shown to be present in the list, so
  // the no comes from the name test itself.
  EXPECT_TRUE(dd::list_contains(advertised->capability_names(), "keymap-doc-hash"));
  EXPECT_TRUE(dd::list_contains(advertised->capability_names(), "ink-well"));
}

}  // namespace
}  // namespace korrin::host::testing
