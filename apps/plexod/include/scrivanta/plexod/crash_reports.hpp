#pragma once
// Crash reports of the service, sent only while the user consents.
//
// The endpoint (DSN) is fixed when the service is built (SCRIVANTA_CRASH_REPORT_DSN); for
// development and tests the variable of the same name replaces it. An https endpoint is
// required, except on a loopback host where plain http is allowed.
//
// Events: every panic (sent before the process ends) and every ERROR log event. Before an event
// leaves, the consent is read afresh from preferences.json, then the event is tagged with the
// install id and scrubbed of secrets and private paths.

#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/platform/log/crash_sender.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/stores/install_id.hpp"

namespace scrivanta::plexod {

inline constexpr std::string_view kCrashReportDsnVariable = "SCRIVANTA_CRASH_REPORT_DSN";
inline constexpr std::string_view kCrashReportClient = "scrivanta-plexod";

using Dsn = platform::CrashDsn;
using platform::bound_crash_reporter;
using platform::crash_envelope;
using platform::crash_event_json;
using platform::CrashReportGuard;
using platform::log_event_report;
using platform::new_crash_event;
using platform::panic_event;

// The platform's reporter, sending as the service.
class CrashReporter : public platform::CrashReporter {
 public:
  CrashReporter(Dsn dsn, platform::CrashEventHook before_send, Transport transport = {})
      : platform::CrashReporter(std::move(dsn), std::string(kCrashReportClient), std::move(before_send),
                                std::move(transport)) {}
};

// The variable's value when set and not empty, else the built-in endpoint, else none.
std::optional<std::string> configured_dsn();

// Nothing when `enabled` is false or no endpoint is configured. Otherwise starts the reporter
// with the consent gate over `dirs`, binds it (panics and ERROR events then reach it) and logs
// the opt-out line when the consent at start is off.
std::optional<CrashReportGuard> init_crash_reports(bool enabled, const platform::ServiceDirs& dirs,
                                                   const platform::install_id::Uuid& install_id,
                                                   bool crash_reports_consent);

}  // namespace scrivanta::plexod
