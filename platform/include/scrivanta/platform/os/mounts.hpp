#pragma once
// The kernel's mount table and the sysfs listings the USB volume scan reads.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivanta::platform::usb_mounts {

// Decodes the octal escapes (\040 for a space, ...) the kernel writes into mount-table fields.
// Only a backslash followed by three octal digits with a value up to 0o377 is an escape; invalid
// UTF-8 in the result becomes U+FFFD.
std::string unescape_mount_field(std::string_view field);

// Device path to mount point, from the text of /proc/self/mounts. Only lines whose first field
// starts with "/dev/" count; when a device appears on several lines the first one wins.
using MountTable = std::map<std::string, std::string>;
MountTable parse_mount_table(std::string_view mounts_text);

// Calls `line_fields(first, second)` for each usable line, in file order, with decoded fields.
// Returns false from the callback to stop early.
template <class F>
void for_each_mount_line(std::string_view mounts_text, F&& line_fields);

// The mount points recorded for "/dev/<name>", in the order of `names`, skipping unmounted ones.
std::vector<std::string> mounted_names(const std::vector<std::string>& names, const MountTable& table);

// Names of the entries of a disk's sysfs folder that hold a regular file "partition", sorted.
// Unreadable entries and names that are not UTF-8 are skipped.
std::vector<std::string> partition_names(const std::filesystem::path& disk_dir);

// The fields of one mount-table line split at runs of ASCII white space.
std::vector<std::string_view> split_mount_line(std::string_view line);

template <class F>
void for_each_mount_line(std::string_view text, F&& line_fields) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fields = split_mount_line(line);
    if (fields.size() < 2 || !fields[0].starts_with("/dev/")) continue;
    if (!line_fields(unescape_mount_field(fields[0]), unescape_mount_field(fields[1]))) return;
  }
}

}  // namespace scrivanta::platform::usb_mounts
