#pragma once
// The two bundles of an offline update: the index bundle the release server publishes (checked
// here for its InRelease framing and suite; the device checks the signature), and the archives
// bundle built from the device's plan: plan check, download grants, verified downloads, one tar
// of the files and a manifest, named by the plan's digest.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/update_orchestrator/drafting_offline/offline_updater.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/run_stop.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

inline constexpr std::uint64_t kTransferCeiling = 1073741824;

// "scrivanta", "debian", "debian-security"; empty for Unknown.
std::string_view origin_text(PlanOrigin origin);

struct PlannedFile {
  std::string origin;
  std::string path;
  std::string digest;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
  friend bool operator==(const PlannedFile&, const PlannedFile&) = default;
};

// The value of the first line that begins "Suite:", trimmed.
std::optional<std::string> inrelease_suite(std::string_view text);

// Reads the whole bundle and checks that it holds "scrivanta/dists/{suite}/InRelease" (at most
// 1 MiB), framed as a clear-signed message, naming that suite. Blocking.
std::expected<void, std::string> check_index_bundle(const std::filesystem::path& path, std::string_view suite);

// The device's plan, checked entry by entry; the result keeps the device's order.
std::expected<std::vector<PlannedFile>, std::string> check_plan(const std::vector<PlanEntry>& entries);

// "archives-" and the first 16 bytes of the plan digest in hex, ".tar".
std::string archives_bundle_name(const std::vector<PlannedFile>& files);
// {"bytes":…,"files":…,"kind":"archives","version":…}
std::string archives_manifest(const std::vector<PlannedFile>& files, std::string_view version);

// The device-side waits the archives step relies on.
class DeviceWaits {
 public:
  virtual ~DeviceWaits() = default;
  // After a failed exchange: succeeds when the device is back, or ends the run.
  virtual boost::asio::awaitable<std::expected<void, RunStop>> await_device_back(OfflineFlow& flow, DeviceError error,
                                                                                 unsigned failures) = 0;
  // Polls the device's status while it cannot attest for `waiting`: succeeds with a new status,
  // or ends the run.
  virtual boost::asio::awaitable<std::expected<void, RunStop>> poll_status_until(OfflineFlow& flow,
                                                                                 OfflineUpdateError waiting) = 0;
};

// Nothing to send (an empty plan), the archives bundle (also kept as the flow's
// archives_bundle), or the end of the run.
boost::asio::awaitable<std::expected<std::optional<PreparedBundle>, RunStop>> prepare_archives(
    OfflineFlow& flow, DeviceWaits& waits, std::string target_version, UpdateIdentity identity);

}  // namespace scrivanta::update_orchestrator::drafting_offline
