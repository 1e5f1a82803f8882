// The bundle tar dialect: the name rule, the split and pax record, header fields, the writer
// (checked by GNU tar, Python's tarfile and sha256sum) and the strict reader against archives
// that GNU tar and tarfile make.

#include "scrivanta/update_orchestrator/drafting_offline/ustar.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::update_orchestrator::drafting_offline::ustar {
namespace {

namespace fs = std::filesystem;
using scrivanta::testing::ChildProcess;
using scrivanta::testing::file_text;
using scrivanta::testing::Finished;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;

Finished run(const std::vector<std::string>& argv, const fs::path& dir) {
  ChildProcess child(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()),
                     {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"}, dir / "child.out", dir / "child.err");
  return child.wait(std::chrono::seconds(120));
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UstarName, TheBundleNameRule) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"manifest.json", true},
      {"scrivanta/pool/a.deb", true},
      {"debian/pool/main/x.deb", true},
      {"debian-security/x", true},
      {"scrivanta/" + std::string(245, 'a'), true},
      {"scrivanta/" + std::string(246, 'a'), false},
      {"manifest.json/x", false},
      {"debian", false},
      {"debian/", false},
      {"debian//x", false},
      {"debian/./x", false},
      {"debian/../x", false},
      {"/debian/x", false},
      {"ubuntu/x", false},
      {"Debian/x", false},
      {"other.json", false},
      {"", false},
      {"debian/a\tb", false},
      {"debian/a\x7f", false},
      {"debian/a\xc2\x85", false},  // U+0085, a C1 control
      {"debian/caf\xc3\xa9", true},
      // Not UTF-8: a name the writer would carry in a pax record that no reader takes back.
      {"scrivanta/dists/trixie/InRelease\xf3", false},
      {"debian/caf\xe9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_bundle_name(c.name), c.ok) << c.name;
}

TEST(UstarName, SplitAndPaxRecord) {
  const std::string hundred = "scrivanta/" + std::string(90, 'a');
  ASSERT_EQ(hundred.size(), 100u);
  EXPECT_EQ(split_name(hundred), (std::pair<std::string, std::string>{"", hundred}));

  const std::string prefix50 = "scrivanta/" + std::string(40, 'p');
  const std::string rest50(50, 'r');
  const auto split = split_name(prefix50 + "/" + rest50);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, prefix50);
  EXPECT_EQ(split->second, rest50);

  // The rightmost usable "/" wins.
  const auto right = split_name("scrivanta/" + std::string(60, 'a') + "/" + std::string(60, 'b'));
  ASSERT_TRUE(right);
  EXPECT_EQ(right->second, std::string(60, 'b'));

  const std::string unsplittable = "debian/" + std::string(143, 'p');
  EXPECT_FALSE(split_name(unsplittable));
  EXPECT_FALSE(split_name("etc/passwd"));
  const std::string record = pax_path_record(unsplittable);
  EXPECT_EQ(record.size(), 160u);
  EXPECT_EQ(record, "160 path=" + unsplittable + "\n");
  EXPECT_EQ(pax_path_record("scrivanta/abc"), "22 path=scrivanta/abc\n");
  // Where the digits' own count moves the length over a power of ten.
  const std::string edge = "scrivanta/" + std::string(80, 'x');  // " path=" + 90 + "\n" = 97; 97 + 2 = 99
  EXPECT_EQ(pax_path_record(edge).substr(0, 3), "99 ");
  const std::string over = "scrivanta/" + std::string(81, 'x');  // 98 + 2 = 100, needs 3 digits: 101
  EXPECT_EQ(pax_path_record(over).substr(0, 4), "101 ");
  EXPECT_EQ(pax_path_record(over).size(), 101u);
}

TEST(UstarHeader, OctalFieldsAndHeaderLayout) {
  std::array<std::uint8_t, 12> field{};
  ASSERT_TRUE(octal_field(field, 8589934591u));  // 11 sevens
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field.data()), 12), std::string("77777777777\0", 12));
  const auto over = octal_field(field, 8589934592u);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), IoError::other("8589934592 doesn't fit a 11-digit octal field"));
  std::array<std::uint8_t, 8> small{};
  EXPECT_EQ(octal_field(small, 2097152).error().text, "2097152 doesn't fit a 7-digit octal field");

  const std::string name(100, 'n');
  const auto h = header("scrivanta", name, 10, '0');
  ASSERT_TRUE(h);
  const auto at = [&](std::size_t offset, std::size_t width) {
    return std::string(reinterpret_cast<const char*>(h->data() + offset), width);
  };
  EXPECT_EQ(at(0, 100), name);  // exactly 100 bytes: no NUL
  EXPECT_EQ(at(100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(at(124, 12), std::string("00000000012\0", 12));
  EXPECT_EQ(at(136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(at(156, 1), "0");
  EXPECT_EQ(at(257, 8), std::string("ustar\0"
                                    "00",
                                    8));
  EXPECT_EQ(at(329, 16), std::string("0000000\0"
                                     "0000000\0",
                                     16));
  EXPECT_EQ(at(345, 10), std::string("scrivanta\0", 10));
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : (*h)[i];
  char expected[9];
  std::snprintf(expected, sizeof expected, "%06o", sum);
  EXPECT_EQ(at(148, 8), std::string(expected, 6) + std::string("\0 ", 2));
}

TEST(UstarWriter, AnEmptyArchiveIsTwoZeroBlocks) {
  TempDir dir;
  const auto written = write_bundle(dir.path() / "cache" / "empty.tar", {});
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(written->length, 1024u);
  EXPECT_EQ(file_text(dir.path() / "cache" / "empty.tar"), std::string(1024, '\0'));
  // The cache folder and the archive are this user's alone; no temporary file stays.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.path() / "cache" / "empty.tar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(dir.path() / "cache"), std::vector<std::string>{"empty.tar"});
}

TEST(UstarWriter, GnuTarTarfileAndSha256sumReadWhatItWrites) {
  TempDir dir;
  const fs::path deb = dir.path() / "payload.deb";
  std::string payload;
  for (int i = 0; i < 20000; ++i) payload.push_back(static_cast<char>(i * 7 % 251));
  write_file(deb, payload);
  const std::string long_name = "debian/" + std::string(143, 'p');
  const std::string split_name_ = "scrivanta/" + std::string(60, 'd') + "/" + std::string(60, 'f');
  const std::string utf8_long = "debian/" + std::string(92, 'u') + "\xc3\xa9\xc3\xa9" + std::string(50, 'v');
  std::vector<BundleMember> members = {
      {"scrivanta/pool/b.deb", FileSource{deb, payload.size()}},
      {"manifest.json", std::string(R"({"kind":"archives"})")},
      {long_name, std::string("long")},
      {split_name_, std::string(512, 's')},
      {utf8_long, std::string("")},
  };
  const fs::path out = dir.path() / "cache" / "bundle.tar";
  const auto written = write_bundle(out, members);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(written->length, fs::file_size(out));
  EXPECT_EQ(written->length % 512, 0u);

  const auto sum = run({"/usr/bin/sha256sum", out.string()}, dir.path());
  EXPECT_EQ(sum.out.substr(0, 64), written->digest_hex);

  std::vector<std::string> sorted = {"manifest.json", "scrivanta/pool/b.deb", long_name, split_name_, utf8_long};
  std::sort(sorted.begin(), sorted.end());
  const auto listed = run({"/usr/bin/tar", "-tf", out.string()}, dir.path());
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  std::string want_list;
  for (const auto& n : sorted) want_list += n + "\n";
  EXPECT_EQ(listed.out, want_list);

  // tarfile: every member regular, mode 0644, owner 0, mtime 0, with the content given.
  const std::string script =
      "import sys, tarfile, hashlib\n"
      "with tarfile.open(sys.argv[1]) as t:\n"
      "    for m in t.getmembers():\n"
      "        data = t.extractfile(m).read()\n"
      "        print(m.name, m.type.decode(), oct(m.mode), m.uid, m.gid, m.mtime, len(data),\n"
      "              hashlib.sha256(data).hexdigest())\n";
  write_file(dir.path() / "list.py", script);
  const auto py = run({"/usr/bin/python3", (dir.path() / "list.py").string(), out.string()}, dir.path());
  EXPECT_EQ(py.exit_code, 0) << py.err;
  const auto sha = [](std::string_view s) {
    TempDir d;
    write_file(d.path() / "f", s);
    return run({"/usr/bin/sha256sum", (d.path() / "f").string()}, d.path()).out.substr(0, 64);
  };
  std::map<std::string, std::string> content = {{"manifest.json", R"({"kind":"archives"})"},
                                                {"scrivanta/pool/b.deb", payload},
                                                {long_name, "long"},
                                                {split_name_, std::string(512, 's')},
                                                {utf8_long, ""}};
  std::string want_py;
  for (const auto& n : sorted)
    want_py += n + " 0 0o644 0 0 0 " + std::to_string(content[n].size()) + " " + sha(content[n]) + "\n";
  EXPECT_EQ(py.out, want_py);

  // Our own reader takes it back, member by member.
  for (const auto& n : sorted) {
    const auto read = read_bundle(out, n);
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->has_value()) << n;
    EXPECT_EQ(**read, content[n]) << n;
  }
  const auto absent = read_bundle(out, "scrivanta/absent");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST(UstarWriter, RefusalsLeaveNoFileBehind) {
  TempDir dir;
  const fs::path cache = dir.path() / "cache";
  write_file(dir.path() / "ten", "0123456789");
  write_file(cache / "old.tar", "old content");
  struct Case {
    std::string label;
    std::vector<BundleMember> members;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"file one byte longer",
       {{"scrivanta/f", FileSource{dir.path() / "ten", 9}}},
       "member scrivanta/f is 10 bytes, declared 9"},
      {"file shorter",
       {{"scrivanta/f", FileSource{dir.path() / "ten", 12}}},
       "member scrivanta/f is 10 bytes, declared 12"},
      {"duplicate",
       {{"scrivanta/a", std::string("1")}, {"manifest.json", std::string()}, {"scrivanta/a", std::string("2")}},
       "duplicate ustar member"},
      {"foreign name",
       {{"etc/passwd", std::string("x")}},
       "member name not allowed in an offline-update bundle: \"etc/passwd\""},
      {"dot-dot",
       {{"scrivanta/../x", std::string("x")}},
       "member name not allowed in an offline-update bundle: \"scrivanta/../x\""},
  };
  for (const auto& c : cases) {
    const auto written = write_bundle(cache / "old.tar", c.members);
    ASSERT_FALSE(written) << c.label;
    EXPECT_EQ(written.error(), IoError::other(c.text)) << c.label;
    EXPECT_EQ(file_text(cache / "old.tar"), "old content") << c.label;
    EXPECT_EQ(entries(cache), std::vector<std::string>{"old.tar"}) << c.label;
  }
  const auto missing = write_bundle(cache / "old.tar", {{"scrivanta/f", FileSource{dir.path() / "absent", 1}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoError::Kind::Os);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  EXPECT_EQ(entries(cache), std::vector<std::string>{"old.tar"});
}

TEST(UstarReader, ParseOctal) {
  struct Case {
    std::string field;
    std::optional<std::uint64_t> value;
  };
  const std::vector<Case> cases = {
      {std::string("0000644\0", 8), 0644},
      {std::string("\0\0\0\0", 4), 0},
      {"        ", 0},
      {"", 0},
      {std::string("012345\0 ", 8), 012345},
      {std::string("+17\0", 4), 017},
      {std::string("\t17\t\0", 5), 017},
      {std::string("+\0", 2), std::nullopt},
      {std::string("18\0", 3), std::nullopt},
      {std::string("-1\0", 3), std::nullopt},
      {"1777777777777777777777", 01777777777777777777777},
      {"2000000000000000000000", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.field.data());
    EXPECT_EQ(parse_octal(std::span<const std::uint8_t>(bytes, c.field.size())), c.value) << c.field;
  }
}

TEST(UstarReader, ParsePaxPath) {
  struct Case {
    std::string data;
    std::string result;  // the name, or the message
    bool ok;
  };
  const std::vector<Case> cases = {
      {"22 path=scrivanta/abc\n", "scrivanta/abc", true},
      {"22 path=scrivanta/\xff"
       "bc\n",
       "pax header isn't UTF-8", false},
      {"22path=scrivanta/abcd\n", "malformed pax record", false},
      {"022 path=scrivanta/ab\n", "malformed pax record length", false},
      {"x2 path=scrivanta/abc\n", "malformed pax record length", false},
      {" path=scrivanta/abcde\n", "malformed pax record length", false},
      {"99999999999999999999 path=x\n", "malformed pax record length", false},
      {"30 path=scrivanta/abc\n", "pax header must hold exactly one record", false},
      {"13 comment=x\n", "pax header may carry only a path record", false},
      {"8 path=\n", "unsafe pax path \"\"", false},
      {"7 path=", "pax header may carry only a path record", false},
      {"22 path=scrivanta/abcd", "pax header may carry only a path record", false},
      {"23 path=scrivanta/../a\n", "unsafe pax path \"scrivanta/../a\"", false},
      {"9 path=x\n", "unsafe pax path \"x\"", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_pax_path(c.data);
    if (c.ok) {
      ASSERT_TRUE(parsed) << c.data << ": " << parsed.error();
      EXPECT_EQ(*parsed, c.result);
    } else {
      ASSERT_FALSE(parsed) << c.data;
      EXPECT_EQ(parsed.error(), c.result) << c.data;
    }
  }
}

class UstarFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const auto made =
        run({"/usr/bin/python3", std::string(SCRIVANTA_TEST_SOURCE_DIR) + "/ustar_fixtures.py", dir_->path().string()},
            dir_->path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path fixture(const std::string& name) { return dir_->path() / (name + ".tar"); }
  static TempDir* dir_;
};
TempDir* UstarFixtures::dir_ = nullptr;

const std::string kInRelease = "scrivanta/dists/trixie/InRelease";

TEST_F(UstarFixtures, AcceptsTheStrictDialectFromOtherWriters) {
  struct Case {
    std::string fixture;
    std::string wanted;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"ok-gnu-ustar", kInRelease, "Suite: trixie\n"},
      {"ok-gnu-ustar", "manifest.json", "{}"},
      {"ok-tarfile-ustar", kInRelease, "Suite: trixie\n"},
      {"ok-tarfile-pax-long-name", "debian/" + std::string(143, 'p'), "long"},
      {"ok-tarfile-pax-long-name", kInRelease, "Suite: trixie\n"},
      {"ok-tarfile-split-name", "scrivanta/" + std::string(60, 'd') + "/" + std::string(60, 'f'), "split"},
      {"ok-one-end-block", kInRelease, "Suite: trixie\n"},
  };
  for (const auto& c : cases) {
    const auto read = read_bundle(fixture(c.fixture), c.wanted);
    ASSERT_TRUE(read) << c.fixture << ": " << read.error();
    ASSERT_TRUE(read->has_value()) << c.fixture;
    EXPECT_EQ(**read, c.content) << c.fixture;
  }
}

TEST_F(UstarFixtures, RefusesEverythingOutsideTheDialect) {
  struct Case {
    std::string fixture;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"gnu", "not a strict ustar header"},
      {"oldgnu", "not a strict ustar header"},
      {"not-a-tar", "not a strict ustar header"},
      {"gnu-posix", "pax header must hold exactly one record"},
      {"pax-comment", "pax header may carry only a path record"},
      {"dot-dot", "unsafe member name \"scrivanta/../manifest.json\""},
      {"absolute", "unsafe member name \"/scrivanta/x\""},
      {"other-origin", "unsafe member name \"etc/passwd\""},
      {"control-character", "unsafe member name \"scrivanta/a\\u{1}b\""},
      {"symlink", "non-regular member (type '2')"},
      {"gnu-symlink", "non-regular member (type '2')"},
      {"hard-link", "non-regular member (type '1')"},
      {"gnu-hard-link", "non-regular member (type '1')"},
      {"char-device", "non-regular member (type '3')"},
      {"directory", "non-regular member (type '5')"},
      {"fifo", "non-regular member (type '6')"},
      {"duplicate", "duplicate member \"scrivanta/a\""},
      {"huge-size", "truncated member scrivanta/big"},
      {"truncated-member", "truncated member scrivanta/a"},
      {"truncated-header", "truncated ustar: failed to fill whole buffer"},
      {"bad-checksum", "ustar header checksum mismatch"},
      {"blank-checksum", "ustar header checksum mismatch"},
      {"checksum-not-octal", "bad checksum field"},
      {"size-not-octal", "bad size field"},
      {"two-pax", "two pax headers for one member"},
      {"pax-no-member", "pax header with no member after it"},
      {"pax-length-mismatch", "pax header must hold exactly one record"},
      {"pax-leading-zero", "malformed pax record length"},
      {"pax-no-space", "malformed pax record"},
      {"pax-unsafe-path", "unsafe pax path \"scrivanta/../a\""},
      {"pax-not-utf8", "pax header isn't UTF-8"},
      {"pax-size-zero", "pax header size out of range"},
      {"pax-size-large", "pax header size out of range"},
      {"pax-truncated", "truncated pax header: failed to fill whole buffer"},
      {"name-not-utf8", "member name isn't UTF-8"},
      {"prefix-not-utf8", "member prefix isn't UTF-8"},
  };
  for (const auto& c : cases) {
    const auto read = read_bundle(fixture(c.fixture), kInRelease);
    ASSERT_FALSE(read) << c.fixture;
    EXPECT_EQ(read.error(), c.message) << c.fixture;
  }
  EXPECT_EQ(read_bundle(dir_->path() / "absent.tar", kInRelease).error(), "No such file or directory (os error 2)");
}

TEST(UstarReader, AWantedMemberOverOneMebibyteIsSkippedNotRead) {
  TempDir dir;
  const fs::path out = dir.path() / "big.tar";
  ASSERT_TRUE(
      write_bundle(out, {{kInRelease, std::string(kMaxWantedMember + 1, 'x')}, {"manifest.json", std::string("{}")}}));
  const auto over = read_bundle(out, kInRelease);
  ASSERT_TRUE(over) << over.error();
  EXPECT_FALSE(over->has_value());
  const auto after = read_bundle(out, "manifest.json");
  ASSERT_TRUE(after && after->has_value());
  EXPECT_EQ(**after, "{}");
  ASSERT_TRUE(write_bundle(out, {{kInRelease, std::string(kMaxWantedMember, 'y')}}));
  const auto exact = read_bundle(out, kInRelease);
  ASSERT_TRUE(exact && exact->has_value());
  EXPECT_EQ((*exact)->size(), kMaxWantedMember);
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::drafting_offline::ustar
