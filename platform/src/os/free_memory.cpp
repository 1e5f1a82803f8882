#include "scrivanta/platform/os/free_memory.hpp"

#include <malloc.h>

namespace scrivanta::platform::os {

bool limit_free_memory_kept() noexcept {
  // Setting either limit also stops the allocator from moving both by itself.
  const bool mapped = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes)) == 1;
  const bool trimmed = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeEndBytes)) == 1;
  const bool unpadded = ::mallopt(M_TOP_PAD, 0) == 1;
  // Small buffers are merged with their free neighbours as they are freed, not kept apart in
  // lists for later: malloc_trim merges such lists first, and whatever that merge adds to the end
  // of a thread's arena (after a burst, often megabytes of free large buffers) then stays.
  const bool merged = ::mallopt(M_MXFAST, 0) == 1;
  return mapped && trimmed && unpadded && merged;
}

}  // namespace scrivanta::platform::os
