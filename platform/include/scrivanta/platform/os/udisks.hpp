#pragma once
// UDisks2 on the system bus, driven through the `busctl` tool with an argument vector.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/platform/os/volumes.hpp"

namespace scrivanta::platform::usb_mounts {

// Runs `busctl --system <args...>`; its standard output, or Failed with "busctl: {}" when it
// cannot start or with its trimmed standard error when it exits unsuccessfully.
std::expected<std::string, EjectError> run_busctl(const std::vector<std::string>& args,
                                                  const VolumeSources& sources = {});

// One UDisks2 method call that asks UDisks2 not to prompt for authorisation.
std::expected<std::string, EjectError> udisks_call(std::string_view object_path, std::string_view interface,
                                                   std::string_view method, const VolumeSources& sources = {});

// "/org/freedesktop/UDisks2/block_devices/<name>" with every byte outside [A-Za-z0-9] written
// as "_" and two lower-case hex digits.
std::string block_object_path(std::string_view device_name);

// The drive object path out of `busctl get-property ... Block Drive` output (`o "/org/..."`).
std::optional<std::string> parse_drive_answer(std::string_view answer);

// Unmount, eject with three attempts, and mount back when the eject keeps failing.
std::expected<void, EjectError> unmount_and_eject(std::string_view block_path, std::string_view drive_path,
                                                  const VolumeSources& sources = {});

}  // namespace scrivanta::platform::usb_mounts
