#pragma once
// Crash reporting of the desktop application: the built-in endpoint, the identity step that tags
// every event with the install id, and in front of it the consent gate that reads the user's
// crash-report consent from preferences.json at every event and drops the event without it. The
// client's reporter is bound for the process, so a panic is reported (and waited for, 2 s at most)
// before the application ends.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/platform/log/crash_report.hpp"
#include "scrivanta/platform/log/crash_sender.hpp"
#include "scrivanta/platform/paths.hpp"

namespace scrivanta::plexo_ui {

// "https://3f9e1a27c5d08b64e2a7f19c0d3b5e82@<ingest host>/<project>", the host and project being
// build settings.
std::string crash_report_dsn();

// Kept alive for the life of the process (in AppState).
inline constexpr std::string_view kCrashReportClientName = "scrivanta-plexo";

class CrashReportClient {
 public:
  // `transport` replaces the HTTP sender (tests).
  CrashReportClient(const platform::ServiceDirs& dirs, std::string_view install_id,
                    platform::CrashReporter::Transport transport = {});
  const platform::CrashReportOptions& options() const { return options_; }
  // The event as it may leave the machine, or none: without consent (a missing or unreadable
  // preferences.json counts as none) it is dropped, without a log line.
  std::optional<platform::CrashEvent> prepare(platform::CrashEvent event) const;
  // The bound reporter (events go through prepare() first), or null when the built-in endpoint
  // does not parse.
  const std::shared_ptr<platform::CrashReporter>& reporter() const;

 private:
  std::optional<platform::CrashReportGuard> guard_;
  platform::CrashReportOptions options_;
  platform::CrashEventHook gate_;
};

}  // namespace scrivanta::plexo_ui
