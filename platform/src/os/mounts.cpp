/*
 * Matches mount-table text with block device names. The table maps a device to one mount point,
 * and looking up "/dev/" plus a name tells where that disk or partition is mounted. The names can
 * come from partition_names, which reads a disk's directory. No function here reports an error:
 * what can't be read or found is simply absent from the result.
 */
#include "scrivanta/platform/os/mounts.hpp"

#include <algorithm>
#include <system_error>

#include "utf8_text.hpp"

namespace scrivanta::platform::usb_mounts {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::string unescape_mount_field(std::string_view field) {
  std::string bytes;
  bytes.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // The first digit stops at 3 so the value fits one byte: \040 gives 0*64 + 4*8 + 0 = 32, a
    // space. A backslash without three such digits after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' &&
        field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      bytes.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      bytes.push_back(field[i]);
    }
  }
  // Made valid only once all bytes are joined, since several escapes can spell one UTF-8
  // character.
  return utf8::lossy(bytes);
}

std::vector<std::string_view> split_mount_line(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

MountTable parse_mount_table(std::string_view text) {
  MountTable table;
  for_each_mount_line(text, [&](std::string device, std::string mount_point) {
    table.emplace(std::move(device), std::move(mount_point));  // emplace keeps the first line
    return true;
  });
  return table;
}

std::vector<std::string> mounted_names(const std::vector<std::string>& names, const MountTable& table) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    auto it = table.find("/dev/" + name);
    if (it != table.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<std::string> partition_names(const std::filesystem::path& disk_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(disk_dir, ec), end;
  // A failed open or step ends the walk, and the names found so far are still returned.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!utf8::is_valid(name)) continue;
    // Kept apart from ec, so a failed check on one entry skips that entry and not the rest.
    std::error_code fec;
    if (std::filesystem::is_regular_file(it->path() / "partition", fec)) out.push_back(std::move(name));
  }
  // Directory order is unspecified; this order is bytewise, so sda10 comes before sda2.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace scrivanta::platform::usb_mounts
