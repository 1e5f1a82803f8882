// parcelon-sync-state.json: what loads as a fresh state (silently or with the warning), the exact
// bytes a save writes, the file's mode, and a file this build cannot use being set aside, never
// overwritten.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "scrivanta/ipc_server/parcelon_sync/state_file.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::parcelon_sync {
namespace {

namespace fs = std::filesystem;
// The escaped bytes are a dash in UTF-8. Tests look the warning up by this whole text, so a change
// of wording in the loader has to be made here too.
constexpr std::string_view kMalformed = "parcelon-sync-state.json malformed \xE2\x80\x94 treating as first sync";

json::Value parse(std::string_view text) {
  auto value = protocol::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// A file that can't be opened reads as an empty string, so a missing file shows up as a content
// mismatch.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The config folder may not exist yet in a new temporary home, hence the create_directories. The
// stream is a temporary, closed at the end of the statement, so the bytes are written out before a
// test loads the file.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class StateFile : public ::testing::Test {
 protected:
  fs::path path() const { return state_file_path(dirs_.config); }
  testing::TempDir home_;
  // Must stay below home_: members are initialised in order of declaration, and these paths are
  // built from home_.path().
  platform::ServiceDirs dirs_{home_.path() / "config", home_.path() / "cache", home_.path() / "logs"};
};

TEST_F(StateFile, AMissingFileIsAFreshStateWithoutAWord) {
  // The capture has to exist before the load, or a warning would go unseen and the last check
  // would prove nothing.
  testing::LogCapture logs;
  const SyncStateFile state = load_sync_state(dirs_.config);
  EXPECT_EQ(state.schema_version, 1u);
  EXPECT_FALSE(state.user);
  EXPECT_TRUE(state.devices.empty());
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(StateFile, TextsThatDoNotReadAreFreshStatesWithTheWarning) {
  const struct {
    std::string_view name;
    std::string_view text;
  } cases[] = {
      {"no schema_version", R"({"user": {}})"},
      {"user given twice", R"({"schema_version": 1, "user": {}, "user": {"a": 1}})"},
      {"text after the object", R"({"schema_version": 1} x)"},
      {"not an object", "[1]"},
      {"devices not an object", R"({"schema_version": 1, "devices": []})"},
      {"newer schema", R"({"schema_version": 3, "user": {"a": 1}})"},
  };
  // Each turn overwrites the file and opens a new capture, so a count of exactly 1 belongs to that
  // case alone. The user members in some of the texts prove that nothing is taken over from a file
  // that is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path(), c.text);
    testing::LogCapture logs;
    const SyncStateFile state = load_sync_state(dirs_.config);
    EXPECT_EQ(state.schema_version, 1u);
    EXPECT_FALSE(state.user);
    EXPECT_TRUE(state.devices.empty());
    ASSERT_EQ(logs.count(kMalformed), 1u);
    EXPECT_EQ(logs.with_message(kMalformed).at(0).level, platform::LogLevel::Warn);
    // The warning must also carry the reason in an "error" field.
    EXPECT_NE(logs.with_message(kMalformed).at(0).field("error"), "<absent>");
  }
}

TEST_F(StateFile, ANotUtf8FileIsAFreshStateWithoutAWord) {
  // An ordinary literal, since a raw string would keep \xff as four characters instead of the one
  // byte that is invalid in UTF-8. Unlike the malformed texts above, this file brings no warning.
  write_file(path(), "{\"schema_version\": 1, \"user\": \"\xff\"}");
  testing::LogCapture logs;
  EXPECT_FALSE(load_sync_state(dirs_.config).user);
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(StateFile, LoadsMembersInAnyOrderIgnoringUnknownOnesAndANullUser) {
  // schema_version comes last, so the loader can't depend on meeting it first. A null user counts
  // as no user, while the empty S0 object is still kept as a device with neither id nor base.
  write_file(path(), R"({"devices": {"S1": {"device_id": "d-1", "base": {"keymap": 1}}, "S0": {}},
                         "extra": true, "user": null, "schema_version": 1})");
  const SyncStateFile state = load_sync_state(dirs_.config);
  EXPECT_FALSE(state.user);
  ASSERT_EQ(state.devices.size(), 2u);
  EXPECT_EQ(state.devices.at("S1").device_id, "d-1");
  EXPECT_EQ(state.devices.at("S1").base, parse(R"({"keymap": 1})"));
  EXPECT_FALSE(state.devices.at("S0").device_id);
  EXPECT_FALSE(state.devices.at("S0").base);
}

TEST_F(StateFile, SavesTheExactBytesPrivately) {
  SyncStateFile state;
  // Each part tests one rule of the writer: z before a for sorting, 2.50 for a number that keeps
  // its written digits, and a null that must survive, whereas canonical scope documents drop
  // theirs.
  state.user = parse(R"({"z": 1, "a": {"y": [1, 2.50], "b": null}})");
  state.devices["S2"].device_id = "dev-2";
  // Indexing alone creates the entry, which is saved as an empty object.
  state.devices["S1"];
  state.devices["S3"].base = parse(R"({"keymap": {}})");
  ASSERT_TRUE(save_sync_state(state, dirs_));
  // The top-level order is fixed, with the version first, then user, then devices. Members inside
  // user and the serials come out sorted, S1 before S2 although S2 was added first. Unset device
  // fields are left out, and no newline follows the last brace.
  EXPECT_EQ(read_file(path()),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"user\": {\n"
            "    \"a\": {\n"
            "      \"b\": null,\n"
            "      \"y\": [\n"
            "        1,\n"
            "        2.50\n"
            "      ]\n"
            "    },\n"
            "    \"z\": 1\n"
            "  },\n"
            "  \"devices\": {\n"
            "    \"S1\": {},\n"
            "    \"S2\": {\n"
            "      \"device_id\": \"dev-2\"\n"
            "    },\n"
            "    \"S3\": {\n"
            "      \"base\": {\n"
            "        \"keymap\": {}\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  struct stat info {};
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  // The mask drops the file-type bits. What remains must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const SyncStateFile back = load_sync_state(dirs_.config);
  EXPECT_EQ(back.user, state.user);
  EXPECT_EQ(back.devices, state.devices);
}

TEST_F(StateFile, AStateWithoutUserOrDevicesWritesNoUserAndAnEmptyDevicesObject) {
  ASSERT_TRUE(save_sync_state(SyncStateFile{}, dirs_));
  // The two members differ when empty: user is left out, devices is written as {}.
  EXPECT_EQ(read_file(path()), "{\n  \"schema_version\": 1,\n  \"devices\": {}\n}");
}

TEST_F(StateFile, AFileThisBuildCannotUseIsSetAsideBeforeTheSave) {
  const struct {
    std::string_view name;
    std::string_view text;
  } cases[] = {
      {"malformed", R"({"schema_version": 1, "user": )"},
      {"newer schema", R"({"schema_version": 3, "user": {"a": 1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the copy set aside by the previous case, which could otherwise be taken for this
    // one's.
    fs::remove_all(dirs_.config);
    write_file(path(), c.text);
    SyncStateFile state = load_sync_state(dirs_.config);
    // The loaded state is a fresh one and knows nothing of the old text, so without the copy this
    // save would destroy the user data of the newer schema.
    set_base(state, SyncTarget::user(), parse(R"({"theme": "dark"})"));
    ASSERT_TRUE(save_sync_state(state, dirs_));
    // The suffix is added to the whole file name, and the copy must match byte for byte.
    EXPECT_EQ(read_file(fs::path(path().string() + ".malformed")), c.text);
    EXPECT_EQ(load_sync_state(dirs_.config).user, parse(R"({"theme": "dark"})"));
  }
}

TEST_F(StateFile, AUsableFileIsReplacedWithoutASetAsideCopy) {
  // This first save provides the usable file that the second one replaces.
  ASSERT_TRUE(save_sync_state(SyncStateFile{}, dirs_));
  SyncStateFile state;
  state.devices["S1"].device_id = "d";
  ASSERT_TRUE(save_sync_state(state, dirs_));
  EXPECT_FALSE(fs::exists(fs::path(path().string() + ".malformed")));
  EXPECT_EQ(load_sync_state(dirs_.config).devices.at("S1").device_id, "d");
}

TEST_F(StateFile, AFailedWriteIsTheError) {
  // A folder where the file belongs: no replacement can land there, whoever runs the test.
  fs::create_directories(path() / "inside");
  SyncStateFile state;
  state.user = parse("{}");
  auto saved = save_sync_state(state, dirs_);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  // The folder in the way must still be there, contents included, after the failed save.
  EXPECT_TRUE(fs::is_directory(path() / "inside"));
}

TEST(StateBase, SetBaseCreatesTheDeviceEntryAndKeepsItsId) {
  SyncStateFile state;
  // S1 exists with an id before its base is set, and S2 doesn't exist at all, so the calls below
  // cover both updating and creating an entry.
  state.devices["S1"].device_id = "d-1";
  set_base(state, SyncTarget::device("S1"), json::Value::object({{"keymap", 1}}));
  set_base(state, SyncTarget::device("S2"), json::Value::empty_object());
  set_base(state, SyncTarget::user(), json::Value::object({{"telemetry", true}}));
  EXPECT_EQ(state.devices.at("S1").device_id, "d-1");
  EXPECT_EQ(base_of(state, SyncTarget::device("S1")), json::Value::object({{"keymap", 1}}));
  EXPECT_FALSE(state.devices.at("S2").device_id);
  EXPECT_EQ(base_of(state, SyncTarget::device("S2")), json::Value::empty_object());
  EXPECT_EQ(base_of(state, SyncTarget::user()), json::Value::object({{"telemetry", true}}));
  // An unknown serial has no base, which is different from S2's empty object: one was never set,
  // the other was set to empty.
  EXPECT_FALSE(base_of(state, SyncTarget::device("S9")));
}

TEST(SyncTargetForm, DebugFormsNameTheVariant) {
  EXPECT_EQ(SyncTarget::user().debug(), "User");
  EXPECT_EQ(SyncTarget::device("S1").debug(), "Device(\"S1\")");
  EXPECT_TRUE(SyncTarget::user().storage_id().empty());
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon_sync
