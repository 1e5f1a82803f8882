/*
 * Exercises the update settings from single values up to whole loads and saves. The time text and
 * channel names come first, then parsing and serialising of the JSON document, then reading and
 * writing at a given path, and last the lookup of the user's folders and the move from a legacy
 * folder. A missing file gives the defaults, while a present but unreadable or malformed one is an
 * error that leaves the file as it was. The file tests work in temporary folders, and those that
 * depend on the environment use a temporary home or a forked child, so the user's own settings are
 * not involved.
 */
#include "scrivanta/update_orchestrator/update_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <limits>
#include <string>

#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace settings = scrivanta::update_orchestrator::settings;
using scrivanta::testing::file_text;
using scrivanta::testing::LogCapture;
using scrivanta::testing::TempDir;
using scrivanta::testing::TempHome;
using scrivanta::testing::write_file;
using settings::UpdateChannel;
using settings::UpdateSettings;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The exact bytes of a default save: two-space indent, fixed member order, absent values written
// as null, and no newline at the end.
constexpr std::string_view kDefaultsText =
    "{\n"
    "  \"schema_version\": 1,\n"
    "  \"channel\": \"release\",\n"
    "  \"notify_before_install\": false,\n"
    "  \"deferred_until\": null,\n"
    "  \"first_offered_at\": null\n"
    "}";

// Shared by the tests that expect the log line and those that expect none, so a changed wording
// fails the first kind instead of letting the second pass unnoticed.
const char* const kMigratedMessage = "migrated update settings to the platform settings root";

// ---- The time text ----

struct TimeCase {
  // Seconds since 1970-01-01T00:00:00Z, negative for earlier instants.
  std::int64_t seconds;
  const char* text;
};

TEST(FormatUtcSeconds, KnownInstants) {
  // Negative values need division that rounds down: -1 is second 86399 of day -1, giving 23:59:59
  // on 31 December, and -86401 is second 86399 of day -2. Rounding toward zero would put both on
  // the wrong day.
  const TimeCase cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {86400, "1970-01-02T00:00:00Z"},
      {-86400, "1969-12-31T00:00:00Z"},
      {-86401, "1969-12-30T23:59:59Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {951782400, "2000-02-29T00:00:00Z"},  // a leap day of a year divisible by 400
      {951868800, "2000-03-01T00:00:00Z"},
      {-2203977600, "1900-02-28T00:00:00Z"},  // 1900 has no 29 February
      {-2203891200, "1900-03-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},  // the year grows past four digits
      {-62135596800, "0001-01-01T00:00:00Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-62167219201, "-001-12-31T23:59:59Z"},  // the sign takes one of the four places
      {-62198755200, "-001-01-01T00:00:00Z"},
      {-377673580801, "-9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings::format_utc_seconds(c.seconds), c.text) << c.seconds;
  }
}

// The C library's calendar is an independent reckoning of the same proleptic Gregorian dates.
TEST(FormatUtcSeconds, AgreesWithTheCLibraryAcrossTheRange) {
  // Builds the reference text from gmtime_r. The width of 4 counts the minus sign, so year -1
  // prints as "-001", the same form as in the table above.
  const auto expected_text = [](std::int64_t s) {
    const time_t t = static_cast<time_t>(s);
    std::tm tm{};
    // gmtime_r returns null when the year doesn't fit in tm; the placeholder then shows up as a
    // plain mismatch.
    if (gmtime_r(&t, &tm) == nullptr) return std::string("<none>");
    // tm_year counts from 1900, and the long long constant keeps the addition out of int range
    // limits.
    const long long year = 1900LL + tm.tm_year;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%0*lld-%02d-%02dT%02d:%02d:%02dZ", 4, year, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buffer);
  };
  // About 20000 instants, 11 days and a few seconds apart, from 4000 BCE to 4300 CE, so that
  // every month, leap rule and era boundary is crossed.
  for (std::int64_t s = -188000000000LL; s < 73000000000LL; s += 950400 * 13 + 7) {
    // Stops at the first mismatch, since a calendar error would otherwise be reported for
    // thousands of instants. The 7 extra seconds in the step make the time of day drift as well as
    // the date.
    ASSERT_EQ(settings::format_utc_seconds(s), expected_text(s)) << s;
  }
}

TEST(FormatUtcSeconds, ExtremesOfTheRangeGiveADate) {
  // At both ends of the 64-bit range any shift of the epoch inside the calculation could overflow,
  // so the pattern checks that a well-formed date still comes out.
  for (std::int64_t s : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_THAT(settings::format_utc_seconds(s),
                MatchesRegex("-?[0-9]+-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]Z"))
        << s;
  }
  // The pattern alone would accept a wrong but well-shaped date, so the upper end is also pinned
  // exactly.
  EXPECT_EQ(settings::format_utc_seconds(std::numeric_limits<std::int64_t>::max()), "292277026596-12-04T15:30:07Z");
}

// ---- Reading ----

TEST(UpdateChannelNames, RoundTripAndNothingElse) {
  for (auto channel : {UpdateChannel::Alpha, UpdateChannel::Beta, UpdateChannel::Release}) {
    EXPECT_EQ(settings::channel_from_name(settings::channel_name(channel)), channel);
  }
  EXPECT_EQ(settings::channel_name(UpdateChannel::Alpha), "alpha");
  EXPECT_EQ(settings::channel_name(UpdateChannel::Beta), "beta");
  EXPECT_EQ(settings::channel_name(UpdateChannel::Release), "release");
  // Names match exactly: no case folding, no trimming of the trailing space, and no alias such as
  // "stable" for release.
  for (const char* other : {"", "Beta", "RELEASE", "stable", "release ", "nightly"}) {
    EXPECT_FALSE(settings::channel_from_name(other).has_value()) << other;
  }
}

struct ReadCase {
  const char* name;
  const char* text;
  // Members that the text leaves out are expected to keep their default values, so {} in this
  // column means the complete defaults.
  UpdateSettings expected;
};

TEST(UpdateSettingsReading, AcceptedDocuments) {
  const ReadCase cases[] = {
      {"empty object", "{}", {}},
      {"white space around", " \n\t{ } \n", {}},
      {"only channel", R"({"channel": "beta"})", {.channel = UpdateChannel::Beta}},
      {"schema kept", R"({"schema_version": 7})", {.schema_version = 7}},
      {"schema at its bound", R"({"schema_version": 4294967295})", {.schema_version = 4294967295u}},
      {"unknown member skipped",
       R"({"extra": {"deep": [1, 2, {"x": null}]}, "channel": "alpha", "extra2": 5})",
       {.channel = UpdateChannel::Alpha}},
      {"nulls", R"({"deferred_until": null, "first_offered_at": null})", {}},
      {"strings taken as they are",
       R"({"deferred_until": "not a date", "first_offered_at": "2023-11-14T22:13:20Z"})",
       {.deferred_until = "not a date", .first_offered_at = "2023-11-14T22:13:20Z"}},
      {"any order",
       R"({"first_offered_at": "b", "notify_before_install": true, "deferred_until": "a", "channel": "release",
           "schema_version": 2})",
       {.schema_version = 2, .notify_before_install = true, .deferred_until = "a", .first_offered_at = "b"}},
      {"escapes decoded",
       R"({"deferred_until": "line\nbreak \"q\" \u00e9"})",
       {.deferred_until = "line\nbreak \"q\" \xc3\xa9"}},
      {"same unknown member twice", R"({"x": 1, "x": 2})", {}},
  };
  for (const auto& c : cases) {
    auto read = settings::parse_settings(c.text);
    // Has to stop here on failure, because the next line dereferences the result.
    ASSERT_TRUE(read) << c.name << ": " << read.error().text();
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

struct BadCase {
  const char* name;
  const char* text;
  const char* message_part;  // a piece of the reader's message that names the fault
};

TEST(UpdateSettingsReading, RefusedDocumentsAreJsonErrorsWithPosition) {
  // Null is accepted only for the two optional date members, and no value is converted from
  // another type, so "true" and 1 are not booleans. 4294967296 is one past the schema's bound. A
  // repeated known member is found by its presence, not its value: a first null followed by "x" is
  // still a duplicate.
  const BadCase cases[] = {
      {"unknown channel", R"({"channel": "stable"})", "unknown variant `stable`"},
      {"channel in capitals", R"({"channel": "Beta"})", "unknown variant `Beta`"},
      {"channel as object", R"({"channel": {"beta": null}})", "invalid type"},
      {"channel null", R"({"channel": null})", "invalid type"},
      {"negative schema", R"({"schema_version": -1})", "-1"},
      {"fractional schema", R"({"schema_version": 1.5})", "1.5"},
      {"schema too large", R"({"schema_version": 4294967296})", "4294967296"},
      {"schema as text", R"({"schema_version": "1"})", "invalid type"},
      {"schema null", R"({"schema_version": null})", "invalid type"},
      {"notify as text", R"({"notify_before_install": "true"})", "invalid type"},
      {"notify as number", R"({"notify_before_install": 1})", "invalid type"},
      {"notify null", R"({"notify_before_install": null})", "invalid type"},
      {"deferred as number", R"({"deferred_until": 1700000000})", "invalid type"},
      {"first offered as bool", R"({"first_offered_at": false})", "invalid type"},
      {"member twice", R"({"channel": "beta", "channel": "beta"})", "duplicate field `channel`"},
      {"null member twice", R"({"deferred_until": null, "deferred_until": "x"})", "duplicate field `deferred_until`"},
      {"text after the object", R"({} x)", "trailing"},
      {"second object", R"({}{})", "trailing"},
      {"empty file", "", "EOF"},
      {"only white space", "  \n", "EOF"},
      {"array form", R"([1, "release", false, null, null])", "invalid type"},
      {"null document", "null", "invalid type"},
      {"unclosed", R"({"channel": "beta")", "EOF"},
  };
  for (const auto& c : cases) {
    auto read = settings::parse_settings(c.text);
    ASSERT_FALSE(read) << c.name;
    EXPECT_THAT(read.error().message(), HasSubstr(c.message_part)) << c.name;
    // The position is checked twice: as data on the reader's error, and as the "at line N column
    // M" ending of the text that users of the settings error see.
    EXPECT_TRUE(read.error().has_position()) << c.name;
    const auto shown = settings::UpdateSettingsError::json(read.error()).display();
    EXPECT_THAT(shown, StartsWith("json: ")) << c.name;
    EXPECT_THAT(shown, MatchesRegex(".* at line [0-9]+ column [0-9]+")) << c.name;
  }
}

TEST(UpdateSettingsReading, FaultPositionPointsIntoTheDocument) {
  auto read = settings::parse_settings("{\n  \"channel\": \"beta\",\n  \"schema_version\": -3\n}");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().line(), 3u);
}

// Gives each test its own temporary folder and a settings path whose parent "config" does not
// exist yet, so a test can tell whether a call created it.
class UpdateSettingsFiles : public ::testing::Test {
 protected:
  // Must stay declared before the path, whose initializer calls dir.path(); members are
  // initialized in declaration order.
  TempDir dir;
  fs::path file = dir.path() / "config" / "update-settings.json";
};

TEST_F(UpdateSettingsFiles, MissingFileIsTheDefaultsAndCreatesNothing) {
  auto read = UpdateSettings::deserialize(file);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, UpdateSettings{});
  EXPECT_EQ(read->schema_version, 1u);
  EXPECT_EQ(read->channel, UpdateChannel::Release);
  EXPECT_FALSE(read->notify_before_install);
  EXPECT_FALSE(read->deferred_until);
  EXPECT_FALSE(read->first_offered_at);
  // Reading must have no side effects: not even the parent folder may appear.
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(UpdateSettingsFiles, FolderAtThePathIsAnIoError) {
  // Creates a folder at the settings path itself, so the path exists but can't be read as a file.
  // That has to be an error and not be taken for a missing file with defaults.
  fs::create_directories(file);
  auto read = UpdateSettings::deserialize(file);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is_io());
  EXPECT_EQ(read.error().display(), "io: Is a directory (os error 21)");
}

TEST_F(UpdateSettingsFiles, MalformedFileIsReportedAndLeftAlone) {
  // The second comma makes the text invalid after a perfectly good channel, so the whole document
  // is refused and the value already read is not returned.
  const std::string garbled = "{\"channel\": \"beta\",, }";
  write_file(file, garbled);
  auto read = UpdateSettings::deserialize(file);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is_json());
  EXPECT_THAT(read.error().display(), StartsWith("json: "));
  EXPECT_EQ(file_text(file), garbled);
  // One entry means the read left no backup or renamed copy beside the malformed file.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

// ---- Writing ----

TEST_F(UpdateSettingsFiles, DefaultsAreWrittenExactlyIntoANewFolder) {
  // The "config" folder doesn't exist at this point, so the write has to create it first.
  ASSERT_TRUE(settings::write_settings(file, UpdateSettings{}));
  EXPECT_EQ(file_text(file), kDefaultsText);
}

TEST(UpdateSettingsText, ExactForms) {
  struct Case {
    UpdateSettings value;
    const char* text;
  };
  const Case cases[] = {
      {{},
       "{\n  \"schema_version\": 1,\n  \"channel\": \"release\",\n  \"notify_before_install\": false,\n"
       "  \"deferred_until\": null,\n  \"first_offered_at\": null\n}"},
      {{.schema_version = 7,
        .channel = UpdateChannel::Alpha,
        .notify_before_install = true,
        .deferred_until = "2023-11-14T22:13:20Z",
        .first_offered_at = "a\"b\\c\nd\x01"},
       "{\n  \"schema_version\": 7,\n  \"channel\": \"alpha\",\n  \"notify_before_install\": true,\n"
       "  \"deferred_until\": \"2023-11-14T22:13:20Z\",\n  \"first_offered_at\": \"a\\\"b\\\\c\\nd\\u0001\"\n}"},
      {{.channel = UpdateChannel::Beta, .first_offered_at = ""},
       "{\n  \"schema_version\": 1,\n  \"channel\": \"beta\",\n  \"notify_before_install\": false,\n"
       "  \"deferred_until\": null,\n  \"first_offered_at\": \"\"\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings::settings_text(c.value), c.text);
    // Reads the expected text back, so writer and reader have to agree on every member, escapes
    // included.
    auto back = settings::parse_settings(c.text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.value);
  }
}

TEST_F(UpdateSettingsFiles, UnknownMembersAreGoneAfterASaveAndTheSchemaVersionStays) {
  // A document with a higher schema number and a member this reader doesn't know, as another build
  // could have written it.
  write_file(file, R"({"schema_version": 7, "channel": "beta", "later_build_member": [1, 2]})");
  auto read = UpdateSettings::deserialize(file);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->schema_version, 7u);
  ASSERT_TRUE(settings::write_settings(file, *read));
  const std::string saved = file_text(file);
  // Settings hold only the known members, so reading and saving drops the rest, while the number 7
  // is carried through and not reset to the default 1.
  EXPECT_THAT(saved, ::testing::Not(HasSubstr("later_build_member")));
  EXPECT_THAT(saved, HasSubstr("\"schema_version\": 7,"));
  EXPECT_THAT(saved, HasSubstr("\"channel\": \"beta\","));
}

TEST_F(UpdateSettingsFiles, FailedSaveLeavesThePreviousDocument) {
  ASSERT_TRUE(settings::write_settings(file, UpdateSettings{.channel = UpdateChannel::Beta}));
  const std::string before = file_text(file);
  // A folder in the way of the temporary file's rename target makes the replacement fail.
  const fs::path blocked = dir.path() / "blocked" / "update-settings.json";
  fs::create_directories(blocked);
  write_file(blocked / "inside", "x");
  // A file can't be renamed over a folder, so the last step of the save fails and has to surface
  // as an I/O error with the folder's contents intact.
  auto saved = settings::write_settings(blocked, UpdateSettings{});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is_io());
  EXPECT_THAT(saved.error().display(), StartsWith("io: "));
  EXPECT_EQ(file_text(blocked / "inside"), "x");
  // A parent that is a file cannot be created.
  write_file(dir.path() / "plain", "p");
  auto under_file = settings::write_settings(dir.path() / "plain" / "update-settings.json", UpdateSettings{});
  ASSERT_FALSE(under_file);
  EXPECT_THAT(under_file.error().display(), StartsWith("io: "));
  EXPECT_EQ(file_text(dir.path() / "plain"), "p");
  EXPECT_EQ(file_text(file), before);
}

// The settings sit beside the user's other private files and are as private, whatever the umask:
// the file 0600, a folder made for it 0700.
TEST_F(UpdateSettingsFiles, SavedFileIsPrivateWhateverTheUmask) {
  // With mask 022 default creation modes would give 0644 and 0755, and with 0 they would give 0666
  // and 0777. Only modes set explicitly by the save meet the checks under both.
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    // A separate folder for each mask, named by its decimal value ("made-18" for 022), so that
    // each round creates the folder anew and its mode is really tested.
    const fs::path folder = dir.path() / ("made-" + std::to_string(mask));
    const fs::path saved_file = folder / "update-settings.json";
    // The umask belongs to the whole process, so it is put back right after the save and before
    // the first assertion that could leave the test.
    const mode_t old_mask = ::umask(mask);
    auto saved = settings::write_settings(saved_file, UpdateSettings{});
    ::umask(old_mask);
    ASSERT_TRUE(saved);
    struct stat st {};
    ASSERT_EQ(::stat(saved_file.c_str(), &st), 0);
    // st_mode also carries the file type, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

// ---- Loading and saving in the user's folders ----

class UpdateSettingsHome : public ::testing::Test {
 protected:
  // Declared before config, whose initializer uses it.
  TempHome home;
  fs::path config = home.home() / ".config" / "scrivantaplexo";
};

TEST_F(UpdateSettingsHome, LoadWithoutFileGivesDefaultsAndCreatesNothing) {
  LogCapture logs;
  auto read = settings::load();
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, UpdateSettings{});
  // Looking for both the current and the legacy file must not create the folder either.
  EXPECT_FALSE(fs::exists(config));
  EXPECT_EQ(logs.count(kMigratedMessage), 0u);
}

TEST_F(UpdateSettingsHome, SaveWritesTheUserFileWithoutInstanceSuffix) {
  // An instance name is set to show that it has no influence: the file keeps its plain name and is
  // the only entry in the folder.
  home.set_env("SCRIVANTA_PLEXO_INSTANCE", "second");
  ASSERT_TRUE(settings::save(UpdateSettings{.channel = UpdateChannel::Alpha, .notify_before_install = true}));
  EXPECT_TRUE(fs::exists(config / "update-settings.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 1);
  auto read = settings::load();
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->channel, UpdateChannel::Alpha);
  EXPECT_TRUE(read->notify_before_install);
}

TEST_F(UpdateSettingsHome, ConfigHomeVariableIsFollowed) {
  const fs::path elsewhere = home.root() / "xdg-config";
  // The variable replaces ~/.config, and the application's own folder name is still appended below
  // it.
  home.set_env("XDG_CONFIG_HOME", elsewhere.string());
  ASSERT_TRUE(settings::save(UpdateSettings{.channel = UpdateChannel::Beta}));
  EXPECT_EQ(file_text(elsewhere / "scrivantaplexo" / "update-settings.json"),
            settings::settings_text(UpdateSettings{.channel = UpdateChannel::Beta}));
}

TEST_F(UpdateSettingsHome, LegacyFolderIsTheSameFolderSoNothingMovesOrLogs) {
  auto legacy = settings::legacy_dir();
  ASSERT_TRUE(legacy) << legacy.error().display();
  // Here the legacy path and the current one are the same, so load() must not treat the file as
  // something to move; otherwise it would rename the user's only copy to the ".migrated" name.
  EXPECT_EQ(*legacy, config);
  write_file(config / "update-settings.json", R"({"channel": "beta"})");
  // Capturing starts before the load, so a message logged during it would be counted.
  LogCapture logs;
  auto read = settings::load();
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->channel, UpdateChannel::Beta);
  EXPECT_FALSE(fs::exists(config / "update-settings.json.migrated"));
  EXPECT_EQ(logs.count(kMigratedMessage), 0u);
}

TEST_F(UpdateSettingsHome, MalformedUserFileFailsLoadWithJsonText) {
  write_file(config / "update-settings.json", R"({"notify_before_install": "yes"})");
  auto read = settings::load();
  ASSERT_FALSE(read);
  // The document is a single line, so only the column is left open in the pattern.
  EXPECT_THAT(read.error().display(), MatchesRegex("json: invalid type: .* at line 1 column [0-9]+"));
  EXPECT_EQ(file_text(config / "update-settings.json"), R"({"notify_before_install": "yes"})");
}

// A process whose user has no password entry and no HOME has no folders to resolve.
TEST(UpdateSettingsDirs, NoHomeFolderFailsLoadAndSaveWithTheDirsText) {
  // Switching to another user id needs root, so without it the test is skipped and not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to become a user without a password entry";
  // Dropping the environment and the user id can't be undone in the test process, so it is done in
  // a child whose exit status carries the result.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends through _exit, so it never returns into the test runner or runs the exit
  // handlers inherited from the parent. Its status is 0 when both texts match, 1 when they differ
  // and 3 when it could not change user.
  if (child == 0) {
    ::unsetenv("HOME");
    // Each of these variables could supply a folder without a home, so they have to go along with
    // HOME.
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);
    std::string report;
    // The group is changed first, because after setuid the process no longer has the right to
    // change it.
    if (::setgid(64999) != 0 || ::setuid(64999) != 0) ::_exit(3);
    auto loaded = settings::load();
    report += loaded ? std::string("loaded") : loaded.error().display();
    report += "\n";
    auto saved = settings::save(UpdateSettings{});
    report += saved ? std::string("saved") : saved.error().display();
    ::_exit(report ==
                    "could not determine settings directory: could not determine user directories for the current "
                    "platform\n"
                    "could not determine settings directory: could not determine user directories for the current "
                    "platform"
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status means something only after a normal exit; a child killed by a signal is
  // reported here instead.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(settings::UpdateSettingsError::unknown_home().display(),
            "could not determine settings directory: could not determine user directories for the current platform");
  EXPECT_TRUE(settings::UpdateSettingsError::unknown_home().is_dirs());
}

// ---- The legacy move, where the two names give different folders ----

class LegacyMove : public ::testing::Test {
 protected:
  TempDir dir;
  scrivanta::platform::ServiceDirs dirs{dir.path() / "new" / "config", dir.path() / "new" / "cache",
                                        dir.path() / "new" / "cache" / "logs"};
  fs::path legacy = dir.path() / "legacy";
  // Depends on dirs, as the two paths below depend on legacy, so the declaration order matters.
  fs::path new_file = dirs.config / "update-settings.json";
  fs::path legacy_file = legacy / "update-settings.json";
  fs::path kept = legacy / "update-settings.json.migrated";
};

TEST_F(LegacyMove, LegacyBytesMoveUnchangedAndAreLoggedOnce) {
  // The odd spacing, the unknown member and the final newline would all be lost if the settings
  // were parsed and written again, so they prove that the raw bytes are carried over.
  const std::string bytes = "{ \"channel\" : \"alpha\",\n\"unknown\": 1 }\n";
  write_file(legacy_file, bytes);
  LogCapture logs;
  auto read = settings::load_migrating(dirs, legacy);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->channel, UpdateChannel::Alpha);
  EXPECT_EQ(file_text(new_file), bytes);
  EXPECT_FALSE(fs::exists(legacy_file));
  // The legacy document is not deleted but stays under the ".migrated" name, with the same bytes
  // as the new file.
  EXPECT_EQ(file_text(kept), bytes);
  auto lines = logs.with_message(kMigratedMessage);
  // Guards the indexing of lines[0] below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, scrivanta::platform::LogLevel::Info);
  EXPECT_EQ(lines[0].target, "scrivanta_update_orchestrator::settings");
  EXPECT_EQ(lines[0].field("from"), legacy_file.string());
  EXPECT_EQ(lines[0].field("to"), new_file.string());
  EXPECT_EQ(lines[0].field("kept_as"), kept.string());

  // Once moved, a later load reads the new file and logs nothing.
  logs.clear();
  // A legacy file that turns up again after the move is ignored: the new file exists, so its
  // "alpha" is returned and the "beta" here stays where it is.
  write_file(legacy_file, R"({"channel": "beta"})");
  auto again = settings::load_migrating(dirs, legacy);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->channel, UpdateChannel::Alpha);
  EXPECT_EQ(logs.count(kMigratedMessage), 0u);
  EXPECT_EQ(file_text(legacy_file), R"({"channel": "beta"})");
}

TEST_F(LegacyMove, ExistingNewFileWinsAndLegacyIsUntouched) {
  // "release" is also the default channel, so the untouched legacy file and the absent ".migrated"
  // file are what show that no move took place.
  write_file(new_file, R"({"channel": "release"})");
  write_file(legacy_file, R"({"channel": "alpha"})");
  LogCapture logs;
  auto read = settings::load_migrating(dirs, legacy);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->channel, UpdateChannel::Release);
  EXPECT_EQ(file_text(legacy_file), R"({"channel": "alpha"})");
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(logs.count(kMigratedMessage), 0u);
}

TEST_F(LegacyMove, NewFileReachedThroughALinkCountsAsPresent) {
  write_file(dir.path() / "target.json", R"({"channel": "beta"})");
  fs::create_directories(dirs.config);
  // The link's target holds "beta" and the legacy file "alpha", so the returned channel tells
  // which one was read. Treating the link as absent would start a move over it.
  fs::create_symlink(dir.path() / "target.json", new_file);
  write_file(legacy_file, R"({"channel": "alpha"})");
  auto read = settings::load_migrating(dirs, legacy);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->channel, UpdateChannel::Beta);
  EXPECT_TRUE(fs::exists(legacy_file));
}

TEST_F(LegacyMove, MalformedLegacyFileMovesAndTheLoadFailsWithJson) {
  write_file(legacy_file, "{broken");
  // The move comes before parsing, so the broken bytes already stand in the new place when the
  // load fails, and a copy is kept under the ".migrated" name.
  auto read = settings::load_migrating(dirs, legacy);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is_json());
  EXPECT_EQ(file_text(new_file), "{broken");
  EXPECT_EQ(file_text(kept), "{broken");
  // Until a valid document replaces it, every load fails the same way.
  auto again = settings::load_migrating(dirs, legacy);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), read.error().display());
}

TEST_F(LegacyMove, EarlierMovedAsideFileIsReplaced) {
  write_file(legacy_file, R"({"channel": "beta"})");
  // Stands for the result of an earlier move; the rename overwrites it, so only the latest legacy
  // document is kept.
  write_file(kept, "older");
  ASSERT_TRUE(settings::load_migrating(dirs, legacy));
  EXPECT_EQ(file_text(kept), R"({"channel": "beta"})");
}

TEST_F(LegacyMove, NoLegacyFileOrFolderReadsTheNewFileOnly) {
  auto read = settings::load_migrating(dirs, legacy);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, UpdateSettings{});
  // With nothing to move, the new folder is not created just to be ready for it.
  EXPECT_FALSE(fs::exists(dirs.config));
  // A legacy folder that can't be determined counts as having no legacy file: the error passed in
  // is dropped and the load goes on with the new path.
  auto unresolved = settings::load_migrating(dirs, std::expected<fs::path, settings::UpdateSettingsError>(
                                                       std::unexpected(settings::UpdateSettingsError::unknown_home())));
  ASSERT_TRUE(unresolved);
  EXPECT_EQ(*unresolved, UpdateSettings{});
}

TEST_F(LegacyMove, UnreadableLegacyFileEndsTheLoadWithIo) {
  // A folder in place of the legacy file exists but can't be read. Going on with the defaults
  // would hide the user's settings, so the load stops and writes nothing.
  fs::create_directories(legacy_file);
  auto read = settings::load_migrating(dirs, legacy);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "io: Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(new_file));
}

TEST_F(LegacyMove, FolderThatCannotBeCreatedEndsTheLoadWithIoAndKeepsTheLegacyFile) {
  write_file(legacy_file, R"({"channel": "beta"})");
  // Makes "new" a plain file, so "new/config" can't be created below it. The failure comes before
  // the legacy file is renamed, which leaves it in place for a later attempt.
  write_file(dir.path() / "new", "a file where the folder would go");
  auto read = settings::load_migrating(dirs, legacy);
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().display(), StartsWith("io: "));
  EXPECT_EQ(file_text(legacy_file), R"({"channel": "beta"})");
}

TEST_F(LegacyMove, FailedRenameKeepsTheNewFileSoTheNextLoadReadsIt) {
  write_file(legacy_file, R"({"channel": "alpha"})");
  // A non-empty folder under the moved-aside name cannot be replaced by a file.
  fs::create_directories(kept);
  // The entry matters: it makes the folder non-empty, so it can't be replaced.
  write_file(kept / "x", "x");
  auto read = settings::load_migrating(dirs, legacy);
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().display(), StartsWith("io: "));
  // The new file is written before the legacy one is renamed, so a failure between the two steps
  // leaves both documents and loses nothing.
  EXPECT_EQ(file_text(new_file), R"({"channel": "alpha"})");
  EXPECT_TRUE(fs::exists(legacy_file));
  // The folder still blocks the rename, yet this load succeeds, because the new file is now
  // present and no move is tried again.
  auto next = settings::load_migrating(dirs, legacy);
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(next->channel, UpdateChannel::Alpha);
}

}  // namespace
