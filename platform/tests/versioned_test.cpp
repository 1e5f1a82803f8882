// The versioned envelope: version rules, forward migrations, decoding, and writes that never
// replace a newer build's document.

#include "scrivanta/platform/documents/versioned.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>

#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform::persistence {

// The name is required and the count may be missing, as the record description below says; the
// error cases and the migrations rely on that difference.
struct Payload {
  std::string name;
  std::uint32_t count = 0;
};
const protocol::json::Type& json_type(protocol::json::TypeTag<Payload>) {
  // The description is static because a reference to it is returned; it is built on the first call
  // and shared by later ones.
  static const protocol::json::RecordType type = protocol::json::record<Payload>("Payload")
                                                     .field("name", &Payload::name)
                                                     .field("count", &Payload::count, protocol::json::defaulted);
  return type;
}

namespace {

namespace fs = std::filesystem;
using scrivanta::testing::file_text;
using scrivanta::testing::write_file;
namespace json = protocol::json;

class VersionedTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, and the path and its text are both
  // derived from the directory, so the directory has to stay first.
  testing::TempDir dir;
  fs::path file = dir.path() / "doc.json";
  std::string shown = file.string();

  // By default the document is read at version 1 with an empty migration table, so an older
  // version has no step to take it forward.
  std::expected<std::optional<Payload>, MigrationError> read(const MigrationTable& table = {},
                                                             std::uint32_t current = 1) {
    return read_versioned<Payload>(file, current, table);
  }
};

TEST_F(VersionedTest, AMissingFileIsAbsentAndNotCreated) {
  auto r = read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(VersionedTest, EnvelopesThatRead) {
  // The order of the envelope's keys is free, an unknown key is ignored, and white space around
  // the document is accepted. In the last row the data is an array, whose items fill the fields in
  // declared order: name, then count.
  const char* cases[] = {
      R"({"schema_version": 1, "data": {"name": "a", "count": 2}})",
      R"({"data": {"name": "a", "count": 2}, "schema_version": 1})",
      R"({"schema_version": 1, "data": {"name": "a", "count": 2}, "extra": [1, 2]})",
      " \r\n\t{\"schema_version\": 1, \"data\": [\"a\", 2]}\n ",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    write_file(file, text);
    auto r = read();
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->name, "a");
    EXPECT_EQ((*r)->count, 2u);
  }
}

TEST_F(VersionedTest, EnvelopesThatDoNot) {
  const std::string non_integer = "file at " + shown + " is malformed JSON: missing or non-integer `schema_version`";
  // The version is judged before the payload. A missing, fractional, negative or text version is
  // reported as such, a version above 1 is refused, and version 0 fails for want of a step. Only
  // with a usable version do missing or duplicate fields get reported, as errors of the
  // post-migration payload.
  struct Case {
    const char* text;
    std::string expected;  // the whole display text, or its start when `prefix`
    bool prefix = false;
  } cases[] = {
      {R"({"schema_version": "1", "data": {"name": "a"}})", non_integer},
      {R"({"schema_version": 1.0, "data": {"name": "a"}})", non_integer},
      {R"({"schema_version": -1, "data": {"name": "a"}})", non_integer},
      {R"({"schema_version": 1e0, "data": {"name": "a"}})", non_integer},
      {R"({"data": {"name": "a"}})", non_integer},
      {R"([1, {"name": "a"}])", non_integer},
      // Beyond 32 bits: refused, never read as its low bits (4294967297 would otherwise be 1).
      {R"({"schema_version": 4294967297, "data": {"name": "a"}})", non_integer},
      {R"({"schema_version": 2, "data": {"name": "a"}})",
       "file at " + shown +
           " reports schema_version 2, but this build only understands up to 1; refusing to load (a newer Plexo wrote "
           "it \xE2\x80\x94 restart this Plexo or upgrade)"},
      {R"({"schema_version": 0, "data": {"name": "a"}})",
       "no migration registered to advance schema_version 0 for " + shown + "; cannot reach v1"},
      {R"({"schema_version": 1})",
       "post-migration payload at " + shown + " did not parse as the current schema: missing field `data`", true},
      {R"({"schema_version": 1, "data": {"name": "a"}, "data": {"name": "b"}})",
       "post-migration payload at " + shown + " did not parse as the current schema: duplicate field `data`", true},
      {R"({"schema_version": 1, "schema_version": 1, "data": {"name": "a"}})",
       "post-migration payload at " + shown + " did not parse as the current schema: duplicate field `schema_version`",
       true},
      {R"({"schema_version": 1, "data": {"count": 3}})",
       "post-migration payload at " + shown + " did not parse as the current schema: missing field `name`", true},
      {R"({"schema_version": 1, "data": {"name": "a"}} {})",
       "file at " + shown + " is malformed JSON: trailing characters", true},
      {R"({"schema_version": 1, "data": {"name": "a"}}x)", "file at " + shown + " is malformed JSON: ", true},
      {"", "file at " + shown + " is malformed JSON: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(file, c.text);
    auto r = read();
    ASSERT_FALSE(r);
    if (c.prefix)
      EXPECT_TRUE(r.error().display().starts_with(c.expected)) << r.error().display();
    else
      EXPECT_EQ(r.error().display(), c.expected);
    EXPECT_EQ(file_text(file), c.text) << "reading never changes the file";
  }
}

// A document at version 3 whose older forms differ: v0 had "title", v1 renamed it "name", v2 added
// "count" (default 1), v3 doubled it.
MigrationTable three_steps() {
  // The index of a step is the version it starts from: step 0 takes version 0 to 1, and so on.
  // Inserting or reordering entries would apply a step to the wrong form.
  return {
      [](json::Value data) {
        // Starting from an empty object drops title and whatever else the old form held; the next
        // two steps change the object they were given and keep its other fields.
        json::Value out = json::Value::empty_object();
        out.set("name", data["title"]);
        return out;
      },
      [](json::Value data) {
        data.set("count", 1);
        return data;
      },
      [](json::Value data) {
        // The value is dereferenced without a check, so this step needs a numeric count: the step
        // before sets it, or the stored version 2 document already has it.
        data.set("count", *data["count"].as_u64() * 2);
        return data;
      },
  };
}

TEST_F(VersionedTest, OlderFormsMigrateForward) {
  // A document enters the table at its own version. From version 0 or 1 the count is set to 1 and
  // doubled to 2; from version 2 the stored 5 becomes 10; version 3 is current, so no step runs
  // and 7 stays.
  struct Case {
    const char* text;
    std::uint32_t count;
  } cases[] = {
      {R"({"schema_version": 0, "data": {"title": "old"}})", 2},
      {R"({"schema_version": 1, "data": {"name": "old"}})", 2},
      {R"({"schema_version": 2, "data": {"name": "old", "count": 5}})", 10},
      {R"({"schema_version": 3, "data": {"name": "old", "count": 7}})", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(file, c.text);
    auto r = read(three_steps(), 3);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ((*r)->name, "old");
    EXPECT_EQ((*r)->count, c.count);
    EXPECT_EQ(file_text(file), c.text) << "the migrated form reaches the disk only with the next save";
  }
  write_file(file, R"({"schema_version": 4, "data": {"name": "new"}})");
  auto newer = read(three_steps(), 3);
  ASSERT_FALSE(newer);
  // The kind of error is checked, not just the failure, because a document that is too new has to
  // be told apart from a broken one.
  EXPECT_TRUE(std::holds_alternative<MigrationError::NewerThanSupported>(newer.error().variant()));
}

TEST_F(VersionedTest, AGapInTheTableStopsAtItsVersion) {
  MigrationTable gap = three_steps();
  // An empty function stands for a missing step. Step 0 still runs, so the error names version 1,
  // where the chain stopped, and not version 0, which the file holds.
  gap[1] = nullptr;
  write_file(file, R"({"schema_version": 0, "data": {"title": "old"}})");
  auto r = read(gap, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "no migration registered to advance schema_version 1 for " + shown + "; cannot reach v3");
  MigrationTable short_table = three_steps();
  // Two entries remain, for versions 0 and 1. A document at version 2 needs index 2, which is past
  // the end and has to be reported like an empty entry.
  short_table.resize(2);
  write_file(file, R"({"schema_version": 2, "data": {"name": "x"}})");
  r = read(short_table, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "no migration registered to advance schema_version 2 for " + shown + "; cannot reach v3");
}

TEST_F(VersionedTest, AStepReceivesNullForAMissingData) {
  // Starting from a text value proves that the step ran: if it were skipped, the value would still
  // be the text and not null.
  json::Value seen = "untouched";
  MigrationTable table = {[&](json::Value data) {
    seen = data;
    return json::Value::object({{"name", "filled"}});
  }};
  auto migrated = migrate_versioned(json::Value::object({{"schema_version", 0}}), file, 1, table);
  ASSERT_TRUE(migrated);
  EXPECT_TRUE(seen.is_null());
  // The migration also moves the version in the envelope, from 0 to 1, so the result describes the
  // form its data now has.
  EXPECT_EQ((*migrated)["schema_version"].as_u64(), 1u);
  EXPECT_EQ(*(*migrated)["data"]["name"].as_string(), "filled");
}

TEST_F(VersionedTest, WritesCarryTheBuildsVersionInPrettyForm) {
  write_file(file, R"({"schema_version": 0, "data": {"title": "old"}})");
  // An older document does not block a save, even though no migration is given. Its content is
  // replaced, not merged, so title is gone from the text below.
  ASSERT_TRUE(write_versioned(file, 1, Payload{"n", 4}));
  // The text is compared byte for byte: version before data, two spaces of indentation and no line
  // break at the end.
  EXPECT_EQ(file_text(file),
            "{\n  \"schema_version\": 1,\n  \"data\": {\n    \"name\": \"n\",\n    \"count\": 4\n  }\n}");
  // Written to a new folder too.
  fs::path nested = dir.path() / "a" / "b" / "doc.json";
  ASSERT_TRUE(write_versioned(nested, 1, Payload{"n", 4}));
  EXPECT_TRUE(fs::exists(nested));
}

TEST_F(VersionedTest, ASaveNeverReplacesANewerBuildsDocument) {
  // The second version is 2^32 + 1, whose low 32 bits are 1, the current version. A read calls
  // such a file malformed, and malformed files may be replaced, so a save has to recognise this
  // one as newer and refuse.
  const char* newer[] = {R"({"schema_version": 2, "data": {"name": "from the future"}})",
                         R"({"schema_version": 4294967297, "data": {}})"};
  for (const char* text : newer) {
    SCOPED_TRACE(text);
    write_file(file, text);
    auto w = write_versioned(file, 1, Payload{"downgrade", 0});
    ASSERT_FALSE(w);
    EXPECT_EQ(file_text(file), text);
  }
  write_file(file, R"({"schema_version": 2, "data": {}})");
  auto w = write_versioned(file, 1, Payload{"downgrade", 0});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(),
            "file at " + shown +
                " reports schema_version 2, but this build only understands up to 1; refusing to load (a newer Plexo "
                "wrote it \xE2\x80\x94 restart this Plexo or upgrade)");
  // A malformed document is replaced by a save.
  write_file(file, "{not json");
  EXPECT_TRUE(write_versioned(file, 1, Payload{"fresh", 0}));
}

// A writer that hands back the bytes of its own read skips the second version check only while the
// file still holds them: whatever replaced the document in between gets the full check.
TEST_F(VersionedTest, ASaveAfterAReadChecksAgainWhenTheDocumentChangedInBetween) {
  const std::string original = R"({"schema_version": 1, "data": {"name": "read", "count": 1}})";
  // Same length as the original, so that only the content tells them apart.
  const std::string newer = R"({"schema_version": 2, "data": {"name": "read", "count": 1}})";
  // The change in between runs after the read and before the write, standing in for another
  // process that touches the document at that moment.
  struct Case {
    const char* what;
    std::function<void()> between;
    bool written;
    std::string left;  // what the file holds after a refused write
  };
  const fs::path sibling = dir.path() / "other.json";
  // Only a newer version stops the write. An older document or a removed file gets the full check
  // too, but passes it and the save goes through.
  const Case cases[] = {
      {"nothing changed", [] {}, true, ""},
      {"a newer build renamed its document over it",
       [&] {
         write_file(sibling, newer);
         fs::rename(sibling, file);
       },
       false, newer},
      {"a newer build rewrote it in place", [&] { write_file(file, newer); }, false, newer},
      {"an older document took its place", [&] { write_file(file, R"({"schema_version": 0, "data": {}})"); }, true, ""},
      {"it was removed", [&] { fs::remove(file); }, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file, original);
    std::string read_text;
    auto r = read_versioned<Payload>(file, 1, {}, &read_text);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(read_text, original) << "the read hands back the bytes it decoded";
    c.between();
    const std::string text = render_versioned(1, Payload{"saved", 2});
    // The bytes from the read go along with the new text; the write compares them with what the
    // file holds now to decide whether the version has to be checked again.
    auto w = write_versioned_text(file, 1, text, &read_text);
    EXPECT_EQ(w.has_value(), c.written);
    EXPECT_EQ(file_text(file), c.written ? text : c.left);
  }
  // A read that fails hands back nothing.
  write_file(file, newer);
  // A non-empty start value shows that the failed read neither filled nor cleared the string.
  std::string untouched = "before";
  EXPECT_FALSE(read_versioned<Payload>(file, 1, {}, &untouched));
  EXPECT_EQ(untouched, "before");
}

TEST_F(VersionedTest, AWriteThatFailsBeforeTheRenameKeepsTheOldDocument) {
  ASSERT_TRUE(write_versioned(file, 1, Payload{"old", 1}));
  const std::string before = file_text(file);
  // A file-size limit makes the temporary file's write fail, whoever runs the test.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ at its default, exceeding the limit would kill the test process; ignored, the
  // write call fails with an error instead.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Just the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without special rights.
  small.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &small);
  auto w = write_versioned(file, 1, Payload{std::string(4096, 'x'), 1});
  // Limit and handler are put back before the first assertion, because a failed ASSERT leaves the
  // function at once and later writes, test output to a file included, would still be limited.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(w);
  // If the error held another alternative, std::get would throw and the test would fail here.
  const auto& io = std::get<MigrationError::Io>(w.error().variant());
  EXPECT_NE(io.path, file) << "the temporary file is named";
  EXPECT_TRUE(io.path.filename().string().starts_with("doc.json.tmp."));
  EXPECT_TRUE(fs::exists(io.path)) << "the temporary file is left where it is";
  EXPECT_EQ(file_text(file), before);
  auto r = read();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->name, "old");
}

// The documents written through here (keymaps, layer rules, slot profiles) are the user's own:
// created 0600 whatever the umask, and a replaced 0644 file comes back 0600 too.
TEST_F(VersionedTest, DocumentsAreWrittenPrivately) {
  // With a umask of 0 no permission bits are removed, so a 0600 result has to come from the write
  // itself and not from the environment.
  const mode_t saved = ::umask(0);
  auto first = write_versioned(file, 1, Payload{"a", 1});
  fs::permissions(file, fs::perms(0644));
  auto second = write_versioned(file, 1, Payload{"b", 1});
  ::umask(saved);
  // The results are checked only now, since a failed ASSERT before the umask was restored would
  // leave it at 0 for the tests that follow.
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so those have to be clear
  // as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A write that failed left its temporary behind; the next write of the same document removes it.
TEST_F(VersionedTest, TheNextWriteRemovesATemporaryAFailedWriteLeft) {
  ASSERT_TRUE(write_versioned(file, 1, Payload{"old", 1}));
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // The new document is over 4096 bytes, far above this limit of 16, so the write fails partway
  // and leaves its temporary file.
  small.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &small);
  auto failed = write_versioned(file, 1, Payload{std::string(4096, 'x'), 1});
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  const fs::path left = std::get<MigrationError::Io>(failed.error().variant()).path;
  ASSERT_TRUE(fs::exists(left));
  ASSERT_TRUE(write_versioned(file, 1, Payload{"new", 1}));
  EXPECT_FALSE(fs::exists(left));
  // Counting the directory entries also catches a temporary under another name: after a good write
  // the document is alone in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The step a writer runs before the replace (the keymap's waits there for its history line) sees
// the new text on the disk beside the old document; a failure it gives keeps the old document and,
// like any failure before the rename, leaves the temporary for the next write to remove.
TEST_F(VersionedTest, TheStepBeforeTheReplaceSeesBothTextsAndCanStopTheWrite) {
  ASSERT_TRUE(write_versioned(file, 1, Payload{"old", 1}));
  const std::string before = file_text(file);
  const std::string next = render_versioned(1, Payload{"new", 2});
  int calls = 0;
  std::vector<std::string> beside;
  auto look = [&] {
    ++calls;
    // The list is emptied at each call, so after the second write it shows what that write left
    // beside the document and nothing from the first.
    beside.clear();
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path() != file) beside.push_back(file_text(entry.path()));
    // Directory entries come in no particular order, so the texts are sorted before they are
    // compared.
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(file_text(file), before) << "not replaced yet";
  };
  const MigrationError refusal(MigrationError::Io{file, SystemError(IoError::from_errno(EIO))});
  // The null pointer says that no earlier read is handed over. The last argument is the step
  // itself, and the error it returns comes back from the write, as the comparison of display texts
  // shows.
  auto stopped = write_versioned_text(file, 1, next, nullptr, [&]() -> std::expected<void, MigrationError> {
    look();
    return std::unexpected(refusal);
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), refusal.display());
  EXPECT_EQ(beside, std::vector<std::string>{next}) << "the new text was on the disk";
  EXPECT_EQ(file_text(file), before);
  // Two entries: the old document and the temporary with the new text, which stays after the
  // refusal.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  auto written = write_versioned_text(file, 1, next, nullptr, [&]() -> std::expected<void, MigrationError> {
    look();
    return {};
  });
  ASSERT_TRUE(written) << written.error().display();
  // One call for each of the two writes; the step is not repeated within a write.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(beside, std::vector<std::string>{next}) << "the temporary the refusal left was removed first";
  EXPECT_EQ(file_text(file), next);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace scrivanta::platform::persistence
