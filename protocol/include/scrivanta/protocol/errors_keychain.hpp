#pragma once
// The failure of a keyring request made for the cloud sign-in: the keyring thread did not answer
// in time, the desktop session has no keyring, or any other keyring failure as text. It is the
// session's own view of the keyring, apart from the platform keyring's error (which also tells a
// missing entry apart); the keyring's failures reach it through platform's
// session_keychain_error().

#include <string>
#include <variant>

namespace scrivanta::protocol {

struct KeychainError {
  struct TimedOut {
    bool operator==(const TimedOut&) const = default;
  };
  struct NoKeychain {
    bool operator==(const NoKeychain&) const = default;
  };
  // Any other failure, also a keyring thread that is gone; the text is the keyring's own.
  struct Other {
    std::string text;
    bool operator==(const Other&) const = default;
  };
  std::variant<TimedOut, NoKeychain, Other> value;

  // "the keychain didn't answer in time", "no keychain in this session", "keychain error: {}".
  // Shown by display text only.
  std::string display() const;
  bool operator==(const KeychainError&) const = default;
};

}  // namespace scrivanta::protocol
