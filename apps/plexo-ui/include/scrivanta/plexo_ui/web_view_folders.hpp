#pragma once
// The web view keeps the pages' stored data, its HSTS list and its caches in folders named after
// the program under the user's data and cache folders. They hold what the pages stored, so they
// are private like the application's own files, whatever the umask: the two folders and the
// web view's entries in them (`storage`, `hsts-storage.sqlite`, `WebKitCache`, `CacheStorage`)
// are made 0700 folders and a 0600 file before the web view starts, and narrowed when wider.
//
//   for (const std::string& problem : secure_web_view_folders(data / program, cache / program))
//     log(problem);

#include <filesystem>
#include <string>
#include <vector>

namespace scrivanta::plexo_ui {

// Answers one text per entry that could not be made private (a folder of another user, a file
// in the way); the others are secured all the same.
std::vector<std::string> secure_web_view_folders(const std::filesystem::path& data, const std::filesystem::path& cache);

}  // namespace scrivanta::plexo_ui
