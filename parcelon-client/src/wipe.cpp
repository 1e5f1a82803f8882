#include "scrivanta/parcelon_client/wipe.hpp"

#include <string.h>

namespace scrivanta::parcelon_client {

void wipe(std::string& secret) {
  // The buffer holds capacity() bytes (and the terminator); a short text lives inside the object.
  explicit_bzero(secret.data(), secret.capacity());
  secret.clear();
}

void wipe(std::vector<std::pair<std::string, std::string>>& pairs) {
  for (auto& [name, value] : pairs) {
    wipe(name);
    wipe(value);
  }
  pairs.clear();
}

bool secrets_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

}  // namespace scrivanta::parcelon_client
