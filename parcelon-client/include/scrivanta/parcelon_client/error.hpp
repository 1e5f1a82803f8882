#pragma once
// The one error of every cloud operation: talking to Parcelon, reading the stored session,
// checking a cloud document. Receivers show its text and branch on its case.

#include <cstdint>
#include <optional>
#include <string>

#include "scrivanta/platform/http/http_error.hpp"
#include "scrivanta/protocol/error_cases.hpp"
#include "scrivanta/protocol/errors_keychain.hpp"

namespace scrivanta::parcelon_client {

namespace token_store {
// TimedOut, NoKeychain or Other(text): the keyring's failure as the session sees it.
using KeychainError = protocol::KeychainError;
}  // namespace token_store

namespace error {
struct NotSignedIn {
  std::string display() const { return "not signed in"; }
  bool operator==(const NotSignedIn&) const = default;
};
struct Network {
  std::string text;  // the HTTP client's error text
  std::string display() const { return "network error: " + text; }
  bool operator==(const Network&) const = default;
};
// HTTP 412: a write with If-Match lost against a newer version. Neither payload is shown.
struct Conflict {
  std::optional<std::string> etag;
  std::string body;  // at most 200 characters of the answer
  std::string display() const { return "conflict (HTTP 412): document changed on another machine"; }
  bool operator==(const Conflict&) const = default;
};
struct Http {
  std::uint16_t status = 0;
  std::string body;  // at most 200 characters of the answer
  std::string display() const { return "HTTP " + std::to_string(status) + ": " + body; }
  bool operator==(const Http&) const = default;
};
struct Decode {
  std::string text;
  std::string display() const { return "response decode: " + text; }
  bool operator==(const Decode&) const = default;
};
struct SessionChanged {
  std::string display() const { return "the Parcelon session changed while this was running"; }
  bool operator==(const SessionChanged&) const = default;
};
struct Credential {
  token_store::KeychainError error;
  std::string display() const { return "the stored Parcelon credential couldn't be read: " + error.display(); }
  bool operator==(const Credential&) const = default;
};
}  // namespace error

struct Error : protocol::ErrorCases<error::NotSignedIn, error::Network, error::Conflict, error::Http, error::Decode,
                                    error::SessionChanged, error::Credential> {
  using NotSignedIn = error::NotSignedIn;
  using Network = error::Network;
  using Conflict = error::Conflict;
  using Http = error::Http;
  using Decode = error::Decode;
  using SessionChanged = error::SessionChanged;
  using Credential = error::Credential;

  std::string display_text() const { return display(); }
};

// The first `count` characters (Unicode scalar values) of a text, never cut inside one; invalid
// bytes count as one character each and are kept as they are.
std::string first_characters(std::string_view text, std::size_t count);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace scrivanta::parcelon_client
