// The offline-update bundles without a network: the plan check, the archives bundle's name and
// manifest, and the index bundle check against InRelease files signed by gpg.

#include "scrivanta/update_orchestrator/drafting_offline/bundles.hpp"

#include <gtest/gtest.h>

#include "offline_fakes.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/ustar.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {
namespace {

namespace fs = std::filesystem;
using fakes::sha256_hex_of;
using fakes::sha256_of;
using scrivanta::testing::ChildProcess;
using scrivanta::testing::file_text;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;

// The size is given apart from the content, which only feeds the digest. That lets a test claim a
// gigabyte without holding it in memory.
PlanEntry entry(PlanOrigin origin, std::string path, std::uint64_t size, std::string_view content = "x") {
  return PlanEntry{std::move(path), {origin, 0}, size, sha256_of(content)};
}

// One bad entry refuses the whole plan, even after a good one, as the last case shows. The
// messages are compared word for word, including the escaped newline in a path.
TEST(OfflinePlan, Refusals) {
  PlanEntry unknown = entry(PlanOrigin::Unknown, "a", 1);
  unknown.origin.unknown = 7;
  struct Case {
    std::vector<PlanEntry> entries;
    std::string message;
  };
  // Two limits apply to long names. A path of 256 bytes is refused as a path, while 250 bytes pass
  // that check but can't be stored: ustar has 100 bytes for a name and 155 for a prefix split off
  // at a slash, and this path has no slash to split at. The sum of two UINT64_MAX sizes doesn't
  // fit in 64 bits and must still be reported as over the ceiling.
  const std::vector<Case> cases = {
      {{unknown}, "unknown origin Unknown(7)"},
      {{entry(PlanOrigin::Debian, "pool/../etc", 1)}, "unsafe plan path \"pool/../etc\""},
      {{entry(PlanOrigin::Debian, "/etc/passwd", 1)}, "unsafe plan path \"/etc/passwd\""},
      {{entry(PlanOrigin::Debian, "", 1)}, "unsafe plan path \"\""},
      {{entry(PlanOrigin::Debian, "a//b", 1)}, "unsafe plan path \"a//b\""},
      {{entry(PlanOrigin::Debian, "./a", 1)}, "unsafe plan path \"./a\""},
      {{entry(PlanOrigin::Debian, "a\nb", 1)}, "unsafe plan path \"a\\nb\""},
      {{entry(PlanOrigin::Debian, std::string(256, 'a'), 1)}, "unsafe plan path \"" + std::string(256, 'a') + "\""},
      {{entry(PlanOrigin::Scrivanta, std::string(250, 'a'), 1)},
       "plan path \"" + std::string(250, 'a') + "\" can't be bundled"},
      {{entry(PlanOrigin::Debian, "a", 1073741824), entry(PlanOrigin::Debian, "b", 1)},
       "plan exceeds the transfer ceiling"},
      {{entry(PlanOrigin::Debian, "a", UINT64_MAX), entry(PlanOrigin::Debian, "b", UINT64_MAX)},
       "plan exceeds the transfer ceiling"},
      {{entry(PlanOrigin::Debian, "ok", 1), unknown}, "unknown origin Unknown(7)"},
  };
  for (const auto& c : cases) {
    const auto checked = check_plan(c.entries);
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error(), c.message);
  }
}

// The sizes add up to 5 + 1073741819 = 1073741824, exactly 1 GiB, so the ceiling itself is allowed
// and one byte more is not. The result isn't sorted: debian-security stays ahead of scrivanta
// because the device listed it first.
TEST(OfflinePlan, AcceptedPlansKeepTheDevicesOrder) {
  const auto checked = check_plan({entry(PlanOrigin::DebianSecurity, "pool/z.deb", 5, "z"),
                                   entry(PlanOrigin::Scrivanta, "pool/a.deb", 1073741819, "a")});
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, (std::vector<PlannedFile>{{"debian-security", "pool/z.deb", sha256_hex_of("z"), 5},
                                                {"scrivanta", "pool/a.deb", sha256_hex_of("a"), 1073741819}}));
}

TEST(OfflinePlan, BundleNameAndManifest) {
  // The input is out of order both by origin and by path. The entries a and a/x check that a path
  // sorts ahead of a longer one that starts with it.
  const std::vector<PlannedFile> files = {{"debian", "b", sha256_hex_of("b"), 2},
                                          {"scrivanta", "z", sha256_hex_of("z"), 1},
                                          {"debian", "a/x", sha256_hex_of("a"), 3},
                                          {"debian", "a", sha256_hex_of("c"), 4}};
  // Sorted by origin (scrivanta, debian, debian-security), then by path bytes.
  const std::string lines = "scrivanta/z 1 " + sha256_hex_of("z") + "\n" + "debian/a 4 " + sha256_hex_of("c") + "\n" +
                            "debian/a/x 3 " + sha256_hex_of("a") + "\n" + "debian/b 2 " + sha256_hex_of("b") + "\n";
  // The name is built from the first 32 hex digits of a SHA-256 over one line per file:
  // origin/path, size and digest. A change to any of these gives another name, so any edit to the
  // line format renames every bundle.
  EXPECT_EQ(archives_bundle_name(files), "archives-" + sha256_hex_of(lines).substr(0, 32) + ".tar");
  // The same files in another order must give the same name, since the sort happens before
  // hashing.
  std::vector<PlannedFile> shuffled = {files[2], files[0], files[3], files[1]};
  EXPECT_EQ(archives_bundle_name(shuffled), archives_bundle_name(files));
  // The manifest is compared as exact text, with no spaces and the keys in alphabetical order.
  EXPECT_EQ(archives_manifest({{"scrivanta", "p", sha256_hex_of("x"), 10}}, "2.0"),
            R"({"bytes":10,"files":1,"kind":"archives","version":"2.0"})");
}

// The first Suite field wins, and blanks and a carriage return around its value are dropped. An
// indented line continues the field before it, so it doesn't count as a Suite field.
TEST(OfflineIndex, InReleaseSuite) {
  EXPECT_EQ(inrelease_suite("Origin: x\nSuite:  trixie \r\nSuite: other\n"), "trixie");
  EXPECT_EQ(inrelease_suite("Origin: x\n Suite: indented\n"), std::nullopt);
  EXPECT_EQ(inrelease_suite(""), std::nullopt);
}

// Creating a key and signing three files with gpg is slow, so it happens once for the whole suite.
// The results stay in a shared directory, which tests read through signed_text() and add bundles
// to through bundle().
class OfflineIndexBundles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path home = dir_->path() / "gnupg";
    fs::create_directory(home);
    // gpg complains about a home directory that other users can access, so only the owner keeps
    // rights.
    fs::permissions(home, fs::perms::owner_all);
    const auto gpg = [&](std::vector<std::string> args) {
      // Batch mode and loopback pinentry keep gpg from opening a prompt, which would hang a test
      // run without a terminal. The separate home keeps the user's own keyring out of it.
      std::vector<std::string> full = {"--homedir", home.string(),  "--batch", "--pinentry-mode",
                                       "loopback",  "--passphrase", ""};
      full.insert(full.end(), args.begin(), args.end());
      ChildProcess p("/usr/bin/gpg", full, {"PATH=/usr/bin:/bin"}, dir_->path() / "gpg.out", dir_->path() / "gpg.err");
      const auto done = p.wait(std::chrono::seconds(120));
      EXPECT_EQ(done.exit_code, 0) << done.err;
    };
    gpg({"--quick-gen-key", "Index Test <index@example.net>", "ed25519", "sign", "never"});
    // Three texts are signed: one with the expected suite, one with another suite and one with
    // none. Each name gives a .txt input and an .asc output.
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"good", "Origin: Scrivanta\nSuite: trixie\nCodename: trixie\n"},
             {"other", "Origin: Scrivanta\nSuite: bookworm\n"},
             {"nosuite", "Origin: Scrivanta\n"}}) {
      write_file(dir_->path() / (name + ".txt"), text);
      gpg({"--output", (dir_->path() / (name + ".asc")).string(), "--clearsign",
           (dir_->path() / (name + ".txt")).string()});
    }
  }
  static void TearDownTestSuite() {
    // The directory hangs on a static pointer so that it is removed here, after the last test of
    // the suite, and not during static destruction.
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path bundle(const std::string& name, const std::vector<ustar::BundleMember>& members) {
    const fs::path path = dir_->path() / "bundles" / (name + ".tar");
    // An ASSERT macro can't be used in a function that returns a value, so a failed write is only
    // recorded and the path is returned anyway.
    EXPECT_TRUE(ustar::write_bundle(path, members));
    return path;
  }
  static std::string signed_text(const std::string& name) { return file_text(dir_->path() / (name + ".asc")); }
  static TempDir* dir_;
};
TempDir* OfflineIndexBundles::dir_ = nullptr;

// The member the check looks for when asked about trixie; the suite is part of the path, so an
// InRelease stored under bookworm counts as absent.
const std::string kInRelease = "scrivanta/dists/trixie/InRelease";

TEST_F(OfflineIndexBundles, FramingAndSuite) {
  // Failures of gpg in the set-up are only recorded. Stopping here when there is no signed text
  // keeps them from showing up as misleading errors in the cases below.
  ASSERT_TRUE(signed_text("good").starts_with("-----BEGIN PGP SIGNED MESSAGE-----"));
  struct Case {
    std::string label;
    std::vector<ustar::BundleMember> members;
    std::string message;  // empty: accepted
  };
  // Framing is judged apart from the suite: plain text with the right Suite line is refused, and
  // so is a signed text cut just before its signature block. An InRelease of more than 1 MiB isn't
  // read and is reported with the same message as a missing one.
  const std::vector<Case> cases = {
      {"signed for the suite",
       {{kInRelease, signed_text("good")}, {"scrivanta/dists/trixie/main/x", std::string("y")}},
       ""},
      {"another suite", {{kInRelease, signed_text("other")}}, R"(InRelease is for Some("bookworm"), not "trixie")"},
      {"no suite", {{kInRelease, signed_text("nosuite")}}, R"(InRelease is for None, not "trixie")"},
      {"not signed", {{kInRelease, std::string("Suite: trixie\n")}}, "InRelease isn't clearsigned"},
      {"signature cut off",
       {{kInRelease, signed_text("good").substr(0, signed_text("good").find("-----BEGIN PGP SIGNATURE-----"))}},
       "InRelease isn't clearsigned"},
      {"absent",
       {{"scrivanta/dists/bookworm/InRelease", signed_text("good")}},
       "no scrivanta/dists/trixie/InRelease in the bundle"},
      {"over 1 MiB",
       {{kInRelease, signed_text("good") + std::string(1048576, '\n')}},
       "no scrivanta/dists/trixie/InRelease in the bundle"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The index gives each case its own tar, so no case reads the bundle of another.
    const auto checked = check_index_bundle(bundle("case" + std::to_string(i), c.members), "trixie");
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.label << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.label;
      EXPECT_EQ(checked.error(), c.message) << c.label;
    }
  }
  // 512 bytes are one full tar block, so the length is plausible and the refusal comes from the
  // header's content.
  write_file(dir_->path() / "bundles" / "broken.tar", std::string(512, 'x'));
  EXPECT_EQ(check_index_bundle(dir_->path() / "bundles" / "broken.tar", "trixie").error(), "not a strict ustar header");
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::drafting_offline
