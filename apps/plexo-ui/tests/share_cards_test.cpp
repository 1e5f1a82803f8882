/*
 * Checks how base64 text becomes a PNG share card on disk, and which files later count as cards.
 * The helpers for stems, stamps, names and folders are tried with tables of input and result,
 * while writing, pruning and resolving work on real files in temporary folders. A write checks the
 * image first, then creates the folder, then claims a free name made of stem, stamp and possibly a
 * number, and may finish by pruning older cards of the stem. Chosen clock values and set_mtime
 * make names and ages predictable.
 */
#include "scrivanta/plexo_ui/share_cards.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::plexo_ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::TempDir;

// Thirteen bytes: their base64 ends in "==", so a text without padding is detectably short.
const std::vector<std::uint8_t> kPng{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 'I', 'H', 'D', 'R'};

std::string base64(const std::vector<std::uint8_t>& bytes) { return protocol::base64_encode(bytes); }

// The parts are taken as UTC, since system_clock counts from the Unix epoch without a zone. They
// match the stamp in a file name just while TZ is UTC.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Sets both times to a whole second, so files given the same value tie exactly. A link would have
// its own times changed and not those of its target. The assertion leaves this helper alone and
// does not end the calling test.
void set_mtime(const fs::path& file, std::time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

class ShareCards : public ::testing::Test {
 protected:
  // Runs before each test because the zone belongs to the whole process: the stamp test changes it
  // and does not put it back.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  TempDir dir;
};

TEST_F(ShareCards, CleanedStems) {
  struct Case {
    std::string stem, clean;
  };
  // Every character other than an ASCII letter or digit turns into one dash, and runs are not
  // merged. In "My card (1)" the space and the bracket before the 1 give two dashes and the
  // closing bracket one more. Dots and slashes go the same way, so a stem cannot lead out of the
  // folder.
  const Case cases[] = {
      {"My card (1)", "My-card--1-"},
      {"", "share"},
      {"weekly", "weekly"},
      {"a-b_c.d e", "a-b-c-d-e"},
      {"caf\u00e9", "caf-"},       // one "-" for a two-byte character
      {"\u20ac\U0001F600", "--"},  // and for three- and four-byte ones
      {"../../etc/passwd", "------etc-passwd"},
      {"/", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_share_stem(c.stem), c.clean) << c.stem;
}

TEST_F(ShareCards, StampIsLocalTime) {
  EXPECT_EQ(share_card_stamp(at(2025, 1, 31, 8, 45, 2)), "2025-01-31-084502");
  ::setenv("TZ", "UTC-02", 1);  // two hours east
  ::tzset();
  // POSIX zone strings count westwards, hence the minus sign for a zone ahead of UTC. 23:00:59 on
  // 31 January becomes 01:00:59 on 1 February, so the date must be converted along with the hour.
  EXPECT_EQ(share_card_stamp(at(2025, 1, 31, 23, 0, 59)), "2025-02-01-010059");
}

TEST_F(ShareCards, CardNamesOfAStem) {
  struct Case {
    std::string name;
    bool card;
  };
  // The first card of a second has no number and the next has 2, so "-1" and "-02" are names the
  // writer does not produce. Pruning deletes by this test, which is why near misses must be
  // refused.
  const Case cases[] = {
      {"weekly-2025-01-31-084502.png", true},
      {"weekly-2025-01-31-084502-2.png", true},
      {"weekly-2025-01-31-084502-17.png", true},
      {"weekly-2025-01-31-084502-1.png", false},
      {"weekly-2025-01-31-084502-02.png", false},
      {"weekly-2025-01-31-084502-.png", false},
      {"weekly-2025-01-31-084502-x.png", false},
      {"weekly-2025-01-31-084502.PNG", false},
      {"weekly-2025-01-31-084502.png.bak", false},
      {"weekly-2025-1-31-084502.png", false},
      {"weekly-notes.png", false},
      {"weekly-extra-2025-01-31-084502.png", false},  // the card of another stem, "weekly-extra"
      {"weekly.png", false},
      {"weekly", false},
      {"weeklyx-2025-01-31-084502.png", false},
      {"other-2025-01-31-084502.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_share_card_name(c.name, "weekly"), c.card) << c.name;
}

TEST_F(ShareCards, DownloadFolderFromUserDirs) {
  const fs::path home = "/home/ann";
  struct Case {
    std::string text;
    std::optional<fs::path> downloads;
  };
  // The last assignment wins, and blanks before the name are allowed. $HOME counts just as a whole
  // word, so $HOMEX is refused. "$HOME/" must give the home path without a trailing slash, because
  // paths with and without one do not compare equal.
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Downloads"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR=\"$HOME/Get it\"\n", home / "Get it"},
      {"XDG_DOWNLOAD_DIR=\"/srv/downloads\"", fs::path("/srv/downloads")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home},
      {"XDG_DOWNLOAD_DIR=\"$HOME/A\"\nXDG_DOWNLOAD_DIR=\"$HOME/B\"\n", home / "B"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Say \\\"hi\\\"\"\n", home / "Say \"hi\""},
      {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},    // relative: not a folder we can use
      {"XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},  // unquoted
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/x\"\n", std::nullopt},
      {"#XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", std::nullopt},
      {"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(download_dir_from_user_dirs(c.text, home), c.downloads) << c.text;
}

TEST_F(ShareCards, UserFoldersReadTheUsersOwnUserDirsFile) {
  testing::TempHome home;
  auto folders = user_folders();
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->home, home.home());
  EXPECT_EQ(folders->downloads, std::nullopt);  // no user-dirs.dirs at all

  testing::write_file(home.home() / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  EXPECT_EQ(user_folders()->downloads, home.home() / "Fetched");

  // The configuration folder moves with XDG_CONFIG_HOME; a relative value does not count.
  testing::write_file(home.root() / "conf" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/elsewhere\"\n");
  // From here both files exist with different folders, so the result shows which of them was read.
  home.set_env("XDG_CONFIG_HOME", (home.root() / "conf").string());
  EXPECT_EQ(user_folders()->downloads, fs::path("/srv/elsewhere"));
  home.set_env("XDG_CONFIG_HOME", "conf");
  EXPECT_EQ(user_folders()->downloads, home.home() / "Fetched");

  // A folder where the file should be is no file.
  fs::remove(home.home() / ".config" / "user-dirs.dirs");
  // The unreadable entry costs just the download folder; user_folders itself must still return a
  // value, since it is dereferenced below.
  fs::create_directories(home.home() / ".config" / "user-dirs.dirs");
  EXPECT_EQ(user_folders()->downloads, std::nullopt);
}

TEST_F(ShareCards, ShareFolderByDestination) {
  const fs::path cache = "/c";
  const UserFolders with{"/home/ann", fs::path("/home/ann/Downloads")};
  const UserFolders without{"/home/ann", std::nullopt};
  EXPECT_EQ(share_folder(cache, ShareDestination::cache, with), fs::path("/c/share"));
  EXPECT_EQ(share_folder(cache, ShareDestination::downloads, with), fs::path("/home/ann/Downloads"));
  // The fallback has two stages: without a download folder the card goes to the home folder, and
  // without any user folders it goes to the cache.
  EXPECT_EQ(share_folder(cache, ShareDestination::downloads, without), fs::path("/home/ann"));
  EXPECT_EQ(share_folder(cache, ShareDestination::downloads, std::nullopt), fs::path("/c/share"));
}

TEST_F(ShareCards, RefusedImagesWriteNothing) {
  std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'};
  // One byte short of the eight-byte PNG signature, so the check must look at the length before it
  // compares.
  std::vector<std::uint8_t> short_png(kPng.begin(), kPng.begin() + 7);
  // Thirteen bytes encode to 20 characters; without the two padding signs 18 remain, which is not
  // a multiple of four.
  std::string unpadded = base64(kPng);
  while (unpadded.ends_with('=')) unpadded.pop_back();
  struct Case {
    std::string text, error;
  };
  // The length is judged before the symbols. The data prefix makes 22 + 20 = 42 characters and the
  // line break makes 9, so both report the length and not the odd character. The last two have
  // eight characters and get as far as the symbol, named by its code and its offset from zero.
  const Case cases[] = {
      {base64(jpeg), "card image is not a PNG"},
      {base64(short_png), "card image is not a PNG"},
      {"", "card image is not a PNG"},
      {unpadded, "card image is not valid base64: invalid input length"},
      {"data:image/png;base64," + base64(kPng), "card image is not valid base64: invalid input length"},
      {"iVBO\nRw0K", "card image is not valid base64: invalid input length"},
      {"iVB Rw0K", "card image is not valid base64: invalid symbol 32 at offset 3"},
      {"iVBORw0-", "card image is not valid base64: invalid symbol 45 at offset 7"},
  };
  const fs::path folder = dir.path() / "share";
  ASSERT_TRUE(unpadded.size() % 4 != 0);
  for (const auto& c : cases) {
    auto written = decode_share_card(folder, "x", c.text, true, kShareCardsKept, at(2025, 1, 31, 8, 45, 2));
    ASSERT_FALSE(written) << c.text;
    EXPECT_EQ(written.error(), c.error) << c.text;
  }
  // Even the folder is missing, so the image is checked before anything is created.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ShareCards, NamesTakeTheNextNumberAndNeverFollowLinks) {
  const fs::path folder = dir.path() / "deep" / "share";
  const auto now = at(2025, 1, 31, 8, 45, 2);
  auto first = decode_share_card(folder, "My card (1)", base64(kPng), false, kShareCardsKept, now);
  ASSERT_TRUE(first) << first.error();
  // The cleaned stem ends in a dash and the stamp is joined with another, which gives the two
  // dashes before the year.
  EXPECT_EQ(*first, folder / "My-card--1--2025-01-31-084502.png");
  EXPECT_EQ(testing::file_text(*first), std::string(kPng.begin(), kPng.end()));

  auto second = decode_share_card(folder, "My card (1)", base64(kPng), false, kShareCardsKept, now);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, folder / "My-card--1--2025-01-31-084502-2.png");

  // A link planted at the next name, dangling or not, is passed over and its target left alone.
  const fs::path outside = dir.path() / "outside.txt";
  // An ordinary existence check follows links and would call this name free, and opening it for
  // writing could then create the file outside the folder.
  fs::create_symlink(outside, folder / "My-card--1--2025-01-31-084502-3.png");
  testing::write_file(dir.path() / "kept.txt", "kept");
  fs::create_symlink(dir.path() / "kept.txt", folder / "My-card--1--2025-01-31-084502-4.png");
  auto third = decode_share_card(folder, "My card (1)", base64(kPng), false, kShareCardsKept, now);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, folder / "My-card--1--2025-01-31-084502-5.png");
  // The dangling link's target must not have come into being through the write.
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(testing::file_text(dir.path() / "kept.txt"), "kept");

  auto empty_stem = decode_share_card(folder, "", base64(kPng), false, kShareCardsKept, now);
  ASSERT_TRUE(empty_stem);
  EXPECT_EQ(empty_stem->filename(), "share-2025-01-31-084502.png");
}

TEST_F(ShareCards, SimultaneousWritesOfOneStemTakeDistinctNames) {
  const fs::path folder = dir.path() / "share";
  const auto now = at(2025, 1, 31, 8, 45, 2);
  // Each slot starts as an error, so one whose thread did not run fails below. Every thread
  // assigns to its own element and the vector does not grow meanwhile.
  std::vector<std::expected<fs::path, std::string>> written(12, std::unexpected(std::string("not run")));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < written.size(); ++i)
    threads.emplace_back([&, i] { written[i] = decode_share_card(folder, "same", base64(kPng), false, 5, now); });
  for (auto& t : threads) t.join();
  std::set<fs::path> names;
  for (const auto& w : written) {
    ASSERT_TRUE(w) << w.error();
    names.insert(*w);
    // Reading every card back shows that no writer overwrote another's file. It also shows that
    // nothing was pruned, although twelve cards exceed the limit of 5: the fourth argument is
    // false.
    EXPECT_EQ(testing::file_text(*w), std::string(kPng.begin(), kPng.end()));
  }
  EXPECT_EQ(names.size(), written.size());
  EXPECT_TRUE(names.count(folder / "same-2025-01-31-084502.png"));
  // Twelve writers take the plain name and the numbers from 2, so the highest is 12.
  EXPECT_TRUE(names.count(folder / "same-2025-01-31-084502-12.png"));
}

TEST_F(ShareCards, AStemTooLongForANameIsReportedAndWritesNothing) {
  const fs::path folder = dir.path() / "share";
  // Letters pass the cleaning unchanged, and 300 of them exceed the 255 bytes that common Linux
  // file systems allow for a name.
  const std::string stem(300, 'a');
  auto written = decode_share_card(folder, stem, base64(kPng), true, 5, at(2025, 1, 31, 8, 45, 2));
  ASSERT_FALSE(written);
  // Just a name already taken may lead to the next number. Any other failure has to end the
  // search, as a longer number would not help here.
  EXPECT_EQ(written.error(), "couldn't write " + (folder / (stem + "-2025-01-31-084502.png")).string() +
                                 ": File name too long (os error 36)");
  // The folder was created before the write failed, but no partial or temporary file may stay in
  // it.
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(ShareCards, UnwritableFolderIsReported) {
  // A regular file in place of the parent folder fails for every user, while missing write
  // permission would not stop root.
  testing::write_file(dir.path() / "file", "x");
  auto written = decode_share_card(dir.path() / "file" / "share", "x", base64(kPng), false, 5, system_clock::now());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(),
            "couldn't create " + (dir.path() / "file" / "share").string() + ": Not a directory (os error 20)");
}

TEST_F(ShareCards, PruningKeepsTheNewestFiveOfTheStemOnly) {
  const fs::path folder = dir.path() / "share";
  fs::create_directories(folder);
  // Neighbours that must survive: another stem's cards, a stem that shares the prefix, look-alike
  // names, a folder and a link named like cards of the stem.
  const std::vector<std::string> neighbours = {"other-2020-01-01-000000.png", "weekly-extra-2020-01-01-000000.png",
                                               "weekly-notes.png", "weekly-2020-01-01-000000.png.bak",
                                               "weekly-2020-01-01-000000-1.png"};
  for (const auto& name : neighbours) {
    testing::write_file(folder / name, "n");
    // Older than every card below, so a neighbour wrongly counted as a card would be the first to
    // be deleted.
    set_mtime(folder / name, 1000);
  }
  fs::create_directory(folder / "weekly-2019-01-01-000000.png");
  testing::write_file(dir.path() / "target.png", "t");
  set_mtime(dir.path() / "target.png", 1000);
  fs::create_symlink(dir.path() / "target.png", folder / "weekly-2019-01-02-000000.png");

  std::vector<fs::path> written;
  for (int i = 0; i < 7; ++i) {
    // Each card gets its own second, from 084502 to 084508, so no numbered names arise and the
    // order by name matches the order by time.
    auto path = decode_share_card(folder, "weekly", base64(kPng), true, kShareCardsKept, at(2025, 1, 31, 8, 45, 2 + i));
    ASSERT_TRUE(path) << path.error();
    // Distinct, increasing modification times, whatever the file system's resolution.
    set_mtime(*path, 2000 + i);
    written.push_back(*path);
  }
  // The seventh write pruned the two oldest; it ran before its own time was set, so re-prune to
  // check the order by time.
  prune_share_cards(folder, "weekly", kShareCardsKept);
  // Of seven cards the two with times 2000 and 2001 are gone, leaving the five that
  // kShareCardsKept allows.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(fs::exists(written[i]), i >= 2) << written[i];
  for (const auto& name : neighbours) EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_TRUE(fs::is_directory(folder / "weekly-2019-01-01-000000.png"));
  EXPECT_TRUE(fs::is_symlink(folder / "weekly-2019-01-02-000000.png"));
  EXPECT_TRUE(fs::exists(dir.path() / "target.png"));

  // Cards of earlier runs go by their time, not by their name.
  set_mtime(written[6], 10);
  prune_share_cards(folder, "weekly", 4);
  // This card has the latest stamp in its name but now the oldest time, so cutting five cards to
  // four removes it.
  EXPECT_FALSE(fs::exists(written[6]));
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(fs::exists(written[i])) << written[i];

  // A folder that cannot be listed is left as it is.
  prune_share_cards(dir.path() / "missing", "weekly", 0);
}

TEST_F(ShareCards, CardsOfOneClockTickGoByNumberAndTheNewCardStays) {
  const fs::path folder = dir.path() / "share";
  auto card = [&](int n) {
    return folder /
           (n == 1 ? std::string("w-2025-01-31-084502.png") : "w-2025-01-31-084502-" + std::to_string(n) + ".png");
  };
  for (int n = 1; n <= 6; ++n) {
    testing::write_file(card(n), "c");
    // Equal times leave the number in the name as the tie-breaker.
    set_mtime(card(n), 5000);
  }
  // The first name was freed and written again: it is the new card, whatever its number says.
  prune_share_cards(folder, "w", 5, card(1).filename().string());
  // Named as the new card, it stays although it has the lowest number. The next lowest, 2, makes
  // way to bring six cards down to five.
  EXPECT_TRUE(fs::exists(card(1)));
  EXPECT_FALSE(fs::exists(card(2)));
  for (int n = 3; n <= 6; ++n) EXPECT_TRUE(fs::exists(card(n))) << n;
  // Without a new card, the lowest number of the tick is the oldest.
  prune_share_cards(folder, "w", 4);
  // Cards 1, 3, 4, 5 and 6 are left, and with a limit of four and no card named as new, number 1
  // goes.
  EXPECT_FALSE(fs::exists(card(1)));
  for (int n = 3; n <= 6; ++n) EXPECT_TRUE(fs::exists(card(n))) << n;
}

TEST_F(ShareCards, ResolvingShareCards) {
  const fs::path cache = dir.path() / "cache";
  testing::write_file(cache / "share" / "a.png", "p");
  testing::write_file(cache / "share" / "b.PNG", "p");
  testing::write_file(cache / "share" / ".png", "p");
  fs::create_directory(cache / "share" / "folder.png");
  // Points to a regular file inside the share folder and counts as a card; the dangling link next
  // to it does not.
  fs::create_symlink(cache / "share" / "a.png", cache / "share" / "link.png");
  fs::create_symlink(dir.path() / "missing.png", cache / "share" / "dangling.png");
  struct Case {
    std::string path;
    bool card;
  };
  // The folder part of the given path is dropped and the last component is looked up in the share
  // folder. "/x/a.png/" ends in an empty component and so names nothing, and ".png" is a bare name
  // without an extension. The extension must be in lower case.
  const Case cases[] = {
      {(cache / "share" / "a.png").string(), true},
      {"/anywhere/else/a.png", true},  // only the name counts
      {"a.png", true},
      {"/anywhere/else/c.png", false},
      {(cache / "share" / "b.PNG").string(), false},
      {(cache / "share" / ".png").string(), false},
      {(cache / "share" / "folder.png").string(), false},
      {(cache / "share" / "link.png").string(), true},
      {(cache / "share" / "dangling.png").string(), false},
      {"/x/a.jpg", false},
      {"/x/..", false},
      {"/x/.", false},
      {"/", false},
      {"", false},
      {"/x/a.png/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_share_card(cache, c.path).has_value(), c.card) << c.path;
  // The result is the path inside the cache and not the one passed in, so a caller cannot be led
  // to open a file elsewhere by the folder part.
  EXPECT_EQ(resolve_share_card(cache, "/elsewhere/a.png"), cache / "share" / "a.png");
}

}  // namespace
}  // namespace scrivanta::plexo_ui
