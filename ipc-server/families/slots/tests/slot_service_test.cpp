// The slot service: the list built from the record, the read-modify-write of one slot within one
// 5 s deadline (no write when nothing changed), the active slot table and slow or failing disks.

#include <gtest/gtest.h>

#include <functional>

#include "scrivanta/ipc_server/slot_service.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "slots_fixture.hpp"

namespace scrivanta::ipc_server::slots::test {
namespace {

constexpr char kDevice[] = "korrin:K1";

class SlotServiceTest : public SlotsTest {
 protected:
  SlotServiceHandle service = make_slot_service(store);

  StoredSlotProfiles on_disk(std::string_view device = kDevice) {
    auto read = read_slot_profiles_file(file_of(device));
    if (!read || !*read) {
      ADD_FAILURE() << "no readable document for " << device;
      return {};
    }
    return std::move(**read);
  }
  void store_on_disk(const StoredSlotProfiles& profiles, std::string_view device = kDevice) {
    ASSERT_TRUE(write_slot_profiles_file(file_of(device), profiles));
  }
};

// The record's part of each view: (host name, profile, active) for slots 0 to 3.
struct Shown {
  std::optional<std::string> host_name;
  OsProfile os_profile = OsProfile::unset;
  bool active = false;
  bool operator==(const Shown&) const = default;
};
std::vector<Shown> shown(const SlotList& list) {
  std::vector<Shown> out;
  for (const SlotView& v : list) out.push_back({v.host_name, v.os_profile, v.active});
  return out;
}
const std::vector<Shown> kAllUnset(4);

TEST(SlotViews, BuiltFromTheRecordAlone) {
  const StoredSlotProfiles record{
      {slot(9, OsProfile::ios, "hidden"), slot(2, OsProfile::linux_os, "Lab"), slot(0, OsProfile::macos, "Mac")}};
  struct Case {
    std::optional<std::uint8_t> active;
  } cases[] = {{std::nullopt}, {0}, {3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.active ? int(*c.active) : -1);
    const SlotList list = build_slot_views(record, c.active);
    ASSERT_EQ(list.size(), 4u);
    for (std::uint8_t i = 0; i < 4; ++i) {
      EXPECT_EQ(list[i].slot_index, i);
      EXPECT_EQ(list[i].kind, i == 0 ? api::SlotKind::usb : api::SlotKind::ble);
      EXPECT_EQ(list[i].state, api::SlotState::empty);
      EXPECT_EQ(list[i].active, c.active == i);
      EXPECT_FALSE(list[i].last_seen_ms || list[i].signal_dbm || list[i].peer_addr || list[i].likely_forgotten);
    }
    EXPECT_EQ(list[0].host_name, "Mac");
    EXPECT_EQ(list[0].os_profile, OsProfile::macos);
    EXPECT_FALSE(list[1].host_name);
    EXPECT_EQ(list[1].os_profile, OsProfile::unset);
    EXPECT_EQ(list[2].host_name, "Lab");
    EXPECT_EQ(list[3].os_profile, OsProfile::unset);
  }
}

TEST_F(SlotServiceTest, ArgumentsAreRefusedBeforeAnythingIsRead) {
  using Op = std::function<asio::awaitable<SlotListResult>(std::string, std::uint8_t)>;
  struct Named {
    const char* name;
    Op op;
  } ops[] = {
      {"set_profile", [&](std::string d, std::uint8_t i) { return service->set_profile(d, i, OsProfile::ios); }},
      {"rename_slot", [&](std::string d, std::uint8_t i) { return service->rename_slot(d, i, "Mac"); }},
      {"set_active", [&](std::string d, std::uint8_t i) { return service->set_active(d, i); }},
      {"reset_slot", [&](std::string d, std::uint8_t i) { return service->reset_slot(d, i); }},
      {"list_slots", [&](std::string d, std::uint8_t) { return service->list_slots(d); }},
  };
  struct Case {
    std::string device;
    std::uint8_t index;
    std::string text;
  } cases[] = {
      {"", 0, "device id is empty"},
      {"", 9, "device id is empty"},
      {kDevice, 4, "slot_index 4 out of range (must be 0..4)"},
      {kDevice, 255, "slot_index 255 out of range (must be 0..4)"},
  };
  for (const Named& op : ops) {
    for (const Case& c : cases) {
      if (std::string_view(op.name) == "list_slots" && !c.device.empty()) continue;
      SCOPED_TRACE(std::string(op.name) + " " + c.device + " " + std::to_string(c.index));
      auto outcome = run(op.op(c.device, c.index));
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().display(), c.text);
    }
  }
  EXPECT_EQ(store->handle_count(), 0u);
  EXPECT_EQ(files.reads_entered() + files.writes_entered(), 0);
  EXPECT_FALSE(fs::exists(config.path() / "devices"));
}

TEST_F(SlotServiceTest, DeviceIdsNamingNoFolderAreRefused) {
  for (const char* id : {"x:..", "a/b", "korrin:"}) {
    SCOPED_TRACE(id);
    auto outcome = run(service->rename_slot(id, 1, "Mac"));
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().display().find("invalid device serial"), std::string::npos) << outcome.error().display();
  }
  EXPECT_FALSE(fs::exists(config.path() / "devices"));
}

TEST_F(SlotServiceTest, ChangesTable) {
  using Change = std::function<asio::awaitable<SlotListResult>(SlotService&)>;
  struct Case {
    const char* name;
    std::optional<StoredSlotProfiles> before;  // none: no document
    Change change;
    std::optional<StoredSlotProfiles> after;  // none: no write
    std::vector<Shown> answered;
  } cases[] = {
      {"profile of the USB slot",
       std::nullopt,
       [](SlotService& s) { return s.set_profile(kDevice, 0, OsProfile::macos); },
       StoredSlotProfiles{{slot(0, OsProfile::macos), slot(1), slot(2), slot(3)}},
       {{std::nullopt, OsProfile::macos}, {}, {}, {}}},
      {"profile already set",
       StoredSlotProfiles{{slot(0), slot(1, OsProfile::ios), slot(2), slot(3)}},
       [](SlotService& s) { return s.set_profile(kDevice, 1, OsProfile::ios); },
       std::nullopt,
       {{}, {std::nullopt, OsProfile::ios}, {}, {}}},
      {"rename trims",
       default_slot_profiles(),
       [](SlotService& s) { return s.rename_slot(kDevice, 2, " \u2003Studio Mac\t "); },
       StoredSlotProfiles{{slot(0), slot(1), slot(2, OsProfile::unset, "Studio Mac"), slot(3)}},
       {{}, {}, {"Studio Mac"}, {}}},
      {"rename to blanks clears",
       StoredSlotProfiles{{slot(0), slot(1), slot(2, OsProfile::linux_os, "Lab"), slot(3)}},
       [](SlotService& s) { return s.rename_slot(kDevice, 2, "   "); },
       StoredSlotProfiles{{slot(0), slot(1), slot(2, OsProfile::linux_os), slot(3)}},
       {{}, {}, {std::nullopt, OsProfile::linux_os}, {}}},
      {"rename to empty clears", StoredSlotProfiles{{slot(3, OsProfile::unset, "Pad")}},
       [](SlotService& s) { return s.rename_slot(kDevice, 3, ""); }, StoredSlotProfiles{{slot(3)}}, kAllUnset},
      {"rename to the stored name",
       StoredSlotProfiles{{slot(1, OsProfile::windows, "Work")}},
       [](SlotService& s) { return s.rename_slot(kDevice, 1, " Work "); },
       std::nullopt,
       {{}, {"Work", OsProfile::windows}, {}, {}}},
      {"reset of a default slot", default_slot_profiles(), [](SlotService& s) { return s.reset_slot(kDevice, 3); },
       std::nullopt, kAllUnset},
      {"reset of a missing entry appends it sorted",
       StoredSlotProfiles{{slot(3, OsProfile::ios, "Pad"), slot(0)}},
       [](SlotService& s) { return s.reset_slot(kDevice, 1); },
       StoredSlotProfiles{{slot(0), slot(1), slot(3, OsProfile::ios, "Pad")}},
       {{}, {}, {}, {"Pad", OsProfile::ios}}},
      {"reset clears name and profile", StoredSlotProfiles{{slot(2, OsProfile::android, "Phone")}},
       [](SlotService& s) { return s.reset_slot(kDevice, 2); }, StoredSlotProfiles{{slot(2)}}, kAllUnset},
      {"entries above 3 are carried over",
       StoredSlotProfiles{{slot(6, OsProfile::macos, "Hand-edited"), slot(1)}},
       [](SlotService& s) { return s.set_profile(kDevice, 1, OsProfile::linux_os); },
       StoredSlotProfiles{{slot(6, OsProfile::macos, "Hand-edited"), slot(1, OsProfile::linux_os)}},
       {{}, {std::nullopt, OsProfile::linux_os}, {}, {}}},
      {"set_active without a document writes the default record",
       std::nullopt,
       [](SlotService& s) { return s.set_active(kDevice, 2); },
       default_slot_profiles(),
       {{}, {}, {std::nullopt, OsProfile::unset, true}, {}}},
      {"set_active with a record writes nothing",
       StoredSlotProfiles{{slot(2, OsProfile::ios)}},
       [](SlotService& s) { return s.set_active(kDevice, 0); },
       std::nullopt,
       {{std::nullopt, OsProfile::unset, true}, {}, {std::nullopt, OsProfile::ios}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    runtime::ManualClock case_clock;
    FaultySlotFiles case_files;
    auto case_store = std::make_shared<SlotProfilesStore>(folder.path(), case_clock, case_files.maker());
    auto case_service = make_slot_service(case_store);
    const fs::path path = *case_store->document_path(kDevice);
    if (c.before) {
      ASSERT_TRUE(write_slot_profiles_file(path, *c.before));
    }
    const std::string text_before = testing::file_text(path);

    auto answered = run(c.change(*case_service));
    ASSERT_TRUE(answered) << answered.error().display();
    EXPECT_EQ(shown(*answered), c.answered);
    if (c.after) {
      EXPECT_EQ(case_files.writes_entered(), 1);
      auto read = read_slot_profiles_file(path);
      ASSERT_TRUE(read && *read);
      EXPECT_EQ(**read, *c.after);
    } else {
      EXPECT_EQ(case_files.writes_entered(), 0);
      EXPECT_EQ(testing::file_text(path), text_before);
    }
    // The list reads back what the change answered.
    auto listed = run(case_service->list_slots(kDevice));
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(shown(*listed), c.answered);
  }
}

TEST_F(SlotServiceTest, ListOfARecordWithOnlySlotTwo) {
  store_on_disk(StoredSlotProfiles{{slot(2, OsProfile::windows, "Work")}});
  auto listed = run(service->list_slots(kDevice));
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(shown(*listed), (std::vector<Shown>{{}, {}, {"Work", OsProfile::windows}, {}}));
  // A device without a document lists the defaults and writes nothing.
  auto other = run(service->list_slots("korrin:K2"));
  ASSERT_TRUE(other);
  EXPECT_EQ(shown(*other), kAllUnset);
  EXPECT_FALSE(fs::exists(file_of("korrin:K2")));
}

TEST_F(SlotServiceTest, ActiveSlotTablePerDevice) {
  EXPECT_FALSE(service->active_slot(kDevice));
  ASSERT_TRUE(run(service->set_active(kDevice, 1)));
  ASSERT_TRUE(run(service->set_active("korrin:K2", 3)));
  ASSERT_TRUE(run(service->set_active(kDevice, 2)));  // replaces the earlier slot
  EXPECT_EQ(service->active_slot(kDevice), 2);
  EXPECT_EQ(service->active_slot("korrin:K2"), 3);
  EXPECT_FALSE(service->active_slot("korrin:k1")) << "ids compare exactly";
  // Other changes show the active slot too.
  auto renamed = run(service->rename_slot(kDevice, 0, "Mac"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(shown(*renamed), (std::vector<Shown>{{"Mac"}, {}, {std::nullopt, OsProfile::unset, true}, {}}));
  // A refused set_active leaves the table alone.
  ASSERT_FALSE(run(service->set_active(kDevice, 4)));
  EXPECT_EQ(service->active_slot(kDevice), 2);
  // A new service (a restart) remembers the record but no active slot.
  auto restarted = make_slot_service(store);
  auto listed = run(restarted->list_slots(kDevice));
  ASSERT_TRUE(listed);
  EXPECT_EQ(shown(*listed), (std::vector<Shown>{{"Mac"}, {}, {}, {}}));
}

TEST_F(SlotServiceTest, OverlappingRenamesAreBothApplied) {
  files.hold_writes(true);
  auto first = start(service->rename_slot(kDevice, 1, "One"));
  ASSERT_TRUE(files.wait_writes_entered(1));
  // The first save is on its way; the second rename reads its value, not the disk's.
  auto second = start(service->rename_slot(kDevice, 2, "Two"));
  ASSERT_TRUE(testing::eventually([&] { return document_generation(kDevice) == 2; }));
  files.hold_writes(false);
  auto a = finish(std::move(first));
  auto b = finish(std::move(second));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(shown(*a), (std::vector<Shown>{{}, {"One"}, {}, {}}));
  EXPECT_EQ(shown(*b), (std::vector<Shown>{{}, {"One"}, {"Two"}, {}}));
  EXPECT_EQ(
      on_disk(),
      (StoredSlotProfiles{{slot(0), slot(1, OsProfile::unset, "One"), slot(2, OsProfile::unset, "Two"), slot(3)}}));
}

TEST_F(SlotServiceTest, ASecondChangeWaitsForTheFirstsRead) {
  // Both start while the first read is held: the second may not read before the first has queued
  // its save, or one of the two names would be lost.
  files.hold_reads(true);
  auto first = start(service->rename_slot(kDevice, 1, "One"));
  ASSERT_TRUE(files.wait_reads_entered(1));
  auto second = start(service->rename_slot(kDevice, 2, "Two"));
  auto third = start(service->set_profile(kDevice, 3, OsProfile::ios));
  files.hold_reads(false);
  ASSERT_TRUE(finish(std::move(first)) && finish(std::move(second)) && finish(std::move(third)));
  EXPECT_EQ(on_disk(), (StoredSlotProfiles{{slot(0), slot(1, OsProfile::unset, "One"), slot(2, OsProfile::unset, "Two"),
                                            slot(3, OsProfile::ios)}}));
}

TEST_F(SlotServiceTest, RenamesOfOneSlotAnswerTheirOwnName) {
  files.hold_writes(true);
  auto first = start(service->rename_slot(kDevice, 1, "Old"));
  ASSERT_TRUE(files.wait_writes_entered(1));
  auto second = start(service->rename_slot(kDevice, 1, "New"));
  ASSERT_TRUE(testing::eventually([&] { return document_generation(kDevice) == 2; }));
  files.hold_writes(false);
  auto a = finish(std::move(first));
  auto b = finish(std::move(second));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->at(1).host_name, "Old");
  EXPECT_EQ(b->at(1).host_name, "New");
  EXPECT_EQ(on_disk().slots.at(1).host_name, "New");
}

TEST_F(SlotServiceTest, SaveSlowerThanTheBudgetStillAnswersAndIsFollowed) {
  auto lost = service->subscribe_lost_changes();
  files.hold_writes(true);
  files.fail_writes(true);
  auto change = start(service->set_profile(kDevice, 3, OsProfile::android));
  ASSERT_TRUE(files.wait_writes_entered(1));
  advance_once_asleep(std::chrono::seconds(5));
  auto answered = finish(std::move(change));
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(answered->at(3).os_profile, OsProfile::android);
  // The write then fails: the device id goes out on the lost-change channel.
  files.hold_writes(false);
  auto key = run(lost.receive());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, kDevice);
  EXPECT_FALSE(fs::exists(file_of(kDevice)));
}

TEST_F(SlotServiceTest, FailuresWithinTheBudget) {
  // A save that fails in time answers the store's error.
  files.fail_writes(true);
  auto failed = run(service->rename_slot(kDevice, 1, "Mac"));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("disk full"), std::string::npos) << failed.error().display();
  files.fail_writes(false);

  // The write lock held elsewhere for the whole budget: the read-timeout text, nothing written.
  auto document = *store->document(kDevice);
  auto gate = run(document->lock_within(clock.now() + std::chrono::seconds(30), std::chrono::seconds(30)));
  ASSERT_TRUE(gate);
  const int writes = files.writes_entered();
  auto blocked = start(service->rename_slot(kDevice, 1, "Mac"));
  advance_once_asleep(std::chrono::seconds(5));
  auto timed_out = finish(std::move(blocked));
  gate->unlock();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(),
            "the stored document at " + file_of(kDevice).string() + " couldn't be read within 5s");
  EXPECT_EQ(files.writes_entered(), writes);

  // A read that does not come within the budget: the same text, the lock given back.
  auto other = *store->document("korrin:K2");
  files.hold_reads(true);
  const int reads = files.reads_entered();
  auto slow_read = start(service->set_profile("korrin:K2", 1, OsProfile::ios));
  ASSERT_TRUE(files.wait_reads_entered(reads + 1));
  advance_once_asleep(std::chrono::seconds(5));
  auto read_timed_out = finish(std::move(slow_read));
  files.hold_reads(false);
  ASSERT_FALSE(read_timed_out);
  EXPECT_NE(read_timed_out.error().display().find("couldn't be read within 5s"), std::string::npos);
  auto again = run(other->lock_within(clock.now(), std::chrono::seconds(0)));
  EXPECT_TRUE(again) << "the write lock is released after a failed read";

  // A file that does not read: refused, and not overwritten by a change.
  testing::write_file(file_of("korrin:K4"), "{\"schema_version\": 1, \"data\": {\"slots\": [{\"slot_index\": 0}]}}");
  const std::string unreadable = testing::file_text(file_of("korrin:K4"));
  auto refused = run(service->reset_slot("korrin:K4", 0));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("missing field `os_profile`"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(testing::file_text(file_of("korrin:K4")), unreadable);

  // A newer build's file: refused, and never saved over.
  const std::string newer = R"({"schema_version": 2, "data": {"slots": [], "rooms": []}})";
  testing::write_file(file_of("korrin:K3"), newer);
  for (auto outcome : {run(service->set_active("korrin:K3", 1)), run(service->list_slots("korrin:K3"))}) {
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().display().find("reports schema_version 2"), std::string::npos);
  }
  EXPECT_EQ(testing::file_text(file_of("korrin:K3")), newer);
  EXPECT_FALSE(service->active_slot("korrin:K3"));
}

TEST_F(SlotServiceTest, SubscribersSeeWhatIsSentAfterThey) {
  auto changes = service->slot_changes();
  changes->send({"korrin:K0", {}});
  auto rx = service->subscribe();
  changes->send({kDevice, slot_profiles_to_value(default_slot_profiles())});
  auto got = run(rx.receive());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->device_id, kDevice);
  // A service handed a broadcast serves that broadcast's receivers.
  auto shared = std::make_shared<SlotChanges>(kSlotChangesCapacity);
  auto over_shared = make_slot_service(store, shared);
  auto rx2 = over_shared->subscribe();
  shared->send({"korrin:K9", {}});
  auto got2 = run(rx2.receive());
  ASSERT_TRUE(got2);
  EXPECT_EQ(got2->device_id, "korrin:K9");
}

}  // namespace
}  // namespace scrivanta::ipc_server::slots::test
