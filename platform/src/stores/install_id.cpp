#include "scrivanta/platform/stores/install_id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/set_aside.hpp"
#include "scrivanta/platform/documents/sibling_lock.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform::install_id {

namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::expected<Uuid, IoError> Uuid::new_v4() {
  Uuid u;
  size_t got = 0;
  while (got < u.bytes.size()) {
    ssize_t n = ::getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    got += static_cast<size_t>(n);
  }
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with("urn:uuid:"))
    s.remove_prefix(9);
  else if (s.size() >= 2 && s.front() == '{' && s.back() == '}')
    s = s.substr(1, s.size() - 2);
  std::string digits;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place) {
        if (s[i] != '-') return std::unexpected(fmt::format("invalid group separator at position {}", i + 1));
      } else {
        digits += s[i];
      }
    }
  } else if (s.size() == 32) {
    digits = s;
  } else {
    return std::unexpected(fmt::format("invalid length: expected 32 or 36 characters, found {}", s.size()));
  }
  Uuid u;
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? digits[2 * i] : digits[2 * i + 1];
      return std::unexpected(fmt::format("invalid character: expected a hexadecimal digit, found `{}`", bad));
    }
    u.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return u;
}

std::string Uuid::hyphenated() const {
  std::string s;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", bytes[i]);
  }
  return s;
}

ReadResult read_install_id(const fs::path& config_folder) {
  fs::path file = config_folder / kFileName;
  auto read = read_whole_file(file);
  if (!read) {
    if (read.error().kind == IoErrorKind::NotFound) return Missing{};
    return read.error();
  }
  const std::string& bytes = *read;
  if (auto bad = protocol::validate_utf8(bytes)) return Malformed{bad->message()};
  std::string_view t = bytes;
  while (!t.empty() && is_ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_ws(t.back())) t.remove_suffix(1);
  auto id = Uuid::parse(t);
  if (!id) return Malformed{id.error()};
  return *id;
}

std::expected<Uuid, IoError> load_or_create(const ServiceDirs& folders) {
  SCRIVANTA_TRY(folders.create_all());
  auto first = read_install_id(folders.config);
  if (auto* id = std::get_if<Uuid>(&first)) return *id;
  if (auto* io = std::get_if<IoError>(&first)) return std::unexpected(*io);

  fs::path file = folders.config / kFileName;
  auto lock = SCRIVANTA_TRY(lock_sibling(file));
  auto fresh = SCRIVANTA_TRY(Uuid::new_v4());
  const std::string text = fresh.hyphenated();

  auto again = read_install_id(folders.config);
  if (auto* id = std::get_if<Uuid>(&again)) return *id;  // another process made it meanwhile
  if (auto* io = std::get_if<IoError>(&again)) return std::unexpected(*io);
  if (std::holds_alternative<Missing>(again)) {
    SCRIVANTA_TRY(write_atomically(file, text, FileVisibility::Private));
    return fresh;
  }
  const auto& bad = std::get<Malformed>(again);
  SCRIVANTA_TRY(set_aside_and_rebuild(file, bad.problem, std::string_view(text)));
  return fresh;
}

}  // namespace scrivanta::platform::install_id
