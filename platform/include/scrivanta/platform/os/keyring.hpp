#pragma once
// The desktop keyring (Secret Service API on the session bus): read, write and delete one secret
// per account under the suite's service name. Every call blocks for the whole exchange.

#include <expected>
#include <string>
#include <string_view>

#include "scrivanta/protocol/errors_keychain.hpp"

namespace scrivanta::platform {

inline constexpr std::string_view kKeychainService = "com.kestrovia.scrivanta-plexo";

class KeychainError {
 public:
  enum class Kind { NotFound, Unavailable, Backend };

  static KeychainError not_found() { return KeychainError(Kind::NotFound, {}); }
  static KeychainError unavailable() { return KeychainError(Kind::Unavailable, {}); }
  static KeychainError backend(std::string description) { return KeychainError(Kind::Backend, std::move(description)); }

  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  std::string display() const;

 private:
  KeychainError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};

// The cloud session's view of a keyring failure: a session without a Secret Service becomes
// NoKeychain; every other failure, a missing entry included, becomes Other with this error's text
// ("keychain error: keychain entry not found").
protocol::KeychainError session_keychain_error(const KeychainError& error);

// D-Bus error names that mean the session has no reachable Secret Service.
bool keychain_unavailable_error_name(std::string_view name);

std::expected<std::string, KeychainError> get_secret(std::string_view account);
// Creates the entry or replaces its secret.
std::expected<void, KeychainError> set_secret(std::string_view account, std::string_view secret);
// Success also when there was no entry.
std::expected<void, KeychainError> delete_secret(std::string_view account);

}  // namespace scrivanta::platform
