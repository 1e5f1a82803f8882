// The allocator's fixed limits: whatever large buffers were freed before, a thread's arena
// gives the free memory at its end back as it is freed.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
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

// Larger than any buffer freed before in this program, so that it is cut from the arena's end
// and not from a free block inside it; below the size that is mapped on its own.
constexpr std::size_t kBytes = 24 * kMiB;
static_assert(kBytes < os::kOwnMappingBytes);

// Keeps the compiler from leaving out a buffer that is taken and freed without being read.
void escape(void* block) { asm volatile("" : : "g"(block) : "memory"); }

// How many pages of [block, block + bytes) are in memory; a page no longer mapped is not.
std::size_t resident_pages(const void* block, std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
  std::size_t resident = 0;
  for (std::uintptr_t at = start & ~(page - 1); at < start + bytes; at += page) {
    unsigned char in_memory = 0;
    if (::mincore(reinterpret_cast<void*>(at), page, &in_memory) == 0 && (in_memory & 1) != 0) ++resident;
  }
  return resident;
}

// A large buffer freed at the end of an arena goes back to the system whole: no margin of its
// pages stays behind, in the main thread's arena or in a thread's own (where malloc_trim would
// never reach it).
TEST(FreeMemory, ALargeBufferFreedAtAnArenasEndLeavesNoneOfItsPagesBehind) {
  if (!kOwnAllocator) GTEST_SKIP() << "the sanitizer replaces the C library's allocator";
  ASSERT_TRUE(os::limit_free_memory_kept());
  const auto free_large_buffer = [] {
    void* block = touched(kBytes);
    ASSERT_NE(block, nullptr);
    ASSERT_GE(resident_pages(block, kBytes), kBytes / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    std::free(block);
    // The arena's end after the trim lies within the page where the freed block began, or the next.
    EXPECT_LE(resident_pages(block, kBytes), 2u);
  };
  {
    SCOPED_TRACE("the main thread's arena");
    free_large_buffer();
  }
  {
    SCOPED_TRACE("a thread's own arena");
    std::thread(free_large_buffer).join();
  }
}

// A small buffer freed next to the end of a thread's arena joins the free memory before it at
// once, and a large free buffer there goes back with the arena's end. Kept apart in a list of
// small buffers, it would be joined by malloc_trim itself, which leaves the joined end of a
// thread's arena in memory for good.
TEST(FreeMemory, ASmallBufferFreedAtAThreadsArenaEndTakesTheFreeBufferBeforeItBack) {
  if (!kOwnAllocator) GTEST_SKIP() << "the sanitizer replaces the C library's allocator";
  ASSERT_TRUE(os::limit_free_memory_kept());
  std::thread([] {
    // The C library keeps up to seven freed buffers of each small size for the thread; these
    // fill that cache, taken before the large buffer so that they do not lie beside it.
    constexpr std::size_t kSmall = 48;
    void* cached[7];
    for (void*& block : cached) escape(block = std::malloc(kSmall));
    void* large = touched(kBytes);
    void* small = std::malloc(kSmall);  // between the large buffer and the arena's end
    escape(small);
    ASSERT_NE(large, nullptr);
    std::free(large);
    for (void* block : cached) std::free(block);
    std::free(small);
    ::malloc_trim(0);
    EXPECT_LE(resident_pages(large, kBytes), 2u);
  }).join();
}

}  // namespace
