#pragma once
// Crash reports in the Sentry protocol, sent only while the user consents.
//
// The endpoint (DSN) is fixed when the service is built (SCRIVANTA_CRASH_REPORT_DSN); for
// development and tests the variable of the same name replaces it. An https endpoint is
// required, except on a loopback host where plain http is allowed.
//
// Events: every panic (sent before the process ends) and every ERROR log event. Before an event
// leaves, the consent is read afresh from preferences.json, then the event is tagged with the
// install id and scrubbed of secrets and private paths.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/platform/log/crash_report.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/log/panic_hook.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/stores/install_id.hpp"

namespace scrivanta::plexod {

inline constexpr std::string_view kCrashReportDsnVariable = "SCRIVANTA_CRASH_REPORT_DSN";

struct Dsn {
  std::string scheme;      // "https", or "http" on a loopback host
  std::string public_key;  // 32 hexadecimal digits
  std::string host;        // with ":port" when given
  std::string project_id;  // digits

  // "<scheme>://<host>/api/<project>/envelope/".
  std::string envelope_url() const;
  // "Sentry sentry_version=7, sentry_client=scrivanta-plexod/1.0.1, sentry_key=<key>".
  std::string auth_header() const;

  static std::expected<Dsn, std::string> parse(std::string_view text);
};

// The variable's value when set and not empty, else the built-in endpoint, else none.
std::optional<std::string> configured_dsn();

// The event as Sentry's JSON event payload.
std::string crash_event_json(const platform::CrashEvent& event);
// An envelope carrying one event: header line, item header line, payload line.
std::string crash_envelope(const Dsn& dsn, const platform::CrashEvent& event, std::string_view sent_at);

// A fresh event at error level with the service's platform and release fields.
platform::CrashEvent new_crash_event(std::string_view level);
platform::CrashEvent panic_event(const platform::logs::PanicInfo& info);
// The message and fields of an ERROR event, secrets and private paths redacted.
platform::CrashEvent log_event_report(const platform::LogRecord& record);

class CrashReporter {
 public:
  // How an envelope leaves: the default posts it with the platform's HTTP client (no redirect, the
  // key only on the loopback-or-TLS route); tests may replace it.
  using Transport = std::function<bool(const Dsn&, const std::string& envelope)>;
  static Transport http_transport();

  CrashReporter(Dsn dsn, platform::CrashEventHook before_send, Transport transport = http_transport());
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // Runs the hook (which may drop the event), then queues it for the sender thread.
  void capture(platform::CrashEvent event);
  // Waits until every queued event was handed to the transport, at most `limit`.
  bool flush(std::chrono::milliseconds limit);
  std::uint64_t sent() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Keeps the process-wide reporter bound; releasing it flushes (2 s at most) and unbinds.
class CrashReportGuard {
 public:
  explicit CrashReportGuard(std::shared_ptr<CrashReporter> reporter) : reporter_(std::move(reporter)) {}
  CrashReportGuard(CrashReportGuard&&) noexcept = default;
  CrashReportGuard& operator=(CrashReportGuard&&) noexcept = default;
  ~CrashReportGuard();
  const std::shared_ptr<CrashReporter>& reporter() const { return reporter_; }

 private:
  std::shared_ptr<CrashReporter> reporter_;
};

// The process-wide reporter, or null.
std::shared_ptr<CrashReporter> bound_crash_reporter();

// Nothing when `enabled` is false or no endpoint is configured. Otherwise starts the reporter
// with the consent gate over `dirs`, binds it (panics and ERROR events then reach it) and logs
// the opt-out line when the consent at start is off.
std::optional<CrashReportGuard> init_crash_reports(bool enabled, const platform::ServiceDirs& dirs,
                                                   const platform::install_id::Uuid& install_id,
                                                   bool crash_reports_consent);

}  // namespace scrivanta::plexod
