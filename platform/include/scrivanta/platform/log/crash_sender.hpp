#pragma once
// Crash reports in the Sentry protocol: the endpoint (DSN), events made from panics and ERROR log
// events, their envelope, and the reporter that sends them from a thread of its own after the
// before-send step (the consent gate and the identity) let them through.
//
//   auto dsn = CrashDsn::parse(text);
//   auto reporter = std::make_shared<CrashReporter>(*dsn, "scrivanta-plexod", std::move(gate));
//   bind_crash_reporter(reporter);       // panics now reach it
//   reporter->capture(log_event_report(record));

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "scrivanta/platform/log/crash_report.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/log/panic_hook.hpp"

namespace scrivanta::platform {

struct CrashDsn {
  std::string scheme;      // "https", or "http" on a loopback host
  std::string public_key;  // 32 hexadecimal digits
  std::string host;        // with ":port" when given
  std::string project_id;  // digits

  // "<scheme>://<host>/api/<project>/envelope/".
  std::string envelope_url() const;
  // "Sentry sentry_version=7, sentry_client=<client>/1.0.1, sentry_key=<key>".
  std::string auth_header(std::string_view client) const;

  // An https endpoint is required, except on a loopback host where plain http is allowed.
  static std::expected<CrashDsn, std::string> parse(std::string_view text);
};

// The event as Sentry's JSON event payload.
std::string crash_event_json(const CrashEvent& event);
// An envelope carrying one event: header line, item header line, payload line.
std::string crash_envelope(const CrashDsn& dsn, const CrashEvent& event, std::string_view sent_at);

// A fresh event at that level with the platform and release fields.
CrashEvent new_crash_event(std::string_view level);
CrashEvent panic_event(const logs::PanicInfo& info);
// The message and fields of an ERROR event, secrets and private paths redacted.
CrashEvent log_event_report(const LogRecord& record);

class CrashReporter {
 public:
  // How an envelope leaves: the default posts it with the platform's HTTP client (no redirect, the
  // key only on the loopback-or-TLS route) as `client`; tests may replace it.
  using Transport = std::function<bool(const CrashDsn&, const std::string& envelope)>;
  static Transport http_transport(std::string client);

  // `client` names the program in the user agent and the auth header; no transport: http_transport.
  CrashReporter(CrashDsn dsn, std::string client, CrashEventHook before_send, Transport transport = {});
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // Runs the hook (which may drop the event), then queues it for the sender thread.
  void capture(CrashEvent event);
  // Waits until every queued event was handed to the transport, at most `limit`.
  bool flush(std::chrono::milliseconds limit);
  std::uint64_t sent() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process-wide reporter (null: none). Binding one also puts the panic hook in place that
// reports a panic and waits up to 2 s for it to leave before the process ends.
std::shared_ptr<CrashReporter> bound_crash_reporter();
void bind_crash_reporter(std::shared_ptr<CrashReporter> reporter);

// Keeps a reporter bound; releasing it flushes (2 s at most) and unbinds.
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

}  // namespace scrivanta::platform
