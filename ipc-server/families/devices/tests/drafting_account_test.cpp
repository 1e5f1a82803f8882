// The account check of drafting devices: one device asked by device.account.match, every
// device that offers it asked again by host.account.set, and the verdict kept in the device's
// snapshot, announced once per change.

#include <gtest/gtest.h>

#include "drafting_fixture.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::devices::testing {
namespace {

namespace proc = drafting_driver::proc;
using scrivanta::testing::LogCapture;
using scrivanta::testing::SimAction;
using scrivanta::testing::SimStep;

constexpr std::uint64_t kAccountMatch = bit(32);

SimBytes email_body(std::string_view email) {
  SimBytes out;
  SimDrafting::put_text(out, email);
  return SimDrafting::with_crc(out);
}

class AccountMatch : public DraftingMethodsTest {
 protected:
  dd::AccountMatch verdict(const std::string& id = "wendal:W-1") { return snapshot(id).account_match; }
  void device_answers(bool matched, bool signed_in) {
    device.configure([&](SimDrafting::State& s) {
      s.account_match_body = SimDrafting::u32_body({matched, signed_in});
    });
  }
  // The account verdicts the manager announced since `events` subscribed.
  std::vector<dd::AccountMatch> announced(rt::BroadcastReceiver<dd::DeviceEvent>& events) {
    std::vector<dd::AccountMatch> seen;
    while (auto event = events.try_receive()) {
      if (const auto* updated = std::get_if<dd::DeviceUpdated>(&*event))
        seen.push_back(updated->snapshot.account_match);
    }
    return seen;
  }
};

TEST_F(AccountMatch, AnswersTheDeviceAndStoresItsVerdictOnce) {
  attach_sim(kAccountMatch);
  ASSERT_EQ(verdict(), dd::AccountMatch::Unknown);
  auto events = manager->subscribe();
  const struct {
    bool matched, signed_in;
    std::string answer;
    dd::AccountMatch verdict;
    std::vector<dd::AccountMatch> announced;
  } cases[] = {
      {true, true, R"({"matched":true,"signed_in":true})", dd::AccountMatch::Match, {dd::AccountMatch::Match}},
      {true, true, R"({"matched":true,"signed_in":true})", dd::AccountMatch::Match, {}},
      {false, true, R"({"matched":false,"signed_in":true})", dd::AccountMatch::Mismatch, {dd::AccountMatch::Mismatch}},
      {false, false, R"({"matched":false,"signed_in":false})", dd::AccountMatch::Unknown, {dd::AccountMatch::Unknown}},
      {true, false, R"({"matched":true,"signed_in":false})", dd::AccountMatch::Match, {dd::AccountMatch::Match}},
  };
  for (const auto& c : cases) {
    device_answers(c.matched, c.signed_in);
    EXPECT_EQ(client().result("device.account.match", R"({"device_id":"wendal:W-1","email":"kim@example.org","x":1})"),
              c.answer);
    EXPECT_EQ(verdict(), c.verdict) << c.answer;
    EXPECT_EQ(announced(events), c.announced) << c.answer;
  }
}

// The comparison is the device's: letter case, spaces and an empty text reach it unchanged.
TEST_F(AccountMatch, SendsTheEmailUnchanged) {
  attach_sim(kAccountMatch);
  device_answers(false, true);
  for (const char* email : {" Kim@Example.ORG ", ""}) {
    EXPECT_EQ(client().result("device.account.match", fmt::format(R"(["wendal:W-1","{}"])", email)),
              R"({"matched":false,"signed_in":true})");
    EXPECT_EQ(device.received_on(proc::kAccountMatch).back().payload, email_body(email)) << email;
  }
}

TEST_F(AccountMatch, FailedAnswerStoresNothing) {
  attach_sim(kAccountMatch);
  device_answers(true, true);
  ASSERT_EQ(client().result("device.account.match", R"(["wendal:W-1","kim@example.org"])"),
            R"({"matched":true,"signed_in":true})");
  device.script(proc::kAccountMatch, {SimStep(SimAction::Raw, 0, {})});
  const std::string failed = client().result("device.account.match", R"(["wendal:W-1","kim@example.org"])");
  EXPECT_TRUE(failed.starts_with(R"(error {"code":-32603,"message":"device.account.match for wendal:W-1: proc 82 )"))
      << failed;
  EXPECT_EQ(verdict(), dd::AccountMatch::Match);
}

TEST_F(AccountMatch, HostAccountIsAssertedOnEveryDeviceThatOffersIt) {
  attach_sim(kAccountMatch);
  // A device without the account check, and a keyboard: neither is asked.
  auto other = attach_fake(FakeSessionConfig::drafting(dd::DeviceFamily::sarnetor, "S-1", "S1"));
  auto keyboard = attach_fake(FakeSessionConfig::keyboard("KB-1", "K-1"));
  auto asked = [&] { return device.received_on(proc::kAccountMatch).size(); };
  device_answers(false, true);

  EXPECT_EQ(client().result("host.account.set", R"({"email":"kim@example.org"})"), "{}");
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(device.received_on(proc::kAccountMatch).back().payload, email_body("kim@example.org"));
  EXPECT_EQ(verdict(), dd::AccountMatch::Mismatch);
  EXPECT_EQ(verdict("sarnetor:S1"), dd::AccountMatch::Unknown);

  // The same account again: nobody is asked.
  EXPECT_EQ(client().result("host.account.set", R"(["kim@example.org"])"), "{}");
  EXPECT_EQ(asked(), 1u);

  // Another account whose check fails: the previous verdict stays, with a debug line.
  device.script(proc::kAccountMatch, {SimStep(SimAction::Raw, 0, {})});
  LogCapture logs;
  EXPECT_EQ(client().result("host.account.set", R"({"email":"lee@example.org"})"), "{}");
  EXPECT_EQ(asked(), 2u);
  EXPECT_EQ(verdict(), dd::AccountMatch::Mismatch);
  auto kept = logs.with_message("account-match assert failed; keeping previous verdict");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].level, platform::LogLevel::Debug);
  EXPECT_EQ(kept[0].target, "scrivanta_device_driver::manager");
  EXPECT_EQ(kept[0].field("device_id"), "wendal:W-1");

  device_answers(true, true);
  EXPECT_EQ(client().result("host.account.set", R"({"email":"kim@example.org"})"), "{}");
  EXPECT_EQ(asked(), 3u);
  EXPECT_EQ(verdict(), dd::AccountMatch::Match);

  // No account any more (null, then missing): unknown, without asking the device.
  EXPECT_EQ(client().result("host.account.set", R"({"email":null})"), "{}");
  EXPECT_EQ(asked(), 3u);
  EXPECT_EQ(verdict(), dd::AccountMatch::Unknown);
  EXPECT_EQ(client().result("host.account.set", "{}"), "{}");
  EXPECT_EQ(asked(), 3u);
  EXPECT_EQ(run(manager->host_account_email()), std::nullopt);
  (void)other;
  (void)keyboard;
}

}  // namespace
}  // namespace scrivanta::ipc_server::devices::testing
