// The three copies of a keyboard's keymap (the keyboard, the manager's cache, keymap.json) after
// a keymap.set through each way it can go wrong, and the host-copy steps on their own.

#include "keymap_txn_fixture.hpp"

#include "scrivanta/runtime/event.hpp"

#include <sys/stat.h>

namespace scrivanta::ipc_server::keymap::test {
namespace {

using namespace std::chrono_literals;
using WriteKind = dd::KeymapWriteOutcome::Kind;

// Adds a known starting point, in which all three copies agree, and a short label for reading a
// copy back, so that each test can state its result as "old" or "new".
class KeymapFailureTest : public KeymapTxnTest {
 protected:
  // The keyboard, the cache and keymap.json all hold `before` at the start.
  void settle(const protocol::Keymap& before) {
    keyboard_holds(before);
    store_holds(before);
    // Asking for the cached keymap is what fills the cache, by reading the keyboard, so the
    // keyboard must be given its keymap first. An already filled cache would answer with its old
    // content.
    auto cached = run(manager->keymap_cached(kDeviceId));
    // A fatal check in a helper only leaves the helper. The callers wrap settle in
    // ASSERT_NO_FATAL_FAILURE so that the test itself stops too.
    ASSERT_TRUE(cached && *cached);
  }
  // The binding that tells the keymaps of these tests apart.
  static std::string label_of(const std::optional<protocol::Keymap>& keymap) {
    if (!keymap) return "<none>";
    const auto& primary = keymap->layers.at(1).bindings.at(0).chain.primary;
    const auto* key = primary ? primary->get_if<protocol::Action::Keycode>() : nullptr;
    return key ? key->key : "<factory>";
  }
};

// Runs one keymap.set per case from settled copies. The keyboard is written first and the disk
// last, so the cache agrees with the keyboard at the end of each path, while keymap.json may stay
// behind but never runs ahead.
TEST_F(KeymapFailureTest, TheThreeCopiesAfterEachWayASetCanEnd) {
  enum class Path { DeviceRefuses, SaveFails, SaveSlowThenLost, LockWaitEnds, CallerAbandons };
  struct Case {
    const char* name;
    Path path;
    std::string keyboard, cache, disk;  // what each copy holds afterwards
    std::optional<std::string> log;     // the line the path logs
  };
  const std::vector<Case> cases = {
      {"the device refuses the write", Path::DeviceRefuses, "old", "old", "old", std::nullopt},
      {"the save fails", Path::SaveFails, "new", "new", "old",
       "keymap persist failed; host-resolved chains may not survive a daemon restart"},
      {"the save is slow and then lost", Path::SaveSlowThenLost, "new", "new", "old",
       "keymap: the disk is slow to take this computer's copy; it is still being saved"},
      {"the lock wait ends", Path::LockWaitEnds, "old", "old", "old", std::nullopt},
      {"the caller abandons", Path::CallerAbandons, "new", "new", "new", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(settle(edited("old")));
    logs.clear();

    switch (c.path) {
      case Path::DeviceRefuses: {
        kb->write_keymap_script.push(steps::error<void>(dd::device_error("keyboard refused the keymap")));
        auto answer = run(set(edited("new")));
        ASSERT_TRUE(answer && *answer);
        ASSERT_FALSE((*answer)->write);
        EXPECT_EQ((*answer)->write.error().text, "keyboard refused the keymap");
        EXPECT_EQ((*answer)->host_copy.kind, HostCopyOutcome::Kind::NotAttempted) << "no save after a refused write";
        // An absolute count, which holds because this case comes first and settle writes the file
        // directly, past the gate that counts. Behind a case that saves, it would need a starting
        // value as in the slow save below.
        EXPECT_EQ(file.writes_entered(), 0);
        break;
      }
      case Path::SaveFails: {
        file.fail_writes(true);
        auto answer = run(set(edited("new")));
        file.fail_writes(false);
        ASSERT_TRUE(answer && *answer);
        // The set counts as written although the save failed: the two results are reported apart,
        // and the keyboard's new keymap is not rolled back.
        ASSERT_TRUE((*answer)->write);
        EXPECT_EQ((*answer)->write->kind, WriteKind::Written);
        EXPECT_EQ((*answer)->host_copy.kind, HostCopyOutcome::Kind::Failed);
        EXPECT_NE((*answer)->host_copy.error.find("disk full"), std::string::npos) << (*answer)->host_copy.error;
        auto warned = logs.with_message(*c.log);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].field("device_id"), kDeviceId);
        EXPECT_EQ(warned[0].field("reason"), "keymap.set");
        EXPECT_NE(warned[0].field("error").find("disk full"), std::string::npos);
        break;
      }
      case Path::SaveSlowThenLost: {
        // The failed save of the case before has already entered the gate, so the wait below is
        // for one write more than were counted here.
        const int before = file.writes_entered();
        file.hold_writes(true);
        auto answering = start(set(edited("new")));
        ASSERT_TRUE(file.wait_writes_entered(before + 1));
        // The write is known to be in the worker's hands by now. Once the set sleeps on its save
        // limit, five seconds make it answer Pending without waiting for the disk.
        advance_when_asleep(1, 5s);
        auto answer = finish(answering);
        ASSERT_TRUE(answer && *answer);
        EXPECT_EQ((*answer)->write->kind, WriteKind::Written);
        EXPECT_EQ((*answer)->host_copy.kind, HostCopyOutcome::Kind::Pending);
        auto slow = logs.with_message(*c.log);
        ASSERT_EQ(slow.size(), 1u);
        EXPECT_EQ(slow[0].field("reason"), "keymap.set");
        // The write the worker still holds fails after the answer.
        file.fail_writes(true);
        // The failure is switched on before the held write is let go; the other way round, the
        // write could succeed and leave "new" on disk.
        file.hold_writes(false);
        // The write ends on a worker after the set has answered, so its log line is the sign that
        // it is over. Switching the failure off sooner could let it through.
        ASSERT_TRUE(scrivanta::testing::eventually([&] { return logs.count("a stored document's write failed") == 1; }));
        file.fail_writes(false);
        // The document's memory no longer shows the lost keymap: a load reads what the file holds.
        auto loaded = run(load_host_copy(*storage, kDeviceId));
        ASSERT_TRUE(loaded) << loaded.error().display();
        EXPECT_EQ(label_of(*loaded), "old");
        break;
      }
      case Path::LockWaitEnds: {
        // Held until the end of this block, past the answer, so the set can only run out its 30
        // seconds; the next case then finds the lock free.
        auto held = run(lock_device_keymap(context, kDeviceId));
        ASSERT_TRUE(held);
        const auto writes_before = kb->written_keymaps().size();
        auto answering = start(set(edited("new")));
        advance_when_asleep(1, 30s);
        auto answer = finish(answering);
        ASSERT_TRUE(answer);
        ASSERT_FALSE(*answer) << "busy";
        EXPECT_EQ(answer->error(), KeymapBusy{});
        EXPECT_EQ(kb->written_keymaps().size(), writes_before) << "no write was tried";
        break;
      }
      case Path::CallerAbandons: {
        // `entered` tells that the write has reached the keyboard and `release` keeps it there, so
        // the abort below falls in the middle of the write.
        runtime::Event entered, release;
        kb->write_keymap_script.push(steps::signalling<void>(entered, steps::gated<void>(release, steps::ok())));
        auto caller = start(set(edited("new")));
        ASSERT_TRUE(scrivanta::testing::eventually([&] { return entered.is_set(); }));
        // The caller is aborted and joined before the write is released, so what follows is done
        // by the transaction's body alone.
        caller.abort();
        (void)run(caller.join());
        release.set();
        // Nobody waits for the body's answer any more, so the freed lock is the sign that its
        // write and save are finished.
        auto lock = device_keymap_lock(kDeviceId);
        ASSERT_TRUE(lock);
        ASSERT_TRUE(scrivanta::testing::eventually([&] { return !(*lock)->is_locked(); }))
            << "the body finishes its write and save and frees the lock";
        // A later transaction sees the new keymap.
        auto read = run(reconcile());
        // The three levels are a transaction that answered, a lock that was not busy, and a device
        // that has a keymap.
        ASSERT_TRUE(read && *read && **read);
        EXPECT_EQ(label_of(***read), "new");
        break;
      }
    }
    EXPECT_EQ(label_of(keyboard_copy()), c.keyboard) << "keyboard";
    EXPECT_EQ(label_of(cached_copy()), c.cache) << "cache";
    EXPECT_EQ(label_of(disk_copy()), c.disk) << "keymap.json";
    if (!c.log) {
      EXPECT_EQ(logs.count("keymap persist failed; host-resolved chains may not survive a daemon restart"), 0u);
      EXPECT_EQ(logs.count("keymap: the disk is slow to take this computer's copy; it is still being saved"), 0u);
    }
    // The next case starts from a settled keyboard again.
    run(manager->modify_device(kDeviceId, [](dd::RegisteredDevice& d) {
      // settle fills the cache by reading the keyboard, which it would not do while this case's
      // keymap is still cached.
      d.cached_keymap.reset();
      return false;
    }));
  }
}

TEST_F(KeymapFailureTest, PersistSavesOnlyWhatTheKeyboardTook) {
  ASSERT_NO_FATAL_FAILURE(settle(edited("old")));
  struct Case {
    const char* name;
    std::optional<std::uint32_t> expected;
    bool with_store;
    WriteKind kind;
    HostCopyOutcome::Kind host_copy;
  };
  const auto version = cached_copy()->version;
  const std::vector<Case> cases = {
      {"a stale expected version", version + 7, true, WriteKind::VersionConflict, HostCopyOutcome::Kind::NotAttempted},
      {"no store", std::nullopt, false, WriteKind::Written, HostCopyOutcome::Kind::NotAttempted},
      {"written with a store", std::nullopt, true, WriteKind::Written, HostCopyOutcome::Kind::Saved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeymapContext ctx{manager, c.with_store ? storage : nullptr};
    auto result = run(persist_host_copy(ctx, {edited(c.name), c.expected}, kDeviceId, "test"));
    ASSERT_TRUE(result.write);
    EXPECT_EQ(result.write->kind, c.kind);
    EXPECT_EQ(result.host_copy.kind, c.host_copy);
    // The case name is also the label of the keymap written, so the disk must show that name
    // exactly when the outcome says Saved. For "no store" the keyboard takes the keymap and the
    // file keeps its earlier one.
    EXPECT_EQ(label_of(disk_copy()) == c.name, c.host_copy == HostCopyOutcome::Kind::Saved);
  }
  auto gone = run(persist_host_copy(context, {edited("x"), std::nullopt}, "korrin:not-here", "test"));
  ASSERT_TRUE(gone.write);
  EXPECT_EQ(gone.write->kind, WriteKind::NotRegistered);
  EXPECT_EQ(gone.host_copy.kind, HostCopyOutcome::Kind::NotAttempted);
}

TEST_F(KeymapFailureTest, ThisComputersCopyAndItsHistoryArePrivateFiles) {
  // With an empty mask nothing outside the store removes permission bits, so the 0600 checked
  // below must come from the store itself. The mask belongs to the whole process and is put back
  // right after the saves.
  const mode_t saved = ::umask(0);
  auto first = run(save_host_copy(*storage, kDeviceId, edited("one"), "keymap.set"));
  // The second save replaces the first copy, which is what brings the history file into being.
  auto second = run(save_host_copy(*storage, kDeviceId, edited("two"), "keymap.set"));
  ::umask(saved);
  EXPECT_EQ(first.kind, HostCopyOutcome::Kind::Saved);
  EXPECT_EQ(second.kind, HostCopyOutcome::Kind::Saved);
  for (const auto& path : {keymap_path(), history_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  auto loaded = run(load_host_copy(*storage, kDeviceId));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(label_of(*loaded), "two");
}

TEST_F(KeymapFailureTest, LoadingAndSavingRefuseIdsThatNameNoFolder) {
  // The part after the colon names the folder, as S1 does for "korrin:S1". An empty name, a step
  // up to the parent and a name with a slash must each be refused by load and save alike.
  for (const char* id : {"", "korrin:..", "a/b"}) {
    SCOPED_TRACE(id);
    auto loaded = run(load_host_copy(*storage, id));
    EXPECT_FALSE(loaded);
    auto saved = run(save_host_copy(*storage, id, edited("x"), "keymap.set"));
    EXPECT_EQ(saved.kind, HostCopyOutcome::Kind::Failed);
  }
  // This test puts no copy on disk itself, so the folder would exist only if one of the calls had
  // made it.
  EXPECT_FALSE(std::filesystem::exists(root() / "devices")) << "nothing was created for them";
}

TEST_F(KeymapFailureTest, ALoadNotAnsweredInFiveSecondsIsTheReadTimeout) {
  file.hold_reads(true);
  auto loading = start(load_host_copy(*storage, kDeviceId));
  ASSERT_TRUE(file.wait_reads_entered(1));
  advance_when_asleep(1, 5s);
  auto loaded = finish(loading);
  file.hold_reads(false);
  ASSERT_FALSE(loaded);
  // Callers can tell a slow disk from other load errors through this check, without comparing the
  // text.
  EXPECT_TRUE(is_read_timeout(loaded.error()));
  EXPECT_EQ(loaded.error().display(),
            "the stored document at " + keymap_path().string() + " couldn't be read within 5s");
}

}  // namespace
}  // namespace scrivanta::ipc_server::keymap::test
