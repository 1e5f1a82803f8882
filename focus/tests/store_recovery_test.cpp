// Loading focus-profiles.json from real files: every situation the document can be in, to what
// the load returns, what is left on disk (the document, the set-aside copy, the history) and
// what is logged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "scrivanta/focus/profiles.hpp"
#include "scrivanta/platform/clock.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::focus {
namespace {

namespace fs = std::filesystem;
using platform::LogLevel;
using testing::file_text;
using testing::write_file;

enum class Setup {
  File,           // `stored` is written as focus-profiles.json
  NoFile,         // the folder exists, the document does not
  NoFolder,       // not even the configuration folder exists
  FolderIsAFile,  // the configuration "folder" is a regular file: nothing in it can be read
  DocumentIsAFolder,
  EarlierAsideKept,  // as File, with a ".malformed" copy from an earlier recovery already there
};

// Seeded covers two situations: no document was there, or one was there and had to be set aside.
// The test tells them apart by whether `text` is empty.
enum class Outcome { AsStored, Migrated, Seeded, Failed };

// Rows are filled by position, so a new member belongs at the end unless every row changes with
// it. The last four members have defaults, which lets rows such as "current_version" stop after
// the outcome and so expect no write, no history line and no message.
struct RecoveryCase {
  std::string name;
  Setup setup;
  std::string stored;
  Outcome outcome;
  // Failed: the error's text. Seeded after a set-aside: the problem it was kept with. "$DOC" stands
  // for the document's path.
  std::string text = "";
  // Migrated: the document as rewritten.
  std::string rewritten = "";
  // The summary of the one history line a write leaves.
  std::string history_summary = "";
  // Events of the store and of the set-aside, in order.
  std::vector<std::string> messages = {};
};

// These are compared with whole log messages, so any change of wording in the store has to be made
// here too.
constexpr std::string_view kSeeded = "seeded focus-profiles.json with v1.0 defaults";
constexpr std::string_view kMigrated = "migrated focus-profiles.json";
constexpr std::string_view kWrote = "wrote focus-profiles.json";
constexpr std::string_view kSetAside = "a file Plexo couldn't use was set aside and rebuilt";
// The count here and the "3" expected in the seeded event's `profiles` field both follow
// default_profiles_doc(), and must change along with it.
const std::string kDefaultsSummary = "3 profiles (default-quick-sprint active)";

// The fragment's last two braces close `effects` and then the profile, so the result can stand as
// a complete element of a `profiles` list.
std::string v2_profile(std::string_view extra_effects = "") {
  return R"({"id":"mine","name":"Mine","schema_version":2,"effects":{"dnd":"toggle")" + std::string(extra_effects) +
         "}}";
}

// The search goes on behind the inserted text, so a replacement that itself contains `from` is not
// replaced again and the loop ends. `from` must not be empty: an empty pattern is found at every
// position and the loop would never finish.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Used when the text is not JSON, and also when it is JSON whose `schema_version` is absent or no
// integer: "2" in quotes and 2.0 both end up here.
const std::string kMalformedPrefix = "file at $DOC is malformed JSON: ";
// Used when the text parsed and its version was accepted or migrated, but the records inside do
// not fit the current schema.
const std::string kPostPrefix = "post-migration payload at $DOC did not parse as the current schema: ";

// Builds the table once for the whole suite. No temporary folder exists at that point, which is
// why error texts carry "$DOC" and only the running test puts the real path in.
std::vector<RecoveryCase> cases() {
  const std::string v2_doc = R"({"schema_version":2,"data":{"profiles":[)" + v2_profile() + R"(],"active_id":"mine"}})";
  // LAUNCHES sits directly behind the timer object with no comma of its own, so a replacement that
  // adds a member has to begin with one, while an empty replacement leaves valid JSON. Until it is
  // replaced the text is not JSON at all.
  const std::string v1_sprint =
      R"({"schema_version":1,"data":{"profiles":[{"id":"default-quick-sprint","name":"Sprint","schema_version":1,)"
      R"("effects":{"dnd":"toggle","timer":{"duration_secs":600}LAUNCHES}}],"active_id":"default-quick-sprint"}})";
  // Spells out the migrated document byte by byte: two-space indent, fixed member order, no line
  // feed at the end. Only the envelope's version moves to 2; the profile keeps its own
  // `schema_version` of 1, its name and its 600 seconds. Just the launch target differs between
  // the rows.
  auto v1_rewritten = [](std::string launch) {
    return std::string("{\n  \"schema_version\": 2,\n  \"data\": {\n    \"profiles\": [\n      {\n") +
           "        \"id\": \"default-quick-sprint\",\n        \"name\": \"Sprint\",\n" +
           "        \"schema_version\": 1,\n        \"effects\": {\n          \"dnd\": \"toggle\",\n" +
           "          \"timer\": {\n            \"duration_secs\": 600\n          },\n" +
           "          \"app_launches\": [\n            {\n              \"target\": \"" + launch +
           "\"\n            }\n          ]\n        }\n      }\n    ],\n" +
           "    \"active_id\": \"default-quick-sprint\"\n  }\n}";
  };
  // The launch target expected after migration when the old profile has no launches, an empty list
  // or something that is not a list. A profile with its own launch, such as "gedit", keeps that
  // one instead.
  const std::string url(web_writing_app_url());
  // The envelope, `data` and `profiles` are three levels; the brackets inside them the rest.
  auto nested = [](std::size_t levels) {
    // `levels` must be at least 3, since the subtraction is unsigned and would wrap. nested(127)
    // adds 124 bracket pairs to the three outer levels. The text before them is 40 characters
    // long, so in nested(128) the 125 inner brackets open at columns 41 to 165, and the 128th
    // level is the one at column 165 that the error names.
    return std::string(R"({"schema_version":2,"data":{"profiles":[)") + std::string(levels - 3, '[') +
           std::string(levels - 3, ']') + "]}}";
  };
  // Columns count from 1. In "text_after_the_value" the blank behind the document is at size + 1
  // and the stray x at size + 2, hence the added 2. Rows that set a file aside expect three
  // messages in a fixed order: set aside, wrote, seeded. Migrated rows expect only wrote and
  // migrated, because the old document is rewritten in place and no copy is kept.
  return {
      {"missing",
       Setup::NoFile,
       "",
       Outcome::Seeded,
       "",
       "",
       kDefaultsSummary,
       {std::string(kWrote), std::string(kSeeded)}},
      {"folder_missing",
       Setup::NoFolder,
       "",
       Outcome::Seeded,
       "",
       "",
       kDefaultsSummary,
       {std::string(kWrote), std::string(kSeeded)}},
      {"current_version", Setup::File, v2_doc, Outcome::AsStored},
      {"trailing_white_space", Setup::File, v2_doc + " \n\t\r\n", Outcome::AsStored},
      {"malformed",
       Setup::File,
       "not json",
       Outcome::Seeded,
       kMalformedPrefix + "expected ident at line 1 column 2",
       "",
       kDefaultsSummary,
       {std::string(kSetAside), std::string(kWrote), std::string(kSeeded)}},
      {"malformed_again_beside_an_earlier_copy",
       Setup::EarlierAsideKept,
       "{",
       Outcome::Seeded,
       kMalformedPrefix + "EOF while parsing an object at line 1 column 1",
       "",
       kDefaultsSummary,
       {std::string(kSetAside), std::string(kWrote), std::string(kSeeded)}},
      {"text_after_the_value",
       Setup::File,
       v2_doc + " x",
       Outcome::Seeded,
       kMalformedPrefix + "trailing characters at line 1 column " + std::to_string(v2_doc.size() + 2),
       "",
       kDefaultsSummary,
       {std::string(kSetAside), std::string(kWrote), std::string(kSeeded)}},
      {"nested_127_levels_read",
       Setup::File,
       nested(127),
       Outcome::Seeded,
       kPostPrefix + "invalid type: sequence, expected a string",
       "",
       kDefaultsSummary,
       {std::string(kSetAside), std::string(kWrote), std::string(kSeeded)}},
      {"nested_128_levels_refused",
       Setup::File,
       nested(128),
       Outcome::Seeded,
       kMalformedPrefix + "recursion limit exceeded at line 1 column 165",
       "",
       kDefaultsSummary,
       {std::string(kSetAside), std::string(kWrote), std::string(kSeeded)}},
      {"v1_without_launches",
       Setup::File,
       replace_all(v1_sprint, "LAUNCHES", ""),
       Outcome::Migrated,
       "",
       v1_rewritten(url),
       "1 profiles (default-quick-sprint active)",
       {std::string(kWrote), std::string(kMigrated)}},
      {"v1_with_empty_launches",
       Setup::File,
       replace_all(v1_sprint, "LAUNCHES", R"(,"app_launches":[])"),
       Outcome::Migrated,
       "",
       v1_rewritten(url),
       "1 profiles (default-quick-sprint active)",
       {std::string(kWrote), std::string(kMigrated)}},
      {"v1_with_launches_not_a_list",
       Setup::File,
       replace_all(v1_sprint, "LAUNCHES", R"(,"app_launches":{})"),
       Outcome::Migrated,
       "",
       v1_rewritten(url),
       "1 profiles (default-quick-sprint active)",
       {std::string(kWrote), std::string(kMigrated)}},
      {"v1_with_its_own_launch",
       Setup::File,
       replace_all(v1_sprint, "LAUNCHES", R"(,"app_launches":[{"target":"gedit"}])"),
       Outcome::Migrated,
       "",
       v1_rewritten("gedit"),
       "1 profiles (default-quick-sprint active)",
       {std::string(kWrote), std::string(kMigrated)}},
      {"v1_sprint_without_effects",
       Setup::File,
       R"({"schema_version":1,"data":{"profiles":[{"id":"default-quick-sprint","name":"S","schema_version":1}]}})",
       Outcome::Seeded,
       kPostPrefix + "missing field `effects`",
       "",
       kDefaultsSummary,
       {std::string(kSetAside), std::string(kWrote), std::string(kSeeded)}},
      {"newer_build",
       Setup::File,
       R"({"schema_version":3,"data":{"profiles":[],"future":true}})",
       Outcome::Seeded,
       "written by a newer Plexo (schema_version 3; this one reads up to 2)",
       "",
       kDefaultsSummary,
       {std::string(kSetAside), std::string(kWrote), std::string(kSeeded)}},
      {"version_zero",
       Setup::File,
       R"({"schema_version":0,"data":{"profiles":[]}})",
       Outcome::Seeded,
       "no migration registered to advance schema_version 0 for $DOC; cannot reach v2",
       "",
       kDefaultsSummary,
       {std::string(kSetAside), std::string(kWrote), std::string(kSeeded)}},
      {"version_as_text",
       Setup::File,
       R"({"schema_version":"2","data":{"profiles":[]}})",
       Outcome::Seeded,
       kMalformedPrefix + "missing or non-integer `schema_version`",
       "",
       kDefaultsSummary,
       {std::string(kSetAside), std::string(kWrote), std::string(kSeeded)}},
      {"version_as_fraction",
       Setup::File,
       R"({"schema_version":2.0,"data":{"profiles":[]}})",
       Outcome::Seeded,
       kMalformedPrefix + "missing or non-integer `schema_version`",
       "",
       kDefaultsSummary,
       {std::string(kSetAside), std::string(kWrote), std::string(kSeeded)}},
      {"one_bad_profile",
       Setup::File,
       R"({"schema_version":2,"data":{"profiles":[)" + v2_profile() +
           R"(,{"id":"bad","name":"Bad","effects":{"dnd":"toggle"}}],"active_id":"mine"}})",
       Outcome::Seeded,
       kPostPrefix + "missing field `schema_version`",
       "",
       kDefaultsSummary,
       {std::string(kSetAside), std::string(kWrote), std::string(kSeeded)}},
      {"effects_without_dnd",
       Setup::File,
       R"({"schema_version":2,"data":{"profiles":[{"id":"a","name":"A","schema_version":2,"effects":{}}]}})",
       Outcome::Seeded,
       kPostPrefix + "missing field `dnd`",
       "",
       kDefaultsSummary,
       {std::string(kSetAside), std::string(kWrote), std::string(kSeeded)}},
      {"folder_unreadable", Setup::FolderIsAFile, "", Outcome::Failed,
       "io error reading or writing $DOC: Not a directory (os error 20)"},
      {"document_is_a_folder", Setup::DocumentIsAFolder, "", Outcome::Failed,
       "io error reading or writing $DOC: Is a directory (os error 21)"},
  };
}

// Splits at line feeds, and marks a last line that lacks one: "a\nb" gives "a" and "b<no
// newline>". The mark makes such a line fail to parse as JSON later, so an unfinished history
// entry cannot pass for a whole one. Empty text gives no lines.
std::vector<std::string> history_lines(const fs::path& path) {
  std::vector<std::string> lines;
  const std::string text = file_text(path);
  std::size_t start = 0;
  // A feed at the very end leaves `start` equal to the size, so the loop stops without adding an
  // empty last line.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no newline>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// RecoveryCase. With it a failing case is reported by its name.
void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class StoreRecovery : public ::testing::TestWithParam<RecoveryCase> {};

// Lays out the files for one case, loads once, then compares the messages, the result, the
// document, the set-aside copy, the history and finally the folder's contents. Every case has its
// own temporary folder, so the cases don't depend on each other's order.
TEST_P(StoreRecovery, LoadGivesTheOutcomeTheFilesAndTheMessages) {
  const RecoveryCase& c = GetParam();
  testing::TempDir tmp;
  // Two levels below the temporary folder, neither of which exists yet, so the NoFolder case has
  // more than one folder missing.
  const fs::path dir = tmp.path() / "config" / "scrivantaplexo";
  // Made ahead of the files, because the setup below takes the document's location from it.
  FocusStore store(dir);
  const fs::path doc_path = store.path();
  const fs::path earlier_aside = dir / "focus-profiles.json.malformed";
  // Only NoFile and DocumentIsAFolder create folders themselves. The cases that store text rely on
  // write_file to make the folders above its target.
  switch (c.setup) {
    case Setup::File: write_file(doc_path, c.stored); break;
    case Setup::EarlierAsideKept:
      write_file(doc_path, c.stored);
      write_file(earlier_aside, "earlier");
      break;
    case Setup::NoFile: fs::create_directories(dir); break;
    case Setup::NoFolder: break;
    // Here `dir` itself becomes a regular file, so a path below it fails with "Not a directory"
    // and not with a missing file, which would have led to seeding.
    case Setup::FolderIsAFile: write_file(dir, "a file where the folder should be"); break;
    case Setup::DocumentIsAFolder: fs::create_directories(doc_path); break;
  }
  const std::string text = replace_all(c.text, "$DOC", doc_path.string());

  // Starts after the setup and directly before the load, so just the load's events are compared.
  // Debug level is needed because the "wrote" message is logged at that level.
  testing::LogCapture logs(LogLevel::Debug);
  // Together with `after` this brackets the load, so the history line's time can be checked
  // without knowing it exactly.
  const std::uint64_t before = platform::time::now_unix_ms();
  auto loaded = store.load();
  const std::uint64_t after = platform::time::now_unix_ms();

  std::vector<std::string> messages;
  for (const auto& e : logs.events()) {
    // The set-aside message is accepted by its text whatever its target, and everything else has
    // to come from the store's own target. Events from elsewhere are dropped, so they can't
    // disturb the comparison of order.
    if (e.target == "scrivanta_focus::store" || e.message == kSetAside) messages.push_back(e.message);
  }
  EXPECT_EQ(messages, c.messages);

  // An I/O error is not treated as an unusable document: nothing is set aside, seeded or recorded.
  // The branch returns early because there is no document left to compare.
  if (c.outcome == Outcome::Failed) {
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(), text);
    EXPECT_FALSE(fs::exists(store.history_path()));
    EXPECT_FALSE(fs::exists(dir / "focus-profiles.json.malformed"));
    if (c.setup == Setup::FolderIsAFile) {
      EXPECT_EQ(file_text(dir), "a file where the folder should be");
    }
    if (c.setup == Setup::DocumentIsAFolder) {
      EXPECT_TRUE(fs::is_directory(doc_path));
    }
    return;
  }
  ASSERT_TRUE(loaded) << loaded.error().display();

  // What is on disk now, and what the load returned.
  const std::string now_stored = file_text(doc_path);
  switch (c.outcome) {
    // A byte comparison, so for "trailing_white_space" even the blanks and feeds behind the
    // document must survive the load.
    case Outcome::AsStored: EXPECT_EQ(now_stored, c.stored); break;
    case Outcome::Migrated: EXPECT_EQ(now_stored, c.rewritten); break;
    case Outcome::Seeded:
      EXPECT_EQ(now_stored, render_profiles_file(default_profiles_doc()));
      EXPECT_EQ(*loaded, default_profiles_doc());
      break;
    // Cannot be reached, as failed cases have returned above; it is there so that the switch names
    // every outcome.
    case Outcome::Failed: break;
  }
  // Decodes what is on disk now and compares it with what the load returned, so a load can't hand
  // out a document that differs from the stored one.
  auto reread = decode_profiles_value(dir, *json::parse(now_stored));
  ASSERT_TRUE(reread) << reread.error().display();
  EXPECT_EQ(*loaded, *reread);

  // The set-aside copy keeps the unusable bytes under the first free name.
  const bool set_aside = !c.text.empty();
  // With ".malformed" already taken, the new copy goes to ".malformed-2".
  const fs::path aside = c.setup == Setup::EarlierAsideKept ? dir / "focus-profiles.json.malformed-2" : earlier_aside;
  if (set_aside) {
    // The copy holds the bytes as they were stored, also for "v1_sprint_without_effects", where
    // the problem only shows after the migration step.
    EXPECT_EQ(file_text(aside), c.stored);
    auto warned = logs.with_message(kSetAside);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, LogLevel::Warn);
    EXPECT_EQ(warned[0].field("problem"), text);
    EXPECT_EQ(warned[0].field("aside"), aside.string());
    // The earlier copy must keep its own content and not be overwritten by the new one.
    if (c.setup == Setup::EarlierAsideKept) {
      EXPECT_EQ(file_text(earlier_aside), "earlier");
    }
  } else {
    EXPECT_FALSE(fs::exists(earlier_aside));
  }

  // One history line per write, none when the document was used as it was.
  auto lines = history_lines(store.history_path());
  if (c.history_summary.empty()) {
    // front() is evaluated only when the expectation fails, which means there is at least one
    // line, so it is never called on an empty vector.
    EXPECT_TRUE(lines.empty()) << lines.front();
  } else {
    ASSERT_EQ(lines.size(), 1u);
    auto line = json::parse(lines[0]);
    ASSERT_TRUE(line) << lines[0];
    // The pointer is tested before it is used, so a missing or non-text member shows up as a
    // mismatch with "" and doesn't crash the test.
    EXPECT_EQ((*line)["kind"].as_string() ? *(*line)["kind"].as_string() : "", "focus-profiles");
    EXPECT_EQ((*line)["summary"].as_string() ? *(*line)["summary"].as_string() : "", c.history_summary);
    auto stamp = (*line)["timestamp_ms"].as_u64();
    ASSERT_TRUE(stamp);
    EXPECT_GE(*stamp, before);
    EXPECT_LE(*stamp, after);
    // The payload is the document's `data` part without the version envelope. Comparing it as text
    // makes the order of the members count as well.
    EXPECT_EQ(json::to_text((*line)["payload"]), json::to_text(json::Value(loaded->to_json()["data"])));
  }

  // Field values of the store's own events.
  if (auto seeded = logs.with_message(kSeeded); !seeded.empty()) {
    EXPECT_EQ(seeded[0].level, LogLevel::Info);
    EXPECT_EQ(seeded[0].field("path"), doc_path.string());
    EXPECT_EQ(seeded[0].field("profiles"), "3");
  }
  if (auto migrated = logs.with_message(kMigrated); !migrated.empty()) {
    EXPECT_EQ(migrated[0].level, LogLevel::Info);
    EXPECT_EQ(migrated[0].field("path"), doc_path.string());
    EXPECT_EQ(migrated[0].field("from"), "1");
    EXPECT_EQ(migrated[0].field("to"), "2");
  }
  // The lock file the recovery took stays beside the document; nothing else is left.
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_THAT(name,
                ::testing::AnyOf("focus-profiles.json", "focus-profiles-history.jsonl", "focus-profiles.json.lock",
                                 "focus-profiles.json.malformed", "focus-profiles.json.malformed-2"));
  }
}

// The names become part of the test names, so they must be unique and consist of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, StoreRecovery, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace scrivanta::focus

namespace scrivanta::focus {
namespace {

// Two loaders meeting the same unusable document (two service instances sharing the folder): the
// sibling lock lets only one of them set it aside, and the other ends up with the defaults too,
// whichever of them gets the lock first.
TEST(StoreRecoveryTogether, OneSetAsideWhoeverComesFirst) {
  // Which loader gets ahead depends on thread scheduling, so the race is repeated to give
  // different orders a chance, each time in a new folder.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    testing::TempDir tmp;
    FocusStore first(tmp.path());
    FocusStore second(tmp.path());
    write_file(first.path(), "{broken");
    // Made before the thread starts, so that the events of both loaders are counted together.
    testing::LogCapture logs;
    // Both results begin as an error reading "not run", so a result that no load has assigned
    // fails the assertions below and can't be taken for a document.
    std::expected<FocusProfilesDoc, platform::MigrationError> a = std::unexpected(
        platform::MigrationError(platform::MigrationError::Malformed{first.path(), platform::JsonError("not run")}));
    auto b = a;
    // The thread writes only `b` and the main thread only `a`, and join() comes before either is
    // read, so the results themselves need no lock.
    std::thread other([&] { b = second.load(); });
    a = first.load();
    other.join();
    ASSERT_TRUE(a) << a.error().display();
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(*a, default_profiles_doc());
    EXPECT_EQ(*b, default_profiles_doc());
    // Had the second loader set aside the freshly seeded defaults too, there would be a second
    // copy or a second warning. The old bytes in the first copy, no "-2" file and a count of one
    // rule that out.
    EXPECT_EQ(file_text(tmp.path() / "focus-profiles.json.malformed"), "{broken");
    EXPECT_FALSE(fs::exists(tmp.path() / "focus-profiles.json.malformed-2"));
    EXPECT_EQ(logs.count(kSetAside), 1u);
    EXPECT_EQ(file_text(first.path()), render_profiles_file(default_profiles_doc()));
  }
}

}  // namespace
}  // namespace scrivanta::focus
