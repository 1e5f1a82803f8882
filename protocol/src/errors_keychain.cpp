#include "scrivanta/protocol/errors_keychain.hpp"

namespace scrivanta::protocol {

std::string KeychainError::display() const {
  if (const auto* o = std::get_if<Other>(&value)) return "keychain error: " + o->text;
  if (std::holds_alternative<NoKeychain>(value)) return "no keychain in this session";
  return "the keychain didn't answer in time";
}

}  // namespace scrivanta::protocol
