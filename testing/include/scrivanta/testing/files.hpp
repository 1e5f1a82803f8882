#pragma once
// Files for one test: a fresh temporary folder that goes with everything in it, and whole-file
// reads and writes for the set-up and the checks.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scrivanta::testing {

// A fresh temporary folder, removed with everything in it when the guard goes (folders a test
// locked down are opened again first, so they cannot keep their content from being removed).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file, byte for byte; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

// Replaces the file's content with `text`, creating the folders above it; a write that fails is
// reported as a test failure (the set-up did not happen).
void write_file(const std::filesystem::path& path, std::string_view text);

// The lines of a text, each without its line feed; a last line without one is a line too.
std::vector<std::string> text_lines(std::string_view text);

// The last `count` lines of `text` (all of it when it has no more).
std::string last_lines(const std::string& text, std::size_t count);

// The width and height a PNG file's header gives; nullopt when the file is no PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::filesystem::path& path);

}  // namespace scrivanta::testing
