// The recovery loop of the focus store's load, with the file operations scripted: this is where
// another process repairs, replaces or removes the document between two reads, which real files
// cannot stage on cue.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "scrivanta/focus/detail/profiles_load.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::focus::detail {
namespace {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoErrorKind;
using platform::MigrationError;

// Only a name that appears in the error texts; the scripted steps open no file here.
const fs::path kPath = "/cfg/focus-profiles.json";

using Read = std::expected<DecodedProfiles, MigrationError>;

// The given text ends up at the end of the error's display, which lets a case tell which of
// several failed reads was reported.
Read malformed(std::string what) {
  return std::unexpected(MigrationError(MigrationError::Malformed{kPath, platform::JsonError(std::move(what))}));
}
// found is the version in the document and 2 the highest this reader takes, so newer(7) reads
// "schema_version 7; this one reads up to 2".
Read newer(std::uint32_t found) {
  return std::unexpected(MigrationError(MigrationError::NewerThanSupported{kPath, found, 2}));
}
Read io(IoError error) {
  return std::unexpected(MigrationError(MigrationError::Io{kPath, platform::SystemError(std::move(error))}));
}
// A missing file and an unreadable one are both Io errors, and only the errno separates them:
// ENOENT leads to seeding, EACCES ends the load.
Read missing() { return io(IoError::from_errno(ENOENT)); }
Read denied() { return io(IoError::from_errno(EACCES)); }
// stored_version is what the document held before decoding. At 2 it equals the decoded version and
// nothing is saved; decoded("a", 1) stands for a migrated document and makes the loop write it
// back.
Read decoded(std::string id, std::uint32_t stored_version = 2) {
  DecodedProfiles d;
  d.doc.profiles.push_back(FocusProfile{id, id, 2, {}});
  d.doc.active_id = id;
  d.version = 2;
  d.stored_version = stored_version;
  return d;
}

// Plays the file operations from a script of read outcomes and records what the loop did.
struct Script {
  std::deque<Read> reads;
  std::vector<std::string> calls;
  bool locked = false;
  std::optional<IoError> lock_failure;
  std::optional<IoError> set_aside_failure;
  std::optional<MigrationError> save_failure;

  // The steps hold a pointer to this object, so the Script must stay in place and outlive the
  // run_load call that uses them.
  LoadSteps steps() {
    LoadSteps s;
    s.read_and_decode = [this]() -> Read {
      // The label records whether the lock was held at the time of the read, so comparing the
      // calls also checks where the lock begins and ends.
      calls.push_back(locked ? "read (locked)" : "read");
      if (reads.empty()) {
        ADD_FAILURE() << "more reads than scripted";
        // One read too many fails the test, but still answers with a missing document. That sends
        // the loop to seeding, where it ends, instead of round again.
        return missing();
      }
      Read r = std::move(reads.front());
      reads.pop_front();
      return r;
    };
    s.lock = [this]() -> std::expected<std::shared_ptr<void>, IoError> {
      calls.push_back("lock");
      // The attempt is recorded before it fails, so a refused lock shows as "lock" with no
      // "unlock" after it.
      if (lock_failure) return std::unexpected(*lock_failure);
      EXPECT_FALSE(locked) << "the lock is taken twice";
      locked = true;
      // The pointer is null but still owns its deleter, which runs when the last copy goes. The
      // unlock is thus recorded at the moment the loop lets go, on whichever path it leaves.
      return std::shared_ptr<void>(nullptr, [this](void*) {
        calls.push_back("unlock");
        locked = false;
      });
    };
    s.set_aside = [this](std::string_view problem) -> std::expected<fs::path, IoError> {
      EXPECT_TRUE(locked) << "set aside without the lock";
      calls.push_back("set aside: " + std::string(problem));
      if (set_aside_failure) return std::unexpected(*set_aside_failure);
      return fs::path(kPath.string() + ".malformed");
    };
    s.save = [this](const FocusProfilesDoc& doc) -> std::expected<void, MigrationError> {
      // Records the id of the first profile, so the saved document must have at least one;
      // decoded() sees to that.
      calls.push_back("save " + doc.profiles.front().id);
      if (save_failure) return std::unexpected(*save_failure);
      return {};
    };
    s.seed = [this]() -> std::expected<FocusProfilesDoc, MigrationError> {
      // Seeding is expected after the lock is released; each case that takes the lock and seeds
      // therefore lists "unlock" before "seed".
      EXPECT_FALSE(locked) << "seeded while holding the lock";
      calls.push_back("seed");
      return default_profiles_doc();
    };
    return s;
  }
};

// One scripted run: the reads are the input, and the exact list of calls and the result are what
// is expected of it.
struct LoopCase {
  std::string name;
  std::vector<Read> reads;
  std::vector<std::string> calls;
  // The profile id the load returns ("seeded" for the defaults), or the error's text.
  std::string result;
};

// Makes a failing case print by its name, where the test library would otherwise print the bytes
// of the struct.
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class RecoveryLoop : public ::testing::TestWithParam<LoopCase> {};

// Compares the whole list of calls, so a step that is left out, added or moved fails the case even
// when the final result is right.
TEST_P(RecoveryLoop, FollowsTheDocumentThroughEachPass) {
  const auto& c = GetParam();
  testing::LogCapture logs;
  Script script;
  script.reads.assign(c.reads.begin(), c.reads.end());
  auto doc = run_load(kPath, script.steps());
  EXPECT_EQ(script.calls, c.calls);
  // Reads left over mean the loop stopped earlier than the case says; too many reads are reported
  // by the script itself.
  EXPECT_TRUE(script.reads.empty()) << script.reads.size() << " scripted reads left";
  EXPECT_FALSE(script.locked);
  if (!doc) {
    EXPECT_EQ(doc.error().display(), c.result);
  } else if (*doc == default_profiles_doc()) {
    // The defaults are recognised by comparing the whole document, since their first id would not
    // show that they came from seeding.
    EXPECT_EQ("seeded", c.result);
  } else {
    EXPECT_EQ(doc->profiles.front().id, c.result);
  }
}

std::vector<LoopCase> loop_cases() {
  const std::string bad = "file at /cfg/focus-profiles.json is malformed JSON: ";
  // Each pass takes the lock only after a bad read and then reads again under it. If the second
  // read is bad too, the document is set aside with the problem of the first: "one" and then "two"
  // is set aside as "one". If it decodes, the lock is dropped and the loop starts over.
  std::vector<LoopCase> out = {
      {"readable", {decoded("a")}, {"read"}, "a"},
      {"version_one_is_written_back", {decoded("a", 1)}, {"read", "save a"}, "a"},
      {"missing_is_seeded", {missing()}, {"read", "seed"}, "seeded"},
      {"unreadable_fails_untouched",
       {denied()},
       {"read"},
       "io error reading or writing /cfg/focus-profiles.json: Permission denied (os error 13)"},
      {"still_bad_under_the_lock_is_set_aside",
       {malformed("one"), malformed("two")},
       {"read", "lock", "read (locked)", "set aside: " + bad + "one", "unlock", "seed"},
       "seeded"},
      {"newer_is_set_aside_with_its_own_problem",
       {newer(7), newer(7)},
       {"read", "lock", "read (locked)",
        "set aside: written by a newer Plexo (schema_version 7; this one reads up to 2)", "unlock", "seed"},
       "seeded"},
      {"repaired_meanwhile_is_read_again_without_the_lock",
       {malformed("one"), decoded("fixed"), decoded("fixed")},
       {"read", "lock", "read (locked)", "unlock", "read"},
       "fixed"},
      {"repaired_to_version_one_is_migrated",
       {malformed("one"), decoded("old", 1), decoded("old", 1)},
       {"read", "lock", "read (locked)", "unlock", "read", "save old"},
       "old"},
      {"repaired_then_removed_is_seeded",
       {malformed("one"), decoded("fixed"), missing()},
       {"read", "lock", "read (locked)", "unlock", "read", "seed"},
       "seeded"},
      {"repaired_then_unreadable_fails",
       {malformed("one"), decoded("fixed"), denied()},
       {"read", "lock", "read (locked)", "unlock", "read"},
       "io error reading or writing /cfg/focus-profiles.json: Permission denied (os error 13)"},
      {"unreadable_under_the_lock_fails",
       {malformed("one"), denied()},
       {"read", "lock", "read (locked)", "unlock"},
       "io error reading or writing /cfg/focus-profiles.json: Permission denied (os error 13)"},
      // Another process set the document aside while this one waited for the lock.
      {"removed_under_the_lock_is_seeded",
       {malformed("one"), missing()},
       {"read", "lock", "read (locked)", "unlock", "seed"},
       "seeded"},
      {"bad_again_after_a_repair_starts_the_next_pass",
       {malformed("one"), decoded("fixed"), malformed("two"), malformed("three")},
       {"read", "lock", "read (locked)", "unlock", "read", "lock", "read (locked)", "set aside: " + bad + "two",
        "unlock", "seed"},
       "seeded"},
  };
  // A document that keeps changing: eight passes, then the ninth decode failure is the answer.
  LoopCase churn{"ninth_failure_is_returned", {}, {}, bad + "failure 9"};
  // Each of the first eight passes uses two reads: one bad, then a good one under the lock that
  // sends the loop round again. The ninth bad read ends it without a lock, so there are 17 reads
  // and 9 + 8 * 3 = 33 calls.
  for (int i = 1; i <= 9; ++i) {
    churn.reads.push_back(malformed("failure " + std::to_string(i)));
    churn.calls.push_back("read");
    if (i == 9) break;
    churn.reads.push_back(decoded("fixed"));
    churn.calls.insert(churn.calls.end(), {"lock", "read (locked)", "unlock"});
  }
  out.push_back(churn);
  return out;
}

// The names become part of the test names, which have to be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RecoveryLoop, ::testing::ValuesIn(loop_cases()),
                         [](const auto& info) { return info.param.name; });

// A failed step ends the load with its own error, and the malformed problem that led to it is not
// what the caller sees.
TEST(RecoveryLoopFailures, LockSetAsideAndSaveFailuresAreTheLoadsError) {
  const std::string denied_text =
      "io error reading or writing /cfg/focus-profiles.json: Permission denied (os error 13)";
  {
    Script script;
    script.reads = {malformed("x")};
    script.lock_failure = IoError::from_errno(EACCES);
    auto doc = run_load(kPath, script.steps());
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().display(), denied_text);
    // Without the lock the document is neither read again nor set aside, and no defaults are
    // written over it.
    EXPECT_EQ(script.calls, (std::vector<std::string>{"read", "lock"}));
  }
  {
    Script script;
    script.reads = {malformed("x"), malformed("x")};
    script.set_aside_failure = IoError::from_errno(EACCES);
    auto doc = run_load(kPath, script.steps());
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().display(), denied_text);
    // The lock is given back on the error path as well.
    EXPECT_FALSE(script.locked);
    // Seeding here would replace a document that is still in its place because it could not be
    // moved away.
    EXPECT_THAT(script.calls, ::testing::Not(::testing::Contains("seed")));
  }
  {
    testing::LogCapture logs;
    Script script;
    // Stored as version 1, so the load has to save the migrated form, and that save is the step
    // that fails.
    script.reads = {decoded("a", 1)};
    script.save_failure = MigrationError(MigrationError::Io{kPath, platform::SystemError(IoError::from_errno(ENOSPC))});
    auto doc = run_load(kPath, script.steps());
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().display(),
              "io error reading or writing /cfg/focus-profiles.json: No space left on device (os error 28)");
    // The message is bound to a successful save; a failed one must not claim the migration was
    // done.
    EXPECT_EQ(logs.count("migrated focus-profiles.json"), 0u);
  }
}

}  // namespace
}  // namespace scrivanta::focus::detail
