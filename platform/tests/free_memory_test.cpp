// The allocator's fixed limits: whatever large buffers were freed before, a thread's arena
// gives the free memory at its end back as it is freed.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "scrivanta/platform/os/free_memory.hpp"

namespace os = scrivanta::platform::os;

namespace {

// GCC names its sanitizers with macros, clang answers through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif
#else
constexpr bool kOwnAllocator = true;
#endif

constexpr std::size_t kKiB = std::size_t{1} << 10;
constexpr std::size_t kMiB = std::size_t{1} << 20;
// The allocator's own margin above an arena's end (M_TOP_PAD, 128 KiB by default), counted
// twice for the rounding to whole pages and the heap's header.
constexpr std::size_t kMargin = 2 * 128 * kKiB;

void* touched(std::size_t bytes) {
  void* p = std::malloc(bytes);
  if (p != nullptr) std::memset(p, 1, bytes);
  return p;
}

// Each case on a thread of its own, after a large buffer was freed there (which, left to
// itself, the allocator takes as the cue to keep megabytes free at the arena's end): many
// buffers taken and freed again leave no more than the limit free.
TEST(FreeMemory, AThreadsArenaGivesBackItsFreeEndAsItIsFreed) {
  if (!kOwnAllocator) GTEST_SKIP() << "the sanitizer replaces the C library's allocator";
  ASSERT_TRUE(os::limit_free_memory_kept());
  struct Case {
    std::size_t bytes;
    int count;
  };
  for (const Case c : {Case{200 * kKiB, 48}, Case{kMiB, 12}, Case{4 * kMiB, 3}}) {
    SCOPED_TRACE(c.bytes);
    std::thread([c] {
      std::free(touched(2 * kMiB));
      const std::size_t mapped = mallinfo2().hblkhd;
      const std::size_t free_before = mallinfo2().fordblks;
      std::vector<void*> blocks;
      blocks.reserve(c.count);  // so that no small buffer lies between the blocks and the arena's end
      for (int k = 0; k < c.count; ++k) blocks.push_back(touched(c.bytes));
      EXPECT_EQ(mallinfo2().hblkhd, mapped);  // taken from the arena, not mapped on their own
      for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
      EXPECT_LE(mallinfo2().fordblks, free_before + os::kKeptFreeEndBytes + kMargin);
    }).join();
  }
}

}  // namespace
