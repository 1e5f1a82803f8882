#pragma once
// The failure of an outbound HTTP request. A response with any status is not a failure at this
// level: the caller reads the status.

#include <string>
#include <string_view>

namespace scrivanta::platform::http {

struct HttpError {
  enum class Kind {
    InvalidRequest,    // the request itself cannot be sent (no URL, an unknown scheme)
    CredentialRoute,   // a credential would leave over plain text to a host that is not loopback
    Resolve,           // the host name does not resolve
    Connect,           // no connection to the host
    Tls,               // the TLS handshake failed, or the peer's certificate is not trusted
    Timeout,           // the connect, total or stall time-out passed
    TooManyRedirects,  // more redirects than the request allows
    RedirectRefused,   // the request's redirect hook refused a hop
    TooLarge,          // the response body exceeds the request's bound
    Body,              // the request body's source or the response body's sink failed
    Cancelled,         // the caller cancelled the request
    Transfer,          // any other failure of the exchange
  };
  Kind kind = Kind::Transfer;
  std::string text;  // "<what failed>: <detail>", shown as it is

  const std::string& display() const { return text; }
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

std::string_view kind_name(HttpError::Kind kind);

}  // namespace scrivanta::platform::http
