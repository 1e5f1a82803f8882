// The release server the service sets up at start: what the two variables choose, and which bases
// the URL policy admits as the override, a refused one being logged (without what it must not
// show) and the built-in servers used instead.

#include <gtest/gtest.h>

#include <map>

#include "scrivanta/plexod/release_server.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace {

using scrivanta::plexod::build_release_client;
using scrivanta::plexod::ReleaseServerSettings;
using scrivanta::testing::LogCapture;

ReleaseServerSettings settings_from(const std::map<std::string, std::string>& environment) {
  return ReleaseServerSettings::from_environment([&](std::string_view name) -> std::optional<std::string> {
    auto found = environment.find(std::string(name));
    if (found == environment.end()) return std::nullopt;
    return found->second;
  });
}

TEST(ReleaseServerSettings, TheVariablesChooseTheBaseAndTheLoopbackSwitch) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::optional<std::string> base;
    bool loopback;
  };
  const Case cases[] = {
      {{}, std::nullopt, false},
      {{{"SCRIVANTA_TESWICK_BASE_URL", ""}}, std::nullopt, false},
      {{{"SCRIVANTA_TESWICK_BASE_URL", "https://fota.updates.scrivanta.net"}},
       "https://fota.updates.scrivanta.net",
       false},
      {{{"SCRIVANTA_TESWICK_DEV_LOOPBACK", "1"}}, std::nullopt, true},
      {{{"SCRIVANTA_TESWICK_DEV_LOOPBACK", "true"}}, std::nullopt, true},
      // Only the two words switch it on.
      {{{"SCRIVANTA_TESWICK_DEV_LOOPBACK", "yes"}}, std::nullopt, false},
      {{{"SCRIVANTA_TESWICK_DEV_LOOPBACK", "TRUE"}}, std::nullopt, false},
      {{{"SCRIVANTA_TESWICK_DEV_LOOPBACK", ""}}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto settings = settings_from(c.environment);
    EXPECT_EQ(settings.base_url, c.base);
    EXPECT_EQ(settings.dev_loopback, c.loopback) << (c.environment.empty() ? "" : c.environment.begin()->second);
  }
}

TEST(ReleaseClient, AnAdmittedBaseIsTheOverride) {
  struct Case {
    std::string base;
    bool loopback;
  };
  const Case cases[] = {
      {"https://fota.updates.scrivanta.net/", false},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:8080/teswick", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    LogCapture logs;
    const auto client = build_release_client({c.base, c.loopback});
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->config().base_url, c.base);
    EXPECT_EQ(client->config().dev_loopback, c.loopback);
    EXPECT_EQ(client->config().service_version, "1.0.1");
    EXPECT_EQ(client->config().access_key, std::nullopt);
    EXPECT_EQ(logs.count("ignoring SCRIVANTA_TESWICK_BASE_URL: refused by the URL policy"), 0u);
  }
}

TEST(ReleaseClient, ARefusedBaseIsLoggedAndTheBuiltInTableServes) {
  struct Case {
    std::string base;
    bool loopback;
    std::string error;
  };
  const std::string prefix = "unexpected answer from the update server: fetch failed: ";
  const Case cases[] = {
      {"http://127.0.0.1:8080", false, prefix + "refusing non-HTTPS URL: http://127.0.0.1:8080/"},
      {"https://example.com/fota", false, prefix + "refusing URL outside the update hosts: https://example.com/fota"},
      // Only the literal loopback addresses count as loopback.
      {"http://localhost:8080", true, prefix + "refusing non-HTTPS URL: http://localhost:8080/"},
      // Credentials are refused and not shown.
      {"https://ops:hunter2@fota.updates.scrivanta.net", false, prefix + "refusing URL with credentials"},
      // A loopback address with credentials is no loopback exception: refused as plain HTTP,
      // with the credentials left out of the text.
      {"http://ops:hunter2@127.0.0.1:8080", true, prefix + "refusing non-HTTPS URL: http://127.0.0.1:8080/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    LogCapture logs;
    const auto client = build_release_client({c.base, c.loopback});
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->config().base_url, std::nullopt);
    EXPECT_EQ(client->config().dev_loopback, c.loopback);
    const auto warned = logs.with_message("ignoring SCRIVANTA_TESWICK_BASE_URL: refused by the URL policy");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, scrivanta::platform::LogLevel::Warn);
    EXPECT_EQ(warned[0].target, "scrivanta_plexod::offline_update");
    EXPECT_EQ(warned[0].field("error"), c.error);
  }
}

}  // namespace
