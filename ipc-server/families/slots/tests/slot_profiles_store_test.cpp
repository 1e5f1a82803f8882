// The normal form of a slot list, its JSON value, the handle registry, the bounded load and the
// follow-up of a save that was answered late.

#include <gtest/gtest.h>

#include "scrivanta/ipc_server/slot_profiles_store.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "slots_fixture.hpp"

namespace scrivanta::ipc_server::slots::test {
namespace {

namespace json = protocol::json;

// Whatever comes in, the result is slots 0 to 3, one of each, in order. Entries above 3 are
// dropped, the first of two with the same index wins, names are trimmed, and gaps are filled with
// unset slots that have no name.
TEST(SlotProfiles, NormalizeTable) {
  const StoredSlotProfiles defaults = default_slot_profiles();
  struct Case {
    const char* name;
    StoredSlotProfiles in;
    StoredSlotProfiles out;
  } cases[] = {
      {"empty list", {}, defaults},
      {"already well-formed", defaults, defaults},
      {"high index dropped, first duplicate kept, name trimmed",
       {{slot(7, OsProfile::macos), slot(2, OsProfile::linux_os, " \t Studio Mac \n"),
         slot(2, OsProfile::windows, "B")}},
       {{slot(0), slot(1), slot(2, OsProfile::linux_os, "Studio Mac"), slot(3)}}},
      {"sorted",
       {{slot(3, OsProfile::ios), slot(1, OsProfile::android), slot(0, OsProfile::macos)}},
       {{slot(0, OsProfile::macos), slot(1, OsProfile::android), slot(2), slot(3, OsProfile::ios)}}},
      {"blank and empty names become none",
       {{slot(0, OsProfile::unset, ""), slot(1, OsProfile::unset, "\xE2\x80\x83\xC2\xA0 "), slot(2), slot(3)}},
       defaults},
      {"Unicode white space trimmed, inner kept",
       {{slot(1, OsProfile::windows, "\xE3\x80\x80Work PC\xE2\x80\xA8")}},
       {{slot(0), slot(1, OsProfile::windows, "Work PC"), slot(2), slot(3)}}},
      {"index 255", {{slot(255, OsProfile::ios, "x")}}, defaults},
  };
  // Normalising can't fail, so each row compares the result directly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_slot_profiles(c.in), c.out);
  }
}

// ensure_slot returns a reference into the list: to the entry with that index if there is one,
// otherwise to a new unset entry put in at its sorted place.
TEST(SlotProfiles, EnsureSlot) {
  StoredSlotProfiles record{{slot(2, OsProfile::linux_os, "A")}};
  StoredSlot& existing = ensure_slot(record, 2);
  EXPECT_EQ(existing, slot(2, OsProfile::linux_os, "A"));
  existing.os_profile = OsProfile::ios;
  EXPECT_EQ(record.slots.at(0).os_profile, OsProfile::ios) << "the entry itself, not a copy";

  // Inserting may move the entries, so `existing` isn't used after this call.
  StoredSlot& added = ensure_slot(record, 0);
  EXPECT_EQ(added, slot(0));
  // Slot 0 now stands before slot 2. Writing through the reference shows that it names the new
  // entry at its final place.
  added.host_name = "B";
  EXPECT_EQ(record, (StoredSlotProfiles{{slot(0, OsProfile::unset, "B"), slot(2, OsProfile::ios, "A")}}));

  // Inserting re-sorts the whole list (stably), entries above 3 included.
  StoredSlotProfiles unsorted{{slot(9), slot(3, OsProfile::macos), slot(3, OsProfile::ios)}};
  // The two entries for slot 3 keep their order, macos before ios, and slot 9 moves from the front
  // to the end. Nothing is dropped, unlike in normalize_slot_profiles.
  ensure_slot(unsorted, 1);
  EXPECT_EQ(unsorted, (StoredSlotProfiles{{slot(1), slot(3, OsProfile::macos), slot(3, OsProfile::ios), slot(9)}}));
}

// The conversion keeps the order it is given, here slot 1 before slot 0, and writes a missing name
// as an explicit null. Sorting and filling in are left to normalisation.
TEST(SlotProfiles, ValueForm) {
  const json::Value value =
      slot_profiles_to_value(StoredSlotProfiles{{slot(1, OsProfile::windows, "Work"), slot(0, OsProfile::macos)}});
  EXPECT_EQ(value, *json::parse(R"({"slots": [{"slot_index": 1, "host_name": "Work", "os_profile": "windows"},
                                              {"slot_index": 0, "host_name": null, "os_profile": "macos"}]})"));
  // The value reads back into the same well-formed list.
  auto back = slot_profiles_from_value(slot_profiles_to_value(default_slot_profiles()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, default_slot_profiles());
}

// The list is normalised first and the lengths are checked afterwards. So 128 bytes with two
// spaces on each side pass although 132 were sent, a long name on slot 4 vanishes along with its
// slot, and of the long names on slots 3 and 2 the one on slot 2 is reported, though it comes
// second in the text.
TEST(SlotProfiles, FromValueTable) {
  // These two lengths lie on either side of the limit: 128 bytes is the longest name accepted.
  const std::string n128(128, 'n');
  const std::string n129(129, 'n');
  // The default list with just one name set, which is what normalising a single unset slot with
  // that name gives.
  auto named = [](std::uint8_t index, const std::string& name) {
    StoredSlotProfiles p = default_slot_profiles();
    p.slots.at(index).host_name = name;
    return p;
  };
  struct Case {
    const char* name;
    std::string text;
    // For an error this is only the start of the message.
    std::expected<StoredSlotProfiles, std::string> want;
  } cases[] = {
      {"object, normalised", R"({"slots": [{"slot_index": 2, "host_name": " Lab ", "os_profile": "linux"}]})",
       [] {
         StoredSlotProfiles p = default_slot_profiles();
         p.slots[2] = slot(2, OsProfile::linux_os, "Lab");
         return p;
       }()},
      {"one-element array", R"([[[1, "Pad", "ios"]]])",
       [] {
         // The value is positional at each level: the outer array stands for the object, its one
         // element is the slot list, and the slot gives index, name and profile in that order.
         StoredSlotProfiles p = default_slot_profiles();
         p.slots[1] = slot(1, OsProfile::ios, "Pad");
         return p;
       }()},
      {"unknown members ignored", R"({"slots": [], "extra": true})", default_slot_profiles()},
      {"128 bytes after trimming", R"({"slots": [{"slot_index": 1, "host_name": "  )" + n128 + R"(  ",
          "os_profile": "unset"}]})",
       named(1, n128)},
      {"129 bytes", R"({"slots": [{"slot_index": 1, "host_name": ")" + n129 + R"(", "os_profile": "unset"}]})",
       std::unexpected("slot profiles: slot 1's name is longer than 128 bytes")},
      {"first long name in index order",
       R"({"slots": [{"slot_index": 3, "host_name": ")" + n129 + R"(", "os_profile": "unset"},
                     {"slot_index": 2, "host_name": ")" +
           n129 + R"(", "os_profile": "unset"}]})",
       std::unexpected("slot profiles: slot 2's name is longer than 128 bytes")},
      {"long name on a dropped slot", R"({"slots": [{"slot_index": 4, "host_name": ")" + n129 + R"(",
          "os_profile": "unset"}]})",
       default_slot_profiles()},
      {"200 bytes of two-byte characters",
       R"({"slots": [{"slot_index": 1, "host_name": ")" + std::string(100 * 1, 'x') + std::string(50, ' ') +
           [] {
             std::string s;
             // These add 100 bytes to the 100 letters and 50 spaces before them. The limit counts
             // bytes, and the spaces inside a name aren't trimmed, so 250 bytes are too many.
             for (int i = 0; i < 50; ++i) s += "\xC3\xA9";
             return s;
           }() +
           R"(", "os_profile": "unset"}]})",
       std::unexpected("slot profiles: slot 1's name is longer than 128 bytes")},
      {"missing slots", R"({})", std::unexpected("slot profiles: missing field `slots`")},
      {"wrong type", R"({"slots": [{"slot_index": "1", "os_profile": "unset"}]})",
       std::unexpected("slot profiles: invalid type")},
      {"bad profile", R"({"slots": [{"slot_index": 1, "os_profile": "amiga"}]})",
       std::unexpected("slot profiles: unknown variant `amiga`")},
      {"not an object", R"("slots")", std::unexpected("slot profiles: invalid type")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = json::parse(c.text);
    // The texts must be valid JSON, so that an error further on comes from the slot reader and not
    // from the parser.
    ASSERT_TRUE(value) << c.text;
    auto got = slot_profiles_from_value(*value);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // Reader errors carry their position and the expected form after the quoted start.
      EXPECT_EQ(got.error().substr(0, c.want.error().size()), c.want.error()) << got.error();
    }
  }
}

using SlotProfilesStoreTest = SlotsTest;

// The folder is named by the part of the key after the colon, so "korrin:K1" and "ble:K1" both
// lead to K1. Sharing one handle matters because two of them on one file could overwrite each
// other's changes.
TEST_F(SlotProfilesStoreTest, OneHandlePerDeviceFolder) {
  auto a = store->document("korrin:K1");
  auto b = store->document("korrin:K1");
  auto same_folder = store->document("ble:K1");
  auto other = store->document("korrin:K2");
  ASSERT_TRUE(a && b && same_folder && other);
  // Compares the handles themselves, not what they hold, so equality means one shared object.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *same_folder) << "ids that yield one folder share its handle";
  EXPECT_NE(*a, *other);
  // Four requests for two folders leave two handles in the registry.
  EXPECT_EQ(store->handle_count(), 2u);
  EXPECT_EQ((*a)->path(), config.path() / "devices" / "K1" / "slot-profiles.json");
}

// These keys yield an empty name, a dot name or one with a path separator, and joined to the
// config path they could lead outside the device's own folder. They are refused before a handle is
// made, both when asking for the document and when loading.
TEST_F(SlotProfilesStoreTest, KeysNamingNoDeviceNeverReachTheFileSystem) {
  for (const char* key : {"", "x:..", "x:.", "a/b", "x:", "a\\b"}) {
    SCOPED_TRACE(key);
    auto document = store->document(key);
    ASSERT_FALSE(document);
    EXPECT_TRUE(document.error().is<api::SlotsError::Message>()) << document.error().display();
    auto loaded = run(store->load_within(key));
    ASSERT_FALSE(loaded);
  }
  EXPECT_EQ(store->handle_count(), 0u);
  EXPECT_FALSE(fs::exists(config.path() / "devices"));
}

// A store made from the config path alone must hand out the same object that the platform function
// returns for the bare folder name. With separate handles, a restore and a slot change could write
// the file at the same time.
TEST(SlotProfilesStoreShared, DefaultHandlesAreTheBackupRestores) {
  testing::TempDir config;
  SlotProfilesStore store(config.path());
  auto mine = store.document("usb:ABC");
  auto restores = platform::slot_records::slot_profiles_document(config.path(), "ABC");
  ASSERT_TRUE(mine && restores);
  EXPECT_EQ(*mine, *restores) << "the rollback's restore and the slot methods write through one worker";
}

TEST_F(SlotProfilesStoreTest, LoadWithin) {
  // No document: the default list; nothing is written by a load.
  auto absent = run(store->load_within("korrin:K1"));
  ASSERT_TRUE(absent) << absent.error().display();
  EXPECT_EQ(*absent, default_slot_profiles());
  EXPECT_FALSE(fs::exists(file_of("korrin:K1")));

  // A stored list comes back as stored.
  const StoredSlotProfiles stored{{slot(2, OsProfile::ios, " Pad "), slot(8)}};
  // Each part of this test uses its own device, so a handle already loaded for one can't affect
  // the next.
  ASSERT_TRUE(write_slot_profiles_file(file_of("korrin:K2"), stored));
  auto loaded = run(store->load_within("korrin:K2"));
  ASSERT_TRUE(loaded) << loaded.error().display();
  // Loading doesn't normalise: the spaces in " Pad " and the entry for slot 8 are still there.
  EXPECT_EQ(*loaded, stored);

  // A document error is the store's error, with the engine's text.
  testing::write_file(file_of("korrin:K3"), R"({"schema_version": 3, "data": {}})");
  auto newer = run(store->load_within("korrin:K3"));
  // A document that can't be read must not fall back to the default list, which is kept for a
  // missing file.
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().display().find("reports schema_version 3"), std::string::npos) << newer.error().display();
}

TEST_F(SlotProfilesStoreTest, LoadMissingItsDeadline) {
  files.hold_reads(true);
  auto load = start(store->load_within("korrin:K1"));
  // Makes sure the read has begun before the clock moves, so that it is the read that misses the
  // deadline.
  ASSERT_TRUE(files.wait_reads_entered(1));
  advance_once_asleep(std::chrono::seconds(5));
  auto outcome = finish(std::move(load));
  // Let go before the assertions, because one that fails returns at once and would leave the read
  // held.
  files.hold_reads(false);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(),
            "the stored document at " + file_of("korrin:K1").string() + " couldn't be read within 5s");
}

TEST_F(SlotProfilesStoreTest, LateSaveThatFailsIsAnnouncedOnce) {
  testing::LogCapture logs;
  // One subscription spans both cases, so an announcement wrongly sent for the first would still
  // be found in the second.
  auto lost = store->subscribe_lost_changes();
  auto document = *store->document("korrin:K1");

  // The write that succeeds comes first and must stay silent; the one that fails must send the
  // key.
  struct Case {
    bool fail;
    bool announced;
  } cases[] = {{false, false}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    files.fail_writes(c.fail);
    files.hold_writes(true);
    // The counter runs on from case to case, so the wait below is for one write more than this.
    const int before = files.writes_entered();
    // Submitted and handed over on the runtime: the worker runs on its blocking pool and the
    // follower needs a runtime to watch the write.
    run([&]() -> asio::awaitable<void> {
      auto answer = document->submit(default_slot_profiles());
      // Hands the unanswered save to the store, which follows it under this key from here on.
      store->spawn_pending_save("korrin:K1", persistence::PendingSave(document->path(), std::move(answer)));
      // Nothing else in the lambda makes it a coroutine, so this statement is needed even though
      // it is the last.
      co_return;
    }());
    ASSERT_TRUE(files.wait_writes_entered(before + 1));
    // The write is released only after the save has been handed over, so its result arrives when
    // nobody but the follower is waiting for it.
    files.hold_writes(false);
    if (c.announced) {
      auto key = run(lost.receive());
      ASSERT_TRUE(key);
      EXPECT_EQ(*key, "korrin:K1");
      // The log line may come a little after the key, so the test polls for it; the count of 1
      // also rules out a second one.
      EXPECT_TRUE(testing::eventually([&] {
        return logs.count(
                   "a stored document's write failed after its save was answered; announcing what the store "
                   "holds") == 1;
      }));
    } else {
      // The successful write's answer reaches the follower; it sends nothing.
      ASSERT_TRUE(testing::eventually([&] { return !document->worker_running(); }));
    }
  }
  // Both cases use the same key. Had the successful save sent one too, the receive above would
  // have taken it and the failed save's key would still be waiting here.
  EXPECT_FALSE(lost.try_receive()) << "one key per failed save";
}

}  // namespace
}  // namespace scrivanta::ipc_server::slots::test
