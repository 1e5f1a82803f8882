/*
 * Works out where the program's folders and files live on Linux, creates and narrows folders, and
 * keeps user paths out of texts and an AppImage's paths out of child environments. The locations
 * start at home_folder(): base_folders() lays the XDG variables over it, product_folders() appends
 * the product's folder name, and the file paths add a name that may carry the instance. Without a
 * home folder that whole chain yields nullopt. No location is cached, so each call reads the
 * environment again. Failures to create a folder come back as IoError, while failures to narrow
 * permissions are only logged.
 */
#include "scrivanta/platform/paths.hpp"

#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "scrivanta/platform/instance_name.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "utf8_text.hpp"

extern char** environ;

namespace scrivanta::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "scrivanta_platform::paths";

// Keeps "unset" (nullopt) apart from "set to nothing" (an empty string). The value is copied,
// since a later setenv() may invalidate what getenv() returned.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Set, non-empty and absolute.
std::optional<fs::path> absolute_env(const char* name) {
  auto v = env_value(name);
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return fs::path(*v);
}

// ASCII needs no locale. Beyond it the fixed C.UTF-8 table is used, so the folder name built from
// the result doesn't change with the user's locale. The table is loaded once; if that fails, the
// character comes back unchanged.
char32_t to_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  static const locale_t unicode_ctype = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (unicode_ctype == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), unicode_ctype));
}

// Path components as the comparisons here need them: a leading root marker, then every
// non-empty component that is not ".".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    i = j;
  }
  return out;
}

std::optional<fs::path> product_path(const fs::path& (*pick)(const ProductFolders&), std::string_view stem,
                                     std::string_view extension) {
  auto folders = product_folders(kQualifier, kOrganisation, kApplicationName);
  if (!folders) return std::nullopt;
  return pick(*folders) / instance_file_name(stem, extension);
}

const fs::path& pick_data(const ProductFolders& f) { return f.data; }
const fs::path& pick_local_data(const ProductFolders& f) { return f.local_data; }

// Child processes inherit both variables, so their presence alone doesn't show that this program
// came from the image: the running executable must also lie inside APPDIR. `appdir_out` is written
// only when the answer is true.
bool running_from_appimage(std::string& appdir_out) {
  auto appimage = env_value("APPIMAGE");
  auto appdir = env_value("APPDIR");
  if (!appimage || appimage->empty() || (*appimage)[0] != '/' || !appdir) return false;
  struct stat st {};
  if (::stat(appimage->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  if (!path_is_inside(exe.native(), *appdir)) return false;
  appdir_out = *appdir;
  return true;
}

}  // namespace

// Drops white space and lowers the rest, one code point at a time: "My App" becomes "myapp".
// Advancing by the decoded length keeps multi-byte characters whole.
std::string product_folder_name(std::string_view application) {
  std::string out;
  for (std::size_t i = 0; i < application.size();) {
    const utf8::Decoded d = utf8::decode(application, i);
    i += d.length;
    if (d.valid && utf8::is_white_space(d.code_point)) continue;
    protocol::append_utf8(out, to_lower(d.code_point));
  }
  return out;
}

std::optional<fs::path> home_folder() {
  if (auto home = env_value("HOME"); home && !home->empty()) return fs::path(*home);
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 512);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  if (result->pw_dir == nullptr || result->pw_dir[0] == '\0') return std::nullopt;
  // pw_dir points into `buffer`, which ends with this call; the returned path holds its own copy.
  return fs::path(result->pw_dir);
}

// An XDG variable that is empty or relative counts as unset: XDG_CACHE_HOME="cache" still gives
// .cache below the home folder. The runtime folder has no fallback and stays empty without its
// variable.
std::optional<BaseFolders> base_folders() {
  auto home = home_folder();
  if (!home) return std::nullopt;
  BaseFolders b;
  b.home = *home;
  b.cache = absolute_env("XDG_CACHE_HOME").value_or(*home / ".cache");
  b.config = absolute_env("XDG_CONFIG_HOME").value_or(*home / ".config");
  b.data = absolute_env("XDG_DATA_HOME").value_or(*home / ".local/share");
  b.state = absolute_env("XDG_STATE_HOME").value_or(*home / ".local/state");
  b.executables = absolute_env("XDG_BIN_HOME").value_or(*home / ".local/bin");
  b.runtime = absolute_env("XDG_RUNTIME_DIR");
  return b;
}

// The first two arguments play no part in the paths; only the application name does. `data` and
// `local_data` are the same folder, so discovery_file_path() and legacy_discovery_file_path() give
// the same path.
std::optional<ProductFolders> product_folders(std::string_view, std::string_view, std::string_view application) {
  auto base = base_folders();
  if (!base) return std::nullopt;
  const std::string name = product_folder_name(application);
  ProductFolders p;
  p.config = base->config / name;
  p.cache = base->cache / name;
  p.data = base->data / name;
  p.local_data = p.data;
  p.state = base->state / name;
  if (base->runtime) p.runtime = *base->runtime / name;
  return p;
}

std::optional<ServiceDirs> ServiceDirs::resolve() {
  auto p = product_folders(kQualifier, kOrganisation, kApplicationName);
  if (!p) return std::nullopt;
  return ServiceDirs{p->config, p->cache, p->cache / "logs"};
}

// Config and cache go first, each with an ownership check; resolve() puts the logs below the
// cache, so that folder is settled before anything is made in it. The first failure ends the work
// and leaves in place what was already made.
std::expected<void, IoError> ServiceDirs::create_all() const {
  for (const fs::path* dir : {&config, &cache}) {
    if (auto made = create_own_folder(*dir); !made) return made;
  }
  return create_missing_private_folders(logs);
}

std::expected<void, IoError> create_missing_private_folders(const fs::path& dir) {
  return create_missing_folders(dir, FolderVisibility::Private);
}

std::expected<void, IoError> create_missing_folders(const fs::path& dir, FolderVisibility visibility) {
  // A umask only ever takes bits away from these, so no umask makes a new folder writable by others.
  const mode_t mode = visibility == FolderVisibility::Private ? 0700 : 0755;
  // Every save of a document asks for its folder, which is nearly always there: one look then
  // settles it, and the folders are made one by one only when something is missing.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR, dir.native()));
    return {};
  }
  fs::path partial;
  // For "/a/b/" the parts are "/", "a", "b" and an empty one. The root and the empty part need no
  // mkdir, which leaves "/a" and then "/a/b".
  for (const fs::path& part : dir) {
    partial /= part;
    if (part == partial.root_path() || part.empty()) continue;
    // EEXIST also covers a folder that another process made a moment earlier, so losing that race
    // is no error.
    if (::mkdir(partial.c_str(), mode) == 0 || errno == EEXIST) continue;
    return std::unexpected(IoError::from_errno(errno, partial.native()));
  }
  // mkdir() reports EEXIST for a plain file too, so the end result is looked at once more before
  // success is returned.
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno, dir.native()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR, dir.native()));
  return {};
}

std::expected<void, IoError> create_own_folder(const fs::path& dir) {
  if (dir.has_parent_path()) {
    if (auto made = create_missing_private_folders(dir.parent_path()); !made) return made;
  }
  // Made here, it is private from the start (a umask only narrows it) and nobody else's. One
  // that is there (nearly always) is looked at, not made again.
  struct stat there {};
  if (::lstat(dir.c_str(), &there) != 0) {
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    // EEXIST here means the name appeared between the two calls. It then has to pass the same
    // checks as a folder found at the start.
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno, dir.native()));
  }
  return secure_own_folder(dir);
}

// Ownership is settled before the mode is touched. Success means the folder belongs to the
// effective user; a chmod that fails is logged by restrict_dir_to_owner() and not reported to the
// caller.
std::expected<void, IoError> secure_own_folder(const fs::path& dir) {
  const uid_t me = ::geteuid();
  auto foreign = [&](uid_t owner) {
    return std::unexpected(IoError::custom(
        IoErrorKind::PermissionDenied,
        fmt::format("{} belongs to another user (uid {}); Plexo keeps its files only in folders of its own user",
                    dir.native(), owner)));
  };
  struct stat link {};
  if (::lstat(dir.c_str(), &link) != 0) return std::unexpected(IoError::from_errno(errno, dir.native()));
  // A link the user made to a folder of their own is fine; one someone else made can be turned
  // elsewhere at any time.
  if (S_ISLNK(link.st_mode) && link.st_uid != me) return foreign(link.st_uid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno, dir.native()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR, dir.native()));
  if (st.st_uid != me) return foreign(st.st_uid);
  // Warning and change have different conditions. 0750 gives rights to the group (0750 & 0077 =
  // 0050), so it is logged and changed; 0500 gives others none but still differs from 0700, so it
  // is changed without a warning.
  if ((st.st_mode & 0077) != 0) {
    log_event(LogLevel::Warn, kLogTarget, "narrowing folder permissions to 0700",
              {{"path", dir.native()}, {"mode", fmt::format("{:04o}", st.st_mode & 07777)}});
  }
  if ((st.st_mode & 07777) != 0700) restrict_dir_to_owner(dir);
  return {};
}

// nullopt means no objection; otherwise the text is a complete message. stat() follows links, so
// the checks are about the target.
std::optional<std::string> untrusted_file_refusal(const fs::path& path, std::string_view what) {
  const std::string shown = path.string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const std::error_code ec(errno, std::generic_category());
    return fmt::format("cannot examine {} {}: {}", what, shown, ec.message());
  }
  if (!S_ISREG(st.st_mode)) return fmt::format("refusing {} {}: it is not a regular file", what, shown);
  if (st.st_uid != ::geteuid()) return fmt::format("refusing {} {}: it is not owned by the current user", what, shown);
  // Reading by others is accepted, writing is not: 0644 passes, 0664 is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("refusing {} {}: it is writable by other users", what, shown);
  }
  return std::nullopt;
}

void restrict_dir_to_owner(const fs::path& dir) {
  int error = 0;
  // c_str() ends at the first NUL, so a path holding one would change the mode of another, shorter
  // path. It is turned down as EINVAL instead.
  if (dir.native().find('\0') != std::string::npos) {
    error = EINVAL;
  } else {
    while (::chmod(dir.c_str(), 0700) != 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
  }
  if (error != 0) {
    log_event(LogLevel::Warn, kLogTarget, "failed to restrict dir to 0700",
              {{"path", dir.native()}, {"error", os_error_text(error)}});
  }
}

// Gives 022 when the status file can't be read, or its line is absent or holds no digits. The
// newline at the start of kField ties the match to the beginning of a line.
unsigned current_umask() {
  // umask() sets as it reads: between the two calls another thread would create files unmasked.
  std::ifstream status("/proc/self/status");
  const std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
  constexpr std::string_view kField = "\nUmask:";
  const auto at = text.find(kField);
  if (at == std::string::npos) return 022;
  unsigned mask = 0;
  bool digits = false;
  for (std::size_t i = at + kField.size(); i < text.size() && text[i] != '\n'; ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') continue;
    if (c < '0' || c > '7') break;
    // The digits are octal: "0022" runs 0, 0, 2, then 2 * 8 + 2 = 18, which is 022.
    mask = mask * 8 + static_cast<unsigned>(c - '0');
    digits = true;
  }
  return digits ? mask & 0777 : 022;
}

// Checks and change go through one descriptor, so they concern the same file even if its name is
// replaced meanwhile. A file that neither group nor others can write keeps its mode.
void narrow_file_open_to_others(const fs::path& file, unsigned widest) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the S_ISREG test then
  // passes it over.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;  // missing, a link, or not ours to open
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Bits are only ever removed: mode 0666 with `widest` 0644 and a umask of 077 gives 0600.
    const mode_t narrowed = st.st_mode & 07777 & widest & ~static_cast<mode_t>(current_umask());
    log_event(LogLevel::Warn, kLogTarget, "narrowing file permissions",
              {{"path", file.native()},
               {"mode", fmt::format("{:04o}", st.st_mode & 07777)},
               {"narrowed", fmt::format("{:04o}", narrowed)}});
    int error = 0;
    while (::fchmod(fd, narrowed) != 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (error != 0) {
      log_event(LogLevel::Warn, kLogTarget, "failed to narrow file permissions",
                {{"path", file.native()}, {"error", os_error_text(error)}});
    }
  }
  ::close(fd);
}

// With the instance "dev", "ipc-discovery" and "json" give "ipc-discovery-dev.json"; without an
// instance, "ipc-discovery.json".
std::string instance_file_name(std::string_view stem, std::string_view extension) {
  std::string name(stem);
  if (auto instance = instance_name()) {
    name += '-';
    name += *instance;
  }
  name += '.';
  name += extension;
  return name;
}

std::optional<fs::path> socket_path() { return product_path(pick_data, "plexod", "sock"); }
std::optional<fs::path> discovery_file_path() { return product_path(pick_local_data, "ipc-discovery", "json"); }
std::optional<fs::path> legacy_discovery_file_path() { return product_path(pick_data, "ipc-discovery", "json"); }
std::optional<fs::path> startup_failure_path() {
  return product_path(pick_local_data, "plexod-startup-failure", "json");
}

// Compares whole components as text, without looking at the disk: "/opt/app/bin" is inside
// "/opt/app", "/opt/apple" is not. A path is inside itself, and an empty base contains every path.
bool path_is_inside(std::string_view path, std::string_view base) {
  const auto p = components(path);
  const auto b = components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return false;
  }
  return true;
}

std::vector<std::string> user_path_roots() {
  const auto base = base_folders();
  if (!base) return {};
  std::vector<std::string> roots;
  for (const fs::path* folder :
       {&base->home, &base->cache, &base->config, &base->data, &base->state, &base->executables}) {
    roots.push_back(folder->lexically_normal().native());
  }
  if (base->runtime) roots.push_back(base->runtime->lexically_normal().native());
  for (auto& root : roots) {
    while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  }
  // A bare "/" would match the start of every absolute path.
  std::erase_if(roots, [](const std::string& root) { return root.size() <= 1; });
  // Longest first, so that root_at() tries "/home/u/.config" before "/home/u", which would match
  // the same text.
  std::ranges::sort(roots, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return roots;
}

// Shortens each path below a user root to "..." and its last name: "open /home/u/.config/x/a.json:
// denied" becomes "open .../a.json: denied". A path that is just the root becomes "...".
std::string without_user_paths(std::string_view text) {
  const std::vector<std::string> roots = user_path_roots();
  if (roots.empty()) return std::string(text);
  // Where a path in running text ends: our own names below these folders hold none of these.
  const auto ends_path = [](char c) {
    return std::string_view(" \t\r\n\"'`,;:()[]{}<>").find(c) != std::string_view::npos;
  };
  // The first characters the roots start with (every one an absolute folder, so nearly always
  // '/'): only there can a root begin, and only there are the few roots compared.
  std::string starts;
  for (const auto& root : roots) {
    if (starts.find(root.front()) == std::string::npos) starts += root.front();
  }
  // The longest root that begins at `from` and ends where a path does; 0 for none.
  const auto root_at = [&](std::size_t from) -> std::size_t {
    for (const auto& root : roots) {
      if (text.substr(from, root.size()) != root) continue;
      const std::size_t after = from + root.size();
      // The root has to end where a component ends, or "/home/u" would also match the start of
      // "/home/u2/a".
      if (after == text.size() || text[after] == '/' || ends_path(text[after])) return root.size();
    }
    return 0;
  };
  // One pass: each character is looked at once, and a path found is copied past whole.
  std::string out;
  std::size_t at = 0;  // the first character not yet copied
  for (std::size_t from = text.find_first_of(starts); from != std::string_view::npos;
       from = text.find_first_of(starts, from)) {
    const std::size_t root_size = root_at(from);
    if (root_size == 0) {
      ++from;
      continue;
    }
    std::size_t end = from + root_size;
    while (end < text.size() && !ends_path(text[end])) ++end;
    std::string_view rest = text.substr(from + root_size, end - from - root_size);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    if (out.empty()) out.reserve(text.size());
    out.append(text.substr(at, from - at));
    const std::size_t slash = rest.rfind('/');
    out += slash == std::string_view::npos ? std::string_view("...") : std::string_view(".../");
    if (slash != std::string_view::npos) out.append(rest.substr(slash + 1));
    at = from = end;
  }
  out.append(text.substr(at));
  return out;
}

// Returns the value a child process should get, or nullopt to leave the variable out. With the
// appdir "/tmp/m", "/tmp/m/bin:/usr/bin::/bin" becomes "/usr/bin:/bin".
std::optional<std::string> filter_appimage_path_entries(std::string_view name, std::string_view value,
                                                        std::string_view appdir) {
  const std::string text_name = utf8::lossy(name);
  // Kept as they are, although APPDIR names the image's own folder and would otherwise be removed
  // below.
  if (text_name == "OWD" || text_name == "ARGV0" || text_name == "APPDIR" || text_name == "APPIMAGE") {
    return std::string(value);
  }
  if (text_name == "GTK_THEME" || text_name == "GDK_BACKEND" || text_name == "APPIMAGE_GTK_THEME") {
    return std::nullopt;
  }
  if (value.empty()) return std::string(value);
  std::vector<std::string_view> entries;
  for (std::size_t start = 0;;) {
    const std::size_t colon = value.find(':', start);
    entries.push_back(value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  bool any_inside = false;
  for (std::string_view e : entries) {
    if (!e.empty() && path_is_inside(e, appdir)) any_inside = true;
  }
  // A value with nothing from the image comes back byte for byte, empty entries included; only a
  // rebuilt list loses those.
  if (!any_inside) return std::string(value);
  std::string rebuilt;
  bool first = true;
  for (std::string_view e : entries) {
    if (e.empty() || path_is_inside(e, appdir)) continue;
    if (!first) rebuilt += ':';
    rebuilt += e;
    first = false;
  }
  // Every entry was empty or inside the image, so the variable is dropped rather than handed on
  // empty.
  if (first) return std::nullopt;
  return rebuilt;
}

// `environment` is assigned only when running from an AppImage; otherwise it stays as ChildCommand
// starts it. The loop walks environ directly, so no other thread may change the environment
// meanwhile.
ChildCommand scrub_appimage_env(std::string_view program) {
  ChildCommand command;
  command.program = std::string(program);
  std::string appdir;
  if (!running_from_appimage(appdir)) return command;
  std::vector<std::pair<std::string, std::string>> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, eq);
    if (auto kept = filter_appimage_path_entries(name, text.substr(eq + 1), appdir)) {
      env.emplace_back(std::string(name), std::move(*kept));
    }
  }
  command.environment = std::move(env);
  return command;
}

}  // namespace scrivanta::platform
