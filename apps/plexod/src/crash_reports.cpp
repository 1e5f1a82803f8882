#include "scrivanta/plexod/crash_reports.hpp"

#include <cstdlib>

#include "scrivanta/platform/stores/preferences_store.hpp"

#ifndef SCRIVANTA_CRASH_REPORT_DSN
#define SCRIVANTA_CRASH_REPORT_DSN ""
#endif

namespace scrivanta::plexod {
namespace {

constexpr std::string_view kTarget = "scrivanta_plexod";

}  // namespace

std::optional<std::string> configured_dsn() {
  if (const char* value = std::getenv(std::string(kCrashReportDsnVariable).c_str()); value && *value) {
    return std::string(value);
  }
  std::string built_in = SCRIVANTA_CRASH_REPORT_DSN;
  if (built_in.empty()) return std::nullopt;
  return built_in;
}

std::optional<CrashReportGuard> init_crash_reports(bool enabled, const platform::ServiceDirs& dirs,
                                                   const platform::install_id::Uuid& install_id,
                                                   bool crash_reports_consent) {
  if (!enabled) return std::nullopt;
  if (!crash_reports_consent) {
    platform::log_event(platform::LogLevel::Info, kTarget,
                        "crash reporting opted out by user; Sentry events are gated off until consent is granted");
  }
  auto dsn_text = configured_dsn();
  if (!dsn_text) return std::nullopt;
  auto dsn = platform::CrashDsn::parse(*dsn_text);
  if (!dsn) {
    platform::log_event(platform::LogLevel::Warn, kTarget, "crash reporting disabled: unusable endpoint",
                        {{"error", dsn.error()}});
    return std::nullopt;
  }
  platform::CrashReportOptions options = platform::crash_report_identity(install_id.hyphenated());
  platform::CrashConsentSource consent = [dirs] {
    auto [crash_reports, usage_telemetry] = platform::preferences::read_telemetry_consent(dirs);
    return platform::CrashConsent{crash_reports, usage_telemetry};
  };
  auto gate = platform::make_crash_report_consent_gate(std::move(consent), std::move(options.before_send));
  auto reporter =
      std::make_shared<platform::CrashReporter>(std::move(*dsn), std::string(kCrashReportClient), std::move(gate));
  platform::bind_crash_reporter(reporter);
  return CrashReportGuard(std::move(reporter));
}

}  // namespace scrivanta::plexod
