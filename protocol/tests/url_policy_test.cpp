#include <gtest/gtest.h>

#include "scrivanta/protocol/url_policy.hpp"

namespace scrivanta::protocol {
namespace {

TEST(UrlPolicy, Scheme) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://example.org", "https"},
      {"Web+App:thing", "web+app"},
      {"localhost:8080", "localhost"},
      {"FILE:///etc/passwd", "file"},
      {"\tdata:text/html,x", "data"},
      {" \x01\x7f javascript:x", "javascript"},
      {"a.b-c+d:", "a.b-c+d"},
      {"no colon here", std::nullopt},
      {":nothing", std::nullopt},
      {"1http:x", std::nullopt},
      {"my_scheme:x", std::nullopt},
      {"a/b:c", std::nullopt},
      {"java script:x", std::nullopt},
      {"java\tscript:x", std::nullopt},
      {"\xc3\xa9:x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, scheme] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(url_scheme(url), scheme);
  }
}

TEST(UrlPolicy, Classes) {
  struct Case {
    std::string url;
    bool unsafe, trusted, needs_confirmation;
  };
  const Case cases[] = {
      {"javascript:alert(1)", true, false, false}, {"VBScript:x", true, false, false},
      {"data:text/html,hi", true, false, false},   {"http://a", false, true, false},
      {"HTTPS://a", false, true, false},           {"mailto:x@y", false, true, false},
      {"nordelle://open", false, true, false},     {"scrivanta-plexo://x", false, true, false},
      {"file:///x", false, false, true},           {"chrome://settings", false, false, true},
      {"ssh://host", false, false, true},          {"smb://share", false, false, true},
      {"ftp://x", false, false, false},            {"example.org", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_unsafe_scheme(c.url), c.unsafe);
    EXPECT_EQ(is_trusted_scheme(c.url), c.trusted);
    EXPECT_EQ(scheme_needs_confirmation(c.url), c.needs_confirmation);
  }
}

TEST(UrlPolicy, LaunchVerdict) {
  using V = UrlLaunchVerdict;
  struct Case {
    std::string url;
    bool confirmed;
    V verdict;
  };
  const Case cases[] = {
      {"https://example.org", false, V::Open},
      {"javascript:x", true, V::NeverLaunchable},
      {"\tjavascript:x", true, V::NeverLaunchable},
      {"file:///tmp", false, V::NeedsConfirmation},
      {"file:///tmp", true, V::Open},
      {"ftp://x", false, V::NeedsConfirmation},
      {"example.org", false, V::NeedsConfirmation},
      {"example.org", true, V::Open},
      // A control character anywhere, or a leading "-", never reaches a launcher.
      {"java\tscript:alert(1)", true, V::Malformed},
      {"https://a\n.b", false, V::Malformed},
      {"https://a\x7f", false, V::Malformed},
      {"-open-flag", true, V::Malformed},
      {"--help", false, V::Malformed},
      {"https://a-b", false, V::Open},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(launch_url_verdict(c.url, c.confirmed), c.verdict);
  }
}

TEST(UrlPolicy, LaunchTargets) {
  EXPECT_FALSE(is_acceptable_launch_target(""));
  EXPECT_FALSE(is_acceptable_launch_target("--help"));
  EXPECT_FALSE(is_acceptable_launch_target("-x"));
  EXPECT_TRUE(is_acceptable_launch_target("org.gnome-Terminal"));
  EXPECT_TRUE(is_desktop_id("org.gnome.Terminal"));
  EXPECT_TRUE(is_desktop_id("firefox_esr-1.2"));
  EXPECT_FALSE(is_desktop_id("-firefox"));
  EXPECT_FALSE(is_desktop_id("/usr/bin/firefox"));
  EXPECT_FALSE(is_desktop_id("fire fox"));
  EXPECT_FALSE(is_desktop_id(""));
}

}  // namespace
}  // namespace scrivanta::protocol
