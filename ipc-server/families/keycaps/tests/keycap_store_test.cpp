// The keycap store and the identity field save over real identity.json files: what a load reads,
// what a save keeps, a malformed file set aside, the waits that end in time, and concurrent saves
// of the keycap profile and the USB-drive choice of one device.

#include "scrivanta/ipc_server/keycap_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "identity_fixture.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::keycaps {
namespace {

namespace fs = std::filesystem;
namespace json = protocol::json;
namespace persistence = platform::persistence;
using namespace std::chrono_literals;
using protocol::KeycapProfile;
using scrivanta::testing::file_text;
using scrivanta::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Members are destroyed in reverse order, so the store and the runtime are gone before the
// temporary directory is. `config` is only a path below that directory: nothing creates it until a
// test or a save writes there.
class KeycapStoreTest : public ::testing::Test {
 protected:
  // Two kinds of failure are kept apart. An error from the runtime itself is thrown, while the
  // operation's own result, such as the one `store.load` gives, comes back as the value for the
  // test to check.
  template <class T>
  T run(asio::awaitable<T> op) {
    auto r = rt.block_on(std::move(op));
    if (!r) throw std::runtime_error(r.error().message());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  // Awaiting a task adds one more layer: `run` throws if the runtime fails, this throws if the
  // task could not be joined, and what remains is the result of the spawned operation.
  template <class T>
  T join(runtime::Task<T>& task) {
    auto r = run(task.join());
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }
  // `dir` is the part of a device id after the colon: `korrin:K1` is stored in
  // `devices/K1/identity.json`.
  fs::path identity(std::string_view dir) const { return config / "devices" / dir / "identity.json"; }

  scrivanta::testing::TempDir tmp;
  const fs::path config = tmp.path() / "config";
  // More than one worker lets two spawned saves really overlap, which the concurrent test depends
  // on.
  runtime::Runtime rt{{.worker_threads = 4, .blocking_threads = 4}};
  KeycapStore store{config};
};

TEST_F(KeycapStoreTest, LoadReadsTheProfileMemberAndDefaultsToPc) {
  struct Case {
    const char* name;
    const char* file;  // null: no identity.json
    KeycapProfile expected;
  };
  const Case cases[] = {
      {"no file", nullptr, KeycapProfile::Pc},
      {"no member", R"({"device_id":"korrin:K1","schema_version":1})", KeycapProfile::Pc},
      {"mac", R"({"keycap_profile":"mac"})", KeycapProfile::Mac},
      {"custom", R"({"keycap_profile":"custom"})", KeycapProfile::Custom},
      {"blank reads as custom", R"({"keycap_profile":"blank"})", KeycapProfile::Custom},
      {"the one-member object form", R"({"keycap_profile":{"mac":null}})", KeycapProfile::Mac},
      {"capitals are not a profile", R"({"keycap_profile":"Mac"})", KeycapProfile::Pc},
      {"an unknown name", R"({"keycap_profile":"qwerty"})", KeycapProfile::Pc},
      {"not a text", R"({"keycap_profile":5})", KeycapProfile::Pc},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh serial for each case, `K1` for the first and `K9` for the last, so nothing read for
    // an earlier case can answer a later one.
    const std::string dir = "K" + std::to_string(++n);
    if (c.file) write_file(identity(dir), c.file);
    auto loaded = run(store.load("korrin:" + dir));
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(*loaded, c.expected);
    EXPECT_EQ(fs::exists(identity(dir)), c.file != nullptr) << "a load never creates or rewrites the file";
    if (c.file) {
      // The text is compared as it was written: `blank` loads as Custom, yet the file goes on
      // saying `blank`.
      EXPECT_EQ(file_text(identity(dir)), c.file);
    }
  }
}

// The serial becomes a folder name, so it must not step out of its place: `korrin:..` would lead
// to `devices/../identity.json`, which is outside `devices`. Load, save and the plain read must
// each refuse such an id with the same opening text.
TEST_F(KeycapStoreTest, LoadAndSaveRefuseIdsThatNameNoDevice) {
  struct Case {
    const char* id;
    const char* text;
  };
  const Case cases[] = {
      {"", "device id is empty"},
      {"korrin:..", "invalid device serial `korrin:..`"},
      {"korrin:.", "invalid device serial `korrin:.`"},
      {"a/b", "invalid device serial `a/b`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto loaded = run(store.load(c.id));
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().display(), StartsWith(c.text));
    auto saved = run(store.save(c.id, KeycapProfile::Mac));
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().display(), StartsWith(c.text));
    auto read = run(store.read_keycap_profile(c.id));
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error(), StartsWith(c.text));
  }
  EXPECT_FALSE(fs::exists(config)) << "no refused id reaches the file system";
}

// The expected texts fix the whole format: members sorted by name, two spaces of indent, no
// newline at the end, and numbers spelled as they were, so `1.50` does not turn into `1.5`.
// `device_id` and `schema_version` are set by each save, whatever the file held.
TEST_F(KeycapStoreTest, SaveMergesIntoTheStoredObject) {
  struct Case {
    const char* name;
    const char* before;  // null: no identity.json
    KeycapProfile profile;
    const char* after;
  };
  const Case cases[] = {
      {"a new file", nullptr, KeycapProfile::Mac,
       "{\n  \"device_id\": \"korrin:K1\",\n  \"keycap_profile\": \"mac\",\n  \"schema_version\": 1\n}"},
      {"other members keep their values", R"({"usb_drive_shown":false,"update_channel":"beta","keycap_profile":"pc"})",
       KeycapProfile::Custom,
       "{\n  \"device_id\": \"korrin:K1\",\n  \"keycap_profile\": \"custom\",\n  \"schema_version\": 1,\n"
       "  \"update_channel\": \"beta\",\n  \"usb_drive_shown\": false\n}"},
      {"an old device id and schema are replaced", R"({"device_id":"old","schema_version":7,"extra":{"n":1.50}})",
       KeycapProfile::Pc,
       "{\n  \"device_id\": \"korrin:K1\",\n  \"extra\": {\n    \"n\": 1.50\n  },\n  \"keycap_profile\": \"pc\",\n"
       "  \"schema_version\": 1\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A root of its own for each case lets them all use `korrin:K1`, the id that the expected
    // texts contain.
    scrivanta::testing::TempDir own;
    KeycapStore s(own.path());
    const fs::path file = own.path() / "devices" / "K1" / "identity.json";
    if (c.before) write_file(file, c.before);
    auto saved = run(s.save("korrin:K1", c.profile));
    ASSERT_TRUE(saved) << saved.error().display();
    // `Saved` means the write has finished, so the file can be read straight away. A `PendingSave`
    // would also count as success here but would promise nothing about the disk yet.
    EXPECT_TRUE(std::holds_alternative<persistence::Saved>(*saved));
    EXPECT_EQ(file_text(file), c.after);
    // The mask leaves just the permission bits. Read and write for the owner alone must hold for a
    // file that was replaced as well as for a new one.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto loaded = run(s.load("korrin:K1"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, c.profile);
  }
}

TEST_F(KeycapStoreTest, AnUnchangedDocumentQueuesNoWrite) {
  ASSERT_TRUE(run(store.save("korrin:K1", KeycapProfile::Mac)));
  // This finds by path the same document that the store works on. With a separate instance, the
  // generation would not move at the last save below.
  auto document = platform::device_storage::identity_document(identity("K1"));
  const auto generation = document->generation();
  auto again = run(store.save("korrin:K1", KeycapProfile::Mac));
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<persistence::Saved>(*again));
  EXPECT_EQ(document->generation(), generation);
  ASSERT_TRUE(run(store.save("korrin:K1", KeycapProfile::Pc)));
  EXPECT_EQ(document->generation(), generation + 1);
}

// A load only reports the malformed file; it is the save that moves it aside and starts again from
// an empty object.
TEST_F(KeycapStoreTest, AMalformedFileIsSetAsideThenRebuilt) {
  const std::string broken = R"({"usb_drive_shown": true, "keycap_profile": )";
  write_file(identity("K1"), broken);
  // The capture is open during the load as well as the save, so the single warning counted below
  // also shows that the two together log it once.
  scrivanta::testing::LogCapture logs;
  auto loaded = run(store.load("korrin:K1"));
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().display(), StartsWith("file at " + identity("K1").string() + " is malformed JSON: "));

  auto saved = run(store.save("korrin:K1", KeycapProfile::Mac));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(file_text(identity("K1")),
            "{\n  \"device_id\": \"korrin:K1\",\n  \"keycap_profile\": \"mac\",\n  \"schema_version\": 1\n}");
  // The suffix is added to the whole name, giving `identity.json.malformed` in the same folder.
  const fs::path aside = identity("K1").string() + ".malformed";
  EXPECT_EQ(file_text(aside), broken) << "what the user had is kept beside the new file";

  auto warned = logs.with_message("existing identity.json malformed; replacing it");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "scrivanta_ipc_server::keycaps");
  EXPECT_EQ(warned[0].field("path"), identity("K1").string());
  EXPECT_THAT(warned[0].field("error"), StartsWith("file at " + identity("K1").string() + " is malformed JSON: "));
  EXPECT_EQ(logs.count("a file Plexo couldn't use was set aside and rebuilt"), 1u);

  // A second broken file gets the next free name; the first one set aside stays.
  write_file(identity("K1"), "[]");
  // `[]` is valid JSON but not an object, so there are no members to merge into and it is treated
  // as malformed. The file was changed behind the store's back after a good save, so this also
  // shows that a save looks at the disk again.
  ASSERT_TRUE(run(store.save("korrin:K1", KeycapProfile::Pc)));
  EXPECT_EQ(file_text(aside), broken);
  EXPECT_EQ(file_text(identity("K1").string() + ".malformed-2"), "[]");
  EXPECT_EQ(*run(store.load("korrin:K1")), KeycapProfile::Pc);
}

TEST_F(KeycapStoreTest, AnUnreadableFileFailsTheSaveAndStaysAsItIs) {
  // A folder where identity.json should be: the read fails with an I/O error, not as malformed.
  fs::create_directories(identity("K1"));
  auto saved = run(store.save("korrin:K1", KeycapProfile::Mac));
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().display(), StartsWith("io error reading or writing " + identity("K1").string() + ": "));
  // Contents that could not be read may still be good, so an I/O error must neither move nor
  // replace what is there.
  EXPECT_TRUE(fs::is_directory(identity("K1")));
  EXPECT_FALSE(fs::exists(identity("K1").string() + ".malformed"));
}

// Time moves only when a test advances the clock, so the five-second limit runs out without real
// waiting. `timed` takes its documents from `files`, which lets a test lock the same document or
// hold back its writes.
class KeycapStoreTimes : public KeycapStoreTest {
 protected:
  runtime::ManualClock clock;
  test::IdentityFiles files{clock};
  KeycapStore timed{config, files.documents()};
};

TEST_F(KeycapStoreTimes, EarlierSaversHoldingTheDocumentPastTheBudgetFailTheSave) {
  auto document = files.documents()(identity("K1"));
  // The gate stays in scope to the end of the test, so the save can never get the lock. The hour
  // is simply far beyond the save's five seconds.
  auto gate = run(document->lock_within(clock.now() + 1h, 1h));
  ASSERT_TRUE(gate);
  auto task = runtime::spawn(rt, timed.save("korrin:K1", KeycapProfile::Mac));
  // The save must already be asleep on its deadline before time moves. Were the clock advanced
  // first, the save would count its five seconds from the later time and the join would never
  // return.
  run(clock.wait_for_sleepers(1));
  clock.advance(5s);
  auto saved = join(task);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(),
            "the stored document at " + identity("K1").string() + " couldn't be read within 5s");
  EXPECT_EQ(files.writes_entered(), 0);
}

TEST_F(KeycapStoreTimes, AWriteUnansweredAtTheDeadlineIsStillSaving) {
  files.hold_writes(true);
  auto task = runtime::spawn(rt, timed.save("korrin:K1", KeycapProfile::Custom));
  // The write must have begun before time runs out; otherwise the limit could expire at an earlier
  // step and the save would fail instead of being pending.
  files.wait_writes_entered(1);
  run(clock.wait_for_sleepers(1));
  clock.advance(5s);
  auto saved = join(task);
  ASSERT_TRUE(saved) << saved.error().display();
  auto* pending = std::get_if<persistence::PendingSave>(&*saved);
  ASSERT_NE(pending, nullptr);
  EXPECT_TRUE(pending->is_pending());
  EXPECT_EQ(pending->path(), identity("K1"));
  // While it is on its way, a load answers the queued value.
  EXPECT_EQ(*run(timed.load("korrin:K1")), KeycapProfile::Custom);
  files.hold_writes(false);
  // The file is read only after this wait, since the released write may still be running.
  EXPECT_TRUE(run(pending->wait()));
  EXPECT_THAT(file_text(identity("K1")), HasSubstr(R"("keycap_profile": "custom")"));
}

// Both instances at once on one file, many times over: neither member is ever lost.
TEST_F(KeycapStoreTest, ConcurrentKeycapAndUsbDriveSavesKeepBothMembers) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    const std::string dir = "R" + std::to_string(round);
    const std::string id = "korrin:" + dir;
    write_file(identity(dir), R"({"update_channel":"stable"})");
    // The remainders by 2 and 3 mix the values: rounds 0 to 3 give Mac with true, Custom with
    // false, Custom with true and Mac with false.
    const bool shown = round % 2 == 0;
    const KeycapProfile profile = round % 3 == 0 ? KeycapProfile::Mac : KeycapProfile::Custom;
    // Both saves are spawned before either is joined, or they would run one after the other. They
    // are given no common object, only the same config root and id.
    auto keycap = runtime::spawn(rt, store.save(id, profile));
    auto drive = runtime::spawn(rt, save_usb_drive_shown(config, id, shown, 5s));
    auto k = join(keycap);
    auto d = join(drive);
    ASSERT_TRUE(k) << round << ": " << k.error().display();
    ASSERT_TRUE(d) << round << ": " << d.error().display();
    auto stored = platform::device_storage::read_identity(identity(dir));
    // The outer check is that the read worked, the inner one that a file was there.
    ASSERT_TRUE(stored && *stored) << round;
    const auto& doc = **stored;
    ASSERT_TRUE(doc.contains("keycap_profile") && doc.contains("usb_drive_shown"))
        << "round " << round << ": " << file_text(identity(dir));
    EXPECT_EQ(doc.at("keycap_profile"), json::Value(protocol::keycap_profile_name(profile)));
    EXPECT_EQ(doc.at("usb_drive_shown"), json::Value(shown));
    EXPECT_EQ(doc.at("update_channel"), json::Value("stable"));
  }
}

// The file gets no `keycap_profile`, because each saver writes only its own member beside the two
// common ones. An empty id is reported here as an invalid serial, unlike the store's `device id is
// empty`.
TEST_F(KeycapStoreTest, TheUsbDriveInstanceWritesItsMemberAndRefusesIdsThatNameNoDevice) {
  auto saved = run(save_usb_drive_shown(config, "ostrel:D1", true, 5s));
  ASSERT_TRUE(saved);
  EXPECT_EQ(file_text(identity("D1")),
            "{\n  \"device_id\": \"ostrel:D1\",\n  \"schema_version\": 1,\n  \"usb_drive_shown\": true\n}");
  for (const char* bad : {"", "ostrel:..", "a/b"}) {
    auto refused = run(save_usb_drive_shown(config, bad, true, 5s));
    ASSERT_FALSE(refused) << bad;
    EXPECT_THAT(refused.error().display(), StartsWith("invalid device serial")) << bad;
  }
}

}  // namespace
}  // namespace scrivanta::ipc_server::keycaps
