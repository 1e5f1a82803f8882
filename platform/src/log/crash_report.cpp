/*
 * Strips a crash event down to what may leave the machine and decides whether it leaves at all.
 * crash_report_identity supplies a hook that tags each event with the install id and scrubs it;
 * the consent gate can wrap such a hook and drops the event before the hook runs. Free text is
 * replaced by a fingerprint unless it matches a fixed list of runtime messages, while tags and
 * contexts are rebuilt from short lists of permitted names.
 */
#include "scrivanta/platform/log/crash_report.hpp"

#include <fmt/core.h>

#include "scrivanta/platform/crypto/siphash.hpp"
#include "scrivanta/platform/log/redact.hpp"
#include "utf8_text.hpp"

namespace scrivanta::platform {
namespace {

constexpr std::string_view kKnownPanicTexts[] = {
    "called `Option::unwrap()` on a `None` value",
    "called `Result::unwrap()` on an `Err` value",
    "attempt to divide by zero",
    "attempt to calculate the remainder with a divisor of zero",
};

// Matched by prefix because these messages go on with numbers, such as an index and a length. The
// whole message is then kept, so a prefix belongs here only if nothing private can follow it.
constexpr std::string_view kKnownPanicPrefixes[] = {
    "index out of bounds",
    "attempt to add with overflow",
    "attempt to subtract with overflow",
    "attempt to multiply with overflow",
    "attempt to negate with overflow",
    "attempt to shift left with overflow",
    "attempt to shift right with overflow",
    "range end index",
    "range start index",
    "slice index starts at",
};

constexpr std::string_view kFocusedAppClasses[] = {"other", "editor", "browser", "terminal"};

void scrub_stacktrace(std::optional<Stacktrace>& trace) {
  if (trace) scrub_frames(trace->frames);
}

}  // namespace

// Equal texts give equal fingerprints, so reports can still be grouped without showing the text.
// Paths are redacted first, so the hash is taken over the redacted form. The low 32 bits are
// printed zero-padded: 0x2a becomes "0000002a".
std::string redacted_fingerprint(std::string_view text) {
  std::string bytes = redact_paths(path_redaction_context(), text);
  bytes += '\xFF';  // the terminator a string hash writes after the text
  const std::uint64_t hash = crypto::siphash13(0, 0, bytes);
  return fmt::format("<redacted:{:08x}>", static_cast<std::uint32_t>(hash & 0xFFFFFFFFULL));
}

bool is_known_panic_text(std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  for (std::string_view known : kKnownPanicTexts) {
    if (trimmed == known) return true;
  }
  for (std::string_view prefix : kKnownPanicPrefixes) {
    if (trimmed.starts_with(prefix)) return true;
  }
  return false;
}

void scrub_frames(std::vector<StackFrame>& frames) {
  for (StackFrame& frame : frames) {
    frame.vars.clear();
    frame.pre_context.clear();
    frame.post_context.clear();
    frame.context_line.reset();
    frame.abs_path.reset();
    if (frame.filename) {
      // Keeps the last component after either kind of separator, so "src/a/b.rs" becomes "b.rs";
      // directories can hold a user's name.
      const std::size_t cut = frame.filename->find_last_of("/\\");
      if (cut != std::string::npos) *frame.filename = frame.filename->substr(cut + 1);
    }
  }
}

CrashEvent scrub_crash_event(CrashEvent event) {
  event.user.reset();
  event.server_name.reset();
  event.request.reset();
  event.message.reset();
  event.logentry.reset();
  event.transaction.reset();
  event.culprit.reset();
  event.breadcrumbs.clear();
  scrub_stacktrace(event.stacktrace);
  // A script can throw any text, so its messages are fingerprinted even when they equal a known
  // panic text.
  const bool javascript = event.platform == "javascript";
  for (ExceptionRecord& exception : event.exception) {
    if (exception.value && (javascript || !is_known_panic_text(*exception.value))) {
      exception.value = redacted_fingerprint(*exception.value);
    }
    scrub_stacktrace(exception.stacktrace);
    scrub_stacktrace(exception.raw_stacktrace);
    if (exception.mechanism) {
      exception.mechanism->description.reset();
      exception.mechanism->data.clear();
    }
  }
  for (ThreadRecord& thread : event.threads) {
    scrub_stacktrace(thread.stacktrace);
    scrub_stacktrace(thread.raw_stacktrace);
  }
  event.extra.clear();
  // Tags are rebuilt, not filtered in place: a new tag is dropped until it is copied over here.
  // focused_app_class survives only with one of the listed values, so a raw application name
  // cannot pass.
  std::map<std::string, std::string> tags;
  if (auto it = event.tags.find("install_id"); it != event.tags.end()) tags.insert(*it);
  if (auto it = event.tags.find("focused_app_class"); it != event.tags.end()) {
    for (std::string_view allowed : kFocusedAppClasses) {
      if (it->second == allowed) tags.insert(*it);
    }
  }
  event.tags = std::move(tags);
  std::map<std::string, RawJson> contexts;
  if (auto it = event.contexts.find("os"); it != event.contexts.end()) contexts.insert(*it);
  event.contexts = std::move(contexts);
  event.modules.clear();
  return event;
}

CrashEvent tag_and_scrub_event(std::string_view install_id, CrashEvent event) {
  // Set before scrubbing, which keeps this tag, and replaces any install id the event already
  // carried.
  event.tags["install_id"] = std::string(install_id);
  return scrub_crash_event(std::move(event));
}

CrashReportOptions crash_report_identity(std::string_view install_id) {
  (void)path_redaction_context();  // built now, before any report is prepared
  CrashReportOptions options;
  options.release = std::string(kCrashReportRelease);
  // The hook owns a copy of the id, since it may run long after the viewed text is gone.
  options.before_send = [id = std::string(install_id)](CrashEvent event) -> std::optional<CrashEvent> {
    return tag_and_scrub_event(id, std::move(event));
  };
  return options;
}

std::optional<CrashEvent> crash_report_consent_gate(const CrashConsentSource& consent, const CrashEventHook& inner,
                                                    CrashEvent event) {
  // Consent is asked for each event, so a withdrawal takes effect on the next one. No consent
  // source counts as no consent.
  if (!consent || !consent().crash_reports) return std::nullopt;
  // Without an inner hook the event passes unchanged, so scrubbing depends on the hook given here.
  if (!inner) return event;
  return inner(std::move(event));
}

CrashEventHook make_crash_report_consent_gate(CrashConsentSource consent, CrashEventHook inner) {
  return [consent = std::move(consent), inner = std::move(inner)](CrashEvent event) {
    return crash_report_consent_gate(consent, inner, std::move(event));
  };
}

}  // namespace scrivanta::platform
