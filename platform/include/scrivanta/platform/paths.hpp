#pragma once
// Per-user folders of the service (XDG base folders plus the product folder name), the
// folder triple every store receives, the per-instance file names, and the AppImage-aware
// command builder used before starting system tools.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/platform/os/child_process.hpp"

namespace scrivanta::platform {

inline constexpr std::string_view kQualifier = "com";
inline constexpr std::string_view kOrganisation = "Kestrovia";
inline constexpr std::string_view kApplicationName = "Scrivanta Plexo";

struct BaseFolders {
  std::filesystem::path home;
  std::filesystem::path cache;
  std::filesystem::path config;
  std::filesystem::path data;
  std::filesystem::path state;
  std::filesystem::path executables;
  std::optional<std::filesystem::path> runtime;
};

struct ProductFolders {
  std::filesystem::path config;
  std::filesystem::path cache;
  std::filesystem::path data;
  std::filesystem::path local_data;
  std::filesystem::path state;
  std::optional<std::filesystem::path> runtime;
};

// The application name split at Unicode white space, each piece lower-cased, joined:
// "Scrivanta Plexo" gives "scrivantaplexo".
std::string product_folder_name(std::string_view application);

std::optional<std::filesystem::path> home_folder();
std::optional<BaseFolders> base_folders();
// On Linux only the application name takes part.
std::optional<ProductFolders> product_folders(std::string_view qualifier, std::string_view organisation,
                                              std::string_view application);

struct ServiceDirs {
  std::filesystem::path config;
  std::filesystem::path cache;
  std::filesystem::path logs;

  static std::optional<ServiceDirs> resolve();
  // Creates the three folders (with parents); config and cache through create_own_folder(), so
  // one that another user owns fails the call, and logs through create_missing_private_folders().
  // A failed permission change is logged, not returned.
  std::expected<void, IoError> create_all() const;

  bool operator==(const ServiceDirs&) const = default;
};

// chmod 0700, retried while interrupted; a failure is logged at WARN and otherwise ignored.
void restrict_dir_to_owner(const std::filesystem::path& dir);

// The process's umask, read without changing it (022 where the kernel does not tell).
unsigned current_umask();

// A file of the user's that others may write, such as one an earlier start left under a
// permissive umask, is narrowed to what a fresh write would give it: `widest` (0644, say) less
// the umask, and never wider than it was; with a WARN. A link, another user's file or one that
// nobody else may write is left as it is; a failure is logged at WARN and otherwise ignored.
void narrow_file_open_to_others(const std::filesystem::path& file, unsigned widest);

// A folder of the service's own (its "scrivantaplexo" folders under the configuration, data and
// cache homes) must belong to the user: whoever owns it can plant files the service believes,
// such as client tokens. One owned by another user, or reached through a link another user owns,
// fails with PermissionDenied and "<path> belongs to another user (uid <n>); Plexo keeps its files
// only in folders of its own user". One of the user's own that others may enter is narrowed to
// 0700 with a WARN.
std::expected<void, IoError> secure_own_folder(const std::filesystem::path& dir);
// Creates `dir` (with its parents) as a private folder when missing; holds an existing one to
// secure_own_folder(). Parents it creates (base folders such as ~/.local/share on a new
// account) are made 0700 as well, whatever the umask; existing ones are left as they are.
std::expected<void, IoError> create_own_folder(const std::filesystem::path& dir);
// Creates the folders of `dir` that are missing, outermost first and `dir` included, each 0700:
// a umask only narrows that, so a permissive umask cannot leave a new folder open to every user.
// Folders already there are left as they are, neither checked nor narrowed. Fails with the
// error and path of the folder that could not be made, or ENOTDIR when `dir` is no folder.
std::expected<void, IoError> create_missing_private_folders(const std::filesystem::path& dir);

enum class FolderVisibility {
  Private,   // made 0700
  Readable,  // made 0755: others may look in, only the owner may change what is there
};
// The same with the mode chosen: Readable is for folders of the user's desktop that other
// programs read, such as ~/.config/systemd/user and ~/.local/share/applications.
std::expected<void, IoError> create_missing_folders(const std::filesystem::path& dir, FolderVisibility visibility);

// Why a file in the service's folders must not be believed: only a regular file of the current
// user that no one else may write is. None when it may be read; otherwise "refusing <what> <path>:
// it is not a regular file" (or "…: it is not owned by the current user", "…: it is writable by
// other users"), or "cannot examine <what> <path>: <system text>".
std::optional<std::string> untrusted_file_refusal(const std::filesystem::path& path, std::string_view what);

// "<stem>-<instance>.<extension>" with an instance name, else "<stem>.<extension>".
std::string instance_file_name(std::string_view stem, std::string_view extension);

std::optional<std::filesystem::path> socket_path();
std::optional<std::filesystem::path> discovery_file_path();
std::optional<std::filesystem::path> legacy_discovery_file_path();
std::optional<std::filesystem::path> startup_failure_path();

// True when `path` equals `base` or lies below it, compared component by component.
bool path_is_inside(std::string_view path, std::string_view base);

// The user's folders (the home folder, the XDG base folders and the runtime folder) as a text
// names them: normalised, without a trailing slash, "/" left out, the longest first, so that a
// folder inside another is matched whole.
std::vector<std::string> user_path_roots();

// `text` with every path inside the user's folders (the home folder, the XDG base folders and
// the runtime folder) written as ".../" and its last name, or "..." for a folder itself: for
// answers to clients, which may learn which file failed but not where the user's files are nor
// the user's name. The log keeps the text whole.
std::string without_user_paths(std::string_view text);

// A command for `program` that, when this process runs from an AppImage, carries the current
// environment without the AppImage's own entries; otherwise it inherits the environment.
ChildCommand scrub_appimage_env(std::string_view program);

// What becomes of one variable of the environment inside an AppImage mounted at `appdir`:
// nullopt when the variable is left out, else its (possibly rebuilt) value.
std::optional<std::string> filter_appimage_path_entries(std::string_view name, std::string_view value,
                                                        std::string_view appdir);

}  // namespace scrivanta::platform
