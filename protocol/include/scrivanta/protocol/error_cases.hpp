#pragma once
// The shape every error with several cases shares: one alternative per case, each case giving its
// own display text (and diagnostic form, where the error has one). An error derives from it and
// names its cases:
//
//   struct KeychainError : ErrorCases<keychain_error::TimedOut, keychain_error::NoKeychain,
//                                     keychain_error::Other> {
//     using TimedOut = keychain_error::TimedOut;  ...
//   };
//   KeychainError{KeychainError::TimedOut{}}.display()
//
// Equality compares the case and its fields.

#include <concepts>
#include <string>
#include <variant>

namespace scrivanta::protocol {

template <class T>
concept DisplaysItself = requires(const T& t) {
  { t.display() } -> std::convertible_to<std::string>;
};
template <class T>
concept DiagnosesItself = requires(const T& t) {
  { t.diagnostic() } -> std::convertible_to<std::string>;
};

template <DisplaysItself... Cases>
struct ErrorCases {
  std::variant<Cases...> value;

  template <class Case>
  bool is() const {
    return std::holds_alternative<Case>(value);
  }
  template <class Case>
  const Case* get_if() const {
    return std::get_if<Case>(&value);
  }

  std::string display() const {
    return std::visit([](const auto& c) { return std::string(c.display()); }, value);
  }
  std::string diagnostic() const
    requires(DiagnosesItself<Cases> && ...)
  {
    return std::visit([](const auto& c) { return std::string(c.diagnostic()); }, value);
  }

  friend bool operator==(const ErrorCases&, const ErrorCases&) = default;
};

}  // namespace scrivanta::protocol
