// The document-hash sync at attach (one case per outcome), the live read's overlay, factory fill
// and write-back, and the factory keymap document.

#include "keymap_txn_fixture.hpp"

#include "scrivanta/platform/documents/history_lines.hpp"
#include "scrivanta/protocol/keymap/factory_keymap.hpp"

#include <fstream>
#include <functional>

namespace scrivanta::ipc_server::keymap::test {
namespace {

using namespace std::chrono_literals;
using Action = protocol::Action;

// Builds a chain of plain keycodes around one primary. Pre steps carry the value 5 and post steps
// 0, so the same key as a pre and as a post step still compares unequal: keycode_chain("p", {"a",
// "b"}, {"c"}) gives a and b with 5, then p, then c with 0.
protocol::ActionChain keycode_chain(std::string primary, std::vector<std::string> pre = {},
                                    std::vector<std::string> post = {}) {
  protocol::ActionChain chain;
  for (auto& k : pre) chain.pre.push_back({Action(Action::Keycode{k, {}}), 5});
  chain.primary = Action(Action::Keycode{std::move(primary), {}});
  for (auto& k : post) chain.post.push_back({Action(Action::Keycode{k, {}}), 0});
  return chain;
}

// The form in which a keyboard reports a chain it can't hold itself: one writer action with the
// reserved placeholder id and no steps. The live read tests expect it to be replaced from this
// computer's copy or the factory document, or else kept and counted in a warning.
protocol::ActionChain plexo_chain() {
  protocol::ActionChain chain;
  chain.primary = Action(Action::WriterAction{std::string(protocol::kChainPlaceholderWriterAction), std::nullopt});
  return chain;
}

// Hands out a reference into `k`, so the tests edit a keymap by assigning to the result. An index
// out of range throws from at() instead of touching other memory.
protocol::ActionChain& binding(protocol::Keymap& k, std::size_t layer, std::size_t position) {
  return k.layers.at(layer).bindings.at(position).chain;
}

// The (layer, binding index) of the factory document's focus-toggle key.
std::pair<std::size_t, std::size_t> focus_toggle_key() {
  // Searching the document keeps the tests free of a fixed position for this key; it may move
  // within the factory layers without breaking them.
  const protocol::Keymap factory = factory_keymap_document(kDeviceId);
  for (std::size_t l = 0; l < factory.layers.size(); ++l)
    for (std::size_t b = 0; b < factory.layers[l].bindings.size(); ++b) {
      const auto& primary = factory.layers[l].bindings[b].chain.primary;
      // A binding without a primary, or with one of another kind, gives null here and is passed
      // over.
      const auto* w = primary ? primary->get_if<Action::WriterAction>() : nullptr;
      if (w && w->id == protocol::kFocusToggleWriterAction) return {l, b};
    }
  // Reached when no binding matched. The failure is recorded and a pair is still returned, so the
  // calling test goes on to its own checks.
  ADD_FAILURE() << "the factory document has no focus-toggle key";
  return {0, 0};
}

// Adds to the fixture a way to put the keyboard, the cache and the disk into a chosen state and to
// run one attach sync from there.
class KeymapSyncTest : public KeymapTxnTest {
 protected:
  // Forgets the cache and this computer's copy; the keyboard holds `keymap` with `state`.
  void reset(const protocol::Keymap& keymap, dd::DocumentHashState state) {
    // A keymap left in the cache makes a live read skip the sync, so a leftover from an earlier
    // step would change which path a test takes.
    run(manager->modify_device(kDeviceId, [](dd::RegisteredDevice& d) {
      d.cached_keymap.reset();
      return false;
    }));
    // Takes the history away together with keymap.json. A test that wants a copy on disk must
    // therefore call store_holds after reset, not before it.
    std::filesystem::remove_all(device_dir());
    keyboard_holds(keymap);
    kb->set_doc_hash_state(state);
    // Cleared last, so the lines counted afterwards come from the sync or read under test and not
    // from the arranging.
    logs.clear();
  }
  AttachSyncOutcome sync() { return run(sync_keymap_at_attach(runtime.executor(), context, kDeviceId)); }
};

// Every case arranges the keyboard's keymap, its hash and the copy on disk, runs one sync, and
// checks the label, the keyboard writes, the log, keymap.json and, for a trusted copy, the cache.
// The cases share one fixture, which is why each arrangement begins with reset.
TEST_F(KeymapSyncTest, OneCasePerOutcome) {
  const protocol::Keymap factory = factory_keymap_document(kDeviceId);
  // `copy` plays this computer's document and `other` one written elsewhere. They differ only in
  // the key at layer 1, position 0, which is enough to give them different hashes.
  const protocol::Keymap copy = edited("stored");
  const protocol::Keymap other = edited("elsewhere");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string label;
    std::size_t writes;               // keyboard writes the sync made
    std::optional<std::string> log;   // the line it logs
    std::optional<std::string> disk;  // keymap.json afterwards: "factory", "stored" or none
    bool cache_is_copy = false;       // the manager's cache holds this computer's copy
  };
  const std::vector<Case> cases = {
      {"a keyboard that keeps no document hash", [&] { reset(factory, dd::DocumentHashState::unsupported()); },
       "unknown", 0, std::nullopt, std::nullopt},
      {"a hash that cannot be read",
       [&] {
         reset(factory, dd::DocumentHashState::absent());
         // Without this failing answer the arrangement equals the next case, which ends as
         // "established". The sync must not take an unreadable hash for an absent one and write to
         // the keyboard.
         kb->doc_hash_script.push(steps::error<dd::DocumentHashState>(dd::device_error("link timed out")));
       },
       "unknown", 0, "keymap: the keyboard's document hash couldn't be read", std::nullopt},
      {"a fresh keyboard with the factory layers", [&] { reset(factory, dd::DocumentHashState::absent()); },
       "established", 1, "keymap: established the factory document on a fresh keyboard", "factory"},
      {"a fresh keyboard with one binding changed", [&] { reset(other, dd::DocumentHashState::absent()); }, "no-store",
       0, std::nullopt, std::nullopt},
      {"a hash but no copy here", [&] { reset(factory, dd::DocumentHashState::present(compiled_hash(other))); },
       "no-store", 0, std::nullopt, std::nullopt},
      {"the keyboard holds this computer's copy",
       [&] {
         // The bindings are those of `other` while the hash is that of `copy`. A sync that read
         // the bindings instead of relying on the hash would put `other` in the cache and fail the
         // checks below.
         reset(other, dd::DocumentHashState::present(compiled_hash(copy)));
         store_holds(copy);
       },
       "trusted", 0, "keymap: device hash matches stored doc \u2014 trusting host store (no entry reads)", "stored",
       true},
      {"the copy under earlier compile rules",
       [&] {
         // The fixture salts earlier_hash with 1 and compiled_hash with 0, and offers the former
         // as the hash of earlier rules. The copy is thus recognised, but only in its old form,
         // and one write brings the keyboard up to date.
         reset(other, dd::DocumentHashState::present(earlier_hash(copy)));
         store_holds(copy);
       },
       "reapplied", 1, "keymap: device held the stored doc under earlier compile rules; re-applied", "stored"},
      {"re-applying the copy fails",
       [&] {
         reset(other, dd::DocumentHashState::present(earlier_hash(copy)));
         store_holds(copy);
         // The refused write still counts as one in written_keymaps, so this case expects 1 like
         // the one before it; only the label and the log line tell them apart.
         kb->write_keymap_script.push(steps::error<void>(dd::device_error("write refused")));
       },
       "diverged-quietly", 1, "keymap: re-applying the stored doc failed", "stored"},
      {"a different hash",
       [&] {
         // This hash fits `copy` under neither the current nor the earlier rules. The sync only
         // reports the divergence: it writes nothing to the keyboard and leaves the copy on disk
         // alone. Merging the two is left to the live read.
         reset(other, dd::DocumentHashState::present(compiled_hash(other)));
         store_holds(copy);
       },
       "diverged", 0, std::nullopt, "stored"},
      {"a copy here and a keyboard that was reset",
       [&] {
         // With no copy on disk this would be the fresh keyboard that gets the factory document.
         // The stored copy turns it into a divergence, so neither side is overwritten.
         reset(factory, dd::DocumentHashState::absent());
         store_holds(copy);
       },
       "diverged", 0, std::nullopt, "stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The counters keep growing over the cases because the keyboard is shared, so each case
    // compares against the values taken just before its own sync.
    const auto writes_before = kb->written_keymaps().size();
    const auto reads_before = kb->read_keymap_script.calls();
    AttachSyncOutcome outcome = sync();
    EXPECT_EQ(outcome.label(), c.label);
    EXPECT_EQ(kb->written_keymaps().size() - writes_before, c.writes);
    if (c.log) {
      auto lines = logs.with_message(*c.log);
      // Fatal, because lines[0] is used next; a failure here also ends the test before the
      // remaining cases run.
      ASSERT_EQ(lines.size(), 1u) << *c.log;
      EXPECT_EQ(lines[0].field("device_id"), kDeviceId);
      EXPECT_EQ(lines[0].target, "scrivanta_ipc_server::keymap");
    } else {
      // A case without an expected line may still log at levels ordered after Warn; a line at Warn
      // or ordered before it fails the case.
      for (const auto& e : logs.events())
        EXPECT_GT(e.level, platform::LogLevel::Warn) << "unexpected line: " << e.message;
    }
    const auto disk = std::filesystem::exists(keymap_path()) ? disk_copy() : std::nullopt;
    if (!c.disk) {
      EXPECT_FALSE(disk) << "nothing saved";
    } else if (*c.disk == "factory") {
      ASSERT_TRUE(disk);
      // Only the layers are compared, so the established document may differ from the factory one
      // in other fields, such as its version.
      EXPECT_EQ(disk->layers, factory.layers);
    } else {
      ASSERT_TRUE(disk);
      EXPECT_EQ(disk->layers, copy.layers);
    }
    if (c.cache_is_copy) {
      // An unchanged read count shows that the keymap in the cache came from disk. The same
      // document must also be handed to the caller in the outcome.
      EXPECT_EQ(kb->read_keymap_script.calls(), reads_before) << "no binding is read from the keyboard";
      EXPECT_EQ(cached_copy(), copy);
      ASSERT_TRUE(outcome.keymap);
      EXPECT_EQ(*outcome.keymap, copy);
    }
  }
}

// Runs two syncs in a row. The first writes the copy and must leave the keyboard with the copy's
// compiled hash, or the second would re-apply it again at every attach.
TEST_F(KeymapSyncTest, ARepliedCopyIsTrustedByTheNextSync) {
  const protocol::Keymap copy = edited("stored");
  reset(edited("elsewhere"), dd::DocumentHashState::present(earlier_hash(copy)));
  store_holds(copy);
  EXPECT_EQ(sync().label(), "reapplied");
  // Empties the cache between the syncs, so the second has to reach its answer from the keyboard's
  // hash and the copy on disk.
  run(manager->modify_device(kDeviceId, [](dd::RegisteredDevice& d) {
    d.cached_keymap.reset();
    return false;
  }));
  EXPECT_EQ(sync().label(), "trusted") << "the keyboard now holds the copy's current hash";
}

TEST_F(KeymapSyncTest, WithoutAKeyboardOrAHashTheOutcomeIsUnknownNeverAnError) {
  // An id that was never registered gives an ordinary outcome, so a caller needs no separate error
  // path for a keyboard that has gone.
  EXPECT_EQ(run(reconcile_keymap_document_at_attach(context, "korrin:gone")).label(), "unknown");
  const protocol::Keymap copy = edited("stored");
  reset(factory_keymap_document(kDeviceId), dd::DocumentHashState::absent());
  store_holds(copy);
  // Up to here the arrangement is that of the table's last case, which ends as "diverged". Taking
  // the hashing away is the only difference, and it turns the loud outcome into the quiet one.
  kb->set_doc_hashing({});
  EXPECT_EQ(sync().label(), "diverged-quietly") << "no compiled hash: the divergence is not certain";
}

TEST_F(KeymapSyncTest, AStoreThatDoesNotAnswerInFiveSecondsSkipsTheSync) {
  reset(factory_keymap_document(kDeviceId), dd::DocumentHashState::present(compiled_hash(edited("x"))));
  // The reads are held before the sync starts, so the sync can't finish its read before the clock
  // moves.
  file.hold_reads(true);
  auto syncing = start(sync_keymap_at_attach(runtime.executor(), context, kDeviceId));
  ASSERT_TRUE(file.wait_reads_entered(1));
  // The clock may only move once the sync sleeps on it. Advanced earlier, the five seconds would
  // pass before the timer was set and the wait would never end.
  advance_when_asleep(1, 5s);
  auto outcome = finish(syncing);
  // Let go only after the outcome is in, so the late read can't have supplied it; the worker also
  // mustn't stay blocked when the fixture shuts the runtime down.
  file.hold_reads(false);
  EXPECT_EQ(outcome.label(), "unknown");
  auto skipped = logs.with_message("keymap: stored-document sync skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("error"),
            "the stored document at " + keymap_path().string() + " couldn't be read within 5s");
}

TEST_F(KeymapSyncTest, ABusyLockSkipsTheSyncWithTheBusyText) {
  // Holding the keyboard's lock for the whole test leaves the sync nothing but its wait, which
  // ends once the manual clock has moved 30 seconds.
  auto held = run(lock_device_keymap(context, kDeviceId));
  ASSERT_TRUE(held);
  auto syncing = start(sync_keymap_at_attach(runtime.executor(), context, kDeviceId));
  advance_when_asleep(1, 30s);
  EXPECT_EQ(finish(syncing).label(), "unknown");
  auto skipped = logs.with_message("keymap: stored-document sync skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("error"), KeymapBusy{}.display());
  // Pins the order of steps: the lock comes first and the hash query after it, so a busy keyboard
  // is not disturbed.
  EXPECT_EQ(kb->doc_hash_script.calls(), 0u) << "nothing was asked without the lock";
}

TEST_F(KeymapSyncTest, TheFactoryDocument) {
  const protocol::Keymap k = factory_keymap_document("korrin:F1");
  EXPECT_EQ(k.schema_version, 1u);
  EXPECT_EQ(k.version, 0u);
  EXPECT_EQ(k.device_id, "korrin:F1");
  EXPECT_EQ(k.keycap_profile, protocol::KeycapProfile::Pc);
  EXPECT_EQ(k.factory_revision, 1u);
  EXPECT_TRUE(k.macros.empty());
  ASSERT_EQ(k.layers.size(), 4u);
  // The base layer is the protocol's default one. The loop below requires the three layers above
  // it to hold an empty chain at each position.
  EXPECT_EQ(k.layers[0], protocol::Layer::default_base());
  const char* names[] = {"Base", "Function", "App Layer 2", "App Layer 3"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(k.layers[i].index, i);
    EXPECT_EQ(k.layers[i].name, names[i]);
    ASSERT_EQ(k.layers[i].bindings.size(), protocol::kKeyNameCount);
    for (std::size_t p = 0; p < protocol::kKeyNameCount; ++p) {
      // A binding's index must equal its position. The `binding` helper relies on this when it
      // uses a position as an index into the list.
      EXPECT_EQ(static_cast<std::size_t>(k.layers[i].bindings[p].position), p);
      if (i > 0) {
        EXPECT_EQ(k.layers[i].bindings[p].chain, protocol::ActionChain{});
      }
    }
  }
}

// ---- The live read ----------------------------------------------------------------------------

class LiveReadTest : public KeymapSyncTest {
 protected:
  // Takes the context as an argument so that a test can read without a store; the overload below
  // uses the fixture's own.
  LiveKeymap read(KeymapContext ctx) { return run(read_live_keymap(ctx, kDeviceId)); }
  LiveKeymap read() { return read(context); }
};

TEST_F(LiveReadTest, WithoutAStoreOnlyTheFactoryChainsAreFilled) {
  const auto [layer, key] = focus_toggle_key();
  protocol::Keymap on_keyboard = factory_keymap_document(kDeviceId);
  // This is the only change from the factory document, so filling in this one chain must give
  // exactly the factory layers again.
  binding(on_keyboard, layer, key) = plexo_chain();
  reset(on_keyboard, dd::DocumentHashState::present(compiled_hash(edited("x"))));
  auto live = read({manager, nullptr});
  // Two levels are checked here and in the tests below: the read succeeded, and the device exists.
  // NoSuchDevice shows the first without the second.
  ASSERT_TRUE(live && *live);
  EXPECT_EQ((**live).layers, factory_keymap_document(kDeviceId).layers) << "the focus toggle is back";
  EXPECT_EQ(kb->doc_hash_script.calls(), 0u) << "no sync without a store";
  for (const auto& e : logs.events()) EXPECT_GT(e.level, platform::LogLevel::Warn) << e.message;
}

// Layer 1 has one binding per overlay rule. Position 0 takes the stored chain whole, position 1
// takes the stored steps because the primaries agree, position 2 keeps the keyboard's chain
// because the primaries differ, and position 3 keeps it because it has steps already.
TEST_F(LiveReadTest, TheOverlayTakesHostOnlyChainsStepsAndMacrosFromThisComputersCopy) {
  protocol::Keymap on_keyboard = factory_keymap_document(kDeviceId);
  binding(on_keyboard, 1, 0) = plexo_chain();                // a chain only this computer runs
  binding(on_keyboard, 1, 1) = keycode_chain("q");           // the keyboard keeps only the primary
  binding(on_keyboard, 1, 2) = keycode_chain("r-device");    // changed elsewhere
  binding(on_keyboard, 1, 3) = keycode_chain("s", {"pre"});  // has steps of its own
  protocol::Keymap stored = factory_keymap_document(kDeviceId);
  binding(stored, 1, 0) = keycode_chain("p", {"a", "b"}, {"c"});
  binding(stored, 1, 1) = keycode_chain("q", {"x"}, {"y"});
  binding(stored, 1, 2) = keycode_chain("r-here", {"z"});
  binding(stored, 1, 3) = keycode_chain("s", {"other"}, {"more"});
  stored.macros.push_back({"m1", {}, std::vector<protocol::ChainStep>{{Action(Action::Keycode{"k", {}}), 0}}});

  reset(on_keyboard, dd::DocumentHashState::present(compiled_hash(edited("x"))));
  store_holds(stored);
  // Fills the cache from the keyboard before the read, so the sync and its possible write-back
  // stay out and only the overlay is tested.
  ASSERT_TRUE(run(manager->keymap_cached(kDeviceId))) << "a cached keymap: the read skips the sync";
  auto live = read();
  ASSERT_TRUE(live && *live);
  // Positions 2 and 3 are left as the keyboard has them; a stored chain turning up there would
  // mean that an edit made elsewhere was lost.
  protocol::Keymap expected = on_keyboard;
  expected.device_id = kDeviceId;
  binding(expected, 1, 0) = binding(stored, 1, 0);
  binding(expected, 1, 1) = binding(stored, 1, 1);
  expected.macros = stored.macros;
  EXPECT_EQ((**live).layers, expected.layers);
  EXPECT_EQ((**live).macros, expected.macros);
  EXPECT_EQ(kb->doc_hash_script.calls(), 0u);
  EXPECT_EQ(logs.count("keymap: writing the reconciled document failed; the next read reconciles again"), 0u);
  EXPECT_EQ(kb->written_keymaps().size(), 0u) << "no write-back without a loud divergence";
}

TEST_F(LiveReadTest, AChainNobodyCanFillIsCountedWarnedAndKept) {
  protocol::Keymap on_keyboard = factory_keymap_document(kDeviceId);
  // The factory document has empty chains at both places and reset removed the copy on disk, so
  // neither source can fill them.
  binding(on_keyboard, 2, 5) = plexo_chain();
  binding(on_keyboard, 3, 6) = plexo_chain();
  reset(on_keyboard, dd::DocumentHashState::present(compiled_hash(edited("x"))));
  ASSERT_TRUE(run(manager->keymap_cached(kDeviceId)));
  auto live = read();
  ASSERT_TRUE(live && *live);
  EXPECT_EQ(binding(**live, 2, 5), plexo_chain());
  auto warned = logs.with_message(
      "device reports plexo-chain bindings this computer's keymap store can't fill in (written by another Plexo, or "
      "the store was lost); they run nothing here until the keymap is saved from this computer");
  // Both bindings are reported in a single line with a count, not in one line each.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("unresolved"), "2");
}

// The two keymaps differ at (1, 0), where the keyboard's edit must win, and at (2, 0), where the
// keyboard has only a placeholder and the stored chain must come back. The merged result then has
// to reach the keyboard, the cache and the disk.
TEST_F(LiveReadTest, ALoudDivergenceIsWrittenBackWithThisComputersChainsAndSaved) {
  protocol::Keymap stored = edited("stored");
  binding(stored, 2, 0) = keycode_chain("host", {"a"});
  protocol::Keymap on_keyboard = edited("changed-elsewhere");
  binding(on_keyboard, 2, 0) = plexo_chain();
  // The hash belongs to the keyboard's own keymap and not to the stored one, and the cache is
  // empty, so the read runs the sync and meets a loud divergence.
  reset(on_keyboard, dd::DocumentHashState::present(compiled_hash(on_keyboard)));
  store_holds(stored);

  auto live = read();
  ASSERT_TRUE(live && *live);
  EXPECT_EQ(binding(**live, 2, 0), binding(stored, 2, 0)) << "the host-only chain is filled in";
  EXPECT_EQ(binding(**live, 1, 0), binding(on_keyboard, 1, 0)) << "the edit made elsewhere stays";
  ASSERT_EQ(kb->written_keymaps().size(), 1u) << "written back";
  EXPECT_EQ(kb->written_keymaps()[0].layers, (**live).layers);
  EXPECT_EQ(cached_copy(), **live);
  EXPECT_EQ(disk_copy(), **live);
  auto history = platform::history::read_keymap_entries(history_path());
  ASSERT_TRUE(history);
  // The copy written by store_holds replaced nothing and left no entry, so the single one comes
  // from the write-back.
  ASSERT_EQ(history->size(), 1u) << "the replaced copy, labelled by the write-back that replaced it";
  EXPECT_EQ(history->back().summary, "keymap.get reconcile");
}

TEST_F(LiveReadTest, AFailedWriteBackKeepsTheReconciledKeymapAndWarns) {
  protocol::Keymap on_keyboard = edited("changed-elsewhere");
  reset(on_keyboard, dd::DocumentHashState::present(compiled_hash(on_keyboard)));
  store_holds(edited("stored"));
  // The write-back is the first keyboard write of this read, so it meets the refusal.
  kb->write_keymap_script.push(steps::error<void>(dd::device_error("write refused")));
  auto live = read();
  ASSERT_TRUE(live && *live);
  EXPECT_EQ((**live).layers, on_keyboard.layers);
  EXPECT_EQ(logs.count("keymap: writing the reconciled document failed; the next read reconciles again"), 1u);
  // Unlike a refused keymap.set, which saves nothing, a refused write-back still updates the copy
  // here: the keymap was read from the keyboard, so the save doesn't run ahead of it.
  EXPECT_EQ(disk_copy()->layers, on_keyboard.layers) << "the reconciled keymap is still saved here";
}

TEST_F(LiveReadTest, ATrustedKeyboardIsReadFromThisComputersCopy) {
  protocol::Keymap stored = edited("stored");
  binding(stored, 2, 0) = keycode_chain("host", {"a"});
  // The keyboard's bindings are the factory ones, so a read that fetched them would return the
  // wrong keymap. The first read gets the stored copy through the sync, the second from the cache.
  reset(factory_keymap_document(kDeviceId), dd::DocumentHashState::present(compiled_hash(stored)));
  store_holds(stored);
  auto first = read();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, stored);
  auto second = read();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, stored) << "the cached copy, with its host-only chain";
  EXPECT_EQ(kb->read_keymap_script.calls(), 0u);
}

TEST_F(LiveReadTest, ACopyThatCannotBeReadInTimeFailsTheRead) {
  reset(factory_keymap_document(kDeviceId), dd::DocumentHashState::present(compiled_hash(edited("x"))));
  // With the cache filled the sync is skipped, so the held read is the overlay's own. In the sync
  // a timeout only gives "unknown"; here it fails the whole read.
  ASSERT_TRUE(run(manager->keymap_cached(kDeviceId)));
  file.hold_reads(true);
  auto reading = start(read_live_keymap(context, kDeviceId));
  ASSERT_TRUE(file.wait_reads_entered(1));
  advance_when_asleep(1, 5s);
  auto live = finish(reading);
  file.hold_reads(false);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().text, "the stored document at " + keymap_path().string() + " couldn't be read within 5s");
}

TEST_F(LiveReadTest, ACopyThatIsMalformedOnlyLosesTheOverlay) {
  reset(factory_keymap_document(kDeviceId), dd::DocumentHashState::present(compiled_hash(edited("x"))));
  ASSERT_TRUE(run(manager->keymap_cached(kDeviceId)));
  // reset removed the folder, so it has to be made again. The stream in the inner block is a
  // temporary that closes at the end of its statement, so the text is in the file before the read
  // starts.
  std::filesystem::create_directories(device_dir());
  { std::ofstream(keymap_path()) << "{ not json"; }
  auto live = read();
  ASSERT_TRUE(live && *live);
  // Malformed text costs only the overlay: the keyboard's keymap is still returned, in contrast to
  // the timeout above, which is an error.
  EXPECT_EQ(logs.count("keymap: the stored document couldn't be read; no host-only chains to overlay"), 1u);
}

TEST_F(LiveReadTest, NoSuchDevice) {
  auto live = run(read_live_keymap(context, "korrin:gone"));
  // An unknown device is a successful read with an empty result, not an error.
  ASSERT_TRUE(live);
  EXPECT_FALSE(*live);
}

}  // namespace
}  // namespace scrivanta::ipc_server::keymap::test
