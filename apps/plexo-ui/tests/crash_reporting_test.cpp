/*
 * Checks that a crash event gets out only when the saved preferences hold telemetry consent, and
 * that it then carries the install id. The decision is tested first on its own through prepare,
 * then end to end through the client's reporter with a transport that records what it is handed.
 * Consent lives on disk, so the tests change the answer by rewriting the preferences file while
 * the client stays the same.
 */
#include "scrivanta/plexo_ui/crash_reporting.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "scrivanta/platform/stores/preferences_store.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::plexo_ui {
namespace {

TEST(CrashReporting, EndpointAndRelease) {
  auto dsn = crash_report_dsn();
  EXPECT_TRUE(dsn.starts_with("https://3f9e1a27c5d08b64e2a7f19c0d3b5e82@")) << dsn;
  // With no slash at all, rfind gives npos and adding 1 wraps to 0, so the whole text would be
  // taken and fail the digit check below.
  auto project = dsn.substr(dsn.rfind('/') + 1);
  EXPECT_FALSE(project.empty());
  EXPECT_EQ(project.find_first_not_of("0123456789"), std::string::npos) << dsn;
  testing::TempHome home;
  auto dirs = *platform::ServiceDirs::resolve();
  CrashReportClient client(dirs, "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(client.options().release, "1.0.1");
  EXPECT_EQ(client.options().dsn, dsn);
}

TEST(CrashReporting, OnlyWithConsentAndTaggedWithTheInstallId) {
  testing::TempHome home;
  auto dirs = *platform::ServiceDirs::resolve();
  // One client serves all the rows, so prepare has to look at the preferences again for each
  // event; a value cached at construction would fail the last row.
  CrashReportClient client(dirs, "67e55044-10b1-426f-9247-bb680e5fe0c8");
  using platform::preferences::TelemetryConsent;
  struct Case {
    std::string name;
    std::optional<std::string> text;                        // written as it is
    // The outer level says whether to save at all, the inner one whether the saved preferences
    // have a telemetry record. std::nullopt leaves the outer empty; an empty inner optional saves
    // a file without the record.
    std::optional<std::optional<TelemetryConsent>> stored;  // saved by the preferences store
    bool sent;
  };
  // The two consent rows flip both fields, {false, true} and {true, false}, which shows that
  // sending follows the first field and not the second.
  const Case cases[] = {
      {"no preferences file", std::nullopt, std::nullopt, false},
      {"unreadable", "{not json", std::nullopt, false},
      {"no telemetry record", std::nullopt, std::optional<TelemetryConsent>(), false},
      {"consent off", std::nullopt, TelemetryConsent{false, true}, false},
      {"consent on", std::nullopt, TelemetryConsent{true, false}, true},
  };
  ASSERT_TRUE(dirs.create_all());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is not there is no error, so the first row needs no special case.
    std::filesystem::remove(dirs.config / "preferences.json");
    if (c.text) testing::write_file(dirs.config / "preferences.json", *c.text);
    if (c.stored) {
      platform::preferences::Preferences prefs;
      prefs.telemetry = *c.stored;
      ASSERT_TRUE(platform::preferences::save_preferences(dirs, prefs));
    }
    platform::CrashEvent event;
    event.event_id = "e1";
    event.message = "boom";
    auto sent = client.prepare(event);
    ASSERT_EQ(sent.has_value(), c.sent);
    if (sent) {
      EXPECT_EQ(sent->tags.at("install_id"), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    }
  }
}

// The client's reporter sends through the gate: with consent a panic leaves as an envelope
// naming the built-in endpoint and the install id; without it nothing reaches the transport.
TEST(CrashReporting, TheReporterSendsOnlyWhatTheGatePasses) {
  testing::TempHome home;
  auto dirs = *platform::ServiceDirs::resolve();
  ASSERT_TRUE(dirs.create_all());
  // The transport refers to these three, so they are declared before the client and outlive it.
  std::mutex mutex;
  std::vector<std::string> envelopes;
  std::vector<std::string> keys;
  CrashReportClient client(dirs, "67e55044-10b1-426f-9247-bb680e5fe0c8",
                           [&](const platform::CrashDsn& dsn, const std::string& envelope) {
                             std::lock_guard lock(mutex);
                             envelopes.push_back(envelope);
                             keys.push_back(dsn.auth_header(kCrashReportClientName));
                             return true;
                           });
  ASSERT_TRUE(client.reporter());
  // Constructing the client is enough to bind its reporter for panics; the test makes no separate
  // call for it.
  EXPECT_EQ(platform::bound_crash_reporter(), client.reporter()) << "panics reach it";

  const auto panic = platform::panic_event(platform::logs::PanicInfo{"shell.cpp", 7, 1, std::string("boom")});
  client.reporter()->capture(panic);  // no preferences file: no consent
  // Waits for the reporter to finish before looking; without this an empty list could just mean
  // that it was too early.
  ASSERT_TRUE(client.reporter()->flush(std::chrono::seconds(10)));
  EXPECT_TRUE(envelopes.empty());

  platform::preferences::Preferences prefs;
  prefs.telemetry = platform::preferences::TelemetryConsent{true, false};
  ASSERT_TRUE(platform::preferences::save_preferences(dirs, prefs));
  client.reporter()->capture(panic);
  ASSERT_TRUE(client.reporter()->flush(std::chrono::seconds(10)));
  std::lock_guard lock(mutex);
  // Exactly one: the event captured before consent was dropped, not kept back and sent once
  // consent was saved.
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_NE(envelopes[0].find("\"dsn\":\"" + crash_report_dsn() + "\""), std::string::npos) << envelopes[0];
  EXPECT_NE(envelopes[0].find("67e55044-10b1-426f-9247-bb680e5fe0c8"), std::string::npos) << envelopes[0];
  EXPECT_NE(envelopes[0].find("\"type\":\"panic\""), std::string::npos) << envelopes[0];
  // Both lists are filled in the same transport call, so keys[0] belongs to envelopes[0].
  EXPECT_EQ(keys[0],
            "Sentry sentry_version=7, sentry_client=scrivanta-plexo/1.0.1, "
            "sentry_key=3f9e1a27c5d08b64e2a7f19c0d3b5e82");
}

}  // namespace
}  // namespace scrivanta::plexo_ui
