/*
 * Checks how crash events are stripped of private data before they are sent. A sample event with
 * its private fields filled goes through the scrubber, and the fields of the result are compared
 * with what should remain: free text becomes a short fingerprint, paths shrink to file names, and
 * tags and contexts are filtered by name. The later tests put that scrubber behind the two hooks a
 * sender calls, one that adds the install id and one that asks for consent first. The tests build
 * their own events, so they can run in any order.
 */
#include "scrivanta/platform/log/crash_report.hpp"

#include <gtest/gtest.h>

namespace scrivanta::platform {
namespace {

TEST(RedactedFingerprint, KnownValues) {
  EXPECT_EQ(redacted_fingerprint("abc"), "<redacted:895a251d>");
  const std::string empty = redacted_fingerprint("");
  // The length is fixed whatever the input: 10 characters of "<redacted:", 8 hex digits and the
  // closing ">" make 19.
  EXPECT_TRUE(empty.starts_with("<redacted:") && empty.size() == 19) << empty;
  // Paths that differ only in the user's name hash the same.
  EXPECT_EQ(redacted_fingerprint("failed to open /home/alice/x"), redacted_fingerprint("failed to open /home/bob/x"));
  EXPECT_NE(redacted_fingerprint("a"), redacted_fingerprint("b"));
}

// Surrounding white space is ignored, as the divide-by-zero case with two leading spaces and a
// newline shows. Fixed messages must then match in full, so one extra "!" makes the text unknown.
// The index message carries numbers that vary, so it has to be recognised by its beginning.
TEST(KnownPanicText, ExactTextsAndPrefixes) {
  struct Case {
    std::string text;
    bool known;
  };
  const Case cases[] = {
      {"attempt to subtract with overflow", true},
      {"  attempt to divide by zero\n", true},
      {"attempt to divide by zero!", false},
      {"index out of bounds: the len is 3 but the index is 7", true},
      {"called `Option::unwrap()` on a `None` value", true},
      {"failed to open /home/alice/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_known_panic_text(c.text), c.known) << c.text;
}

// Fills the fields the scrubber must clear as well as those it must keep, so a field that is
// skipped shows up in the checks. A new private field of CrashEvent should be set here too, or its
// removal goes untested.
CrashEvent sample_event() {
  CrashEvent e;
  e.event_id = "0123456789abcdef0123456789abcdef";
  e.platform = "native";
  e.level = "fatal";
  e.user = R"({"id":"7"})";
  e.server_name = "alices-laptop";
  e.request = "{}";
  e.message = "secret message";
  e.logentry = "{}";
  e.transaction = "t";
  e.culprit = "c";
  e.breadcrumbs = {"{}"};
  StackFrame frame;
  frame.function = "main";
  frame.filename = "/build/src/main.rs";
  frame.abs_path = "/build/src/main.rs";
  frame.lineno = 42;
  frame.context_line = "let x = y;";
  frame.pre_context = {"a"};
  frame.post_context = {"b"};
  frame.vars = {{"password", "\"p\""}};
  // The same frame is used for the event, both exceptions and the thread, so each place that holds
  // a stack trace can be checked for the full path.
  e.stacktrace = Stacktrace{{frame}};
  ExceptionRecord known;
  known.type = "panic";
  known.value = "attempt to subtract with overflow";
  known.stacktrace = Stacktrace{{frame}};
  known.mechanism = Mechanism{"panic", "details", false, {{"k", "1"}}};
  ExceptionRecord free_text;
  free_text.value = "failed to open /home/alice/x";
  // This record has its frames in raw_stacktrace instead of stacktrace, which makes the scrubber
  // prove that it cleans both members.
  free_text.raw_stacktrace = Stacktrace{{frame}};
  e.exception = {known, free_text};
  e.threads = {ThreadRecord{"1", "main", true, Stacktrace{{frame}}, std::nullopt}};
  e.extra = {{"k", "1"}};
  // One tag with an allowed value, one with an unlisted name and one install id, to tell filtering
  // by name from clearing the whole map.
  e.tags = {{"focused_app_class", "browser"}, {"other", "x"}, {"install_id", "old"}};
  e.contexts = {{"os", R"({"name":"Linux"})"}, {"device", "{}"}};
  e.modules = {{"libc", "2.36"}};
  return e;
}

TEST(ScrubCrashEvent, RemovesPrivateData) {
  const CrashEvent e = scrub_crash_event(sample_event());
  EXPECT_FALSE(e.user || e.server_name || e.request || e.message || e.logentry || e.transaction || e.culprit);
  EXPECT_TRUE(e.breadcrumbs.empty());
  EXPECT_TRUE(e.extra.empty());
  EXPECT_TRUE(e.modules.empty());
  const StackFrame& f = e.stacktrace->frames[0];
  EXPECT_EQ(f.filename, "main.rs");
  EXPECT_FALSE(f.abs_path || f.context_line);
  EXPECT_TRUE(f.pre_context.empty() && f.post_context.empty() && f.vars.empty());
  EXPECT_EQ(f.function, "main");
  EXPECT_EQ(f.lineno, 42u);
  // The known panic text survives word for word, while the free text of the second exception,
  // which contains a home path, is replaced by its fingerprint.
  EXPECT_EQ(e.exception[0].value, "attempt to subtract with overflow");
  EXPECT_EQ(e.exception[0].stacktrace->frames[0].filename, "main.rs");
  EXPECT_FALSE(e.exception[0].mechanism->description);
  EXPECT_TRUE(e.exception[0].mechanism->data.empty());
  EXPECT_EQ(e.exception[0].mechanism->type, "panic");
  EXPECT_EQ(e.exception[1].value, redacted_fingerprint("failed to open /home/alice/x"));
  EXPECT_EQ(e.exception[1].raw_stacktrace->frames[0].filename, "main.rs");
  EXPECT_EQ(e.threads[0].stacktrace->frames[0].filename, "main.rs");
  // Comparing the whole map also proves that "other" is gone; looking up the two kept tags would
  // not.
  EXPECT_EQ(e.tags, (std::map<std::string, std::string>{{"focused_app_class", "browser"}, {"install_id", "old"}}));
  EXPECT_EQ(e.contexts.size(), 1u);
  EXPECT_EQ(e.contexts.count("os"), 1u);
  EXPECT_EQ(e.event_id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(e.level, "fatal");
}

// The value of this tag is checked as well as its name. The match is exact and case-sensitive:
// "browser" stays but "Browser" is dropped.
TEST(ScrubCrashEvent, FocusedAppClassAllowList) {
  for (const auto& [value, kept] : std::vector<std::pair<std::string, bool>>{{"other", true},
                                                                             {"editor", true},
                                                                             {"browser", true},
                                                                             {"terminal", true},
                                                                             {"firefox", false},
                                                                             {"Browser", false}}) {
    CrashEvent e;
    e.tags = {{"focused_app_class", value}};
    EXPECT_EQ(scrub_crash_event(e).tags.count("focused_app_class"), kept ? 1u : 0u) << value;
  }
}

TEST(ScrubCrashEvent, JavascriptValuesAreAlwaysFingerprinted) {
  CrashEvent e;
  // The same text is kept for the native sample event, so the platform alone decides here that it
  // is fingerprinted.
  e.platform = "javascript";
  e.exception = {ExceptionRecord{}};
  e.exception[0].value = "attempt to subtract with overflow";
  EXPECT_EQ(scrub_crash_event(e).exception[0].value, redacted_fingerprint("attempt to subtract with overflow"));
  CrashEvent empty_value;
  empty_value.exception = {ExceptionRecord{}};
  empty_value.exception[0].value = "";
  EXPECT_EQ(scrub_crash_event(empty_value).exception[0].value, redacted_fingerprint(""));
}

TEST(CrashReportIdentity, ReleaseAndTaggingHook) {
  const std::string id = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
  CrashReportOptions options = crash_report_identity(id);
  EXPECT_EQ(options.release, "1.0.1");
  ASSERT_TRUE(options.before_send);
  auto sent = options.before_send(sample_event());
  ASSERT_TRUE(sent);
  // The sample arrives with install_id "old", so this shows the hook overwrites an existing id and
  // does not just add a missing one.
  EXPECT_EQ(sent->tags.at("install_id"), id);
  EXPECT_FALSE(sent->user);
}

TEST(CrashReportConsentGate, DropsEventsWithoutConsent) {
  int inner_calls = 0;
  CrashEventHook inner = [&](CrashEvent e) -> std::optional<CrashEvent> {
    ++inner_calls;
    e.level = "inner";
    return e;
  };
  CrashConsent consent;  // nothing recorded: both off
  // Captures consent by reference, so later changes to the variable are what the gate sees on its
  // next call.
  CrashConsentSource source = [&] { return consent; };
  EXPECT_FALSE(crash_report_consent_gate(source, inner, sample_event()));
  EXPECT_FALSE(crash_report_consent_gate(nullptr, inner, sample_event())) << "no source, no consent";
  consent.usage_telemetry = true;
  EXPECT_FALSE(crash_report_consent_gate(source, inner, sample_event())) << "usage consent is not crash consent";
  // The inner hook must not even run for a dropped event, since it would then handle data the user
  // has not agreed to share.
  EXPECT_EQ(inner_calls, 0);
  consent.crash_reports = true;
  auto passed = crash_report_consent_gate(source, inner, sample_event());
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->level, "inner");
  // A null inner hook means the event passes as it is; the gate itself scrubs nothing, as the
  // comparison with a fresh sample shows.
  auto unchanged = crash_report_consent_gate(source, nullptr, sample_event());
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, sample_event());
  // The gate reads consent at every event: switching it off drops the very next one.
  CrashEventHook hook = make_crash_report_consent_gate(source, inner);
  EXPECT_TRUE(hook(sample_event()));
  consent.crash_reports = false;
  EXPECT_FALSE(hook(sample_event()));
}

}  // namespace
}  // namespace scrivanta::platform
