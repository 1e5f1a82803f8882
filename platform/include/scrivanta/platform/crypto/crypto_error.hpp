#pragma once
// The failure of a hashing or signature helper.

#include <string>

namespace scrivanta::platform::crypto {

struct CryptoError {
  enum class Kind {
    Library,             // OpenSSL refused an operation (no such algorithm, no memory)
    MalformedKey,        // a key of the wrong length or form
    MalformedSignature,  // a signature of the wrong length
    BadSignature,        // a well-formed signature that does not verify
  };
  Kind kind = Kind::Library;
  std::string text;  // shown as it is

  const std::string& display() const { return text; }
  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

}  // namespace scrivanta::platform::crypto
