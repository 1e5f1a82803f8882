// known-devices.json, active-keyboard.json and the shared load-or-set-aside reading, with the
// older and newer forms each accepts.

#include "scrivanta/platform/stores/known_devices.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "log_capture.hpp"
#include "scrivanta/platform/stores/active_keyboard.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform {
namespace {

namespace fs = std::filesystem;
using scrivanta::testing::file_text;
using scrivanta::testing::write_file;
using test::LogCapture;

// Counts the events whose whole message equals the given text, so a test can require that a
// warning came exactly once and not merely that it came.
int count(const LogCapture& logs, std::string_view message) {
  int n = 0;
  for (const auto& e : logs.events()) n += e.message == message;
  return n;
}

class KnownDevicesTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Built from dir, so it has to be declared after it. Each test has a new folder, and the file
  // doesn't exist until the test writes it.
  fs::path file = dir.path() / known_devices::kFileName;
};

TEST_F(KnownDevicesTest, MissingThenWritten) {
  LogCapture logs;
  // A missing file is a success without a value, not an error, and nothing is logged for it.
  EXPECT_EQ(known_devices::read_known_devices(file).value(), std::nullopt);
  EXPECT_TRUE(logs.events().empty());
  ASSERT_TRUE(known_devices::write_known_devices(file, true));
  EXPECT_EQ(file_text(file), "{\n  \"schema_version\": 1,\n  \"korrin\": true\n}");
}

// A missing "korrin" reads as false, and the array form is read by position: [1, true] is version
// 1 with korrin true. A version above the supported one is still read, its unknown members
// ignored, with one warning.
TEST_F(KnownDevicesTest, FormsThatRead) {
  struct Case {
    const char* text;
    bool korrin;
    int newer_warnings;
  } cases[] = {
      {R"({"schema_version": 1})", false, 0},
      {R"({"schema_version": 0, "korrin": true})", true, 0},
      {R"([1, true])", true, 0},
      {R"([1])", false, 0},
      {R"({"schema_version": 7, "korrin": true, "later": {}})", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture logs;
    write_file(file, c.text);
    auto r = known_devices::read_known_devices(file);
    // The result has two layers: r is whether the load worked, *r whether there was a document.
    // Only **r is the stored flag, so a stored false isn't mistaken for a missing file.
    ASSERT_TRUE(r && *r) << (r ? "no document" : r.error().display());
    EXPECT_EQ(**r, c.korrin);
    EXPECT_EQ(count(logs, "known-devices.json was written by a newer Plexo; reading it as-is"), c.newer_warnings);
  }
  // The newer file is never written over.
  auto w = known_devices::write_known_devices(file, false);
  // The file still holds the text of the last case, the one with version 7, so that case has to
  // stay last. The refused write must leave the unknown member "later" in place.
  ASSERT_FALSE(w);
  EXPECT_TRUE(std::holds_alternative<MigrationError::NewerThanSupported>(w.error().variant()));
  EXPECT_NE(file_text(file).find("later"), std::string::npos);
}

TEST_F(KnownDevicesTest, MalformedFilesAreSetAside) {
  for (const char* text : {R"({"korrin": true})", R"({"schema_version": 1, "korrin": true, "korrin": false})", "[]", "",
                           "{\"schema_version\": 1} x", "{\"schema_version\": 1, \"korrin\": \"\xff\"}"}) {
    SCOPED_TRACE(text);
    // Each text gets its own folder, so the ".malformed" file checked below can't be left over
    // from an earlier round.
    testing::TempDir d;
    fs::path f = d.path() / known_devices::kFileName;
    write_file(f, text);
    LogCapture logs;
    auto r = known_devices::read_known_devices(f);
    // Setting a file aside counts as a successful load without a value, the same answer as for a
    // missing file, and its bytes are kept under the new name.
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(fs::exists(f));
    EXPECT_EQ(file_text(f.string() + ".malformed"), text);
    EXPECT_EQ(count(logs, "a file Plexo couldn't use was set aside and rebuilt"), 1);
  }
}

// The check answers "bad" on calls 0, 2, 4 and so on, and accepts the text on the odd ones. Each
// round thus takes two calls that disagree, and the load gives up after 16 calls, which is eight
// rounds, instead of trying forever.
TEST_F(KnownDevicesTest, AFileThatKeepsChangingFailsTheLoad) {
  int calls = 0;
  write_file(file, "x");
  auto r = load_or_set_aside(file, [&](std::string_view) -> std::optional<std::string> {
    // Malformed unlocked, fine under the lock: another writer "repaired" it each time.
    return calls++ % 2 == 0 ? std::optional<std::string>("bad") : std::nullopt;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "io error reading or writing " + file.string() + ": " + file.string() + " kept changing while being read");
  EXPECT_EQ(calls, 16);
}

// An outer nullopt means that no usable file was read, while a default ActiveChoice means a
// readable file that chooses no keyboard. The reader has no error result, so its problems show
// only as log messages.
TEST(ActiveKeyboard, ReadingNeverFails) {
  testing::TempDir dir;
  const fs::path file = dir.path() / active_keyboard::kFileName;
  LogCapture logs;
  EXPECT_FALSE(active_keyboard::read_active_keyboard(file));
  struct Case {
    const char* text;
    std::optional<active_keyboard::ActiveChoice> expected;
    const char* warning;
  } cases[] = {
      {R"({"schema_version": 1, "chosen": "usb:ABC"})", active_keyboard::ActiveChoice("usb:ABC"), nullptr},
      {R"({"schema_version": 0, "chosen": ""})", active_keyboard::ActiveChoice(), nullptr},
      {R"({"schema_version": 1})", active_keyboard::ActiveChoice(), nullptr},
      {R"([1, null])", active_keyboard::ActiveChoice(), nullptr},
      {R"({"schema_version": 3, "chosen": "usb:X"})", active_keyboard::ActiveChoice("usb:X"),
       "active-keyboard.json was written by a newer Plexo; reading its choice as-is"},
      {R"({"schema_version": 1, "chosen": 5})", std::nullopt, "active-keyboard.json is malformed; no keyboard chosen"},
      {"{\"schema_version\": 1, \"chosen\": \"\xff\"}", std::nullopt,
       "could not read active-keyboard.json; no keyboard chosen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture for each case keeps the warnings of earlier cases out of the count.
    LogCapture one;
    write_file(file, c.text);
    EXPECT_EQ(active_keyboard::read_active_keyboard(file), c.expected);
    if (c.warning) {
      EXPECT_EQ(count(one, c.warning), 1);
    }
    // Unlike known-devices.json, a malformed file here is neither renamed nor rewritten by reading
    // it.
    EXPECT_EQ(file_text(file), c.text) << "the file stays where it is";
  }
  write_file(file, R"({"schema_version": 1})");
  ASSERT_TRUE(active_keyboard::write_active_keyboard(file, std::nullopt));
  // Having no choice is written out as null, not by leaving the member away, though both forms
  // read the same.
  EXPECT_EQ(file_text(file), "{\n  \"schema_version\": 1,\n  \"chosen\": null\n}");
}

}  // namespace
}  // namespace scrivanta::platform
