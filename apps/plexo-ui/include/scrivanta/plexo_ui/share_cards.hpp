#pragma once
// Share cards: PNG images the front-end renders (a summary of the user's writing, say), written
// as "<stem>-YYYY-MM-DD-HHMMSS[-n].png" into the "share" folder of the cache folder or into the
// user's Downloads folder. A card is created exclusively and never through a link: a name that
// is taken, by anything, moves on to the next number. Writes to the cache keep the newest five
// cards of their stem; pruning only ever deletes names of exactly that form and that stem.
//
//   auto path = decode_share_card(share_folder(cache, ShareDestination::cache, user_folders()),
//                                 "My card", base64, /*prune=*/true, kShareCardsKept, now);

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace scrivanta::plexo_ui {

enum class ShareDestination { cache, downloads };

inline constexpr std::size_t kShareCardsKept = 5;
inline constexpr std::string_view kShareFolderName = "share";

// What the desktop says about the user's folders; none when no home folder is known.
struct UserFolders {
  std::filesystem::path home;
  std::optional<std::filesystem::path> downloads;  // XDG_DOWNLOAD_DIR of user-dirs.dirs
};
// From the process's home and configuration folders.
std::optional<UserFolders> user_folders();
// XDG_DOWNLOAD_DIR in the text of a user-dirs.dirs file: a double-quoted "$HOME/..." or absolute
// path (the last such line wins); none when the file names no usable one.
std::optional<std::filesystem::path> download_dir_from_user_dirs(std::string_view text,
                                                                 const std::filesystem::path& home);

// "<cache>/share".
std::filesystem::path share_folder_of(const std::filesystem::path& cache);
// The cache's share folder, or the Downloads folder (the home folder when none is configured, the
// share folder when the user's folders are unknown).
std::filesystem::path share_folder(const std::filesystem::path& cache, ShareDestination destination,
                                   const std::optional<UserFolders>& folders);

// ASCII letters and digits stay, every other character becomes one "-"; empty gives "share".
std::string clean_share_stem(std::string_view stem);
// The local date and time: "2025-01-31-084502".
std::string share_card_stamp(std::chrono::system_clock::time_point at);
// Whether `name` is "<clean_stem>-YYYY-MM-DD-HHMMSS.png" or the same with "-<n>" (n >= 2).
bool is_share_card_name(std::string_view name, std::string_view clean_stem);

// Decodes (strict base64), checks the PNG signature, picks the first free name and writes the
// card; prunes the stem's older cards to `keep` when asked. The error is the text for the user.
std::expected<std::filesystem::path, std::string> decode_share_card(const std::filesystem::path& folder,
                                                                    std::string_view stem, std::string_view base64_text,
                                                                    bool prune, std::size_t keep,
                                                                    std::chrono::system_clock::time_point now);

// Deletes all but the `keep` newest cards of the stem in the folder (regular files only, never
// through a link); errors are ignored. Newest: by modification time, then by stamp and number;
// the card named `just_written` counts as the newest of all.
void prune_share_cards(const std::filesystem::path& folder, std::string_view clean_stem, std::size_t keep,
                       std::string_view just_written = {});

// The share folder's file of the path's last component, when that is a ".png" name of a regular
// file there.
std::optional<std::filesystem::path> resolve_share_card(const std::filesystem::path& cache,
                                                        const std::filesystem::path& path);

}  // namespace scrivanta::plexo_ui
