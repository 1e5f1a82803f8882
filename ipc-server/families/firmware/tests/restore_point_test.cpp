// The restore point written before an install and the keymap put back after one that cleared it,
// through whole installs on the simulated keyboard: restored, nothing to restore, a keyboard whose
// keymap could not be read beforehand, a keymap lock held past its 30 s; and the lookup of the
// newest restore point in a history that holds other entries.

#include <gtest/gtest.h>

#include "install_fixture.hpp"
#include "scrivanta/ipc_server/firmware/restore_point.hpp"
#include "scrivanta/ipc_server/keymap_transaction.hpp"
#include "scrivanta/platform/documents/history_lines.hpp"
#include "scrivanta/platform/stores/keymap_history.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::firmware::test {
namespace {

namespace ds = platform::device_storage;
using api::FirmwareStep;
using scrivanta::testing::LogCapture;

using Overrides = std::vector<std::vector<std::pair<kw::KeyId, kw::Binding>>>;

// Each test sets up the simulated keyboard, calls attach(), runs install() and then compares the
// last step, the keyboard and the backup history. The helpers return copies, so a value taken
// before the install can be compared with one taken after it.
class RestorePoint : public InstallFixture {
 protected:
  // A keyboard of four layers holding one binding of its own on the base layer.
  void customised_keyboard() {
    // hold_keymap(4) has to come first: the next statement dereferences keymap_layers and indexes
    // layer 0.
    keyboard.configure([](SimKeyboard::State& s) {
      s.hold_keymap(4);
      (*s.keymap_layers)[0].emplace_back(kw::KeyId{kw::KeyId::Matrix{2, 3}},
                                         kw::Binding{kw::Binding::Keycode{0, 0x1D}});
    });
  }
  // Works only once hold_keymap has given the state its layers, since the optional value is
  // dereferenced unchecked.
  Overrides overrides() const { return *keyboard.state().keymap_layers; }
  std::string folder() const { return ds::device_dir_name(device_id); }
  // ASSERT macros need a void function, so a failure is recorded with EXPECT here. An unreadable
  // history comes back as an empty list, which the callers' size checks then reject.
  std::vector<platform::history::HistoryEntry> backups() const {
    auto path = ds::backup_history_path(ds::DeviceStorage(home.path()), folder());
    EXPECT_TRUE(path);
    auto entries = platform::history::read_entries(*path);
    EXPECT_TRUE(entries);
    return entries ? *entries : std::vector<platform::history::HistoryEntry>{};
  }
  Bytes bundle() { return make_bundle(signers, kNewText, SimKeyboard::firmware_image(kNew, 300)); }
};

// The full path: the snapshot is written, the restart clears the keymap, and the snapshot's keymap
// is written back.
TEST_F(RestorePoint, AKeymapClearedByTheUpdateIsPutBackFromTheRestorePoint) {
  customised_keyboard();
  keyboard.configure([](SimKeyboard::State& s) { s.restart_clears_keymap = true; });
  attach();
  // Taken after attach() and before install(), so it is the state the restore has to reproduce.
  const Overrides before = overrides();
  LogCapture logs;

  auto events = install(bundle());

  auto entries = backups();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "pre-update");
  EXPECT_EQ(entries[0].summary, "before firmware update");
  EXPECT_EQ(entries[0].payload.device_id, device_id);
  ASSERT_TRUE(entries[0].payload.keymap);
  // A stored keymap that is not the plain default shows it was read before the restart cleared the
  // keyboard.
  EXPECT_FALSE(is_cleared_keymap(*entries[0].payload.keymap, device_id));
  EXPECT_EQ(entries[0].payload.focus_profiles, std::nullopt);

  ASSERT_FALSE(events.empty());
  // The closing text is built from the entry's own timestamp, so the step shown to the user and
  // the history must name the same restore point.
  EXPECT_EQ(events.back(), (Step{FirmwareStep::done, std::nullopt, 100, restored_text(entries[0].timestamp_ms)}))
      << describe(events);
  EXPECT_EQ(overrides(), before) << "the keyboard holds its keymap again";
  // at(0) throws when no such line was logged, which fails the test instead of reading past the
  // end.
  EXPECT_EQ(logs.with_message("post-update settings were cleared; auto-restored keymap from pre-update snapshot")
                .at(0)
                .field("snapshot_ms"),
            std::to_string(entries[0].timestamp_ms));
}

// The two flags say whether the keymap differs from the default before the install, and whether
// the restart clears it.
struct NoRestoreCase {
  const char* name;
  bool customised;
  bool cleared_by_update;
};

class NoRestore : public RestorePoint, public ::testing::WithParamInterface<NoRestoreCase> {};

// Neither case needs a restore: a customised keymap that survives is intact, and a default one
// that is cleared is still the default.
TEST_P(NoRestore, NothingIsPutBackAndTheInstallEndsDone) {
  const auto& c = GetParam();
  if (c.customised)
    customised_keyboard();
  else
    keyboard.configure([](SimKeyboard::State& s) { s.hold_keymap(4); });
  // A second configure call adds to the state set above; it leaves the layers as they are.
  keyboard.configure([&](SimKeyboard::State& s) { s.restart_clears_keymap = c.cleared_by_update; });
  attach();
  const Overrides before = overrides();
  LogCapture logs;
  auto events = install(bundle());
  ASSERT_FALSE(events.empty());
  // The missing text separates this ending from both a restore and a failed restore, which finish
  // as done with a text.
  EXPECT_EQ(events.back(), (Step{FirmwareStep::done, std::nullopt, 100, std::nullopt})) << describe(events);
  // A write that was tried and failed would also leave the keymap equal to `before`, so the log is
  // checked for such an attempt.
  EXPECT_TRUE(logs.with_message("auto-restore write_keymap did not apply").empty());
  EXPECT_EQ(overrides(), before);
}

// The case's name becomes the last part of the test's name, so it must be unique within the list.
INSTANTIATE_TEST_SUITE_P(Keymaps, NoRestore,
                         ::testing::Values(NoRestoreCase{"customised_and_kept", true, false},
                                           NoRestoreCase{"default_before_and_after", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed read does not stop the install: the history still gets its entry, without a keymap, and
// after the restart there is nothing to put back.
TEST_F(RestorePoint, AKeymapUnreadableBeforeTheUpdateGivesARestorePointWithoutOne) {
  keyboard.configure([](SimKeyboard::State& s) {
    s.hold_keymap(4);
    // The keymap is cleared as well, so the install ends without a restore only because the
    // snapshot holds none.
    s.restart_clears_keymap = true;
  });
  attach();
  // The first keymap request of the install is refused; the keyboard answers the later ones.
  keyboard.script(kw::kPrimaryNode, kw::wire_id(kw::PrimaryEndpoint::KeymapGet), {{SimKeyboard::Action::Error, 2}});
  LogCapture logs;

  auto events = install(bundle());

  EXPECT_EQ(logs.with_message("pre-update keymap read failed; snapshot will omit keymap").size(), 1u);
  auto entries = backups();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].payload.keymap, std::nullopt);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Step{FirmwareStep::done, std::nullopt, 100, std::nullopt})) << describe(events);
}

// The restore needs the device's keymap lock. When the lock does not come free in time, the
// install still ends as done, with a text saying the keymap was not restored.
TEST_F(RestorePoint, AKeymapLockHeldThirtySecondsLeavesTheRestoreToTheUser) {
  customised_keyboard();
  keyboard.configure([](SimKeyboard::State& s) { s.restart_clears_keymap = true; });
  attach();
  auto lock = keymap::device_keymap_lock(device_id);
  ASSERT_TRUE(lock);
  // The result is kept in a named variable so that the lock stays held until the test ends.
  auto held = run((*lock)->lock());  // another keymap change that does not end
  LogCapture logs;

  // Naming the lock's wait among the steps lets the test's clock move past it, so the thirty
  // seconds cost no real time.
  auto events = install(bundle(), {500ms, keymap::kKeymapLockWait});

  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Step{FirmwareStep::done, std::nullopt, 100, std::string(kNotRestoredText)}))
      << describe(events);
  auto warned = logs.with_message("auto-restore write_keymap did not apply");
  ASSERT_EQ(warned.size(), 1u);
  // The logged cause ties the warning to the busy lock and not to a write the keyboard refused.
  EXPECT_EQ(warned[0].field("other"), keymap::KeymapBusy::kText);
  // customised_keyboard() put one binding on this layer, so an empty layer means it was cleared
  // and not written back.
  EXPECT_TRUE(overrides()[0].empty()) << "nothing was written";
}

TEST(RestorePointLookup, TheNewestPreUpdateEntryWins) {
  scrivanta::testing::TempDir root;
  const ds::DeviceStorage storage(root.path());
  // A device without a history file gives an empty result, not an error.
  EXPECT_EQ(latest_pre_update_snapshot(root.path(), "KB-9"), std::nullopt) << "no history";
  auto path = ds::backup_history_path(storage, "KB-9");
  ASSERT_TRUE(path);
  // The lambda returns void, so ASSERT_TRUE is allowed in it, but a failure there leaves only the
  // lambda and the test goes on.
  auto append = [&](std::uint64_t ms, std::string kind) {
    platform::history::HistoryEntry entry;
    entry.timestamp_ms = ms;
    entry.kind = std::move(kind);
    entry.summary = "s";
    entry.payload.device_id = "korrin:KB-9";
    ASSERT_TRUE(ds::append_line(*path, entry));
  };
  // Two entries are of the wanted kind, 1000 and 2000. The manual one at 3000 and the pre-restore
  // one at 4000 are newer but must be passed over, so the answer is 2000.
  append(1000, "pre-update");
  append(3000, "manual");
  append(2000, "pre-update");
  append(4000, "pre-restore");
  EXPECT_EQ(latest_pre_update_snapshot(root.path(), "KB-9"), 2000u);
  EXPECT_EQ(latest_pre_update_snapshot(root.path(), "KB-8"), std::nullopt) << "another device's folder";
  EXPECT_EQ(latest_pre_update_snapshot(root.path(), "../KB-9"), std::nullopt) << "a name the path rule refuses";
}

// Each variant below starts from a default keymap and changes one thing in its layers: a name, the
// number of layers, or one binding.
TEST(RestorePointLookup, OnlyThePlainDefaultKeymapCountsAsCleared) {
  const std::string id = "korrin:KB-9";
  protocol::Keymap keymap = protocol::Keymap::factory_default(id);
  EXPECT_TRUE(is_cleared_keymap(keymap, id));
  keymap.version = 7;  // the layers decide, not the document's other members
  EXPECT_TRUE(is_cleared_keymap(keymap, id));
  auto renamed = keymap;
  renamed.layers[1].name = "Fn";
  EXPECT_FALSE(is_cleared_keymap(renamed, id));
  auto fewer = keymap;
  fewer.layers.pop_back();
  EXPECT_FALSE(is_cleared_keymap(fewer, id));
  auto bound = keymap;
  // One binding copied from the base layer to a higher one is enough to make the keymap count as
  // the user's own.
  bound.layers[2].bindings[5] = bound.layers[0].bindings[5];
  EXPECT_FALSE(is_cleared_keymap(bound, id));
}

}  // namespace
}  // namespace scrivanta::ipc_server::firmware::test
