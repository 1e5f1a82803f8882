// keymap.json through its document: file form, history of replaced keymaps, refusals, and that a
// killed save never loses the keymap it was replacing.

#include "scrivanta/platform/stores/keymap_doc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include "scrivanta/platform/clock.hpp"
#include "scrivanta/platform/documents/history_lines.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform::device_storage {
namespace {

namespace fs = std::filesystem;
using protocol::Keymap;
using scrivanta::testing::file_text;
using scrivanta::testing::write_file;

// Revision 1 is what a stale-defaults refresh leaves behind, so reading this keymap back does not
// count it as stale. Its one layer has no bindings, so two of these differ in nothing but their
// version.
Keymap small_keymap(std::uint32_t version) {
  Keymap k;
  k.device_id = "usb:ABC";
  k.version = version;
  k.factory_revision = 1;
  k.layers.push_back(protocol::Layer{0, "Base", {}});
  return k;
}

// The factory keymap as an older build stored it: factory revision 0, one binding still holding
// the default that the refresh replaces.
Keymap stale_factory_keymap() {
  Keymap k = Keymap::factory_default("usb:ABC");
  k.factory_revision = 0;
  // Only the base layer is touched, and there only the one position; every other binding keeps its
  // factory chain. The new chain has no steps before or after its primary action, and that action
  // carries no keystroke.
  for (auto& b : k.layers[0].bindings)
    if (b.position == protocol::KeyName::TopZap)
      b.chain = {{}, protocol::Action(protocol::Action::WriterAction{"scrivanta.zap", std::nullopt}), {}};
  return k;
}

// A keymap with every kind of action, in chains and macros, and texts that need escapes or are
// not ASCII; `flavour` changes every one of them.
Keymap varied_keymap(std::uint32_t flavour) {
  using protocol::Action;
  Keymap k = Keymap::factory_default("usb:ABC");
  // Flavour 0 stands for the largest 32-bit version, so the full range has to survive being
  // written and read. Other flavours use their own number.
  k.version = flavour == 0 ? 4294967295u : flavour;
  // Odd flavours take Custom and even ones Pc, so two consecutive flavours also differ here.
  k.keycap_profile = flavour % 2 ? protocol::KeycapProfile::Custom : protocol::KeycapProfile::Pc;
  const std::string tag = std::to_string(flavour);
  // The name mixes a quote and a backslash, UTF-8 sequences of two, three and four bytes, and
  // control characters with and without a short JSON escape.
  k.layers[1].name = "Fonction \"" + tag + "\" \\ \xC3\xA9\xE2\x9C\x93\xF0\x9F\x8E\xB9\n\t\x01";
  const Action kinds[] = {
      Action::Keycode{"a" + tag, {"ctrl", "shift"}},
      Action::Macro{"macro-" + tag},
      Action::LayerMod{static_cast<std::uint8_t>(flavour % 4), protocol::LayerMode::tap_hold},
      Action::WriterAction{"writer." + tag, protocol::Keystroke{{protocol::Modifier::Alt}, "Q" + tag}},
      Action::WriterAction{"writer.plain", std::nullopt},
      Action::LauncherApp{"org.example.App" + tag},
      Action::LauncherUrl{"https://example.org/?q=" + tag, flavour % 2 == 1},
      Action::TimerAction{protocol::TimerAction::cycle_mode},
      Action::TallyglassAction{protocol::TallyglassAction::set_target},
      Action::MediaKey{protocol::MediaKey::next_track},
      Action::Disabled{},
  };
  auto& bindings = k.layers[2].bindings;
  // The loop ends with the shorter of the two lists, so a layer with fewer bindings than there are
  // kinds leaves the last kinds without a binding of their own.
  for (std::size_t i = 0; i < std::size(kinds) && i < bindings.size(); ++i) {
    // The steps around the primary action are its neighbours in the list, wrapping at the end.
    // With 11 kinds, binding 10 has Disabled as primary, the Keycode (index 0) before it and the
    // Macro (index 1) after it. This puts action kinds in all three places of a chain.
    bindings[i].chain.pre = {{kinds[(i + 1) % std::size(kinds)], 250}};
    bindings[i].chain.primary = kinds[i];
    // The number in this step is the flavour itself, so flavour 0 also covers a zero here.
    bindings[i].chain.post = {{kinds[(i + 2) % std::size(kinds)], flavour}};
  }
  // The three macros differ in their chain: absent here, then filled, then present but empty. An
  // absent chain and an empty one are different values and must not turn into each other when
  // stored.
  k.macros.push_back({"macro-" + tag, {{"b", {"alt"}, 10}, {"\xE2\x82\xAC", {}, 0}}, std::nullopt});
  k.macros.push_back({"chained", {}, std::vector<protocol::ChainStep>{{kinds[3], 5}, {kinds[6], 0}}});
  k.macros.push_back({"empty chain", {{"c", {}, 1}}, std::vector<protocol::ChainStep>{}});
  return k;
}

// Fixture for comparing two ways of saving: a KeymapFileWriter kept across saves, and the one-off
// write_keymap_file. Each way gets its own folder under one temporary directory, and both receive
// the same request, so their files can be compared byte for byte.
class KeymapFileWriterTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Each name is a separate folder with its own keymap and history. Nothing here creates that
  // folder; the first save into it has to.
  persistence::DocumentContext context(const std::string& name) const {
    return {.path = dir.path() / name / "keymap.json", .history_path = dir.path() / name / "history/keymap.jsonl"};
  }
  // The time is passed in rather than taken from the clock, because it ends up in the history line
  // and would otherwise make the two histories differ.
  static KeymapSaveRequest request(const Keymap& k, std::uint64_t at_ms) {
    return {k, "keymap.set", std::chrono::system_clock::time_point(std::chrono::milliseconds(at_ms))};
  }
  // "saved", or the error's text with the document's folder left out.
  static std::string outcome_text(const std::expected<void, MigrationError>& outcome,
                                  const persistence::DocumentContext& context) {
    if (outcome) return "saved";
    std::string text = outcome.error().display();
    const std::string folder = context.path.parent_path().string();
    // Each search starts again from the beginning. It still ends, because the replacement holds no
    // slash and so can never form the folder's path again. Without this step, equal errors from
    // the two folders would compare as different.
    for (std::size_t at; (at = text.find(folder)) != std::string::npos;) text.replace(at, folder.size(), "<folder>");
    return text;
  }
};

// The writer that remembers the file it wrote gives byte for byte the files a full read of the
// replaced keymap gives, for every form of keymap, including those it must not remember.
TEST_F(KeymapFileWriterTest, TheRememberedFileGivesWhatAFullReadGives) {
  const Keymap stale = stale_factory_keymap();
  Keymap not_utf8 = varied_keymap(7);
  // The byte C3 opens a two-byte UTF-8 sequence, but the bracket after it is not a continuation
  // byte, so the name is invalid.
  not_utf8.layers[3].name = "App \xC3(";
  const struct {
    const char* what;
    Keymap keymap;
    bool remembered;  // whether the next save may take the replaced keymap from memory
  } steps[] = {
      {"the factory document", Keymap::factory_default("usb:ABC"), true},
      {"every kind of action", varied_keymap(0), true},
      {"every kind changed", varied_keymap(1), true},
      {"the same keymap again", varied_keymap(1), true},
      {"stale defaults, refreshed when read", stale, false},
      {"after the stale one", varied_keymap(2), true},
      {"a text that is not UTF-8", not_utf8, false},
      {"after the unreadable one", varied_keymap(3), false},
  };
  const auto remembering = context("remembering");
  const auto reading = context("reading");
  KeymapFileWriter writer;
  std::uint64_t at = 1700000000000;
  // The order of the steps matters: writer and files carry over, so each step replaces the keymap
  // stored by the one before it. That is why a keymap that must not be remembered is followed by
  // an ordinary one, whose save then has to deal with it.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto r = request(step.keymap, ++at);
    // Only this call can use something kept from earlier steps; the one below has nothing but the
    // file to go by.
    const auto remembered_outcome = writer.write(remembering, r);
    const auto read_outcome = write_keymap_file(reading, r);
    EXPECT_EQ(outcome_text(remembered_outcome, remembering), outcome_text(read_outcome, reading));
    EXPECT_EQ(file_text(remembering.path), file_text(reading.path));
    EXPECT_EQ(file_text(*remembering.history_path), file_text(*reading.history_path));
    EXPECT_EQ(writer.remembers_last_file(), step.remembered);
  }
  auto lines = history::read_keymap_entries(*reading.history_path);
  ASSERT_TRUE(lines) << lines.error().display();
  // Eight saves leave six lines: the first replaces nothing, and the last is refused because the
  // file it would replace cannot be read.
  ASSERT_EQ(lines->size(), 6u);
  // A line is added when its keymap is replaced, so index 0 is the factory keymap from the first
  // step and index 1 the keymap saved by the second.
  EXPECT_EQ((*lines)[1].payload, varied_keymap(0)) << "a remembered keymap reads back as it was saved";
  EXPECT_EQ((*lines)[2].payload, varied_keymap(1));
}

// Whatever changed keymap.json after the writer's last save, the next save reads the file in
// full: it gives what a one-off write gives, keeping the keymap really stored or refusing as a
// read would.
TEST_F(KeymapFileWriterTest, AFileChangedSinceTheLastSaveIsReadInFull) {
  const Keymap first = varied_keymap(1);
  const std::string first_text = keymap_file_text(first);
  Keymap renamed = first;
  // With the length unchanged, the file's size alone cannot reveal this edit.
  renamed.layers[0].name = "Bass";  // as long as "Base"
  Keymap stale = first;
  stale.factory_revision = 0;
  // A full read refreshes stale defaults, so the history is expected to gain the refreshed keymap
  // and not the text as it stood in the file.
  Keymap refreshed = stale;
  refreshed.refresh_stale_defaults();
  std::string newer = first_text;
  // The first match is the version of the outer document, which comes before the keymap's own. The
  // replaced text is 19 characters long and so is the new one, which keeps the file's length.
  newer.replace(newer.find("\"schema_version\": 1"), 19, "\"schema_version\": 2");
  std::string unknown_member = first_text;
  // The last brace closes the outer object, so the extra member lands beside the keymap data and
  // not inside it.
  unknown_member.insert(unknown_member.rfind('}'), ", \"written_by\": \"a later build\"");
  const struct {
    const char* what;
    std::optional<std::string> text;  // what stands at the path before the next save; none: removed
    std::optional<Keymap> kept;       // the keymap the history gains; none: refused or nothing replaced
    bool saved;
  } cases[] = {
      {"another writer's keymap", keymap_file_text(varied_keymap(5)), varied_keymap(5), true},
      {"one name changed, same length", keymap_file_text(renamed), renamed, true},
      {"an older build's keymap with stale defaults", keymap_file_text(stale), refreshed, true},
      {"a member this build does not know", unknown_member, first, true},
      {"a newer build's document, same length", newer, std::nullopt, false},
      {"cut short", first_text.substr(0, first_text.size() / 2), std::nullopt, false},
      {"removed", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case has fresh folders and a fresh writer, so nothing an earlier case left behind can
    // affect it.
    const auto remembering = context(std::string(c.what) + " remembering");
    const auto reading = context(std::string(c.what) + " reading");
    KeymapFileWriter writer;
    ASSERT_TRUE(writer.write(remembering, request(first, 1)));
    ASSERT_TRUE(write_keymap_file(reading, request(first, 1)));
    // A precondition of the case: if the writer remembered nothing, it would read the file anyway
    // and the test would not show that it notices the change.
    ASSERT_TRUE(writer.remembers_last_file());
    for (const auto* ctx : {&remembering, &reading}) {
      if (c.text)
        write_file(ctx->path, *c.text);
      else
        fs::remove(ctx->path);
    }
    // This must come before the save, which may replace the file. Its error is compared further
    // down with the error of a refused save.
    const auto read = read_keymap_file(remembering);
    const auto saved = writer.write(remembering, request(varied_keymap(9), 2));
    // The one-off write runs inside this expectation, so the file comparisons below rely on it
    // having been evaluated first.
    EXPECT_EQ(outcome_text(saved, remembering),
              outcome_text(write_keymap_file(reading, request(varied_keymap(9), 2)), reading));
    EXPECT_EQ(file_text(remembering.path), file_text(reading.path));
    EXPECT_EQ(file_text(*remembering.history_path), file_text(*reading.history_path));

    ASSERT_EQ(saved.has_value(), c.saved) << outcome_text(saved, remembering);
    // The first save replaced nothing, so any line here comes from the second. Where that one
    // added none, the history must still read as an empty list and not as an error.
    auto lines = history::read_keymap_entries(*remembering.history_path);
    ASSERT_TRUE(lines) << lines.error().display();
    if (!c.saved) {
      ASSERT_FALSE(read);
      EXPECT_EQ(saved.error().display(), read.error().display());
      EXPECT_EQ(file_text(remembering.path), *c.text) << "a file the save refuses stays as it is";
      EXPECT_TRUE(lines->empty());
      continue;
    }
    EXPECT_EQ(file_text(remembering.path), keymap_file_text(varied_keymap(9)));
    ASSERT_EQ(lines->size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(lines->back().payload, *c.kept) << "the history holds the keymap that was stored";
    }
  }
}

// Three saves of keymaps with every kind of action, texts that need escapes and texts that are not
// ASCII leave keymap.json and its history exactly as the stored fixture has them, byte for byte,
// whether the writer remembers its last file or reads the file it replaces in full. The fixture
// pins the stored forms: any change to them shows here, not in a user's files.
TEST_F(KeymapFileWriterTest, TheStoredFormsStayByteForByte) {
  const fs::path fixtures = fs::path(SCRIVANTA_TEST_SOURCE_DIR) / "fixtures" / "keymap_doc";
  const std::string stored_file = file_text(fixtures / "keymap.json");
  const std::string stored_history = file_text(fixtures / "keymap.jsonl");
  // An empty fixture would make the comparisons below meaningless, so it is ruled out first.
  ASSERT_FALSE(stored_file.empty());
  ASSERT_FALSE(stored_history.empty());
  const auto remembering = context("remembering");
  const auto reading = context("reading");
  KeymapFileWriter writer;
  // These times are part of the stored history, as are the order and values of the flavours below;
  // changing any of them makes the fixture stop matching. After three saves the file holds flavour
  // 2 and the history flavours 0 and 1.
  std::uint64_t at = 1700000000000;
  for (std::uint32_t flavour : {0u, 1u, 2u}) {
    const auto r = request(varied_keymap(flavour), ++at);
    ASSERT_EQ(outcome_text(writer.write(remembering, r), remembering), "saved");
    ASSERT_EQ(outcome_text(write_keymap_file(reading, r), reading), "saved");
  }
  ASSERT_TRUE(writer.remembers_last_file());
  for (const auto* c : {&remembering, &reading}) {
    SCOPED_TRACE(c->path.parent_path().filename().string());
    // Comparing inside EXPECT_TRUE makes a failure print the short message rather than both texts
    // in full.
    EXPECT_TRUE(file_text(c->path) == stored_file) << "keymap.json differs from fixtures/keymap_doc/keymap.json";
    EXPECT_TRUE(file_text(*c->history_path) == stored_history)
        << "the history differs from fixtures/keymap_doc/keymap.jsonl";
  }
}

// Fixture that goes through DeviceStorage on a real runtime, as opposed to calling the file
// functions directly. The paths below spell out where the storage keeps its files, so tests can
// inspect or damage them between calls. The temporary directory is declared first because the
// storage and both paths are built from it, and it is therefore destroyed last.
class KeymapDocTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  DeviceStorage storage{dir.path()};
  fs::path file = dir.path() / "devices/ABC/keymap.json";
  fs::path history = dir.path() / "devices/ABC/history/keymap.jsonl";

  // Blocks until the load is done. A device without a file is no error: the result then holds an
  // empty optional, so callers check two levels before using the keymap.
  std::expected<std::optional<Keymap>, DeviceStoreError> load() { return *rt.block_on(storage.load_keymap("ABC")); }
  std::expected<persistence::SaveProgress, DeviceStoreError> save(const Keymap& k, std::string summary) {
    return *rt.block_on(storage.save_keymap("ABC", k, std::move(summary)));
  }
};

TEST_F(KeymapDocTest, FirstSaveWritesTheFileAndLaterOnesKeepTheReplacedKeymap) {
  auto none = load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(save(small_keymap(1), "factory document"));
  EXPECT_FALSE(fs::exists(history)) << "nothing was replaced";
  const std::string text = file_text(file);
  // The version appears twice: once for the enclosing document and once in the keymap itself.
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,\n  \"data\": {\n    \"schema_version\": 1,\n")) << text;
  EXPECT_TRUE(text.ends_with("}"));
  EXPECT_NE(text.find("\"macros\": []"), std::string::npos) << text;

  // Taken before the second save so that it is a lower bound for the timestamp of the history
  // line.
  const auto before = std::chrono::system_clock::now();
  auto saved = save(small_keymap(2), "keymap.set");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(std::holds_alternative<persistence::Saved>(*saved));
  auto lines = history::read_keymap_entries(history);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].kind, "keymap");
  EXPECT_EQ((*lines)[0].summary, "keymap.set");
  EXPECT_EQ((*lines)[0].payload.version, 1u) << "the payload is the keymap that was replaced";
  EXPECT_GE((*lines)[0].timestamp_ms, platform::time::unix_ms(before));
  EXPECT_TRUE(file_text(history).ends_with("\n"));
  auto loaded = load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((**loaded).version, 2u);
}

TEST_F(KeymapDocTest, TolerantReadingAndTheWrittenForm) {
  // The text leaves out the version, the factory revision, the macros and a binding's primary
  // action, names the profile "blank" and adds an unknown member. Each of these has to be
  // accepted, with the outcome checked below.
  write_file(file,
             R"({"schema_version": 1, "data": {"schema_version": 1, "device_id": "usb:ABC", "keycap_profile": "blank",
    "layers": [{"index": 0, "name": "Base", "bindings": [{"position": "top-escape", "chain": {"pre": [], "post": []}}]}],
    "unknown": true}})");
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(*loaded);
  const Keymap& k = **loaded;
  EXPECT_EQ(k.version, 0u);
  EXPECT_TRUE(k.macros.empty());
  EXPECT_EQ(k.keycap_profile, protocol::KeycapProfile::Custom);
  EXPECT_FALSE(k.layers[0].bindings[0].chain.primary);
  EXPECT_EQ(k.factory_revision, 1u) << "the stale-defaults refresh ran on reading";
  EXPECT_NE(file_text(file).find("\"blank\""), std::string::npos) << "the refresh is not written back by reading";
  Keymap with_macro = k;
  with_macro.macros.push_back({"m1", {{"a", {}, 5}}, std::nullopt});
  ASSERT_TRUE(save(with_macro, "keymap.set"));
  const std::string text = file_text(file);
  EXPECT_NE(text.find("\"custom\""), std::string::npos);
  // The chain of a binding is written as an object and that of a macro as an array, so searching
  // for the opening square bracket finds macro chains only.
  EXPECT_EQ(text.find("\"chain\": ["), std::string::npos) << "a macro without a chain has no chain member";
  auto lines = history::read_keymap_entries(history);
  ASSERT_TRUE(lines && lines->size() == 1);
  EXPECT_EQ((*lines)[0].payload.factory_revision, 1u) << "the history holds the refreshed previous keymap";
}

TEST_F(KeymapDocTest, StaleDefaultsAreRefreshedOnLoad) {
  const Keymap old = stale_factory_keymap();
  write_file(file, keymap_file_text(old));
  auto loaded = load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((**loaded).factory_revision, 1u);
  // The expectation comes from the same refresh method, so this test shows that loading applies
  // it, not which defaults it chooses.
  Keymap expected = old;
  expected.refresh_stale_defaults();
  EXPECT_EQ(**loaded, expected);
}

TEST_F(KeymapDocTest, DocumentsItCannotReadAreNeverReplaced) {
  // In order: a version above the known one, one below it, a version not written as an integer, an
  // array in place of the object, a keymap lacking required members, and text that is not JSON.
  const char* refused[] = {
      R"({"schema_version": 2, "data": {}})",
      R"({"schema_version": 0, "data": {}})",
      R"({"schema_version": 1.0, "data": {}})",
      R"([1, {}])",
      R"({"schema_version": 1, "data": {"device_id": "x"}})",
      "{broken",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    write_file(file, text);
    auto loaded = load();
    ASSERT_FALSE(loaded);
    auto saved = save(small_keymap(9), "keymap.set");
    ASSERT_FALSE(saved);
    // The save has to read the keymap it would replace, so it fails for the same reason as the
    // load, and the file keeps its text.
    EXPECT_EQ(saved.error().display(), loaded.error().display());
    EXPECT_EQ(file_text(file), text);
  }
  write_file(file, R"({"schema_version": 2, "data": {}})");
  EXPECT_EQ(load().error().display(),
            "file at " + file.string() +
                " reports schema_version 2, but this build only understands up to 1; refusing to load (a newer Plexo "
                "wrote it \xE2\x80\x94 restart this Plexo or upgrade)");
}

TEST_F(KeymapDocTest, AFailedHistoryAppendFailsTheSaveAndKeepsTheOldKeymap) {
  ASSERT_TRUE(save(small_keymap(1), "factory document"));
  const std::string before = file_text(file);
  // The first save replaced nothing and so wrote no history, which leaves this path free for a
  // plain file. The next save then cannot create the folder it needs.
  write_file(history.parent_path(), "a file where the history folder belongs");
  auto saved = save(small_keymap(2), "keymap.set");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().display().starts_with("io error reading or writing " + history.parent_path().string()))
      << saved.error().display();
  // This holds only if the history line is written before keymap.json is replaced; in the opposite
  // order the old keymap would already be gone when the append fails.
  EXPECT_EQ(file_text(file), before) << "keymap.json still holds the keymap the history could not take";
}

// A child process saves keymap after keymap (version 1, 2, ...) and reports each completed save;
// it is killed at random moments. Every keymap that a completed save replaced, and the last
// completed one, must be found in keymap.json or in the history afterwards.
TEST_F(KeymapDocTest, KilledSavesNeverLoseThePreviousKeymap) {
  const fs::path done_log = dir.path() / "done.log";
  persistence::DocumentContext context{.path = file, .history_path = history};
  // The fixed seed repeats the same delays on every run, though where a kill lands still depends
  // on scheduling.
  std::mt19937 random(12345);
  // The version the next child starts with. Versions keep rising across rounds, so each one
  // identifies a single keymap in the checks.
  std::uint32_t next = 1;
  for (int round = 0; round < 12; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never returns from this block: it saves until it is killed, or leaves through
    // _exit. Neither path runs destructors, so the temporary directory it shares with the parent
    // is not removed.
    if (child == 0) {
      ::close(ready[0]);
      // Opened for appending, so the log collects the completed saves of all rounds.
      int log = ::open(done_log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
      (void)::write(ready[1], "r", 1);
      // Every other round saves as a document does, taking the replaced keymap from memory.
      KeymapFileWriter writer;
      for (std::uint32_t v = next;; ++v) {
        Keymap k = small_keymap(v);
        // The length changes with the version, for example 2007 for version 7 and 2000 for version
        // 500, so successive files differ in size too.
        k.layers[0].name = std::string(2000 + v % 500, 'x');  // big enough for the kill to land mid-write
        const KeymapSaveRequest request{k, "keymap.set", std::chrono::system_clock::now()};
        // A failed save ends the child with an exit code, which the parent tells apart from the
        // kill by WIFSIGNALED.
        if (!(round % 2 ? writer.write(context, request) : write_keymap_file(context, request))) ::_exit(3);
        // Written only once the save has returned. A kill between the two leaves a completed save
        // unlogged, so the log may lag behind the file but never claims a save that did not
        // finish.
        std::string line = std::to_string(v) + "\n";
        (void)::write(log, line.data(), line.size());
      }
    }
    ::close(ready[1]);
    char c;
    // Waits until the child is running, so the random delay is not spent on starting it. The
    // parent has closed its own write end, so a child that dies early gives end of file here
    // instead of a hang.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::usleep(std::uniform_int_distribution<int>(200, 20000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own (status " << status << ")";

    // Completed saves: whole lines of the log.
    std::uint32_t last_done = 0;
    {
      std::string log = file_text(done_log);
      std::size_t start = 0;
      // Only text ended by a line feed counts: "1\n2\n3" gives 2, as the 3 may be a number cut
      // short by the kill.
      for (std::size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1)
        last_done = std::max<std::uint32_t>(last_done, std::stoul(log.substr(start, nl - start)));
    }
    // No save has been logged so far, so there is nothing to check yet, and the next child starts
    // from the same version.
    if (last_done == 0) continue;

    auto current = read_keymap_file(context);
    ASSERT_TRUE(current) << "keymap.json is whole after the kill: " << current.error().display();
    ASSERT_TRUE(*current);
    auto lines = history::read_keymap_entries(history);
    ASSERT_TRUE(lines) << "the history still reads: " << lines.error().display();
    // A set, because a kill after the history append but before the file is replaced leaves one
    // version in both places.
    std::set<std::uint32_t> kept = {(*current)->version};
    for (const auto& e : *lines) kept.insert(e.payload.version);
    // The check starts at 1 in every round, so losses in older parts of the history show up as
    // well. With 5 logged and 5 in the file, versions 1 to 4 must all be in the history.
    for (std::uint32_t v = 1; v <= last_done; ++v)
      ASSERT_TRUE(kept.contains(v)) << "round " << round << ": keymap " << v << " was lost";
    EXPECT_GE((*current)->version, next - 1) << "keymap.json never goes back to an older keymap";
    EXPECT_GE((*current)->version, last_done);
    // Continues from what is stored and not from the log. If 41 is in the file but only 40 was
    // logged, the next child starts with 42 and version 41 is not used twice.
    next = (*current)->version + 1;
  }
}

}  // namespace
}  // namespace scrivanta::platform::device_storage
