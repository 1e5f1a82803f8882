#include "stores/file_names.hpp"

#include <fmt/core.h>

namespace scrivanta::platform::detail {

std::optional<NamedPath> split_file_name(const std::filesystem::path& path) {
  std::string text = path.native();
  // Trailing separators and "." components do not name anything of their own.
  while (true) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text.size() >= 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
      continue;
    }
    break;
  }
  if (text.empty() || text == "/" || text == ".") return std::nullopt;
  const std::size_t slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  NamedPath out;
  out.name = name;
  if (slash != std::string::npos) out.parent = text.substr(0, slash == 0 ? 1 : slash);
  return out;
}

IoError names_no_file(const std::filesystem::path& path) {
  return IoError::custom(IoErrorKind::InvalidInput, fmt::format("{} names no file", path.native()));
}

}  // namespace scrivanta::platform::detail
