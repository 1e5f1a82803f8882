// Device folder names, the path builders' checks, the folder listing, the shared handles and the
// UTC formatter.

#include "scrivanta/platform/stores/device_storage.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "scrivanta/platform/stores/slot_records.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform::device_storage {
namespace {

namespace fs = std::filesystem;

// Counts files and folders at any depth below root, but not root itself. The default-constructed
// iterator marks the end of the walk.
std::size_t count_entries(const fs::path& root) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

TEST(DeviceDirName, FromDeviceIds) {
  // A dir ending in '-' is only a prefix: the test then checks the length and leaves the 16 hash
  // characters open. The other rows must match in full.
  struct Case {
    std::string id, dir;
  } cases[] = {
      {"x:ABC123", "ABC123"},
      {"abc_DEF-9", "abc_DEF-9"},
      {"usb:korrin:SER-1", "SER-1"},
      {"x:ab.cd", "abcd-d7524208a080762d"},
      {"usb:", "dev-7d6442e40328a9c1"},
      {"", "dev-cbf29ce484222325"},
      {"x:" + std::string(40, 'a') + ".", std::string(32, 'a') + "-"},
      // A valid suffix beyond the folder-name bound is cleaned and hashed like any other.
      {"x:" + std::string(65, 'b'), std::string(32, 'b') + "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::string dir = device_dir_name(c.id);
    if (c.dir.ends_with('-')) {
      EXPECT_TRUE(dir.starts_with(c.dir)) << dir;
      // For the forty a's, the cleaned part is cut to 32, so the name has 32 + 1 + 16 = 49
      // characters, within the limit of 64 that validate_serial allows.
      EXPECT_EQ(dir.size(), c.dir.size() + 16);
    } else {
      EXPECT_EQ(dir, c.dir);
    }
    // Whatever the id, the derived name has to pass the check that the path builders apply to a
    // folder name.
    EXPECT_TRUE(validate_serial(dir));
  }
}

TEST(ValidateSerial, RefusesWhatCouldLeaveTheFolder) {
  // The explicit length 3 keeps the NUL and the b; built from the bare literal, the string would
  // stop at "a", which is a valid name. A dot is refused even inside a name, as in a.json.
  for (std::string name :
       {std::string(""), std::string(".."), std::string("."), std::string("a/b"), std::string("a b"),
        std::string("\xC3\xA9"), std::string("a.json"), std::string(65, 'a'), std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    auto r = validate_serial(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid device serial `" + name +
                                       "` \xE2\x80\x94 must be non-empty and may not contain path separators");
  }
  // 64 characters is the longest accepted name; the table above refuses 65.
  EXPECT_TRUE(validate_serial(std::string(64, 'a')));
}

TEST(DevicePaths, BuiltInsideTheDevicesFolderOnly) {
  const fs::path root = "/cfg";
  EXPECT_EQ(*keymap_path(root, "ABC"), "/cfg/devices/ABC/keymap.json");
  EXPECT_EQ(*keymap_history_path(root, "ABC"), "/cfg/devices/ABC/history/keymap.jsonl");
  EXPECT_EQ(*layer_rules_path(root, "ABC"), "/cfg/devices/ABC/layer-rules.json");
  EXPECT_EQ(*identity_path(root, "ABC"), "/cfg/devices/ABC/identity.json");
  EXPECT_EQ(*slot_profiles_path(root, "ABC"), "/cfg/devices/ABC/slot-profiles.json");
  // An empty name matters as much as "..": joined to the path it would add no folder, and the
  // device's files would land directly in devices.
  for (const char* bad : {"..", ".", "a/b", "", "../x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(keymap_path(root, bad));
    EXPECT_FALSE(device_dir_path(root, bad));
  }
}

TEST(DeviceIds, ThoseThatNameNoDeviceNeverTouchAStore) {
  // dir is declared first so that it is destroyed last, after the storage and the runtime that use
  // it.
  testing::TempDir dir;
  runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  DeviceStorage storage(dir.path());
  // checked_device_dir_name is stricter than device_dir_name, which turns "" and "usb:" into dev-
  // names. Length 5 keeps the NUL and the b in the last id.
  for (std::string id : {std::string("x:.."), std::string("x:."), std::string("a/b"), std::string(""),
                         std::string("usb:"), std::string("x:a\\b"), std::string("x:a\0b", 5)}) {
    SCOPED_TRACE(id);
    auto checked = checked_device_dir_name(id);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(std::holds_alternative<DeviceStoreError::InvalidSerial>(checked.error().variant()));
    auto restored =
        rt.block_on(slot_records::restore_slot_profiles(dir.path(), id, R"({"schema_version":1,"data":{"slots":[]}})"));
    ASSERT_TRUE(restored);
    EXPECT_FALSE(*restored);
  }
  for (const char* folder : {"..", ".", "a/b", ""}) {
    // Two results are nested: the outer one must hold, meaning the task ran, and the inner one
    // carries the store's refusal.
    auto loaded = rt.block_on(storage.load_keymap(folder));
    ASSERT_TRUE(loaded);
    ASSERT_FALSE(*loaded);
    EXPECT_TRUE(std::holds_alternative<DeviceStoreError::InvalidSerial>(loaded->error().variant()));
    auto saved = rt.block_on(storage.save_keymap(folder, protocol::Keymap::factory_default("x"), "keymap.set"));
    ASSERT_TRUE(saved);
    EXPECT_FALSE(*saved);
    EXPECT_FALSE(storage.layer_rules_document(folder));
  }
  // Not even an empty devices folder may be left by the refused calls, the saves included.
  EXPECT_EQ(count_entries(dir.path()), 0u) << "nothing was created";
  EXPECT_EQ(*checked_device_dir_name("usb:ABC"), "ABC");
  EXPECT_EQ(*checked_device_dir_name("x:ab.cd"), "abcd-d7524208a080762d");
}

TEST(ListDeviceDirs, FoldersOnlySortedByBytes) {
  testing::TempDir dir;
  EXPECT_TRUE(list_device_dirs(dir.path())->empty()) << "no devices folder";
  const fs::path devices = dir.path() / "devices";
  for (const char* name : {"b", "A", "a"}) fs::create_directories(devices / name);
  std::ofstream(devices / "z.json") << "{}";
  // The link leads to a real folder, so a check that follows links would list it. It has to be
  // judged as a link and left out, like the plain file z.json.
  fs::create_directory_symlink(devices / "b", devices / "link");
  auto listed = list_device_dirs(dir.path());
  ASSERT_TRUE(listed);
  // Byte order puts A (0x41) before a (0x61); an order that ignores case would not settle these
  // two.
  EXPECT_EQ(*listed, (std::vector<std::string>{"A", "a", "b"}));
}

TEST(DocumentHandles, OnePerDeviceAndKind) {
  testing::TempDir dir;
  DeviceStorage keymaps(dir.path()), layer_rules(dir.path());
  // Asking twice for the same device must give the same handle, so that users of one document
  // share it.
  EXPECT_EQ(*keymaps.keymap_document("ABC"), *keymaps.keymap_document("ABC"));
  EXPECT_NE(*keymaps.keymap_document("ABC"), *keymaps.keymap_document("ABD"));
  EXPECT_EQ(*layer_rules.layer_rules_document("ABC"), *layer_rules.layer_rules_document("ABC"));
  EXPECT_NE((*keymaps.keymap_document("ABC"))->path(), (*layer_rules.layer_rules_document("ABC"))->path());
  EXPECT_EQ((*keymaps.keymap_document("ABC"))->context().history_path, dir.path() / "devices/ABC/history/keymap.jsonl");
  // The two spellings differ as strings but are equal as fs::path values, so the lookup cannot go
  // by the raw text.
  EXPECT_EQ(identity_document(dir.path() / "devices/ABC/identity.json"),
            identity_document(dir.path() / "devices//ABC/identity.json"))
      << "a doubled separator names the same document";
}

TEST(Iso8601FromMillis, Table) {
  // The rows cover the epoch with its fraction padded to 000, the leap day of 2000 (a century year
  // divisible by 400), a nonzero fraction of 123 ms, and the last millisecond with a four-digit
  // year.
  struct Case {
    std::uint64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {1700000000123, "2023-11-14T22:13:20.123Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso8601_from_millis(c.ms), c.text);
}

}  // namespace
}  // namespace scrivanta::platform::device_storage
