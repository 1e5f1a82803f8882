#include "scrivanta/platform/os/process_end.hpp"

#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define SCRIVANTA_LEAK_CHECKER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_LEAK__)
#define SCRIVANTA_LEAK_CHECKER 1
#endif

#ifdef SCRIVANTA_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace scrivanta::platform::os {

void end_process(int code) noexcept {
  std::fflush(nullptr);
#ifdef SCRIVANTA_LEAK_CHECKER
  // exit() would have run it; a leak found ends the process here with the checker's own code.
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}

}  // namespace scrivanta::platform::os
