#pragma once
// OpenSSL's own reason for the last failure, taken off its thread-local error queue so a later
// operation on this thread does not report it again.

#include <openssl/err.h>

#include <string>
#include <string_view>

#include "scrivanta/platform/crypto/crypto_error.hpp"

namespace scrivanta::platform::crypto::detail {

inline CryptoError library_error(std::string_view what) {
  std::string text(what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return CryptoError{CryptoError::Kind::Library, std::move(text)};
}

}  // namespace scrivanta::platform::crypto::detail
