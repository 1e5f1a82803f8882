/*
 * Words the keychain failures for display: two are fixed sentences, and Other puts its own text
 * after a common prefix.
 */
#include "scrivanta/protocol/errors_keychain.hpp"

namespace scrivanta::protocol {

std::string keychain_error::TimedOut::display() const { return "the keychain didn't answer in time"; }

std::string keychain_error::NoKeychain::display() const { return "no keychain in this session"; }

std::string keychain_error::Other::display() const { return "keychain error: " + text; }

}  // namespace scrivanta::protocol
