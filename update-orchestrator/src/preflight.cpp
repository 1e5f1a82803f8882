/*
 * Decides whether an update may start, as a list of independent checks. Each result carries an
 * identifier and, when the check fails, a reason for the user; an empty reason means it passed.
 * The checks do not depend on one another, and all of them run even after one fails, so the caller
 * sees every obstacle at once. Access to the file system goes through a pair of functions in a
 * probe, which lets a caller supply its own answers.
 */
#include "scrivanta/update_orchestrator/preflight.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <fmt/core.h>

#include <algorithm>

#include "scrivanta/update_orchestrator/signing.hpp"

namespace scrivanta::update_orchestrator::manifest {

namespace fs = std::filesystem;

const FileSystemProbe& real_file_system() {
  static const FileSystemProbe probe{
      [](const fs::path& path) {
        struct stat st {};
        // Any stat failure gives false, so a folder that is missing and one that may not be
        // reached look the same to check_free_space.
        return ::stat(path.c_str(), &st) == 0;
      },
      [](const fs::path& path) -> std::optional<FileSystemSpace> {
        struct statfs st {};
        if (::statfs(path.c_str(), &st) != 0) return std::nullopt;
        return FileSystemSpace{static_cast<std::uint64_t>(st.f_bavail), static_cast<std::uint64_t>(st.f_frsize),
                               static_cast<std::uint64_t>(st.f_bsize)};
      },
  };
  return probe;
}

// USB passes without a look at the capabilities, Bluetooth needs one specific capability, and the
// cloud document transport is refused outright.
PreflightCheck check_transport(Transport transport, const std::vector<std::string>& capabilities) {
  PreflightCheck check{"usb_connected", std::nullopt};
  switch (transport) {
    case Transport::Usb: break;
    case Transport::BluetoothLe:
      if (std::find(capabilities.begin(), capabilities.end(), "ble-motor-routing") == capabilities.end()) {
        check.reason = "This firmware version can't update over Bluetooth. Plug in USB to update.";
      }
      break;
    case Transport::CloudDocument:
      check.reason = "This device receives updates via Parcelon; a local update is not supported.";
      break;
  }
  return check;
}

PreflightCheck check_battery(Transport transport, const std::optional<Battery>& battery) {
  PreflightCheck check{"battery_over_50", std::nullopt};
  // A known level is judged on every transport, USB included, and a level equal to
  // kRequiredBatteryPercent passes. An unknown level blocks only when the transport is not USB.
  if (battery && battery->level_known) {
    if (battery->level < kRequiredBatteryPercent) {
      check.reason = fmt::format("Battery is at {}%. Charge to at least {}% before updating.", battery->level,
                                 kRequiredBatteryPercent);
    }
  } else if (transport != Transport::Usb) {
    check.reason = "Can't read the battery level over Bluetooth. Plug in USB to update.";
  }
  return check;
}

PreflightCheck check_exclusive_lock(bool exclusive_claim_obtained) {
  PreflightCheck check{"exclusive_lock", std::nullopt};
  if (!exclusive_claim_obtained) check.reason = "Another tool is using this keyboard. Close it and try again.";
  return check;
}

PreflightCheck check_free_space(const fs::path& cache_dir, const FileSystemProbe& probe) {
  PreflightCheck check{"free_space", std::nullopt};
  const std::string unknown = "Couldn't determine free disk space for the update cache. Free up space and try again.";
  // A path with an embedded NUL would be cut short by c_str(), and the probe would then measure a
  // different folder.
  if (cache_dir.native().find('\0') != std::string::npos) {
    check.reason = unknown;
    return check;
  }
  // The cache folder may not exist yet: measure the nearest folder above it that does.
  std::optional<fs::path> measured;
  for (fs::path at = cache_dir; !at.empty(); at = at.parent_path()) {
    if (probe.metadata_readable(at)) {
      measured = at;
      break;
    }
    // The root is its own parent, so without this the loop would not end when even the root is
    // unreadable. A relative path ends through the loop condition instead, once its parent is
    // empty.
    if (at == at.parent_path()) break;
  }
  const auto space = measured ? probe.statfs(*measured) : std::nullopt;
  if (!space) {
    check.reason = unknown;
    return check;
  }
  // The block count is in units of the fragment size; the block size is the fallback if that is
  // zero. With 256 blocks of 4096 bytes the product is 1048576, or 1 MB.
  const std::uint64_t unit = space->fragment_size != 0 ? space->fragment_size : space->block_size;
  std::uint64_t free_bytes = 0;
  // A product beyond 64 bits is taken as the largest value, so a huge volume passes and does not
  // wrap round to a small number.
  if (__builtin_mul_overflow(space->blocks_available, unit, &free_bytes)) free_bytes = UINT64_MAX;
  if (free_bytes < kRequiredFreeBytes) {
    // The division rounds down: 3670016 free bytes, or 3.5 MB, are shown as 3 MB.
    check.reason = fmt::format("Only {} MB free in the update cache; need at least {} MB.", free_bytes / 1048576,
                               kRequiredFreeBytes / 1048576);
  }
  return check;
}

PreflightCheck check_version_compatible(std::string_view service_version,
                                        const std::optional<std::string>& min_service_version) {
  PreflightCheck check{"version_compatible", std::nullopt};
  if (!min_service_version) return check;
  const auto running = signing::parse_version_triple(service_version);
  const auto minimum = signing::parse_version_triple(*min_service_version);
  // A version that cannot be read, on either side, counts as incompatible. Suffixes play no part
  // in the triples, so a running 2.1.0-beta meets a minimum of 2.1.0.
  if (!running || !minimum || *running < *minimum) {
    check.reason = fmt::format("This firmware needs Plexo {} or newer. You're on {}; please update Plexo first.",
                               *min_service_version, service_version);
  }
  return check;
}

std::vector<PreflightCheck> preflight_checks(const PreflightInputs& inputs, const FileSystemProbe& probe) {
  // The elements of a braced list are evaluated left to right, so the results are produced in the
  // order written here.
  return {
      check_transport(inputs.transport, inputs.capabilities),
      check_battery(inputs.transport, inputs.battery),
      check_exclusive_lock(inputs.exclusive_claim_obtained),
      check_free_space(inputs.cache_dir, probe),
      check_version_compatible(inputs.service_version, inputs.min_service_version),
  };
}

}  // namespace scrivanta::update_orchestrator::manifest
