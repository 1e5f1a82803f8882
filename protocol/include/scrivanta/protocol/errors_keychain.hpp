#pragma once
// The failure of a keyring request made for the cloud sign-in: the keyring thread did not answer
// in time, the desktop session has no keyring, or any other keyring failure as text. It is the
// session's own view of the keyring, apart from the platform keyring's error (which also tells a
// missing entry apart); the keyring's failures reach it through platform's
// session_keychain_error().

#include <string>
#include <variant>

#include "scrivanta/protocol/error_cases.hpp"

namespace scrivanta::protocol {

namespace keychain_error {
struct TimedOut {
  std::string display() const;  // "the keychain didn't answer in time"
  bool operator==(const TimedOut&) const = default;
};
struct NoKeychain {
  std::string display() const;  // "no keychain in this session"
  bool operator==(const NoKeychain&) const = default;
};
// Any other failure, also a keyring thread that is gone; the text is the keyring's own.
struct Other {
  std::string text;
  std::string display() const;  // "keychain error: {}"
  bool operator==(const Other&) const = default;
};
}  // namespace keychain_error

// Shown by display text only.
struct KeychainError : ErrorCases<keychain_error::TimedOut, keychain_error::NoKeychain, keychain_error::Other> {
  using TimedOut = keychain_error::TimedOut;
  using NoKeychain = keychain_error::NoKeychain;
  using Other = keychain_error::Other;
};

}  // namespace scrivanta::protocol
