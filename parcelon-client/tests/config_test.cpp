#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "scrivanta/parcelon_client/capability_cache.hpp"
#include "scrivanta/parcelon_client/config.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::parcelon_client {
namespace {

using namespace std::chrono_literals;

TEST(CheckBaseUrl, DecidesOnTheParsedHost) {
  struct Case {
    std::string_view url;
    std::optional<std::string_view> reason;  // none: accepted
  } cases[] = {
      {"http://LOCALHOST:8000", std::nullopt},
      {"http://127.10.0.3:9000", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://[::1]:8080", std::nullopt},
      {"http://user@localhost", std::nullopt},
      {"https://192.168.1.5", std::nullopt},
      {"https://api.example.com/prefix", std::nullopt},
      {"http://192.168.1.5",
       "refusing cleartext http:// to non-loopback host 192.168.1.5 — bearer tokens would be exfiltrated"},
      {"http://Evil.Example:80",
       "refusing cleartext http:// to non-loopback host evil.example — bearer tokens would be exfiltrated"},
      // User information that looks like loopback does not make the host loopback...
      {"http://127.0.0.1@evil.example",
       "refusing cleartext http:// to non-loopback host evil.example — bearer tokens would be exfiltrated"},
      // ...and the host judged is the one the client connects to.
      {"http://evil.example\\@127.0.0.1/", std::nullopt},
      {"http://127.0.0.1.evil.example",
       "refusing cleartext http:// to non-loopback host 127.0.0.1.evil.example — bearer tokens would be exfiltrated"},
      {"http://:80", "api_base has no host (got http://:80)"},
      {"ftp://localhost", "api_base must be http(s):// (got ftp://localhost)"},
      {"HTTP://localhost", "api_base must be http(s):// (got HTTP://localhost)"},
      {"http:/", "api_base must be http(s):// (got http:/)"},
      {"", "api_base must be http(s):// (got )"},
      // A password in a refused base is not repeated in the reason.
      {"ftp://me:hunter2@localhost", "api_base must be http(s):// (got ftp://localhost)"},
      {"http:/me:hunter2@localhost", "api_base must be http(s):// (got http:/localhost)"},
      // Odd spellings of loopback are read as the pages read them...
      {"http:///me:hunter2@127.0.0.1:8123", std::nullopt},
      {"http://0x7f.0.0.1:8123", std::nullopt},
      {"http://2130706433:8123", std::nullopt},
      {"http://127.0.0.1:08123", std::nullopt},
      {"http://127.0.0.1.:8123", std::nullopt},
      {"http://0x7f.0.0.1.evil.example",
       "refusing cleartext http:// to non-loopback host 0x7f.0.0.1.evil.example — bearer tokens would be exfiltrated"},
      {"http://0xc0.0xa8.1.5",
       "refusing cleartext http:// to non-loopback host 192.168.1.5 — bearer tokens would be "
       "exfiltrated"},
      // ...and what the pages cannot spell at all is refused.
      {"http://[::1%25lo]:8123",
       "api_base names an IPv6 zone, which the pages cannot reach (got http://[::1%25lo]:8123)"},
      {"https://b\xc3\xbc"
       "cher.example",
       "api_base host is neither an IP address nor an ASCII host name (got https://b\xc3\xbc"
       "cher.example)"},
      {"https://1.2.3.4.5", "api_base host is neither an IP address nor an ASCII host name (got https://1.2.3.4.5)"},
      {"https://xn--zz-.example", "api_base host is not a valid international name (got https://xn--zz-.example)"},
      {"https://XN--Bcher-KV.example",
       "api_base host is not a valid international name (got https://XN--Bcher-KV.example)"},
      {"https://xn--bcher-kva.example", std::nullopt},
      // A password whose "/", "#" or "?" ends the authority for a parser is not repeated either.
      {"https://me:hunter2/x@api.example.com", "api_base has no host (got https://api.example.com)"},
      {"https://me:hunter2#x@api.example.com", "api_base has no host (got https://api.example.com)"},
      {"https://me:hunter2?x@api.example.com/", "api_base has no host (got https://api.example.com/)"},
      {"ftp://me:hunter2/x@localhost/", "api_base must be http(s):// (got ftp://localhost/)"},
      {"https://me:hunter2/x@api.example.com/p@q?r", "api_base has no host (got https://api.example.com/p@q?r)"},
      // An "@" after the authority is no user information: the host shown stays the host.
      {"https://api.example.com/users/@me?x",
       "api_base must not have a query or a fragment (got https://api.example.com/users/@me?x)"},
      {"https://api.example.com:8443/a@b?q",
       "api_base must not have a query or a fragment (got https://api.example.com:8443/a@b?q)"},
      {"https://me:hunter2@api.example.com/p/@x#y",
       "api_base must not have a query or a fragment (got https://api.example.com/p/@x#y)"},
      {"ftp://localhost/a@b", "api_base must be http(s):// (got ftp://localhost/a@b)"},
      // Every request's path would follow a query or a fragment.
      {"https://api.example.com/prefix?x",
       "api_base must not have a query or a fragment (got https://api.example.com/prefix?x)"},
      {"https://api.example.com/?", "api_base must not have a query or a fragment (got https://api.example.com/?)"},
      {"http://127.0.0.1:8123#top", "api_base must not have a query or a fragment (got http://127.0.0.1:8123#top)"},
      {"http://192.168.1.5/?x",
       "refusing cleartext http:// to non-loopback host 192.168.1.5 — bearer tokens would be exfiltrated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto checked = check_base_url(c.url);
    if (c.reason) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.reason);
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
  }
}

class Environment {
 public:
  Environment(std::optional<std::string> api, std::optional<std::string> worker, std::optional<std::string> client) {
    set(config::kApiBaseVariable, api);
    set(config::kWorkerBaseVariable, worker);
    set(config::kClientIdVariable, client);
  }
  ~Environment() {
    for (auto name : {config::kApiBaseVariable, config::kWorkerBaseVariable, config::kClientIdVariable}) {
      ::unsetenv(std::string(name).c_str());
    }
  }

 private:
  static void set(std::string_view name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(std::string(name).c_str(), value->c_str(), 1);
    else
      ::unsetenv(std::string(name).c_str());
  }
};

TEST(ParcelonConfig, FromEnvironment) {
  const std::string api(config::kDefaultApiBase), worker(config::kDefaultWorkerBase);
  struct Case {
    std::string name;
    std::optional<std::string> api, worker, client;
    ParcelonConfig expected;
    std::vector<std::string> warnings;
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, {api, worker, "scrivanta-plexo"}, {}},
      {"loopback base with slashes",
       "http://LOCALHOST:8000///",
       std::nullopt,
       std::nullopt,
       {"http://localhost:8000", "http://localhost:8000", "scrivanta-plexo"},
       {}},
      {"refused base, valid worker",
       "http://192.168.1.5",
       "https://w.example/",
       "",
       {api, "https://w.example", ""},
       {"ignoring SCRIVANTA_PARCELON_API_BASE — falling back to production default"}},
      {"refused worker",
       "https://api.example",
       "http://10.0.0.1",
       "cid",
       {"https://api.example", "https://api.example", "cid"},
       {"ignoring SCRIVANTA_PARCELON_WORKER_BASE — using the default"}},
      {"default base given", api + "/", std::nullopt, std::nullopt, {api, worker, "scrivanta-plexo"}, {}},
      {"default base without slash", api, std::nullopt, std::nullopt, {api, worker, "scrivanta-plexo"}, {}},
      {"user information dropped",
       "http://me:hunter2@127.0.0.1:9000/",
       std::nullopt,
       std::nullopt,
       {"http://127.0.0.1:9000", "http://127.0.0.1:9000", "scrivanta-plexo"},
       {}},
      {"user information after a third slash dropped",
       "http:///me:hunter2@127.0.0.1:9000",
       "http:///me:hunter2@127.0.0.1:9001/",
       std::nullopt,
       {"http://127.0.0.1:9000", "http://127.0.0.1:9001", "scrivanta-plexo"},
       {}},
      {"an IPv4 address in hexadecimal",
       "http://0x7f.0.0.1:9000",
       std::nullopt,
       std::nullopt,
       {"http://127.0.0.1:9000", "http://127.0.0.1:9000", "scrivanta-plexo"},
       {}},
      {"an IPv4 address as one number",
       "http://2130706433:9000",
       std::nullopt,
       std::nullopt,
       {"http://127.0.0.1:9000", "http://127.0.0.1:9000", "scrivanta-plexo"},
       {}},
      {"a port with a leading zero",
       "http://127.0.0.1:09000/",
       std::nullopt,
       std::nullopt,
       {"http://127.0.0.1:9000", "http://127.0.0.1:9000", "scrivanta-plexo"},
       {}},
      {"a path kept, the default port cut",
       "https://API.example:443/prefix/",
       std::nullopt,
       std::nullopt,
       {"https://api.example/prefix", "https://api.example/prefix", "scrivanta-plexo"},
       {}},
      {"an IPv6 zone refused",
       "http://[::1%25lo]:9000",
       std::nullopt,
       std::nullopt,
       {api, worker, "scrivanta-plexo"},
       {"ignoring SCRIVANTA_PARCELON_API_BASE — falling back to production default"}},
      {"not valid Unicode", "https://api.example/\xFF", "\xFE", "\xC3", {api, worker, "scrivanta-plexo"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Environment env(c.api, c.worker, c.client);
    EXPECT_EQ(ParcelonConfig::from_env(), c.expected);
    std::vector<std::string> warned;
    for (const auto& e : logs.events()) {
      EXPECT_EQ(e.target, "scrivanta_parcelon_client::config");
      EXPECT_EQ(e.level, platform::LogLevel::Warn);
      EXPECT_NE(e.field("reason"), "<absent>");
      warned.push_back(e.message);
    }
    EXPECT_EQ(warned, c.warnings);
  }
}

TEST(ParcelonConfig, RefusalNamesTheTrimmedValueAndTheReason) {
  struct Case {
    std::string value, shown, reason;
  } cases[] = {
      {"http://192.168.1.5//", "http://192.168.1.5",
       "refusing cleartext http:// to non-loopback host 192.168.1.5 — bearer tokens would be exfiltrated"},
      // The user information is never logged, however many slashes come before it.
      {"http:///me:hunter2@192.168.1.5", "http:///192.168.1.5",
       "refusing cleartext http:// to non-loopback host 192.168.1.5 — bearer tokens would be exfiltrated"},
      {"http:///me:hunter2@[::1%25lo]:9000", "http:///[::1%25lo]:9000",
       "api_base names an IPv6 zone, which the pages cannot reach (got http:///[::1%25lo]:9000)"},
      // Nor when a "/", "#" or "?" in the password ends the authority for a parser.
      {"https://me:hun/ter2@api.example.com/", "https://api.example.com",
       "api_base has no host (got https://api.example.com)"},
      // An "@" in the path after it is the path's: the host shown stays the host.
      {"http://me:hun#ter2@192.168.1.5/a@b", "http://192.168.1.5/a@b",
       "api_base has no host (got http://192.168.1.5/a@b)"},
      {"http://192.168.1.5/users/@me", "http://192.168.1.5/users/@me",
       "refusing cleartext http:// to non-loopback host 192.168.1.5 — bearer tokens would be exfiltrated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    testing::LogCapture logs;
    Environment env(c.value, std::nullopt, std::nullopt);
    (void)ParcelonConfig::from_env();
    const auto warned = logs.with_message("ignoring SCRIVANTA_PARCELON_API_BASE — falling back to production default");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("api_base"), c.shown);
    EXPECT_EQ(warned[0].field("reason"), c.reason);
  }
}

TEST(CheckPathToken, Table) {
  struct Case {
    std::string value;
    bool accepted;
  } cases[] = {
      {"abc-DEF_123", true}, {std::string(128, 'a'), true},
      {"", false},           {std::string(129, 'a'), false},
      {"a/b", false},        {"a.b", false},
      {"a b", false},        {"caf\xC3\xA9", false},
      {"..", false},         {"%2e", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto checked = check_path_token(c.value, "device id");
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(checked.error().display_text(), "response decode: invalid device id for API path: " + c.value +
                                                    " (expected an alphanumeric/-/_ token)");
    }
  }
  EXPECT_EQ(check_path_token("x y", "device serial").error(),
            (Error{Error::Decode{"invalid device serial for API path: x y (expected an alphanumeric/-/_ token)"}}));
}

TEST(CapabilityCache, FreshForSixtyWholeSeconds) {
  CapabilityCache cache;
  const runtime::Clock::time_point t0(std::chrono::hours(1));
  EXPECT_FALSE(cache.fresh(t0));
  cache.store(t0, {"user_settings.get", "devices.claim"});
  struct Case {
    runtime::Clock::duration after;
    bool fresh;
  } cases[] = {{0ms, true}, {59900ms, true}, {59999ms, true}, {60000ms, false}, {3600s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    const auto got = cache.fresh(t0 + c.after);
    ASSERT_EQ(got.has_value(), c.fresh);
    if (got) {
      EXPECT_EQ(*got, (CapabilitySet{"devices.claim", "user_settings.get"}));
    }
  }
  // A stale entry is replaced by the next fetch; forgetting drops a fresh one.
  cache.store(t0 + 3600s, {});
  EXPECT_EQ(cache.fresh(t0 + 3601s), CapabilitySet{});
  cache.forget();
  EXPECT_FALSE(cache.fresh(t0 + 3601s));
}

}  // namespace
}  // namespace scrivanta::parcelon_client
