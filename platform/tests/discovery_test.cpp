/*
 * Pins down the JSON text of a discovery record and the way that record is published to disk and
 * read back. The text and token cases work on strings alone, while the fixture cases go through
 * real files in a temporary home and check permission bits with stat. One sample record from
 * published() is rendered, written, varied and compared throughout, so a change to it also changes
 * the literal texts expected in the layout case.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "log_capture.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/stores/discovery.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace {

using namespace scrivanta::platform;
using namespace scrivanta::platform::logs;
using scrivanta::platform::test::LogCapture;
namespace fs = std::filesystem;
using scrivanta::testing::file_text;
using scrivanta::testing::write_file;

// Masks off the file type bits so that the rest compares directly with an octal literal. A failed
// stat records a test failure but doesn't stop the test; st is zero-initialised, so the result is
// then 0 and not garbage.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

constexpr std::string_view kToken = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Leaves pipe_name empty, so that the sample covers present fields as well as an absent one.
DiscoveryFile published() {
  return DiscoveryFile{"ws://127.0.0.1:40123/", fs::path("/run/user/1000/scrivantaplexo/plexod.sock"), std::nullopt,
                       std::string(kToken)};
}

TEST(DiscoveryText, Layout) {
  // The whole text is compared byte for byte, which fixes key order, two-space indentation and the
  // missing newline at the end.
  auto text = discovery_text(published());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"ws_url\": \"ws://127.0.0.1:40123/\",\n"
            "  \"uds_path\": \"/run/user/1000/scrivantaplexo/plexod.sock\",\n"
            "  \"pipe_name\": null,\n"
            "  \"token\": \"0f8fad5b-d9cb-469f-a165-70867728950e\"\n"
            "}");
  // An absent token drops its key altogether, whereas the other three absent fields are written as
  // null. The quotes in the URL show that values are escaped.
  DiscoveryFile no_token = published();
  no_token.token.reset();
  no_token.ws_url = "ws://\"q\"";
  EXPECT_EQ(*discovery_text(no_token),
            "{\n"
            "  \"ws_url\": \"ws://\\\"q\\\"\",\n"
            "  \"uds_path\": \"/run/user/1000/scrivantaplexo/plexod.sock\",\n"
            "  \"pipe_name\": null\n"
            "}");
  EXPECT_EQ(*discovery_text(DiscoveryFile{}),
            "{\n  \"ws_url\": null,\n  \"uds_path\": null,\n  \"pipe_name\": null\n}");
}

TEST(DiscoveryText, NonUtf8SocketPathIsRefused) {
  DiscoveryFile doc = published();
  // The byte 0xff can't occur in UTF-8, so this is a legal POSIX path with no exact JSON string
  // form. It has to be refused and not silently altered, or a reader would look for a different
  // socket.
  doc.uds_path = fs::path("/tmp/\xff.sock");
  auto text = discovery_text(doc);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(text.error().text, "path contains invalid UTF-8 characters");
}

TEST(DiscoveryToken, FreshVersionFourUuids) {
  auto a = new_discovery_token();
  auto b = new_discovery_token();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 36u);
  // Index 14 opens the third group (8 digits, dash, 4 digits, dash), where a UUID carries its
  // version digit.
  EXPECT_EQ((*a)[14], '4');
  for (std::size_t i = 0; i < a->size(); ++i) {
    const char c = (*a)[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-');
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *a;
    }
  }
}

class DiscoveryFiles : public ::testing::Test {
 protected:
  scrivanta::testing::TempHome home;
  // Worked out again on each call, so it follows environment changes made inside a test;
  // InstanceHasItsOwnFile depends on that.
  fs::path file() const { return *discovery_file_path(); }
};

TEST_F(DiscoveryFiles, PublishedFileIsPrivateAndReadsBack) {
  LogCapture log;
  ASSERT_TRUE(publish_discovery_file(published()));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
  auto back = read_discovery_file();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, published());
  // Appending with += adds no separator, so this names the temporary right beside the target. It
  // must be gone once publishing has succeeded.
  EXPECT_FALSE(fs::exists(fs::path(file()) += ".tmp"));
  // The token is a secret: publishing logs nothing that carries it.
  for (const auto& e : log.events()) {
    for (const auto& f : e.fields) EXPECT_EQ(f.text().find(kToken), std::string::npos);
  }
}

TEST_F(DiscoveryFiles, LeftoverTemporaryIsReplacedAndFolderRestricted) {
  // Starts from looser modes than publishing may leave behind: 0755 on the folder and 0644 on the
  // leftover. The checks for 0700 and 0600 below show that neither existing mode is carried over.
  fs::create_directories(file().parent_path());
  ::chmod(file().parent_path().c_str(), 0755);
  fs::path temp = file();
  temp += ".tmp";
  write_file(temp, "half a file");
  ::chmod(temp.c_str(), 0644);
  ASSERT_TRUE(publish_discovery_file(published()));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
  EXPECT_EQ(read_discovery_at(file()), published());
}

TEST_F(DiscoveryFiles, FailedWriteKeepsThePreviousFile) {
  ASSERT_TRUE(publish_discovery_file(published()));
  const std::string before = file_text(file());
  fs::path temp = file();
  temp += ".tmp";
  fs::create_directories(temp / "blocker");  // a folder in the temporary's place: remove and open fail
  DiscoveryFile other = published();
  other.ws_url = "ws://127.0.0.1:1/";
  // The record differs from the published one, so touching the target before the temporary is
  // complete would show up in the comparison with the earlier text.
  EXPECT_FALSE(write_discovery_file(file(), other));
  EXPECT_EQ(file_text(file()), before);
}

TEST_F(DiscoveryFiles, ReadCases) {
  struct Case {
    std::string name;
    std::string text;
    // An empty optional means the text is refused as a whole, while an engaged but blank record
    // means a valid object that names nothing. That is the difference between the array case and
    // "{}".
    std::optional<DiscoveryFile> expected;
  };
  const std::vector<Case> cases = {
      {"text url and a numeric extra", R"({"ws_url":"ws://127.0.0.1:9/","port":9})",
       DiscoveryFile{"ws://127.0.0.1:9/", std::nullopt, std::nullopt, std::nullopt}},
      {"empty object", "{}", DiscoveryFile{}},
      {"nulls read as absent", R"({"ws_url":null,"uds_path":null,"pipe_name":null,"token":null})", DiscoveryFile{}},
      {"white space around", " \n{\"pipe_name\":\"p\"}\n ",
       DiscoveryFile{std::nullopt, std::nullopt, "p", std::nullopt}},
      {"token twice", R"({"token":"a","token":"b"})", std::nullopt},
      {"number as url", R"({"ws_url":5})", std::nullopt},
      {"more text after the object", R"({} {})", std::nullopt},
      {"an array", R"(["ws://x"])", std::nullopt},
      {"empty file", "", std::nullopt},
      {"not JSON", "ws://127.0.0.1:1/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file(), c.text);
    EXPECT_EQ(read_discovery_at(file()), c.expected);
  }
  // A file that doesn't exist reads the same as a malformed one, so the return value alone can't
  // tell a caller which of the two it met.
  fs::remove(file());
  EXPECT_EQ(read_discovery_file(), std::nullopt);
  EXPECT_EQ(read_discovery_at(home.root() / "nowhere.json"), std::nullopt);
}

TEST_F(DiscoveryFiles, InstanceHasItsOwnFile) {
  // The instance name goes in before the extension, so "second" gives ipc-discovery-second.json.
  // The default name must stay unused, or two instances would overwrite each other's record.
  home.set_env("SCRIVANTA_PLEXO_INSTANCE", "second");
  ASSERT_TRUE(publish_discovery_file(published()));
  EXPECT_EQ(file().filename(), "ipc-discovery-second.json");
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(file().parent_path() / "ipc-discovery.json"));
}

}  // namespace
