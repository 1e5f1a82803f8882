/*
 * Saves base64 PNG images as share cards with dated names, thins out old ones and finds a card
 * again by its file name. decode_share_card checks the image, cleans the stem, takes the first
 * free name and, if asked, hands over to prune_share_cards. Names are the shared contract:
 * clean_share_stem and share_card_stamp build them, and is_share_card_name decides which files
 * pruning may remove, so a change to the name format must be made on both sides. user_folders and
 * share_folder choose the target folder, while resolve_share_card looks in the cache's share
 * folder alone.
 */
#include "scrivanta/plexo_ui/share_cards.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <vector>

#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/base64.hpp"

namespace scrivanta::plexo_ui {

namespace fs = std::filesystem;

namespace {

constexpr std::array<unsigned char, 8> kPngSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// Numbered names go up to this before the write gives up: a folder holding that many cards of one
// stem and second is not a folder to keep adding to.
constexpr unsigned kMaxCardNumber = 10000;

bool ascii_alphanumeric(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string os_error(int error_number) { return platform::IoError::from_errno(error_number).text; }

// Closes the descriptor when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // Copying is barred because two owners would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // A failed open may be held as well: a negative descriptor is skipped here, and callers test
    // `fd` themselves.
    if (fd >= 0) ::close(fd);
  }
};

int open_folder(const fs::path& folder) { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// One write may take fewer bytes than asked, so the loop goes on from `done` until all are out. An
// interrupted call is repeated; another error stops it, with `error_number` set only then.
bool write_all(int fd, const std::vector<std::uint8_t>& bytes, int& error_number) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_number = errno;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// "\$" and the like stand for the character after the backslash.
std::string unescape(std::string_view quoted) {
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    out += quoted[i];
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Later valid lines replace earlier ones, while a malformed or relative value leaves the earlier
// result standing. With "$HOME/Downloads" the part after the sixth character is "Downloads",
// giving home/Downloads; "$HOME" and "$HOME/" both give the home folder itself.
std::optional<fs::path> download_dir_from_user_dirs(std::string_view text, const fs::path& home) {
  std::optional<fs::path> found;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || trim(line.substr(0, equals)) != "XDG_DOWNLOAD_DIR") continue;
    std::string_view value = trim(line.substr(equals + 1));
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    const std::string path = unescape(value.substr(1, value.size() - 2));
    if (path == "$HOME" || path.starts_with("$HOME/")) {
      const std::string rest = path.size() > 6 ? path.substr(6) : std::string();
      found = rest.empty() ? home : home / rest;
    } else if (path.starts_with('/')) {
      found = fs::path(path);
    }
  }
  return found;
}

// Gives nullopt only when the base folders are unknown. A missing or unreadable user-dirs file
// just leaves `downloads` empty, and share_folder then falls back to the home folder.
std::optional<UserFolders> user_folders() {
  auto base = platform::base_folders();
  if (!base) return std::nullopt;
  UserFolders folders{base->home, std::nullopt};
  std::error_code ec;
  const fs::path file = base->config / "user-dirs.dirs";
  if (fs::is_regular_file(file, ec)) {
    // The file is a few lines; anything past 64 KiB is not a user-dirs file.
    if (auto text = platform::read_file_head(file, 65536)) {
      folders.downloads = download_dir_from_user_dirs(*text, base->home);
    }
  }
  return folders;
}

fs::path share_folder_of(const fs::path& cache) { return cache / std::string(kShareFolderName); }

fs::path share_folder(const fs::path& cache, ShareDestination destination, const std::optional<UserFolders>& folders) {
  // Without known user folders, even a card meant for the user lands in the cache's share folder.
  if (destination == ShareDestination::cache || !folders) return share_folder_of(cache);
  return folders->downloads ? *folders->downloads : folders->home;
}

// The result holds ASCII letters, digits and "-" alone, so it cannot add a path separator or a dot
// to the card's name. "Été 1" becomes "-t--1": each accented letter is two bytes but yields one
// dash. An empty stem becomes "share".
std::string clean_share_stem(std::string_view stem) {
  std::string out;
  for (std::size_t i = 0; i < stem.size();) {
    const unsigned char c = static_cast<unsigned char>(stem[i]);
    if (ascii_alphanumeric(static_cast<char>(c))) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "-" per character: skip the continuation bytes of a multi-byte one.
    out += '-';
    ++i;
    if (c >= 0xC0)
      while (i < stem.size() && (static_cast<unsigned char>(stem[i]) & 0xC0) == 0x80) ++i;
  }
  return out.empty() ? std::string("share") : out;
}

std::string share_card_stamp(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&t, &local);
  // tm_year counts from 1900 and tm_mon from 0, so year 126, month 0, day 5 at 09:07:03 gives
  // "2026-01-05-090703". The zero padding lets stamps be compared as text in time order, which
  // pruning relies on.
  return fmt::format("{:04}-{:02}-{:02}-{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

bool is_share_card_name(std::string_view name, std::string_view clean_stem) {
  // The length test comes before the index, so a name equal to the stem is refused without reading
  // past its end.
  if (!name.starts_with(clean_stem) || name.size() <= clean_stem.size() || name[clean_stem.size()] != '-') return false;
  std::string_view rest = name.substr(clean_stem.size() + 1);
  constexpr std::string_view kStampShape = "dddd-dd-dd-dddddd";
  if (rest.size() < kStampShape.size()) return false;
  for (std::size_t i = 0; i < kStampShape.size(); ++i) {
    if (kStampShape[i] == 'd' ? !ascii_digit(rest[i]) : rest[i] != '-') return false;
  }
  rest.remove_prefix(kStampShape.size());
  if (rest == ".png") return true;
  if (!rest.starts_with('-') || !rest.ends_with(".png")) return false;
  const std::string_view number = rest.substr(1, rest.size() - 5);
  // At most nine digits keeps the value within `unsigned` when pruning converts it. Leading zeros
  // and "1" are refused because the writer does not produce them: the first card has no number and
  // the second ends in "-2.png".
  if (number.empty() || number.size() > 9 || number.front() == '0') return false;
  if (!std::all_of(number.begin(), number.end(), ascii_digit)) return false;
  return number != "1";
}

std::expected<fs::path, std::string> decode_share_card(const fs::path& folder, std::string_view stem,
                                                       std::string_view base64_text, bool prune, std::size_t keep,
                                                       std::chrono::system_clock::time_point now) {
  // The image is checked before the disk is touched, so bad input leaves no folder behind. The
  // size test must come first, since the comparison reads eight bytes.
  auto bytes = protocol::base64_decode(base64_text);
  if (!bytes) return std::unexpected("card image is not valid base64: " + bytes.error().display());
  if (bytes->size() < kPngSignature.size() || !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes->begin()))
    return std::unexpected(std::string("card image is not a PNG"));
  const std::string clean = clean_share_stem(stem);

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(fmt::format("couldn't create {}: {}", platform::path_text(folder), os_error(ec.value())));
  // The look-up, the creation and the removal of a half-written card all work relative to this
  // descriptor, so they stay in one folder even if its path is renamed meanwhile.
  Fd dir(open_folder(folder));
  if (dir.fd < 0)
    return std::unexpected(fmt::format("couldn't create {}: {}", platform::path_text(folder), os_error(errno)));

  const std::string base = clean + "-" + share_card_stamp(now);
  for (unsigned n = 1; n <= kMaxCardNumber; ++n) {
    const std::string name = n == 1 ? base + ".png" : fmt::format("{}-{}.png", base, n);
    const fs::path path = folder / name;
    struct stat seen {};
    // Anything of that name, a dangling link included, takes the name.
    if (::fstatat(dir.fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0) continue;
    // O_EXCL makes the creation itself claim the name, so a file that appears after the look-up is
    // not overwritten; the loop moves on to the next number.
    const int fd = ::openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // taken since the look-up
      return std::unexpected(fmt::format("couldn't write {}: {}", platform::path_text(path), os_error(errno)));
    }
    Fd file(fd);
    int error_number = 0;
    if (!write_all(fd, *bytes, error_number)) {
      ::unlinkat(dir.fd, name.c_str(), 0);  // a half-written card is no card
      return std::unexpected(fmt::format("couldn't write {}: {}", platform::path_text(path), os_error(error_number)));
    }
    // Pruning reports nothing back: the card is already written, and its path is returned whether
    // or not old ones could be removed.
    if (prune) prune_share_cards(folder, clean, keep, name);
    return path;
  }
  return std::unexpected(
      fmt::format("couldn't write {}: {}", platform::path_text(folder / (base + ".png")), os_error(EEXIST)));
}

void prune_share_cards(const fs::path& folder, std::string_view clean_stem, std::size_t keep,
                       std::string_view just_written) {
  Fd dir(open_folder(folder));
  if (dir.fd < 0) return;
  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate goes to
  // the listing, so `dir` stays open for the fstatat and unlinkat calls.
  const int listing_fd = ::dup(dir.fd);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  struct Card {
    struct timespec modified;
    std::string name;
    std::string stamp;
    unsigned number;  // 1 for the name without one
  };
  std::vector<Card> cards;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!is_share_card_name(name, clean_stem)) continue;
    struct stat info {};
    // Links, folders and entries that have vanished are passed over: they are not removed and do
    // not count towards `keep`.
    if (::fstatat(dir.fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    // The name's stamp and number order cards written within one tick of the file system's clock.
    const std::string_view rest = name.substr(clean_stem.size() + 1);
    // Here 17 is the length of the stamp and 4 that of ".png". For "2026-01-05-090703-2.png" the
    // tail is "-2" and the number 2; with no tail the number is 1. is_share_card_name has already
    // made sure these cuts fit.
    const std::string_view tail = rest.substr(17, rest.size() - 17 - 4);
    const unsigned number = tail.empty() ? 1u : static_cast<unsigned>(std::stoul(std::string(tail.substr(1))));
    // The name is copied because the entry's buffer may be reused by the next readdir.
    cards.push_back({info.st_mtim, std::string(name), std::string(rest.substr(0, 17)), number});
  }
  ::closedir(listing);
  std::sort(cards.begin(), cards.end(), [&](const Card& a, const Card& b) {
    // The card just written is the newest, even when the clock has not moved since the others.
    if ((a.name == just_written) != (b.name == just_written)) return a.name == just_written;
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    return a.number > b.number;
  });
  // The list runs from newest to oldest, so everything from position `keep` on is surplus: with 5
  // cards and a `keep` of 3, positions 3 and 4 go. A `keep` of 0 removes the new card too.
  for (std::size_t i = keep; i < cards.size(); ++i) ::unlinkat(dir.fd, cards[i].name.c_str(), 0);
}

// The folder part of `path` is ignored: "/elsewhere/a.png" is looked up as "a.png" in the cache's
// share folder, so cards saved to the downloads or home folder are not found there.
std::optional<fs::path> resolve_share_card(const fs::path& cache, const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return std::nullopt;
  const auto dot = name.rfind('.');
  // The extension is matched exactly, so "a.PNG" is refused, and so is a bare ".png", whose dot is
  // at position 0.
  if (dot == std::string::npos || dot == 0 || std::string_view(name).substr(dot + 1) != "png") return std::nullopt;
  const fs::path candidate = share_folder_of(cache) / name;
  struct stat info {};
  if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return candidate;
}

}  // namespace scrivanta::plexo_ui
