#include <gtest/gtest.h>

#include "scrivanta/protocol/url_policy.hpp"

#include <variant>

namespace scrivanta::protocol {
namespace {

TEST(UrlPolicy, Scheme) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://example.org", "https"}, {"Web+App:thing", "web+app"},
      {"localhost:8080", "localhost"},  {"FILE:///etc/passwd", "file"},
      {"\tdata:text/html,x", "data"},   {" \x01\x7f javascript:x", "javascript"},
      {"a.b-c+d:", "a.b-c+d"},          {"no colon here", std::nullopt},
      {":nothing", std::nullopt},       {"1http:x", std::nullopt},
      {"my_scheme:x", std::nullopt},    {"a/b:c", std::nullopt},
      {"java script:x", std::nullopt},  {"java\tscript:x", std::nullopt},
      {"\xc3\xa9:x", std::nullopt},     {"", std::nullopt},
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
      {"javascript:alert(1)", true, false, false},
      {"VBScript:x", true, false, false},
      {"data:text/html,hi", true, false, false},
      {"http://a", false, true, false},
      {"HTTPS://a", false, true, false},
      {"mailto:x@y", false, true, false},
      {"nordelle://open", false, true, false},
      {"scrivanta-plexo://x", false, true, false},
      {"file:///x", false, false, true},
      {"chrome://settings", false, false, true},
      {"ssh://host", false, false, true},
      {"smb://share", false, false, true},
      {"ftp://x", false, false, false},
      {"example.org", false, false, false},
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

// Where a credential may travel, decided on the host every reader of the URL sees.
TEST(UrlPolicy, LoopbackOrTls) {
  using enum CredentialRoute;
  struct Case {
    std::string url;
    bool loopback;
    CredentialRoute route;
  };
  const Case cases[] = {
      // The three loopback hosts, with and without ports, in any letter case.
      {"ws://127.0.0.1:4711/", true, Loopback},
      {"http://127.0.0.1/", true, Loopback},
      {"http://127.0.0.1", true, Loopback},
      {"ws://[::1]:4711/", true, Loopback},
      {"http://[::1]/api", true, Loopback},
      {"http://[0:0:0:0:0:0:0:1]:80/", true, Loopback},
      {"ws://localhost:4711/", true, Loopback},
      {"ws://LocalHost/", true, Loopback},
      {"HTTP://LOCALHOST:8080/x", true, Loopback},
      {"http://user:pw@127.0.0.1:9/", true, Loopback},
      {"http://example.com@127.0.0.1/", true, Loopback},
      // Names and addresses that only look like this machine.
      {"ws://127.0.0.2:4711/", false, Refused},
      {"ws://192.0.2.7:4711/", false, Refused},
      {"ws://localhost.example.com/", false, Refused},
      {"ws://127.0.0.1.example.com/", false, Refused},
      {"http://127.0.0.1.evil.com:80/", false, Refused},
      {"ws://127.0.0.1@example.com/", false, Refused},
      {"http://127.0.0.1:80@evil.com/", false, Refused},
      {"http://localhost@evil.com/", false, Refused},
      {"http://127.0.0.1\\@evil.com/", false, Refused},
      {"ws://example.com/?host=127.0.0.1", false, Refused},
      {"ws://example.com/127.0.0.1", false, Refused},
      {"http://example.com#@127.0.0.1", false, Refused},
      {"ws://0x7f.1/", false, Refused},
      {"http://127.1/", false, Refused},
      {"http://2130706433/", false, Refused},
      {"ws://[::ffff:127.0.0.1]/", false, Refused},
      {"http://[::ffff:7f00:1]/", false, Refused},
      {"http://localhost./", false, Refused},
      {"http://%6Cocalhost/", false, Refused},
      {"http://localhost%00.evil.com/", false, Refused},
      {"http://[::1/", false, Refused},
      {"http:///127.0.0.1/", false, Refused},
      {"http:127.0.0.1", false, Refused},
      {"not a url at all", false, Refused},
      {"", false, Refused},
      // TLS carries a credential to any host; other schemes carry none, even to loopback.
      {"https://example.com/", false, Tls},
      {"HTTPS://Example.COM:8443/path?q=1", false, Tls},
      {"wss://example.com/socket", false, Tls},
      {"https://127.0.0.1/", true, Tls},
      {"https:///path", false, Refused},
      {"ftp://127.0.0.1/", true, Refused},
      {"file://localhost/etc/passwd", true, Refused},
      {"mailto:a@127.0.0.1", false, Refused},
      {"http://example.com/", false, Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(has_loopback_host(c.url), c.loopback);
    EXPECT_EQ(credential_route(c.url), c.route);
    EXPECT_EQ(may_carry_credentials(c.url), c.route != Refused);
  }
}

// The decision on a URL that the connecting library has already parsed: the host is taken as
// that parser answers it, so 127.0.0.0/8 in dotted decimal is loopback and nothing else is.
TEST(CredentialRouteOf, JudgesTheParsedSchemeAndHost) {
  using enum CredentialRoute;
  struct Case {
    std::string_view scheme;
    std::string_view host;
    CredentialRoute route;
  };
  const Case cases[] = {
      {"http", "127.0.0.1", Loopback},
      {"http", "127.10.0.3", Loopback},
      {"HTTP", "127.255.255.255", Loopback},
      {"ws", "localhost", Loopback},
      {"http", "LocalHost", Loopback},
      {"http", "[::1]", Loopback},
      {"http", "::1", Loopback},
      {"http", "128.0.0.1", Refused},
      {"http", "192.168.1.5", Refused},
      {"http", "127.0.0.256", Refused},
      {"http", "127.0.0", Refused},
      {"http", "127.0.0.1.5", Refused},
      {"http", "127.0.0.1.evil.com", Refused},
      {"http", "0127.0.0.1", Refused},
      {"http", "127..0.1", Refused},
      {"http", "localhost.", Refused},
      {"http", "[::2]", Refused},
      {"http", "", Refused},
      {"https", "example.com", Tls},
      {"WSS", "example.com", Tls},
      {"https", "", Refused},
      {"ftp", "127.0.0.1", Refused},
      {"file", "localhost", Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + "://" + std::string(c.host));
    EXPECT_EQ(credential_route_of(c.scheme, c.host), c.route);
  }
}

// The one spelling of an origin from the parts a parser answered: what a web page reads in each
// odd form, or a refusal where no reader would agree.
TEST(UrlPolicy, WebOriginSpellsEachHostAndPortOneWay) {
  using R = WebOriginRefusal;
  struct Case {
    WebOriginParts parts;
    std::variant<std::string_view, R> want;
  } cases[] = {
      {{"https", "api.parcelon.app", "", ""}, "https://api.parcelon.app"},
      {{"http", "127.0.0.1", "", "8123"}, "http://127.0.0.1:8123"},
      {{"HTTP", "LocalHost", "", "8000"}, "http://localhost:8000"},
      {{"http", "LOCALHOST", "", "8000"}, "http://localhost:8000"},
      {{"https", "API.Example.test", "", "443"}, "https://api.example.test"},
      {{"http", "127.0.0.1", "", "80"}, "http://127.0.0.1"},
      {{"https", "api.example.test", "", "80"}, "https://api.example.test:80"},
      // IPv4 numbers in every form a web page takes.
      {{"http", "0x7f.0.0.1", "", "8123"}, "http://127.0.0.1:8123"},
      {{"http", "2130706433", "", "8123"}, "http://127.0.0.1:8123"},
      {{"http", "0x7F000001", "", "1"}, "http://127.0.0.1:1"},
      {{"http", "0177.0.0.01", "", "1"}, "http://127.0.0.1:1"},
      {{"http", "127.1", "", "1"}, "http://127.0.0.1:1"},
      {{"http", "127.0.1", "", "1"}, "http://127.0.0.1:1"},
      {{"http", "127.0.0.1.", "", "1"}, "http://127.0.0.1:1"},
      {{"http", "0x", "", "1"}, "http://0.0.0.0:1"},
      {{"http", "4294967295", "", ""}, "http://255.255.255.255"},
      {{"http", "4294967296", "", ""}, R::Host},
      {{"http", "127.0.0.256", "", ""}, R::Host},
      {{"http", "256.0.0.1", "", ""}, R::Host},
      {{"http", "1.2.3.4.5", "", ""}, R::Host},
      {{"http", "08.0.0.1", "", ""}, R::Host},
      {{"http", "0x7g.0.0.1", "", ""}, R::Host},
      {{"http", "127..1", "", ""}, R::Host},
      {{"https", "example.0x10", "", ""}, R::Host},
      // Names whose last label is no number stay names.
      {{"https", "127.0.0.1.example", "", ""}, "https://127.0.0.1.example"},
      {{"https", "0x7f.example", "", ""}, "https://0x7f.example"},
      {{"http", "localhost.", "", ""}, "http://localhost."},
      // Ports without their leading zeros.
      {{"http", "127.0.0.1", "", "08123"}, "http://127.0.0.1:8123"},
      {{"http", "127.0.0.1", "", "000000080"}, "http://127.0.0.1"},
      {{"http", "127.0.0.1", "", "0"}, "http://127.0.0.1:0"},
      {{"http", "127.0.0.1", "", "65536"}, R::Port},
      {{"http", "127.0.0.1", "", "8x"}, R::Port},
      // IPv6 as a web page serialises it; no zone.
      {{"http", "[::1]", "", "9000"}, "http://[::1]:9000"},
      {{"http", "[0:0:0:0:0:0:0:1]", "", ""}, "http://[::1]"},
      {{"http", "[::FFFF:127.0.0.1]", "", ""}, "http://[::ffff:7f00:1]"},
      {{"https", "[2001:db8:0:0:1:0:0:1]", "", ""}, "https://[2001:db8::1:0:0:1]"},
      {{"https", "[2001:db8:0:1:1:1:1:1]", "", ""}, "https://[2001:db8:0:1:1:1:1:1]"},
      {{"https", "[::]", "", ""}, "https://[::]"},
      {{"http", "[::1]", "lo", "8123"}, R::ZoneId},
      {{"http", "[::1%25lo]", "", "8123"}, R::ZoneId},
      {{"http", "[::1", "", ""}, R::Host},
      {{"http", "[127.0.0.1]", "", ""}, R::Host},
      // Names every reader spells alike, or none.
      {{"https",
        "b\xc3\xbc"
        "cher.example",
        "", ""},
       R::Host},
      {{"https", "a|b.example", "", ""}, R::Host},
      {{"https", "a b", "", ""}, R::Host},
      {{"https", "a%62", "", ""}, R::Host},
      // Labels in Punycode as a web page decodes them: only what decodes to a label IDNA takes.
      {{"https", "xn--bcher-kva.example", "", ""}, "https://xn--bcher-kva.example"},
      {{"https", "XN--BCHER-KVA.Example", "", ""}, "https://xn--bcher-kva.example"},
      {{"https", "xn--ls8h.", "", ""}, "https://xn--ls8h."},
      {{"https", "xn--zca", "", ""}, "https://xn--zca"},
      {{"https", "xn--ngbrx.example", "", ""}, "https://xn--ngbrx.example"},
      {{"https", "xn--ngbrx.a1", "", ""}, "https://xn--ngbrx.a1"},
      {{"https", "xn--tda.-a", "", ""}, "https://xn--tda.-a"},
      {{"https", "xn--bcher--kva", "", ""}, "https://xn--bcher--kva"},
      {{"https", "xn--", "", ""}, R::InternationalName},                   // nothing encoded
      {{"https", "a.xn--", "", ""}, R::InternationalName},                 // in any label
      {{"https", "xn---", "", ""}, R::InternationalName},                  // nothing encoded
      {{"https", "xn--zz-", "", ""}, R::InternationalName},                // ASCII alone
      {{"https", "xn----", "", ""}, R::InternationalName},                 // ASCII alone
      {{"https", "xn--bcher-kva-", "", ""}, R::InternationalName},         // ASCII alone
      {{"https", "xn--a", "", ""}, R::InternationalName},                  // U+0080, a control character
      {{"https", "xn--a.example", "", ""}, R::InternationalName},          // the same in the first label
      {{"https", "xn--bcher-kv", "", ""}, R::InternationalName},           // ends in the middle of a number
      {{"https", "xn--99999999999", "", ""}, R::InternationalName},        // beyond Unicode
      {{"https", "xn--zzzzzzzzzzzzzzzzz", "", ""}, R::InternationalName},  // a number that overflows
      {{"https", "xn--bcher_kva", "", ""}, R::InternationalName},          // no Punycode digit
      {{"https", "xn--u-ccb", "", ""}, R::InternationalName},              // "u" and a combining diaeresis: not NFC
      {{"https", "xn--1ug", "", ""}, R::InternationalName},                // a joiner with nothing to join
      {{"https", "xn--ngbrx.1a", "", ""},
       R::InternationalName},  // a right-to-left name whose label starts with a digit
      {{"https", "xn--xn--a-ecp", "", ""}, R::InternationalName},  // decodes to a label starting with "xn--"
      {{"https", "xn--ls8h.xn--zz-", "", ""}, R::InternationalName},
      {{"http", "", "", "80"}, R::NoHost},
      {{"", "", "", ""}, R::Scheme},
      {{"ftp", "127.0.0.1", "", ""}, R::Scheme},
      {{"ws", "127.0.0.1", "", ""}, R::Scheme},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parts.scheme) + " " + std::string(c.parts.host) + " " + std::string(c.parts.port));
    const auto origin = web_origin(c.parts);
    if (const auto* text = std::get_if<std::string_view>(&c.want)) {
      ASSERT_TRUE(origin) << static_cast<int>(origin.error());
      EXPECT_EQ(origin->text(), *text);
    } else {
      ASSERT_FALSE(origin) << origin->text();
      EXPECT_EQ(origin.error(), std::get<R>(c.want));
    }
  }
  // The parts of an origin, for the loopback decision on them.
  const auto parts = web_origin({"http", "0x7f.1", "", "0080"});
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->host, "127.0.0.1");
  EXPECT_EQ(parts->port, "");
  EXPECT_EQ(credential_route_of(parts->scheme, parts->host), CredentialRoute::Loopback);
}

}  // namespace
}  // namespace scrivanta::protocol
