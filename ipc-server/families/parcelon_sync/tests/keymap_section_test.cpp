// The keymap section with a keyboard attached (a fake Korrin session behind the real device
// manager and keymap transactions): the live keymap is the snapshot, the account's keymap is
// written only over the value the pass read, and only Korrin keyboards count as attached.
#include <gtest/gtest.h>

#include <fstream>

#include "../../keymap/tests/keymap_txn_fixture.hpp"
#include "scrivanta/ipc_server/parcelon_sync/section_handlers.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sync_pass.hpp"
#include "scrivanta/ipc_server/slot_profiles_section.hpp"

namespace scrivanta::ipc_server::parcelon_sync {
namespace {

using keymap::test::kDeviceId;
using keymap::test::KeymapTxnTest;
namespace dd = device_driver;
namespace ds = platform::device_storage;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;

class KeymapSection : public KeymapTxnTest {
 protected:
  KeymapSection() {
    parts_.manager = manager;
    parts_.storage = storage;
    // A clean review: the guardrails themselves are the keymap family's to test.
    parts_.review_keymap = [](const protocol::Keymap&) { return std::size_t{0}; };
    sections_ = device_sections(parts_, "S1");
  }
  const SectionHandler& keymap_handler() const { return *sections_.at(0).handler; }

  DeviceSectionParts parts_;
  SectionList sections_;
};

TEST_F(KeymapSection, OnlyAKorrinKeyboardCountsAsAttached) {
  auto drafting = FakeSession::create(FakeSessionConfig::drafting(dd::DeviceFamily::sarnetor, "DR-1", "D1"));
  run(manager->register_session(drafting));
  auto devices = run(manager->list_devices());
  std::optional<std::string> drafting_folder;
  for (const auto& device : devices) {
    if (device.family != dd::DeviceFamily::korrin) drafting_folder = ds::device_dir_name(device.device_id);
  }
  ASSERT_TRUE(drafting_folder);
  EXPECT_EQ(run(attached_device_by_storage_id(*manager, "S1")), std::optional<std::string>(kDeviceId));
  EXPECT_EQ(run(attached_device_by_storage_id(*manager, *drafting_folder)), std::nullopt);
  EXPECT_EQ(run(attached_device_by_storage_id(*manager, "S9")), std::nullopt);
}

// A drafting device's folder may hold a keymap file; with that device attached the folder is still
// not a keyboard's. Unattached folders count by their files.
TEST_F(KeymapSection, OnlyKeyboardFoldersBecomeDeviceScopes) {
  auto drafting = FakeSession::create(FakeSessionConfig::drafting(dd::DeviceFamily::sarnetor, "DR-1", "D1"));
  run(manager->register_session(drafting));
  std::optional<std::string> drafting_folder;
  for (const auto& device : run(manager->list_devices())) {
    if (device.family != dd::DeviceFamily::korrin) drafting_folder = ds::device_dir_name(device.device_id);
  }
  ASSERT_TRUE(drafting_folder);
  for (const std::string& folder : {*drafting_folder, std::string("S7")}) {
    auto keymap = ds::keymap_path(root(), folder);
    ASSERT_TRUE(keymap);
    std::filesystem::create_directories(keymap->parent_path());
    std::ofstream(*keymap) << "{}";
  }
  std::filesystem::create_directories(root() / "devices" / "S8");

  struct Case {
    std::string folder;
    bool keyboard;
  };
  const Case cases[] = {
      {"S1", true},               // the attached Korrin
      {*drafting_folder, false},  // attached drafting device, keymap file present
      {"S7", true},               // nothing attached, keymap file present
      {"S8", false},              // nothing attached, no keyboard documents
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(is_keyboard_folder(manager.get(), root(), c.folder)), c.keyboard) << c.folder;
  }
  EXPECT_TRUE(run(is_keyboard_folder(nullptr, root(), "S7")));
  // Without the device list the files decide.
  EXPECT_TRUE(run(is_keyboard_folder(nullptr, root(), *drafting_folder)));
}

TEST_F(KeymapSection, TheLiveKeymapIsAdoptedOverOnlyWhenItIsWhatThePassRead) {
  auto live = run(keymap_handler().snapshot());
  ASSERT_TRUE(live && *live) << (live ? "none" : live.error());
  auto account = keymap_to_value(edited("account"));
  ASSERT_TRUE(account);

  auto changed = run(keymap_handler().apply(*account, *keymap_to_value(edited("elsewhere"))));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, ApplyOutcome::ChangedHere);
  EXPECT_EQ(run(keymap_handler().snapshot()).value(), *live);

  auto adopted = run(keymap_handler().apply(*account, **live));
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_EQ(*adopted, ApplyOutcome::Adopted);
  auto now = run(keymap_handler().snapshot());
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((**now)["layers"], (*account)["layers"]);
  auto stored = run(stored_keymap_value(storage, "S1"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored)["layers"], (*account)["layers"]);
}

TEST_F(KeymapSection, AFlaggedAccountKeymapIsNotWritten) {
  parts_.review_keymap = [](const protocol::Keymap&) { return std::size_t{2}; };
  sections_ = device_sections(parts_, "S1");
  auto live = run(keymap_handler().snapshot());
  ASSERT_TRUE(live && *live);
  auto refused = run(keymap_handler().apply(*keymap_to_value(edited("account")), **live));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("import review"), std::string::npos) << refused.error();
  EXPECT_EQ(run(keymap_handler().snapshot()).value(), *live);
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon_sync
