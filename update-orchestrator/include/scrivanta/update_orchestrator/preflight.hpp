#pragma once
// The pre-flight checks before a keyboard-class firmware install: five results, always in the
// same order, each either passed or failed with a sentence for the user. The checks only judge
// the inputs they are given; only the free-space check asks the file system.
//
//   auto checks = manifest::preflight_checks({.transport = Transport::Usb, ...});
//   for (auto& c : checks) if (c.reason) show(*c.reason);

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivanta::update_orchestrator::manifest {

enum class Transport : std::uint8_t { Usb = 0, BluetoothLe = 1, CloudDocument = 2 };

struct Battery {
  bool level_known = false;
  std::uint16_t level = 0;  // percent
};

struct PreflightCheck {
  std::string name;
  std::optional<std::string> reason;  // absent: passed
  bool passed() const { return !reason.has_value(); }
  friend bool operator==(const PreflightCheck&, const PreflightCheck&) = default;
};

// What statfs tells about a folder's file system.
struct FileSystemSpace {
  std::uint64_t blocks_available = 0;  // to unprivileged users
  std::uint64_t fragment_size = 0;
  std::uint64_t block_size = 0;
};

// The file-system seam of the free-space check: whether a path's metadata can be read, and the
// statistics of the file system a folder lies on (none when the call fails).
struct FileSystemProbe {
  std::function<bool(const std::filesystem::path&)> metadata_readable;
  std::function<std::optional<FileSystemSpace>(const std::filesystem::path&)> statfs;
};
// lstat-free metadata reads (stat) and statfs(2).
const FileSystemProbe& real_file_system();

inline constexpr std::uint64_t kRequiredFreeBytes = 104857600;  // 100 MiB
inline constexpr std::uint16_t kRequiredBatteryPercent = 50;

struct PreflightInputs {
  Transport transport = Transport::Usb;
  std::vector<std::string> capabilities{};
  std::optional<Battery> battery{};
  bool exclusive_claim_obtained = false;
  std::filesystem::path cache_dir{};
  std::string service_version{};
  std::optional<std::string> min_service_version{};  // the manifest's min_compatible_plexo_version
};

PreflightCheck check_transport(Transport transport, const std::vector<std::string>& capabilities);
PreflightCheck check_battery(Transport transport, const std::optional<Battery>& battery);
PreflightCheck check_exclusive_lock(bool exclusive_claim_obtained);
PreflightCheck check_free_space(const std::filesystem::path& cache_dir,
                                const FileSystemProbe& probe = real_file_system());
PreflightCheck check_version_compatible(std::string_view service_version,
                                        const std::optional<std::string>& min_service_version);

// "usb_connected", "battery_over_50", "exclusive_lock", "free_space", "version_compatible".
std::vector<PreflightCheck> preflight_checks(const PreflightInputs& inputs,
                                             const FileSystemProbe& probe = real_file_system());

}  // namespace scrivanta::update_orchestrator::manifest
