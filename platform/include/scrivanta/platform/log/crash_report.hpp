#pragma once
// Crash-report client options, the consent gate in front of every event and the scrubbing that
// removes private data from an event before it may leave the machine. The event model follows
// the Sentry event protocol; values the scrubbing never inspects are kept as raw JSON text.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivanta::platform {

inline constexpr std::string_view kCrashReportRelease = "1.0.1";

using RawJson = std::string;  // one JSON value as text

struct StackFrame {
  std::optional<std::string> function;
  std::optional<std::string> module;
  std::optional<std::string> package;
  std::optional<std::string> filename;
  std::optional<std::string> abs_path;
  // 64-bit, as the event protocol has them: front-end frames carry any unsigned number.
  std::optional<std::uint64_t> lineno;
  std::optional<std::uint64_t> colno;
  std::optional<std::string> instruction_addr;
  std::optional<bool> in_app;
  std::optional<std::string> context_line;
  std::vector<std::string> pre_context;
  std::vector<std::string> post_context;
  std::map<std::string, RawJson> vars;

  bool operator==(const StackFrame&) const = default;
};

struct Stacktrace {
  std::vector<StackFrame> frames;
  bool operator==(const Stacktrace&) const = default;
};

struct Mechanism {
  std::string type;
  std::optional<std::string> description;
  std::optional<bool> handled;
  std::map<std::string, RawJson> data;
  bool operator==(const Mechanism&) const = default;
};

struct ExceptionRecord {
  std::optional<std::string> type;
  std::optional<std::string> value;
  std::optional<std::string> module;
  std::optional<Stacktrace> stacktrace;
  std::optional<Stacktrace> raw_stacktrace;
  std::optional<Mechanism> mechanism;
  bool operator==(const ExceptionRecord&) const = default;
};

struct ThreadRecord {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<bool> crashed;
  std::optional<Stacktrace> stacktrace;
  std::optional<Stacktrace> raw_stacktrace;
  bool operator==(const ThreadRecord&) const = default;
};

struct CrashEvent {
  std::string event_id;
  std::optional<std::string> level;
  std::optional<std::string> platform;
  std::optional<std::string> timestamp;
  std::optional<std::string> release;
  std::optional<std::string> environment;
  std::vector<std::string> fingerprint;
  std::optional<RawJson> user;
  std::optional<std::string> server_name;
  std::optional<RawJson> request;
  std::optional<std::string> message;
  std::optional<RawJson> logentry;
  std::optional<std::string> transaction;
  std::optional<std::string> culprit;
  std::vector<RawJson> breadcrumbs;
  std::optional<Stacktrace> stacktrace;
  std::vector<ExceptionRecord> exception;
  std::vector<ThreadRecord> threads;
  std::map<std::string, RawJson> extra;
  std::map<std::string, std::string> tags;
  std::map<std::string, RawJson> contexts;
  std::map<std::string, std::string> modules;
  std::vector<RawJson> debug_images;
  std::optional<RawJson> sdk;

  bool operator==(const CrashEvent&) const = default;
};

// Runs on every event before it is sent; nothing drops the event.
using CrashEventHook = std::function<std::optional<CrashEvent>(CrashEvent)>;

struct CrashReportOptions {
  std::optional<std::string> dsn;  // the report endpoint, set by the crash-report start-up
  std::string release;
  std::optional<std::string> environment;
  CrashEventHook before_send;
};

struct CrashConsent {
  bool crash_reports = false;
  bool usage_telemetry = false;
};

// Asked at every event; the start-up binds it to the stored telemetry consent of the user.
using CrashConsentSource = std::function<CrashConsent()>;

// Builds the path-redaction context, then options with release "1.0.1" and the hook
// tag_and_scrub_event bound to the installation id (hyphenated lower-case UUID text).
CrashReportOptions crash_report_identity(std::string_view install_id);

// Drops the event unless the consent source says crash reports are allowed; otherwise hands it to
// `inner` (or returns it unchanged without one). A missing source counts as no consent.
std::optional<CrashEvent> crash_report_consent_gate(const CrashConsentSource& consent, const CrashEventHook& inner,
                                                    CrashEvent event);
// The gate as a hook, for the options' before_send.
CrashEventHook make_crash_report_consent_gate(CrashConsentSource consent, CrashEventHook inner);

CrashEvent tag_and_scrub_event(std::string_view install_id, CrashEvent event);
CrashEvent scrub_crash_event(CrashEvent event);
void scrub_frames(std::vector<StackFrame>& frames);
// "<redacted:" + 8 lower-case hex digits + ">": SipHash-1-3 (zero keys) of the path-redacted text.
std::string redacted_fingerprint(std::string_view text);
bool is_known_panic_text(std::string_view text);

}  // namespace scrivanta::platform
