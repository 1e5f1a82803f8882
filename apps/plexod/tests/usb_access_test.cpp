// The USB access tracker: which refused devices it records, when their families enter the
// published `refused` list, and when they leave it; and the aged-entry selection behind it.

#include "scrivanta/plexod/devices/usb_access_tracker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace scrivanta::plexod::devices {
namespace {

using namespace std::chrono_literals;
using protocol::DeviceFamily;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Document = UsbAccessTracker::Document;
using ipc_server::state_doc::UsbAccess;

struct Aged {
  runtime::Clock::time_point recorded;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint8_t tag = 0;
};

// Age is counted in whole seconds and must exceed 2, so the real threshold is 3.0 s: 2999 ms
// truncates to 2 and stays out, while 3000 ms and 3001 ms count as 3 and get in.
TEST(KeysOlderThan2s, SelectsEntriesAtLeastThreeWholeSecondsOldInKeyOrder) {
  const runtime::Clock::time_point now(std::chrono::hours(5));
  const std::map<std::string, Aged> map{
      {"d", {now - 3s, 1, 2, 4}},      // exactly 3.0 s
      {"a", {now - 2900ms, 1, 2, 1}},  // 2.9 s: two whole seconds
      {"c", {now - 10min, 0, 0, 3}},   // long ago
      {"b", {now + 5s, 0, 0, 2}},      // in the future
      {"e", {now - 2999ms, 0, 0, 5}},  // just short
      {"f", {now - 3001ms, 0, 0, 6}},
  };
  // The tags come back in the order of the map's keys, not by age or insertion: c, d, f give 3, 4,
  // 6. The entry stamped 5 s ahead of `now` has a negative age and is left out.
  EXPECT_THAT(keys_older_than_2s(map, now, &Aged::recorded, &Aged::tag), ElementsAre(3, 4, 6));
  EXPECT_THAT(keys_older_than_2s(std::map<std::string, Aged>{}, now, &Aged::recorded, &Aged::tag), IsEmpty());
}

// An empty `family` means the key must be turned down, whether it is malformed or simply names a
// device outside the known families.
struct KeyCase {
  std::string key;
  std::optional<DeviceFamily> family;
};

class FamilyOfKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(FamilyOfKey, ReadsVendorAndProductAsHexadecimal) {
  EXPECT_EQ(usb_family_of_key(GetParam().key), GetParam().family) << GetParam().key;
}

// Accepted spellings include upper case, a leading plus, extra leading zeros and a missing serial
// part. Numbers wider than 16 bits must be refused, not cut down: 139b6 and 10041 would otherwise
// shrink to 39b6 and 0041 and match a real keyboard. The explicit length 16 keeps the bytes after
// the embedded NUL in the key.
INSTANTIATE_TEST_SUITE_P(
    Keys, FamilyOfKey,
    ::testing::Values(KeyCase{"39b6:0041:KB-001", DeviceFamily::korrin},
                      KeyCase{"39b6:0141:KB-001", DeviceFamily::korrin}, KeyCase{"39B6:0013:", DeviceFamily::sarnetor},
                      KeyCase{"+39b6:+0021:x", DeviceFamily::wendal}, KeyCase{"0039b6:0031", DeviceFamily::ostrel},
                      KeyCase{std::string("39b6:0041:\xff\x00:/..", 16), DeviceFamily::korrin},
                      KeyCase{"39b6:0042:x", std::nullopt}, KeyCase{"1234:0041:x", std::nullopt},
                      KeyCase{"39b6", std::nullopt}, KeyCase{":0041:x", std::nullopt}, KeyCase{"39b6::x", std::nullopt},
                      KeyCase{"-39b6:0041:x", std::nullopt}, KeyCase{"139b6:0041:x", std::nullopt},
                      KeyCase{"39b6:10041:x", std::nullopt}, KeyCase{"39b6:00zz:x", std::nullopt},
                      KeyCase{"+:0041:x", std::nullopt}, KeyCase{"", std::nullopt}));

// The document starts at version 1 with an empty list, so the version tells how often the tracker
// has published. `doc` must stay declared above `tracker`, which is constructed from it.
class TrackerTest : public ::testing::Test {
 protected:
  std::vector<DeviceFamily> refused() const { return doc->snapshot()->value.refused; }
  std::uint32_t version() const { return doc->snapshot()->version; }

  runtime::ManualClock clock;
  std::shared_ptr<Document> doc = Document::create(UsbAccess{{}, "install the rules"});
  UsbAccessTracker tracker{doc, clock};
};

TEST_F(TrackerTest, AFamilyIsPublishedOnceRefusedForThreeSeconds) {
  const auto t0 = clock.now();
  tracker.note_usb_access_denied("39b6:0041:KB-1", "scrivanta-plexod.devices", t0);
  EXPECT_THAT(refused(), IsEmpty());
  EXPECT_EQ(version(), 1u);  // nothing changed, nothing published
  tracker.note_usb_access_denied("39b6:0041:KB-1", "scrivanta-plexod.devices", t0 + 2900ms);
  EXPECT_THAT(refused(), IsEmpty());
  // The first refusal's time holds: the third one, 3 s after the first, publishes.
  tracker.note_usb_access_denied("39b6:0041:KB-1", "scrivanta-plexod.devices", t0 + 3s);
  EXPECT_THAT(refused(), ElementsAre(DeviceFamily::korrin));
  EXPECT_EQ(doc->snapshot()->value.setup_command, "install the rules");
  EXPECT_EQ(tracker.refused_devices().at("39b6:0041:KB-1").since, t0);
  // Three refusals make one publication: only the call that changed the list raised the version.
  EXPECT_EQ(version(), 2u);
}

TEST_F(TrackerTest, ListsOneFamilyPerDeviceInKeyOrder) {
  const auto t0 = clock.now();
  tracker.note_usb_access_denied("39b6:0041:B", "scrivanta-plexod.devices", t0);
  tracker.note_usb_access_denied("39b6:0021:W", "scrivanta-plexod.devices-drafting", t0);
  tracker.note_usb_access_denied("39b6:0041:A", "scrivanta-plexod.devices", t0 + 1s);
  // This call names only B, yet it brings in each entry that is old enough by then: B and W at 4
  // s, A at exactly 3 s. The list follows key order, so 0021 precedes 0041, and two devices of one
  // family give two entries.
  tracker.note_usb_access_denied("39b6:0041:B", "scrivanta-plexod.devices", t0 + 4s);
  EXPECT_THAT(refused(), ElementsAre(DeviceFamily::wendal, DeviceFamily::korrin, DeviceFamily::korrin));
}

TEST_F(TrackerTest, ForgettingAKeyDropsItsFamilyAtOnce) {
  const auto t0 = clock.now();
  tracker.note_usb_access_denied("39b6:0041:A", "scrivanta-plexod.devices", t0);
  clock.advance(5s);
  tracker.note_usb_access_denied("39b6:0041:A", "scrivanta-plexod.devices", clock.now());
  ASSERT_THAT(refused(), ElementsAre(DeviceFamily::korrin));
  tracker.forget_usb_access("39b6:0041:A");
  EXPECT_THAT(refused(), IsEmpty());
  EXPECT_TRUE(tracker.refused_devices().empty());
  const auto before = version();
  // Forgetting a key that was never recorded must not publish, or followers would be woken for an
  // unchanged list.
  tracker.forget_usb_access("39b6:0041:never-seen");
  EXPECT_EQ(version(), before);
}

TEST_F(TrackerTest, PruningDropsOnlyTheSourcesDevicesThatLeft) {
  const auto t0 = clock.now();
  tracker.note_usb_access_denied("39b6:0041:A", "scrivanta-plexod.devices", t0);
  tracker.note_usb_access_denied("39b6:0041:B", "scrivanta-plexod.devices", t0);
  tracker.note_usb_access_denied("39b6:0013:S", "scrivanta-plexod.devices-drafting", t0);
  // Pruning compares the listing only with entries noted under the same source name: A is missing
  // from it and goes, while S belongs to the other source and stays. The pass also publishes by
  // the time it is given, so B and S, now 3 s old, enter the list without a further refusal.
  tracker.prune_usb_access("scrivanta-plexod.devices", {"39b6:0041:B"}, t0 + 3s);
  EXPECT_THAT(refused(), ElementsAre(DeviceFamily::sarnetor, DeviceFamily::korrin));
  EXPECT_EQ(tracker.refused_devices().size(), 2u);
  EXPECT_FALSE(tracker.refused_devices().contains("39b6:0041:A"));
}

TEST_F(TrackerTest, DevicesOfOtherMakersAndProductsAreNotRecorded) {
  const auto t0 = clock.now();
  for (const char* key : {"39b6:0042:X", "046d:c52b:Y", "garbage", ""}) {
    tracker.note_usb_access_denied(key, "scrivanta-plexod.devices", t0);
    // Ten seconds is well past the threshold, so a key wrongly recorded by the first call would be
    // published here.
    tracker.note_usb_access_denied(key, "scrivanta-plexod.devices", t0 + 10s);
  }
  EXPECT_TRUE(tracker.refused_devices().empty());
  EXPECT_THAT(refused(), IsEmpty());
  EXPECT_EQ(version(), 1u);
}

}  // namespace
}  // namespace scrivanta::plexod::devices
