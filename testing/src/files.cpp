/*
 * Gives tests a scratch folder that lives as long as its TempDir object, and helpers that read,
 * write and split text or read a PNG's dimensions. Reading is lenient: a file that can't be opened
 * comes back as empty text, so png_size, which reads through file_text, gives no size for it.
 * Writing is strict: write_file reports a failed write as a failure of the running test.
 */
#include "scrivanta/testing/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace scrivanta::testing {
namespace fs = std::filesystem;
namespace {

fs::path make_temp_dir() {
  // mkdtemp replaces the X's in place, so afterwards this string holds the real path.
  std::string pattern = (fs::temp_directory_path() / "scrivanta-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::path(pattern);
}

}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away, and a folder without them can be neither listed nor
  // emptied. Each subfolder gets them back before the iterator steps into it; links are left out
  // because the change would reach their targets.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, entry_ec);
    }
  }
  fs::remove_all(path_, ec);
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A final newline ends the last line and starts no new one: the last 2 lines of "a\nb\nc\n" are
// "b\nc\n". Text with fewer lines comes back whole.
std::string last_lines(const std::string& text, std::size_t count) {
  std::size_t start = text.size();
  if (start > 0 && text[start - 1] == '\n') --start;
  for (std::size_t lines = 0; start > 0;) {
    const std::size_t newline = text.rfind('\n', start - 1);
    if (newline == std::string::npos) break;
    if (++lines == count) return text.substr(newline + 1);
    start = newline;
  }
  return text;
}

// Empty lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void write_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so the check below also sees errors that appear only then.
  out.close();
  if (!out) ADD_FAILURE() << "could not write " << path;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const fs::path& path) {
  const std::string bytes = file_text(path);
  if (bytes.size() < 24 || std::string_view(bytes).substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8) ||
      std::string_view(bytes).substr(12, 4) != "IHDR")
    return std::nullopt;
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // Without the unsigned cast a byte above 0x7F could be sign-extended and spoil the bits above
    // it. Bytes 0, 0, 1, 0 give 256.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return std::pair{be32(16), be32(20)};
}

}  // namespace scrivanta::testing
