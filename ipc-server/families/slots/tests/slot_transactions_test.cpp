// The two slot changes that run as keymap transactions (setProfile, unpair), the OS-profile
// auto-fill that presence asks for, and the slots watcher.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "scrivanta/ipc_server/slots_watcher.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "slot_fixture.hpp"

namespace scrivanta::ipc_server::slots::test {
namespace {

using namespace std::chrono_literals;
using protocol::OsProfile;

std::string bold_fallback(const protocol::Keymap& keymap) {
  const auto* writer = keymap.layers.at(0).bindings.at(0).chain.primary->get_if<protocol::Action::WriterAction>();
  if (!writer) return "not a writer action";
  return writer->fallback ? json::to_text(json::to_value(*writer->fallback)) : "-";
}
// A keystroke's text in the form bold_fallback gives.
std::string keys(std::string_view text) { return json::to_text(json::to_value(stroke(text))); }

class SlotTransactions : public SlotFixture {
 public:
  std::string attach_writer_keyboard() {
    auto fake = keyboard("kb-wire", "K1");
    fake->read_keymap_script.set_default(steps::value(small_keymap("korrin:K1", true)));
    return attach(fake);
  }
  std::string set_params(const std::string& id, int slot, std::string_view os) {
    return fmt::format(R"({{"device_id":"{}","slot_index":{},"os_profile":"{}"}})", id, slot, os);
  }
  // The last list published for the device, once one was.
  std::optional<subscription::SlotsChange> last_sent(rt::BroadcastReceiver<subscription::SlotsChange>& rx) {
    std::optional<subscription::SlotsChange> last;
    while (auto item = rx.try_receive()) last = *item;
    return last;
  }
};

TEST_F(SlotTransactions, SetProfileRecordsPublishesPushesAndRewritesOnlyChangedFallbacks) {
  register_family();
  const std::string id = attach_writer_keyboard();
  auto& fake = *fakes[0];
  auto rx = service->subscribe();
  scrivanta::testing::LogCapture logs;

  struct Step {
    int slot;
    const char* os;
    std::size_t keymap_writes;  // after the step
    const char* fallback;       // of the keyboard's keymap after the step
  };
  const Step steps_table[] = {
      {0, "windows", 1, "ctrl+shift+b"}, {0, "android", 1, "ctrl+shift+b"},  // the same system: no rewrite
      {0, "android", 1, "ctrl+shift+b"},  // the same profile: pushed again, no rewrite
      {2, "macos", 2, "cmd+b"},          {2, "ios", 2, "cmd+b"},
      {3, "unset", 2, "cmd+b"},  // unset changes no fallback
  };
  std::size_t pushes = 0;
  for (const Step& s : steps_table) {
    SCOPED_TRACE(fmt::format("slot {} {}", s.slot, s.os));
    Answer a = call("device.slots.setProfile", set_params(id, s.slot, s.os));
    EXPECT_EQ(describe(a),
              fmt::format(R"(result {{"device_id":"{}","os_profile":"{}","slot_index":{}}})", id, s.os, s.slot));
    ++pushes;
    auto pushed = fake.os_profiles_set();
    ASSERT_EQ(pushed.size(), pushes);
    EXPECT_EQ(pushed.back().first, s.slot);
    EXPECT_EQ(protocol::name_of(pushed.back().second), s.os);
    ASSERT_EQ(fake.written_keymaps().size(), s.keymap_writes);
    EXPECT_EQ(bold_fallback(fake.written_keymaps().back()), keys(s.fallback));
    auto sent = last_sent(rx);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*at(sent->slots, s.slot)["os_profile"].as_string(), s.os);
  }
  EXPECT_EQ(logs.count("device.slots.setProfile: fallbacks unchanged for new OS; skipping keymap rewrite"), 4u);
  EXPECT_EQ(logs.count("device.slots.setProfile: device-side push acknowledged"), pushes);
  // The record as stored.
  auto stored = run(service->list_slots(id));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0].os_profile, OsProfile::android);
  EXPECT_EQ((*stored)[2].os_profile, OsProfile::ios);
  EXPECT_EQ((*stored)[3].os_profile, OsProfile::unset);
}

TEST_F(SlotTransactions, SetProfileGoesOnWhenTheKeyboardRefusesThePush) {
  register_family();
  const std::string id = attach_writer_keyboard();
  fakes[0]->os_profile_script.push(steps::error<void>(dd::device_error("firmware rejected os_profile_set")));
  scrivanta::testing::LogCapture logs;
  Answer a = call("device.slots.setProfile", set_params(id, 1, "linux"));
  EXPECT_TRUE(a.result) << describe(a);
  auto warned = logs.with_message(
      "device.slots.setProfile: device-side push failed; host-side persist + dual-binding recompute proceed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("slot_index"), "1");
  EXPECT_EQ(warned[0].field("error"), "firmware rejected os_profile_set");
  // The recompute still ran: linux gives ctrl+b.
  ASSERT_EQ(fakes[0]->written_keymaps().size(), 1u);
  EXPECT_EQ(bold_fallback(fakes[0]->written_keymaps().back()), keys("ctrl+b"));
}

TEST_F(SlotTransactions, StoreErrorIsAnsweredAndTheKeyboardIsLeftAlone) {
  register_family();
  const std::string id = attach_writer_keyboard();
  // A folder where the file should be: the record cannot be read.
  std::filesystem::create_directories(profiles_path(id));
  Answer a = call("device.slots.setProfile", set_params(id, 1, "linux"));
  EXPECT_EQ(a.code, -32603) << describe(a);
  EXPECT_TRUE(a.message.starts_with("device.slots.setProfile for " + id + ": ")) << a.message;
  EXPECT_TRUE(fakes[0]->os_profiles_set().empty());
  EXPECT_TRUE(fakes[0]->written_keymaps().empty());
}

TEST_F(SlotTransactions, BusyKeymapAnswersKeymapBusyAndChangesNothing) {
  register_family();
  const std::string id = attach_writer_keyboard();
  auto held = run(keymap::lock_device_keymap(id, clock, 1s));
  ASSERT_TRUE(held);
  for (const auto& [method, params] :
       {std::pair<std::string, std::string>{"device.slots.setProfile", set_params(id, 1, "linux")},
        {"device.slots.unpair", fmt::format(R"(["{}",1])", id)}}) {
    SCOPED_TRACE(method);
    const std::string text = fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{}}})", method, params);
    auto pending = rt::spawn(runtime, ipc_server::testing::serve_text(*router, text, writer));
    run(clock.wait_for_sleepers(1));
    clock.advance(30s);
    auto answered = run(pending.join());
    ASSERT_TRUE(answered && *answered);
    auto value = json::from_text<json::Value>(**answered);
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["error"]["code"].as_i64(), -32013) << **answered;
    EXPECT_EQ(*(*value)["error"]["message"].as_string(),
              method + " for " + id +
                  ": another change to this keyboard's keymap is still running; try again once it has ended");
  }
  EXPECT_FALSE(std::filesystem::exists(profiles_path(id)));
  EXPECT_TRUE(fakes[0]->os_profiles_set().empty());
  EXPECT_TRUE(fakes[0]->bonds_cleared().empty());
}

TEST_F(SlotTransactions, KeyboardThatLeavesWhileWaitingKeepsTheRecordedProfile) {
  register_family();
  const std::string id = attach_writer_keyboard();
  auto held = run(keymap::lock_device_keymap(id, clock, 1s));
  ASSERT_TRUE(held);
  scrivanta::testing::LogCapture logs;
  const std::string text = fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"device.slots.setProfile","params":{}}})",
                                       set_params(id, 2, "macos"));
  auto pending = rt::spawn(runtime, ipc_server::testing::serve_text(*router, text, writer));
  run(clock.wait_for_sleepers(1));
  ASSERT_TRUE(run(manager->detach_session("kb-wire")));
  held->release();
  auto answered = run(pending.join());
  ASSERT_TRUE(answered && *answered);
  EXPECT_NE((**answered).find(R"("result")"), std::string::npos) << **answered;
  auto stored = run(service->list_slots(id));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[2].os_profile, OsProfile::macos);
  EXPECT_EQ(logs.count("device.slots.setProfile: device not attached; host-side persist only"), 1u);
  EXPECT_EQ(logs.count("device.slots.setProfile: device unregistered between guard and the keymap rewrite; skipping "
                       "fallback recompute"),
            1u);
  EXPECT_TRUE(fakes[0]->os_profiles_set().empty());
}

TEST_F(SlotTransactions, UnpairClearsTheBondAsFarAsItGoesAndResetsTheRecord) {
  register_family();
  const std::string id = attach_writer_keyboard();
  auto& fake = *fakes[0];
  ASSERT_TRUE(run(service->rename_slot(id, 0, "Desk")));
  ASSERT_TRUE(run(service->set_profile(id, 2, OsProfile::macos)));
  scrivanta::testing::LogCapture logs;
  auto rx = service->subscribe();

  struct Case {
    int slot;
    std::optional<bool> keyboard_answer;  // none: the request fails
    const char* warning;                  // or empty
  };
  const Case cases[] = {
      {0, std::nullopt, ""},
      {2, true, ""},
      {2, false, "device.slots.unpair: firmware rejected clear-bond"},
      {3, std::nullopt, "device.slots.unpair: firmware clear-bond failed; host-side reset proceeds"},
  };
  std::vector<std::uint8_t> cleared;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    logs.clear();
    if (c.slot != 0) {
      if (c.keyboard_answer) {
        fake.ble_clear_bond_script.push(steps::value(*c.keyboard_answer));
      } else {
        fake.ble_clear_bond_script.push(steps::error<bool>(dd::device_error("no answer")));
      }
      cleared.push_back(static_cast<std::uint8_t>(c.slot - 1));
    }
    Answer a = call("device.slots.unpair", fmt::format(R"({{"device_id":"{}","slot_index":{}}})", id, c.slot));
    EXPECT_EQ(describe(a), fmt::format(R"(result {{"device_id":"{}","slot_index":{}}})", id, c.slot));
    EXPECT_EQ(fake.bonds_cleared(), cleared);
    if (*c.warning) {
      EXPECT_EQ(logs.count(c.warning), 1u);
    } else {
      EXPECT_TRUE(logs.with_message("device.slots.unpair: firmware rejected clear-bond").empty());
    }
    auto sent = last_sent(rx);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(at(sent->slots, c.slot)["host_name"].is_null());
    EXPECT_EQ(*at(sent->slots, c.slot)["os_profile"].as_string(), "unset");
  }
  auto stored = run(service->list_slots(id));
  ASSERT_TRUE(stored);
  EXPECT_FALSE((*stored)[0].host_name);
  EXPECT_EQ((*stored)[2].os_profile, OsProfile::unset);
}

TEST_F(SlotTransactions, UnpairOfAKeyboardThatLeftStillResetsTheRecord) {
  register_family();
  const std::string id = attach_writer_keyboard();
  ASSERT_TRUE(run(service->set_profile(id, 1, OsProfile::linux_os)));
  auto held = run(keymap::lock_device_keymap(id, clock, 1s));
  ASSERT_TRUE(held);
  scrivanta::testing::LogCapture logs;
  const std::string text =
      fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"device.slots.unpair","params":["{}",1]}})", id);
  auto pending = rt::spawn(runtime, ipc_server::testing::serve_text(*router, text, writer));
  run(clock.wait_for_sleepers(1));
  ASSERT_TRUE(run(manager->detach_session("kb-wire")));
  held->release();
  auto answered = run(pending.join());
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ(**answered, fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{{"device_id":"{}","slot_index":1}}}})", id));
  EXPECT_EQ(logs.count("device.slots.unpair: device not registered; firmware bond not cleared"), 1u);
  auto stored = run(service->list_slots(id));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[1].os_profile, OsProfile::unset);
}

TEST_F(SlotTransactions, AutoFillSetsOnlyAStoredUnsetSlot) {
  register_family();
  const std::string id = attach_writer_keyboard();
  using Kind = AutoFillAnswer::Kind;
  // No record yet: nothing happens, nothing is written.
  EXPECT_EQ(run(auto_fill_slot_os_profile(context, id, 0, OsProfile::linux_os)).kind, Kind::Unchanged);
  EXPECT_FALSE(std::filesystem::exists(profiles_path(id)));
  ASSERT_TRUE(run(service->set_profile(id, 2, OsProfile::macos)));
  struct Case {
    std::uint8_t slot;
    OsProfile os;
    Kind expected;
  };
  const Case cases[] = {
      {0, OsProfile::unset, Kind::Unchanged},     // the host has no profile
      {2, OsProfile::linux_os, Kind::Unchanged},  // already set
      {0, OsProfile::linux_os, Kind::Filled},
      {0, OsProfile::linux_os, Kind::Unchanged},  // filled by the call before
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(auto_fill_slot_os_profile(context, id, c.slot, c.os)).kind, c.expected) << int(c.slot);
  }
  auto stored = run(service->list_slots(id));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0].os_profile, OsProfile::linux_os);
  EXPECT_EQ((*stored)[2].os_profile, OsProfile::macos);
  EXPECT_EQ(fakes[0]->os_profiles_set(), (std::vector<std::pair<std::uint8_t, OsProfile>>{{0, OsProfile::linux_os}}));
  // A device without the keyboard-class surface is never filled.
  auto drafting = FakeSession::create(FakeSessionConfig::drafting(dd::DeviceFamily::sarnetor, "sa-wire", "D1"));
  const std::string other = attach(drafting);
  ASSERT_TRUE(run(service->set_profile(other, 1, OsProfile::unset)));
  EXPECT_EQ(run(auto_fill_slot_os_profile(context, other, 1, OsProfile::linux_os)).kind, Kind::Unchanged);
}

TEST_F(SlotTransactions, WatcherRepublishesOnNoticesDeviceEventsAndLostChanges) {
  register_family();
  auto rx = service->subscribe();
  auto watcher = spawn_slots_watcher(runtime.executor(), manager, service, [] { return 1000.0; });
  auto next = [&]() -> std::optional<subscription::SlotsChange> {
    auto got = run(rt::timeout(rt::steady_clock(), 30s, rx.receive()));
    if (!got || !*got) return std::nullopt;
    return **got;
  };
  // Attach: the keyboard's list.
  const std::string id = attach(keyboard("kb-wire", "K1"));
  auto attached = next();
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->device_id, id);
  EXPECT_EQ(*at(attached->slots, 0)["state"].as_string(), "connected");

  // The keyboard reports slot 2 active: recorded, the record made to exist, and published.
  manager->publish_slot_notice(dd::SlotNotice{id, true, 2});
  auto noticed = next();
  ASSERT_TRUE(noticed);
  EXPECT_EQ(at(noticed->slots, 2)["active"].as_bool(), true);
  EXPECT_EQ(service->active_slot(id), std::optional<std::uint8_t>(2));
  EXPECT_TRUE(std::filesystem::exists(profiles_path(id)));

  // A slot the record cannot hold: one warning, the record's list still goes out.
  {
    scrivanta::testing::LogCapture logs;
    manager->publish_slot_notice(dd::SlotNotice{id, true, 9});
    auto refreshed = next();
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(at(refreshed->slots, 2)["active"].as_bool(), true);
    auto warned = logs.with_message("slots watcher: set_active failed; refreshing without it");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("active_transport"), "9");
  }

  // A lost change: what the store holds is published again.
  store->lost_changes()->send(id);
  auto lost = next();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->device_id, id);

  // Detach: the record alone.
  ASSERT_TRUE(run(manager->detach_session("kb-wire")));
  auto detached = next();
  ASSERT_TRUE(detached);
  EXPECT_EQ(*at(detached->slots, 0)["state"].as_string(), "empty");
  watcher.abort();
}

}  // namespace
}  // namespace scrivanta::ipc_server::slots::test
