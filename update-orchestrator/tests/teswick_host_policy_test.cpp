// The update host policy: which URLs the offline update may contact, the loggable form its
// refusals quote, and the redirect decision of the download client.

#include "scrivanta/update_orchestrator/drafting_offline/host_policy.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <string>
#include <vector>

namespace scrivanta::update_orchestrator::drafting_offline {
namespace {

// The tests pass this list explicitly wherever they pin exact texts or outcomes, so those don't
// depend on the built-in domains that the last test covers.
const UpdateHosts kHosts{{"updates.example.net", "cdn.example.org"}};

TEST(TeswickHostPolicy, AcceptsAndRefusesWithExactTexts) {
  struct Case {
    bool loopback;
    std::string url;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {false, "https://updates.example.net/fota/v1/offline/offer/", ""},
      {false, "https://a.b.updates.example.net/x", ""},
      {false, "https://cdn.example.org/files/abc", ""},
      {false, "https://UPDATES.Example.NET/x", ""},
      {false, "https://updates.example.net:8443/x", ""},
      {false, "https://evilupdates.example.net/x",
       "refusing URL outside the update hosts: https://evilupdates.example.net/x"},
      {false, "https://updates.example.net.evil.com/x",
       "refusing URL outside the update hosts: https://updates.example.net.evil.com/x"},
      {false, "http://updates.example.net/x?q=1#f", "refusing non-HTTPS URL: http://updates.example.net/x"},
      {false, "ftp://updates.example.net/x", "refusing non-HTTPS URL: ftp://updates.example.net/x"},
      {false, "https://user@updates.example.net/x", "refusing URL with credentials"},
      {false, "https://:secret@updates.example.net/x", "refusing URL with credentials"},
      {false, "https://127.0.0.1/x", "refusing URL outside the update hosts: https://127.0.0.1/x"},
      {false, "http://127.0.0.1:8080/x", "refusing non-HTTPS URL: http://127.0.0.1:8080/x"},
      {false, "http://[::1]/x", "refusing non-HTTPS URL: http://[::1]/x"},
      {true, "http://127.0.0.1:8080/any/path", ""},
      {true, "http://127.0.0.1/", ""},
      {true, "http://[::1]:9/x", ""},
      {true, "http://localhost:8080/x", "refusing non-HTTPS URL: http://localhost:8080/x"},
      {true, "http://user@127.0.0.1:8080/x", "refusing non-HTTPS URL: http://127.0.0.1:8080/x"},
      {true, "https://127.0.0.1/x", "refusing URL outside the update hosts: https://127.0.0.1/x"},
      {true, "https://updates.example.net/x", ""},
      {false, "https:///x", "refusing URL outside the update hosts: https:///x"},
  };
  for (const auto& c : cases) {
    const auto verdict = check_url_policy(c.loopback, c.url, kHosts);
    // The streamed message is evaluated only if the expectation fails, so error() is not called on
    // an accepted verdict.
    if (c.refusal.empty()) {
      EXPECT_TRUE(verdict) << c.url << ": " << verdict.error().display();
    } else {
      ASSERT_FALSE(verdict) << c.url;
      // Compares the whole error value, while the next line pins the prefix that display() adds in
      // front of the same text.
      EXPECT_EQ(verdict.error(), download::DownloadError::fetch(c.refusal)) << c.url;
      EXPECT_EQ(verdict.error().display(), "fetch failed: " + c.refusal);
    }
  }
}

TEST(TeswickHostPolicy, UnparsableUrlsQuoteTheParser) {
  for (const std::string url : {"", "/relative/path", "https://updates.example.net:99999/x",
                                "https://updates.example.net:port/x", "not a url"}) {
    // This entry point takes no loopback flag, and parsing comes before any host comparison, so
    // 99999, above the highest port 65535, is a parse error even on a listed host.
    const auto verdict = check_update_host_url(url, kHosts);
    ASSERT_FALSE(verdict) << url;
    EXPECT_TRUE(verdict.error().text.starts_with("invalid URL: ")) << url << ": " << verdict.error().text;
    // Something must follow the prefix, but its wording is left open because it comes from the
    // parser.
    EXPECT_GT(verdict.error().text.size(), std::string("invalid URL: ").size()) << url;
  }
}

TEST(TeswickHostPolicy, LoggableForm) {
  struct Case {
    std::string url;
    std::string shown;
  };
  // Every segment after one named exactly "files" becomes <token>, empty ones included, so
  // /files//x yields two and /filesx/y none. Credentials, query, fragment and the scheme's default
  // port are dropped, the host is lower-cased, and an empty path is shown as "/".
  const std::vector<Case> cases = {
      {"https://h.example.net/a/b/files/tok1/tok2?sig=x#frag", "https://h.example.net/a/b/files/<token>/<token>"},
      {"https://h.example.net", "https://h.example.net/"},
      {"https://h.example.net/dir/", "https://h.example.net/dir/"},
      {"https://h.example.net/files/", "https://h.example.net/files/<token>"},
      {"https://h.example.net/files//x", "https://h.example.net/files/<token>/<token>"},
      {"https://h.example.net:443/x", "https://h.example.net/x"},
      {"http://h.example.net:80/x", "http://h.example.net/x"},
      {"https://h.example.net:8443/x", "https://h.example.net:8443/x"},
      {"https://user:pw@H.Example.net/x", "https://h.example.net/x"},
      {"https://h.example.net/filesx/y", "https://h.example.net/filesx/y"},
  };
  for (const auto& c : cases) {
    // The parsed result is a view into c.url, so that string has to outlive it.
    const auto parsed = boost::urls::parse_uri(c.url);
    ASSERT_TRUE(parsed) << c.url;
    EXPECT_EQ(loggable_url(*parsed), c.shown) << c.url;
  }
}

TEST(TeswickHostPolicy, RedirectDecision) {
  const std::string ok = "https://updates.example.net/next";
  // Holds the URLs requested so far, the first one included, so its size is one more than the
  // number of redirects followed.
  std::vector<std::string> requested = {"https://updates.example.net/0"};
  for (int i = 1; i <= 4; ++i) {
    EXPECT_TRUE(redirect_decision(false, requested, ok, kHosts)) << "redirect " << i;
    requested.push_back(ok);
  }
  EXPECT_EQ(requested.size(), 5u);
  // The target is an accepted host, so the length of the list alone causes this refusal: sizes 1
  // to 4 passed and 5 does not.
  EXPECT_EQ(redirect_decision(false, requested, ok, kHosts).error(), "too many redirects");
  // Back to a single request, so that the refusals below come from the target and not from the
  // count.
  requested.resize(1);
  EXPECT_EQ(redirect_decision(false, requested, "https://evil.example.com/x", kHosts).error(),
            "redirect outside the update hosts");
  EXPECT_EQ(redirect_decision(false, requested, "http://127.0.0.1:1/x", kHosts).error(),
            "redirect outside the update hosts");
  EXPECT_TRUE(redirect_decision(true, requested, "http://127.0.0.1:1/x", kHosts));
}

TEST(TeswickHostPolicy, BuiltInHostsAreTwoDomains) {
  const auto& hosts = builtin_update_hosts();
  EXPECT_FALSE(hosts.domains[0].empty());
  EXPECT_FALSE(hosts.domains[1].empty());
  // Without a host argument the check uses the built-in list, which is why the fixture domain is
  // refused at the end.
  EXPECT_TRUE(check_url_policy(false, "https://" + hosts.domains[0] + "/x"));
  EXPECT_TRUE(check_url_policy(false, "https://a." + hosts.domains[1] + "/x"));
  EXPECT_FALSE(check_url_policy(false, "https://updates.example.net/x"));
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::drafting_offline
