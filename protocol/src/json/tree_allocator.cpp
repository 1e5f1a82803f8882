#include "scrivanta/protocol/json/tree_allocator.hpp"

#include <cstdint>

namespace scrivanta::protocol::json::detail {

#if defined(__SANITIZE_ADDRESS__)
#define SCRIVANTA_TREE_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCRIVANTA_TREE_POOL 0
#endif
#endif
#ifndef SCRIVANTA_TREE_POOL
#define SCRIVANTA_TREE_POOL 1
#endif

#if SCRIVANTA_TREE_POOL

namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = 128;  // blocks of 16, 32, ... 2048 bytes
constexpr std::size_t kLargest = kGranule * kClasses;
constexpr std::size_t kCacheBytes = std::size_t{8} << 20;

struct FreeBlock {
  FreeBlock* next;
};

enum class CacheState : std::uint8_t { unopened, open, closed };

// Trivially destructible, so that reaching it costs no initialisation check; the Closer
// below empties it when the thread ends.
struct Cache {
  FreeBlock* head[kClasses];
  std::size_t bytes;
  CacheState state;
};

thread_local Cache cache{};

void close_cache() noexcept {
  cache.state = CacheState::closed;
  for (std::size_t c = 0; c < kClasses; ++c) {
    FreeBlock* b = cache.head[c];
    while (b != nullptr) {
      FreeBlock* next = b->next;
      ::operator delete(static_cast<void*>(b));
      b = next;
    }
    cache.head[c] = nullptr;
  }
  cache.bytes = 0;
}

struct Closer {
  bool armed = false;
  ~Closer() { close_cache(); }
};

// Touched once per thread, when the thread first keeps a block, so that its lists are
// emptied when it ends.
thread_local Closer closer;

inline std::size_t class_of(std::size_t bytes) { return (bytes - 1) / kGranule; }

}  // namespace

void* tree_allocate(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > kLargest) return ::operator new(bytes);
  const std::size_t c = class_of(bytes);
  if (FreeBlock* b = cache.head[c]) {
    FreeBlock* next = b->next;
    cache.head[c] = next;
    cache.bytes -= (c + 1) * kGranule;
    // The next block of this size has usually left the nearer caches since it was freed:
    // start fetching it now, so the next request does not wait on it.
    __builtin_prefetch(next, 1);
    return b;
  }
  return ::operator new((c + 1) * kGranule);
}

void tree_deallocate(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes == 0) bytes = 1;
  if (bytes <= kLargest) {
    const std::size_t c = class_of(bytes);
    const std::size_t size = (c + 1) * kGranule;
    if (cache.state == CacheState::unopened) {
      closer.armed = true;  // the first use registers the thread's cleanup
      cache.state = CacheState::open;
    }
    if (cache.state == CacheState::open && cache.bytes + size <= kCacheBytes) {
      FreeBlock* b = static_cast<FreeBlock*>(block);
      b->next = cache.head[c];
      cache.head[c] = b;
      cache.bytes += size;
      return;
    }
  }
  ::operator delete(block);
}

std::size_t tree_cached_bytes() noexcept { return cache.bytes; }
bool tree_pool_enabled() noexcept { return true; }

#else

void* tree_allocate(std::size_t bytes) { return ::operator new(bytes == 0 ? 1 : bytes); }
void tree_deallocate(void* block, std::size_t) noexcept { ::operator delete(block); }
std::size_t tree_cached_bytes() noexcept { return 0; }
bool tree_pool_enabled() noexcept { return false; }

#endif

}  // namespace scrivanta::protocol::json::detail
