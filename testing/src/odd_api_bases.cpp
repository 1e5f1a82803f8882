#include "scrivanta/testing/odd_api_bases.hpp"

namespace scrivanta::testing {

std::vector<OddApiBase> odd_api_bases(std::string_view port_text) {
  const std::string port(port_text), secret(kOddApiBaseSecret);
  const std::string loopback = "http://127.0.0.1:" + port;
  const std::string fallback = "https://api.parcelon.app";
  return {
      // User information, however it is written, is dropped and never shown...
      {"http:///user:" + secret + "@127.0.0.1:" + port, loopback, false},
      {"http://user:" + secret + "@127.0.0.1:" + port + "/", loopback, false},
      // ...also when a "/", "#" or "?" in the password ends the authority for a parser.
      {"http://user:" + secret + "/x@127.0.0.1:" + port, fallback, true},
      {"http://user:" + secret + "#x@127.0.0.1:" + port, fallback, true},
      {"http://user:" + secret + "?x@127.0.0.1:" + port, fallback, true},
      // Hosts and ports as a web page reads them.
      {"http://[::1%25lo]:" + port, fallback, true},
      {"http://0x7f.0.0.1:" + port, loopback, false},
      {"http://2130706433:" + port, loopback, false},
      {"http://127.0.0.1:0" + port, loopback, false},
      {"https://XN--BCHER-KVA.example:443/", "https://xn--bcher-kva.example", false},
      // An ASCII name that is no valid international name.
      {"https://xn--zz-.example", fallback, true,
       "api_base host is not a valid international name (got https://xn--zz-.example)"},
      {"https://xn--a.example", fallback, true,
       "api_base host is not a valid international name (got https://xn--a.example)"},
      // A query or a fragment, after which every request's path would be lost; an "@" after the
      // host is no user information and is shown as it stands.
      {loopback + "/?x", fallback, true},
      {loopback + "#x", fallback, true},
      {loopback + "/users/@me?x", fallback, true,
       "api_base must not have a query or a fragment (got " + loopback + "/users/@me?x)"},
  };
}

}  // namespace scrivanta::testing
