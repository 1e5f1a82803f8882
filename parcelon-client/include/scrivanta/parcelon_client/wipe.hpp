#pragma once
// Overwriting secrets (passwords, codes, states, cookie texts, sign-in answer bodies) with zeros
// before their memory is released.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scrivanta::parcelon_client {

// Zeros over the whole capacity, then empty.
void wipe(std::string& secret);
void wipe(std::vector<std::pair<std::string, std::string>>& pairs);

// Equal texts, compared in a time that depends on their lengths only.
bool secrets_equal(std::string_view a, std::string_view b);

// Wipes a text it holds when it goes, however the scope is left.
class WipedOnExit {
 public:
  explicit WipedOnExit(std::string& secret) : secret_(secret) {}
  ~WipedOnExit() { wipe(secret_); }
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  std::string& secret_;
};

}  // namespace scrivanta::parcelon_client
