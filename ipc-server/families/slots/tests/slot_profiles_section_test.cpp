// The "slot_profiles" sync section: the local value, the account values' checks, and adopting a
// merged value as a compare-and-set under the keyboard's keymap lock, then offering it to the
// keyboard slot by slot with that lock let go.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/keymap_transaction.hpp"
#include "scrivanta/ipc_server/slot_profiles_section.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "slots_fixture.hpp"

namespace scrivanta::ipc_server::parcelon_sync {
namespace {

namespace json = protocol::json;
namespace dd = device_driver;
namespace fs = std::filesystem;
using protocol::OsProfile;
using slots::StoredSlotProfiles;
using slots::test::slot;

// The two names are used in different places: the keymap lock and the pushes go by the device id,
// while the section and the file on disk go by the storage name.
constexpr char kDevice[] = "korrin:S1";
constexpr char kStorage[] = "S1";

// A text that doesn't parse is recorded as a failure and gives a default value, so the caller runs
// on instead of dereferencing an error.
json::Value value_of(const char* text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(*parsed) : json::Value();
}

// One call of the push handler as the test saw it. The last member tells whether the keymap lock
// could be taken during the call, so comparing whole records also checks that apply had let go of
// it.
struct Push {
  std::string device_id;
  std::uint8_t slot_index;
  OsProfile profile;
  bool keymap_lock_free;
  bool operator==(const Push&) const = default;
  // GoogleTest finds this by argument-dependent lookup and uses it to print a push when a
  // comparison fails.
  friend void PrintTo(const Push& p, std::ostream* os) {
    *os << p.device_id << " slot " << int(p.slot_index) << " " << protocol::name_of(p.profile)
        << (p.keymap_lock_free ? "" : " (keymap lock held)");
  }
};

// Joins the section under test to a real slot service and device manager, with a fake keyboard
// behind them. Pushes are recorded rather than sent, and the clock and the file access come from
// the base fixture, so a test can hold writes, make them fail, or let a deadline pass without
// waiting for it.
class SlotProfilesSectionTest : public slots::test::SlotsTest {
 protected:
  // The members below are initialised before this body runs, so the manager and the keyboard exist
  // by the time the session is registered.
  SlotProfilesSectionTest() { run(manager->register_session(kb)); }

  SlotProfilesSection section(std::string storage = kStorage) {
    SlotProfilesSectionHandles handles;
    handles.slots = service;
    // The copied shared pointer keeps the manager alive as long as the handler. The push handler
    // below captures `this` instead, so a section must not outlive the fixture.
    handles.attached_device = [manager = manager](std::string name) {
      return attached_device_by_storage_id(*manager, std::move(name));
    };
    handles.push_profile = [this](std::string device_id, std::uint8_t index,
                                  OsProfile profile) -> asio::awaitable<std::expected<void, std::string>> {
      // The push's own transaction must be able to take the keymap lock at once.
      auto lock = co_await keymap::lock_device_keymap(device_id, clock, std::chrono::seconds(0));
      {
        // The mutex is held just for the insertion. The keymap lock taken above stays held until
        // the coroutine ends.
        std::lock_guard guard(pushes_mutex);
        pushes.push_back({device_id, index, profile, lock.has_value()});
      }
      // The push is recorded before it fails, so the failing slot still appears in pushed().
      if (fail_push_at && *fail_push_at == index) co_return std::unexpected(std::string("keyboard said no"));
      co_return std::expected<void, std::string>();
    };
    return SlotProfilesSection(std::move(storage), std::move(handles));
  }

  // Returns a copy made under the mutex, so a later push can't change the list while it is being
  // compared.
  std::vector<Push> pushed() {
    std::lock_guard guard(pushes_mutex);
    return pushes;
  }
  // The pushes a complete adoption of `profiles` should cause: one for each slot, in list order,
  // with the keymap lock free.
  std::vector<Push> pushes_of(const StoredSlotProfiles& profiles) {
    std::vector<Push> out;
    for (const auto& s : profiles.slots) out.push_back({kDevice, s.slot_index, s.os_profile, true});
    return out;
  }
  // Sets up the file through the free function rather than through `store`. The assertion leaves
  // only this helper on failure, and the calling test goes on with the failure recorded.
  void store_on_disk(const StoredSlotProfiles& profiles) {
    ASSERT_TRUE(slots::write_slot_profiles_file(file_of(kStorage), profiles));
  }
  StoredSlotProfiles on_disk() {
    auto read = slots::read_slot_profiles_file(file_of(kStorage));
    // An error and a missing file both count as failures here. The empty list that is returned
    // then differs from the non-empty lists the tests expect.
    if (!read || !*read) {
      ADD_FAILURE() << "no readable slot-profiles.json";
      return {};
    }
    return **read;
  }

  // Built from the base fixture's store. A test that replaces the store must also rebuild this
  // service, as ApplyTable does, or the section would go on using the old one.
  slots::SlotServiceHandle service = slots::make_slot_service(store);
  std::shared_ptr<dd::DeviceManager> manager = dd::DeviceManager::create(
      {.capacity = 64, .executor = runtime.executor(), .clock = &clock, .wall_clock_ms = {}, .family_surface = {}});
  std::shared_ptr<testing::FakeSession> kb =
      testing::FakeSession::create(testing::FakeSessionConfig::keyboard("KB-1", "S1"));
  std::mutex pushes_mutex;
  std::vector<Push> pushes;
  // The slot whose push answers with an error; with no value set, every push succeeds.
  std::optional<std::uint8_t> fail_push_at;
};

const StoredSlotProfiles kStored{{slot(0, OsProfile::macos, "Mac"), slot(1, OsProfile::windows), slot(2), slot(3)}};
constexpr char kStoredValue[] = R"({"slots": [
    {"slot_index": 0, "host_name": "Mac", "os_profile": "macos"},
    {"slot_index": 1, "host_name": null, "os_profile": "windows"},
    {"slot_index": 2, "host_name": null, "os_profile": "unset"},
    {"slot_index": 3, "host_name": null, "os_profile": "unset"}]})";
// The same list as kStoredValue, with the null names left out instead of spelled out. The two must
// compare as equal.
constexpr char kStoredWithoutNulls[] = R"({"slots": [
    {"slot_index": 0, "host_name": "Mac", "os_profile": "macos"}, {"slot_index": 1, "os_profile": "windows"},
    {"slot_index": 2, "os_profile": "unset"}, {"slot_index": 3, "os_profile": "unset"}]})";
// Deliberately not in normal form: slot 2 comes before slot 0, a name has spaces around it, and
// slots 1 and 3 are missing.
constexpr char kIncoming[] = R"({"slots": [{"slot_index": 2, "host_name": " Lab ", "os_profile": "linux"},
    {"slot_index": 0, "os_profile": "ios"}]})";
// What kIncoming turns into: sorted by index, " Lab " trimmed to "Lab", and slots 1 and 3 filled
// in as unset.
const StoredSlotProfiles kIncomingNormal{
    {slot(0, OsProfile::ios), slot(1), slot(2, OsProfile::linux_os, "Lab"), slot(3)}};

TEST_F(SlotProfilesSectionTest, LocalValueNormalAndDefault) {
  auto s = section();
  auto none = run(s.read_local());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, s.default_value());
  EXPECT_EQ(s.default_value(), slots::slot_profiles_to_value(slots::default_slot_profiles()));
  EXPECT_FALSE(fs::exists(file_of(kStorage))) << "reading writes nothing";

  // Slot 9 is dropped, " Work " is trimmed, and slots 0, 2 and 3 are filled in, so the local value
  // is in normal form although the file isn't.
  store_on_disk(StoredSlotProfiles{{slot(9, OsProfile::ios), slot(1, OsProfile::windows, " Work ")}});
  auto stored = run(s.read_local());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, slots::slot_profiles_to_value(
                         StoredSlotProfiles{{slot(0), slot(1, OsProfile::windows, "Work"), slot(2), slot(3)}}));

  // A file from a newer build has to surface as an error. Reading it as the default list would
  // make it look as if the user had no profiles.
  testing::write_file(file_of(kStorage), R"({"schema_version": 7, "data": {}})");
  auto newer = run(s.read_local());
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().find("reports schema_version 7"), std::string::npos) << newer.error();

  auto normal = s.normalize(value_of(kIncoming));
  ASSERT_TRUE(normal) << normal.error();
  EXPECT_EQ(*normal, slots::slot_profiles_to_value(kIncomingNormal));
  // An unknown profile refuses the whole value. The check below is for the start of the message,
  // so the text after it may vary.
  auto refused = s.normalize(value_of(R"({"slots": [{"slot_index": 1, "os_profile": "plan9"}]})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("slot profiles: unknown variant `plan9`", 0), 0u) << refused.error();
}

// Apply normalises the stored list and compares it with what the sync pass read earlier. Only if
// they are equal is the incoming value adopted and pushed. For example, a name stored as " Mac"
// matches an expected "Mac", while an expected "Old" gives changed_here. A missing document
// compares as the default list.
TEST_F(SlotProfilesSectionTest, ApplyTable) {
  const std::string long_name(200, 'h');
  struct Case {
    const char* name;
    std::optional<StoredSlotProfiles> stored;  // none: no document
    std::optional<std::string> expected;       // none: the pass read nothing
    std::string incoming;
    // Either an outcome or an error text; the row with the 200-byte name expects the text.
    ApplyResult outcome;
    std::optional<StoredSlotProfiles> after;  // none: not written
    bool pushes_incoming;
  } cases[] = {
      {"unchanged here: adopted", kStored, kStoredValue, kIncoming, SectionOutcome::adopted, kIncomingNormal, true},
      {"null members left out before comparing", kStored, kStoredWithoutNulls, kIncoming, SectionOutcome::adopted,
       kIncomingNormal, true},
      {"same value everywhere: no save, still pushed", kStored, kStoredValue, kStoredValue, SectionOutcome::adopted,
       std::nullopt, true},
      {"changed here: no save, no push", kStored,
       R"({"slots": [{"slot_index": 0, "host_name": "Old", "os_profile": "macos"}, {"slot_index": 1, "os_profile": "windows"},
           {"slot_index": 2, "os_profile": "unset"}, {"slot_index": 3, "os_profile": "unset"}]})",
       kIncoming, SectionOutcome::changed_here, std::nullopt, false},
      {"nothing read by the pass", kStored, std::nullopt, kIncoming, SectionOutcome::changed_here, std::nullopt, false},
      {"no document, changed here: the default list is written", std::nullopt, kStoredValue, kIncoming,
       SectionOutcome::changed_here, slots::default_slot_profiles(), false},
      {"no document, unchanged: adopted", std::nullopt,
       R"({"slots": [{"slot_index": 0, "os_profile": "unset"}, {"slot_index": 1, "os_profile": "unset"},
           {"slot_index": 2, "os_profile": "unset"}, {"slot_index": 3, "os_profile": "unset"}]})",
       kIncoming, SectionOutcome::adopted, kIncomingNormal, true},
      {"a stored list compares in its normal form",
       StoredSlotProfiles{{slot(3), slot(1, OsProfile::windows), slot(0, OsProfile::macos, " Mac"), slot(2), slot(5)}},
       kStoredValue, kIncoming, SectionOutcome::adopted, kIncomingNormal, true},
      {"long name refused", kStored, kStoredValue,
       R"({"slots": [{"slot_index": 1, "host_name": ")" + long_name + R"(", "os_profile": "unset"}]})",
       std::unexpected("slot profiles: slot 1's name is longer than 128 bytes"), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the previous case before the new store is made, so nothing carries over.
    std::filesystem::remove_all(config.path() / "devices");
    {
      std::lock_guard guard(pushes_mutex);
      pushes.clear();
    }
    // A fresh store per case: no handle holds a value cached from the case before.
    store = std::make_shared<slots::SlotProfilesStore>(config.path(), clock, files.maker());
    service = slots::make_slot_service(store);
    if (c.stored) store_on_disk(*c.stored);
    // Taken after the setup write, so that a difference later on can only come from apply.
    const std::string before = testing::file_text(file_of(kStorage));
    // The counter isn't reset between cases, so each case checks the increase over this number.
    const int writes = files.writes_entered();

    std::optional<json::Value> expected;
    if (c.expected) expected = value_of(c.expected->c_str());
    // The temporary section lives until the end of this full expression, which covers the whole
    // run of apply.
    auto outcome = run(section().apply(std::move(expected), value_of(c.incoming.c_str())));
    EXPECT_EQ(outcome, c.outcome) << (outcome ? std::to_string(int(*outcome)) : outcome.error());
    if (c.after) {
      // Exactly one write is allowed: an adoption, or the default list for a missing document,
      // must not be saved twice.
      EXPECT_EQ(files.writes_entered(), writes + 1);
      EXPECT_EQ(on_disk(), *c.after);
    } else {
      EXPECT_EQ(files.writes_entered(), writes);
      EXPECT_EQ(testing::file_text(file_of(kStorage)), before);
    }
    // The incoming text is converted only when pushes are expected. The refused row's value gives
    // an error, which must not be dereferenced.
    EXPECT_EQ(pushed(), c.pushes_incoming ? pushes_of(*slots::slot_profiles_from_value(value_of(c.incoming.c_str())))
                                          : std::vector<Push>{});
  }
}

TEST_F(SlotProfilesSectionTest, KeyboardNotAttached) {
  // No keyboard is registered under S9. The check for an attached keyboard comes before any access
  // to the file, as the counters below show.
  auto outcome = run(section("S9").apply(value_of(kStoredValue), value_of(kIncoming)));
  EXPECT_EQ(outcome, SectionOutcome::not_yet);
  EXPECT_EQ(files.reads_entered() + files.writes_entered(), 0) << "nothing read or written";
  EXPECT_FALSE(fs::exists(config.path() / "devices"));
  EXPECT_TRUE(pushed().empty());
  // Detached again: not yet either.
  ASSERT_TRUE(run(manager->detach_session("KB-1")));
  EXPECT_EQ(run(section().apply(value_of(kStoredValue), value_of(kIncoming))), SectionOutcome::not_yet);
}

TEST_F(SlotProfilesSectionTest, AFailedPushStopsWithOneWarning) {
  testing::LogCapture logs;
  store_on_disk(kStored);
  // Slots 0 and 1 go through, slot 2 answers with an error, and slot 3 is left to show that the
  // pushing stops.
  fail_push_at = 2;
  auto outcome = run(section().apply(value_of(kStoredValue), value_of(kIncoming)));
  // The save comes before the pushes, so a failed push doesn't turn the outcome into an error.
  EXPECT_EQ(outcome, SectionOutcome::adopted);
  auto all = pushes_of(kIncomingNormal);
  // Keeps the expected pushes for slots 0, 1 and 2; the last of these is the one that fails.
  all.resize(3);
  EXPECT_EQ(pushed(), all) << "slot 3 is not pushed";
  auto warned = logs.with_message("parcelon.sync: adopted slot profiles didn't all reach the keyboard");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "scrivanta_ipc_server::parcelon_sync");
  EXPECT_EQ(warned[0].field("device_id"), kDevice);
  EXPECT_EQ(warned[0].field("error"), "keyboard said no");
  EXPECT_EQ(on_disk(), kIncomingNormal) << "the stored profiles stay";
}

TEST_F(SlotProfilesSectionTest, CompareAndSetHoldsTheKeymapLock) {
  store_on_disk(kStored);
  // A slot transaction of the keyboard holds the keymap lock: apply reads nothing until it ends.
  auto held = run(keymap::lock_device_keymap(kDevice, clock, std::chrono::seconds(0)));
  ASSERT_TRUE(held);
  // The section outlives the started apply, which runs on it.
  const SlotProfilesSection s = section();
  auto apply = start(s.apply(value_of(kStoredValue), value_of(kIncoming)));
  // A sleeper means apply is waiting for the lock. The second condition ends the wait early if
  // apply ran straight through, and the next line then reports it.
  ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() >= 1 || apply.is_finished(); }));
  ASSERT_FALSE(apply.is_finished()) << "apply waits for the keymap lock";
  // The read has to come after the lock is taken. A value read earlier would be out of date once
  // the rename below is done.
  EXPECT_EQ(files.reads_entered(), 0);
  // The transaction renames a slot meanwhile and ends; apply then sees the change.
  ASSERT_TRUE(run(service->rename_slot(kDevice, 0, "Renamed")));
  held->release();
  // Apply now reads "Renamed" where the pass had read "Mac", so it keeps the local change.
  auto outcome = finish(std::move(apply));
  EXPECT_EQ(outcome, SectionOutcome::changed_here);
  EXPECT_EQ(on_disk().slots.at(0).host_name, "Renamed");
  EXPECT_TRUE(pushed().empty());

  // Held for the whole budget: the keymap-busy text, nothing written.
  auto busy_lock = run(keymap::lock_device_keymap(kDevice, clock, std::chrono::seconds(0)));
  ASSERT_TRUE(busy_lock);
  // The rename above has already written once, so the count is taken again here.
  const int writes = files.writes_entered();
  auto busy = start(s.apply(value_of(kStoredValue), value_of(kIncoming)));
  // Passes the whole lock budget on the test clock, once apply is asleep on it.
  advance_once_asleep(std::chrono::seconds(5));
  auto refused = finish(std::move(busy));
  busy_lock->release();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), keymap::KeymapBusy{}.display());
  EXPECT_EQ(files.writes_entered(), writes);
}

TEST_F(SlotProfilesSectionTest, LateSaveGoesOnAndIsFollowed) {
  store_on_disk(kStored);
  // Subscribed before the save starts, so that its announcement can't be missed.
  auto lost = service->subscribe_lost_changes();
  files.hold_writes(true);
  files.fail_writes(true);
  const SlotProfilesSection s = section();
  auto apply = start(s.apply(value_of(kStoredValue), value_of(kIncoming)));
  // The write has to be under way before the clock moves, so that it is the save that runs out of
  // time.
  ASSERT_TRUE(files.wait_writes_entered(1));
  advance_once_asleep(std::chrono::seconds(5));
  auto outcome = finish(std::move(apply));
  EXPECT_EQ(outcome, SectionOutcome::adopted) << "goes on as if saved";
  EXPECT_EQ(pushed(), pushes_of(kIncomingNormal));
  files.hold_writes(false);
  // Letting the held write go makes it fail, and the failure is announced after apply has already
  // answered.
  auto key = run(lost.receive());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, kStorage) << "the storage name is the key the section used";
  // The failed write leaves the earlier file in place.
  EXPECT_EQ(on_disk(), kStored);

  // A save that fails within the budget is the error; nothing is pushed.
  {
    std::lock_guard guard(pushes_mutex);
    pushes.clear();
  }
  // Writes still fail but are no longer held, so the error arrives in time. That the outcome is
  // this error and not changed_here shows that the store is back to the stored list after the lost
  // save.
  auto failed = run(section().apply(value_of(kStoredValue), value_of(kIncoming)));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("disk full"), std::string::npos) << failed.error();
  EXPECT_TRUE(pushed().empty());
}

// Only members of objects are left out. A null in an array stays, since removing it would shift
// the elements after it, and an object that loses its last member stays as an empty one.
TEST(SectionValues, NullMembersLeftOutAtEveryDepth) {
  EXPECT_EQ(without_null_members(value_of(R"({"a": null, "b": [{"c": null, "d": 1}, null], "e": {"f": null}})")),
            value_of(R"({"b": [{"d": 1}, null], "e": {}})"));
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon_sync
