#pragma once
// The cloud web API setting in odd spellings, for the tests that give each to a shipped program:
// both programs must read each spelling as the same origin, and neither may show what may be user
// information.

#include <string>
#include <string_view>
#include <vector>

namespace scrivanta::testing {

// The password the spellings carry; no answer or log may hold it.
inline constexpr std::string_view kOddApiBaseSecret = "secretpw";

struct OddApiBase {
  std::string setting;  // the variable's value
  std::string origin;   // the origin both programs read from it (the default when refused)
  bool warned;          // whether the refusal is logged
  std::string reason;   // where it is refused, the reason logged (empty: not looked at)
};

// The spellings for a stand-in that listens at 127.0.0.1:`port`: the loopback origin where the
// spelling names it as a web page reads it, the default where the pages could not be handed it
// or every request would lose its path.
std::vector<OddApiBase> odd_api_bases(std::string_view port);

}  // namespace scrivanta::testing
