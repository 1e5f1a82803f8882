#include "scrivanta/protocol/json/tree_allocator.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define SCRIVANTA_TREE_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCRIVANTA_TREE_POISON 1
#endif
#endif
#ifndef SCRIVANTA_TREE_POISON
#define SCRIVANTA_TREE_POISON 0
#endif
#if SCRIVANTA_TREE_POISON
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace scrivanta::protocol::json::detail {

namespace {

// Under AddressSanitizer the chunks run as they do in the shipped programs, and tell the
// sanitizer what is in use: every byte of a chunk is poisoned but for the blocks handed out and
// not yet freed, so that a read or write of a freed or never handed-out block is reported, and a
// block freed twice (one by one, or once by itself and once with its document's record) stops the
// process with its stack.
#if SCRIVANTA_TREE_POISON
void poison(const void* p, std::size_t bytes) noexcept { ASAN_POISON_MEMORY_REGION(p, bytes); }
void unpoison(const void* p, std::size_t bytes) noexcept { ASAN_UNPOISON_MEMORY_REGION(p, bytes); }
[[noreturn]] void freed_twice(const void* block, const char* how) noexcept {
  std::fprintf(stderr, "tree allocator: block %p freed twice (%s)\n", block, how);
  __sanitizer_print_stack_trace();
  std::abort();
}
// A block of a chunk that is not handed out is poisoned from its first byte.
void check_in_use(const void* block, const char* how) noexcept {
  if (__asan_address_is_poisoned(block)) freed_twice(block, how);
}
void check_range_in_use(const char* begin, const char* end, const char* how) noexcept {
  if (const void* at = __asan_region_is_poisoned(const_cast<char*>(begin), static_cast<std::size_t>(end - begin))) {
    freed_twice(at, how);
  }
}
#else
void poison(const void*, std::size_t) noexcept {}
void unpoison(const void*, std::size_t) noexcept {}
void check_in_use(const void*, const char*) noexcept {}
void check_range_in_use(const char*, const char*, const char*) noexcept {}
#endif

constexpr std::size_t kGranule = 16;
constexpr std::size_t kLargest = 2048;
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
constexpr std::size_t kHeaderBytes = 64;  // the chunk's counter, on a cache line of its own
constexpr std::size_t kRegionBytes = std::size_t{4} << 30;
constexpr std::size_t kKeptChunks = kKeptEmptyBytes / kChunkBytes;
// Stands in for the blocks a chunk has still to hand out while a thread fills it, so that
// frees of the blocks already handed out cannot bring its count to zero meanwhile.
constexpr std::int64_t kOpenBias = std::int64_t{1} << 40;

struct Chunk {
  // Blocks handed out and not yet freed, plus kOpenBias while a thread still fills the chunk.
  std::atomic<std::int64_t> live;
  Chunk* next;  // in the list of chunks kept ready
};
static_assert(sizeof(Chunk) <= kHeaderBytes);

// The address range every chunk is carved from, reserved once without memory behind it. A
// block is told to be a chunk's by its address alone, and its chunk found by rounding the
// address down.
struct Region {
  std::atomic<std::uintptr_t> base{0};
  std::atomic<std::uintptr_t> bytes{0};
};
Region region;

// Chunks no document uses any more. Up to kKeptChunks stay ready for the next document (their
// pages are still there); beyond that a chunk's pages go back to the system and only its
// addresses are kept. Every thread shares the two lists.
struct EmptyChunks {
  std::mutex lock;
  Chunk* ready = nullptr;
  std::size_t ready_count = 0;
  // Chunks with no memory behind them until they are used again. They are listed here, not
  // through their headers: writing a header would bring a page of every such chunk back. Room
  // for every chunk carved from the region is made as it is carved, so that listing one never
  // allocates.
  std::vector<Chunk*> released;
  std::uintptr_t frontier = 0;  // the first address of the region no chunk has used yet
  bool reserved = false;
  bool unavailable = false;
};

EmptyChunks& empty_chunks() {
  static EmptyChunks* chunks = new EmptyChunks;  // never destroyed: chunks may be freed at exit
  return *chunks;
}

bool reserve_region(EmptyChunks& e) {
  if (e.reserved) return true;
  if (e.unavailable) return false;
  void* p = ::mmap(nullptr, kRegionBytes + kChunkBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    e.unavailable = true;
    return false;
  }
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + kChunkBytes - 1) & ~(kChunkBytes - 1);
  e.frontier = aligned;
  region.bytes.store(kRegionBytes, std::memory_order_relaxed);
  region.base.store(aligned, std::memory_order_release);
  e.reserved = true;
#if SCRIVANTA_TREE_POISON
  // Long strings and the records' lists are reached only through blocks of the chunks: the leak
  // check looks through the chunks' pages for them too.
  __lsan_register_root_region(p, kRegionBytes + kChunkBytes);
#endif
  return true;
}

// An empty chunk for a thread to fill, or nullptr when the region is used up or could not be
// reserved (the blocks then come from the general allocator).
Chunk* take_chunk() {
  EmptyChunks& e = empty_chunks();
  Chunk* c = nullptr;
  {
    std::lock_guard guard(e.lock);
    if (e.ready != nullptr) {
      c = e.ready;
      e.ready = c->next;
      --e.ready_count;
    } else if (!e.released.empty()) {
      c = e.released.back();
      e.released.pop_back();
    } else {
      if (!reserve_region(e)) return nullptr;
      const std::uintptr_t base = region.base.load(std::memory_order_relaxed);
      if (e.frontier + kChunkBytes > base + kRegionBytes) return nullptr;
      const std::size_t carved = (e.frontier - base) / kChunkBytes + 1;
      if (e.released.capacity() < carved) {
        try {
          e.released.reserve(std::max(carved, 2 * e.released.capacity()));
        } catch (const std::bad_alloc&) {
          return nullptr;
        }
      }
      void* p = reinterpret_cast<void*>(e.frontier);
      if (::mprotect(p, kChunkBytes, PROT_READ | PROT_WRITE) != 0) return nullptr;
      e.frontier += kChunkBytes;
      c = static_cast<Chunk*>(p);
    }
  }
  ::new (static_cast<void*>(c)) Chunk{};
  c->live.store(kOpenBias, std::memory_order_relaxed);
  poison(reinterpret_cast<char*>(c) + kHeaderBytes, kChunkBytes - kHeaderBytes);
  return c;
}

// The pages go back to the system; the addresses stay reserved, and read as zeros when the
// chunk is used again.
void release_pages(EmptyChunks& e, Chunk* c) noexcept {
  ::madvise(static_cast<void*>(c), kChunkBytes, MADV_DONTNEED);
  std::lock_guard guard(e.lock);
  e.released.push_back(c);  // within the room made when the chunk was carved
}

// Once a burst is over, the chunks kept ready beyond an eighth of the bound give their pages
// back too: the next large message pays a few page faults rather than every idle hour
// paying the memory.
constexpr std::size_t kIdleKeptChunks = kKeptChunks / 8;

std::atomic<std::uint64_t> idle_sheds{0};

void shed_ready_chunks() {
  EmptyChunks& e = empty_chunks();
  Chunk* shed = nullptr;
  {
    std::lock_guard guard(e.lock);
    if (e.ready_count > kIdleKeptChunks) idle_sheds.fetch_add(1, std::memory_order_relaxed);
    while (e.ready_count > kIdleKeptChunks) {
      Chunk* c = e.ready;
      e.ready = c->next;
      --e.ready_count;
      c->next = shed;
      shed = c;
    }
  }
  while (shed != nullptr) {
    Chunk* c = shed;
    shed = c->next;
    release_pages(e, c);
  }
}

// Runs once chunks have been handed back and none more have been for a while: sheds the ready
// chunks beyond the idle share and trims the general allocator, which large messages leave
// holding free memory too (long strings, read buffers). A burst that stays within the bound
// still leaves that free memory behind, so any chunk handed back counts, not only one beyond
// the bound.
class IdleTrimmer {
 public:
  void note_given_back() {
    bool wake = false;
    {
      std::lock_guard guard(lock_);
      last_ = std::chrono::steady_clock::now();
      // A trimmer already waiting for its quiet moment looks at the time again when its wait
      // ends; it need not be woken for every chunk of a burst.
      wake = !pending_;
      pending_ = true;
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    if (wake) wake_.notify_one();
  }

 private:
  static constexpr std::chrono::milliseconds kQuiet{500};

  [[noreturn]] void run() {
    std::unique_lock guard(lock_);
    for (;;) {
      wake_.wait(guard, [this] { return pending_; });
      // Wait for a quiet moment: no chunk handed back for kQuiet.
      while (std::chrono::steady_clock::now() - last_ < kQuiet) wake_.wait_until(guard, last_ + kQuiet);
      pending_ = false;
      guard.unlock();
      shed_ready_chunks();
      ::malloc_trim(0);
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::chrono::steady_clock::time_point last_{};
  bool pending_ = false;
  bool started_ = false;
};

IdleTrimmer& trimmer() {
  static IdleTrimmer* t = new IdleTrimmer;  // never destroyed: its thread outlives static objects
  return *t;
}

// Called by whoever brought the chunk's count to zero.
void give_back(Chunk* c) {
  EmptyChunks& e = empty_chunks();
  {
    std::lock_guard guard(e.lock);
    if (e.ready_count < kKeptChunks) {
      c->next = e.ready;
      e.ready = c;
      ++e.ready_count;
      c = nullptr;
    }
  }
  if (c == nullptr) {
    trimmer().note_given_back();
    return;
  }
  release_pages(e, c);
  trimmer().note_given_back();
}

void free_in_chunk(Chunk* c, std::int64_t blocks) noexcept {
  if (c->live.fetch_sub(blocks, std::memory_order_acq_rel) == blocks) give_back(c);
}

// The chunk a thread is filling. Trivially destructible, so that reaching it costs no
// initialisation check; the Closer below hands the chunk over when the thread ends.
struct Filling {
  char* next;
  char* end;
  Chunk* chunk;
  std::int64_t handed;  // blocks handed out of it so far
  int documents;        // documents being read on this thread now
  bool closed;
};

thread_local Filling filling{};

// What the outermost document being read on this thread has taken so far: the blocks it cut
// from each chunk it used before the present one, where it started in the present one, and the
// blocks of the general allocator it owns.
struct Segment {
  Chunk* chunk;
  std::int64_t blocks;
  const char* begin;  // where the blocks lie, one after the other
  const char* end;
};
struct Tally {
  std::vector<Segment> chunks;
  std::vector<void*> general;
  std::int64_t start = 0;       // filling.handed when the document began in the present chunk
  const char* begin = nullptr;  // filling.next then
  bool active = false;
  // A document read by a thread-local object's destructor after this one is gone goes
  // without chunks, and so without a tally.
  ~Tally() { filling.closed = true; }
};
thread_local Tally tally;

// Kept in the document's own chunk; what release_document frees.
struct DocumentRecord {
  std::vector<Segment> chunks;
  std::vector<void*> general;
};

// Trees of fewer blocks are torn down faster by their destructors than a record is made.
constexpr std::int64_t kRecordedBlocks = 64;

inline void note_segment() {
  if (tally.active && filling.chunk != nullptr && filling.handed > tally.start) {
    tally.chunks.push_back(Segment{filling.chunk, filling.handed - tally.start, tally.begin, filling.next});
  }
  tally.start = 0;
}

// Stops filling the thread's chunk: its count then stands for the blocks still in use alone,
// and the chunk is given back once they are freed (at once, if they already are).
void retire_chunk() noexcept {
  if (filling.chunk == nullptr) return;
  Chunk* c = filling.chunk;
  filling.chunk = nullptr;
  filling.next = filling.end = nullptr;
  free_in_chunk(c, kOpenBias - filling.handed);
  filling.handed = 0;
}

struct Closer {
  bool armed = false;
  ~Closer() {
    filling.closed = true;
    retire_chunk();
  }
};

// Touched once per thread, when the thread first takes a chunk, so that the chunk is handed
// over when it ends.
thread_local Closer closer;

inline bool in_region(const void* block) noexcept {
  const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(block);
  return p - region.base.load(std::memory_order_relaxed) < region.bytes.load(std::memory_order_relaxed);
}

void* allocate_in_chunk(std::size_t size) {
  if (filling.closed) return nullptr;
  note_segment();
  retire_chunk();
  Chunk* c = take_chunk();
  if (c == nullptr) return nullptr;
  closer.armed = true;
  filling.chunk = c;
  filling.next = reinterpret_cast<char*>(c) + kHeaderBytes;
  filling.end = reinterpret_cast<char*>(c) + kChunkBytes;
  filling.handed = 1;
  char* p = filling.next;
  tally.begin = p;
  filling.next += size;
  unpoison(p, size);
  return p;
}

}  // namespace

namespace {

void* allocate_general(std::size_t bytes) {
  void* p = ::operator new(bytes == 0 ? 1 : bytes);
  if (!filling.closed && tally.active) {
    try {
      tally.general.push_back(p);
    } catch (...) {
      ::operator delete(p);
      throw;
    }
  }
  return p;
}

}  // namespace

void* tree_allocate(std::size_t bytes) {
  // Only the outermost document takes from chunks; one read inside it uses the general
  // allocator, so that the outer document's tally stays its own.
  if (filling.documents != 1) return ::operator new(bytes == 0 ? 1 : bytes);
  if (bytes > kLargest) return allocate_general(bytes);
  const std::size_t size = bytes == 0 ? kGranule : (bytes + kGranule - 1) & ~(kGranule - 1);
  if (static_cast<std::size_t>(filling.end - filling.next) >= size) {
    char* p = filling.next;
    filling.next += size;
    ++filling.handed;
    unpoison(p, size);
    return p;
  }
  if (void* p = allocate_in_chunk(size)) return p;
  return allocate_general(size);
}

void tree_deallocate(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes <= kLargest && in_region(block)) {
    check_in_use(block, "by itself");
    poison(block, bytes == 0 ? kGranule : (bytes + kGranule - 1) & ~(kGranule - 1));
    free_in_chunk(reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(kChunkBytes - 1)), 1);
    return;
  }
  ::operator delete(block);
}

DocumentScope::DocumentScope() noexcept : outermost_(++filling.documents == 1 && !filling.closed) {
  if (!outermost_) return;
  tally.chunks.clear();
  tally.general.clear();
  tally.start = filling.handed;
  tally.begin = filling.next;
  tally.active = true;
}

DocumentScope::~DocumentScope() {
  if (outermost_) {
    tally.active = false;
    tally.chunks.clear();
    tally.general.clear();
    // A large document's lists are not kept for the next one.
    if (tally.chunks.capacity() > 1024) std::vector<Segment>().swap(tally.chunks);
    if (tally.general.capacity() > 4096) std::vector<void*>().swap(tally.general);
  }
  --filling.documents;
}

void DocumentScope::note_buffer(const void* block) {
  if (outermost_) tally.general.push_back(const_cast<void*>(block));
}

std::uint32_t DocumentScope::finish() {
  if (!outermost_ || !tally.active || !recordable_) return 0;
  std::int64_t blocks = filling.chunk != nullptr ? filling.handed - tally.start : 0;
  for (const Segment& s : tally.chunks) blocks += s.blocks;
  if (blocks < kRecordedBlocks) return 0;
  // The record is a block of the document itself, so it is counted, and freed, with the rest.
  void* at = tree_allocate(sizeof(DocumentRecord));
  if (!in_region(at)) {
    // Only when the chunks are used up: the tree is then released the usual way.
    tally.general.pop_back();
    ::operator delete(at);
    return 0;
  }
  note_segment();
  auto* record = ::new (at) DocumentRecord{std::move(tally.chunks), std::move(tally.general)};
  tally.active = false;
  const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(record) - region.base.load(std::memory_order_relaxed);
  return static_cast<std::uint32_t>(offset / kGranule);
}

namespace {
DocumentRecord* record_of(std::uint32_t id) noexcept {
  return reinterpret_cast<DocumentRecord*>(region.base.load(std::memory_order_relaxed) + std::uintptr_t{id} * kGranule);
}
Chunk* chunk_of(const void* block) noexcept {
  return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(kChunkBytes - 1));
}
}  // namespace

void release_document(std::uint32_t id) noexcept {
  DocumentRecord* record = record_of(id);
  for (const Segment& s : record->chunks) check_range_in_use(s.begin, s.end, "by itself, then with its document");
  std::vector<Segment> chunks = std::move(record->chunks);
  std::vector<void*> general = std::move(record->general);
  record->~DocumentRecord();
  for (void* block : general) ::operator delete(block);
  for (const Segment& s : chunks) {
    poison(s.begin, static_cast<std::size_t>(s.end - s.begin));
    free_in_chunk(s.chunk, s.blocks);
  }
}

void forget_document(std::uint32_t id) noexcept {
  DocumentRecord* record = record_of(id);
  record->~DocumentRecord();
  poison(record, (sizeof(DocumentRecord) + kGranule - 1) & ~(kGranule - 1));
  free_in_chunk(chunk_of(record), 1);
}

std::size_t tree_kept_bytes() noexcept {
  EmptyChunks& e = empty_chunks();
  std::lock_guard guard(e.lock);
  return e.ready_count * kChunkBytes;
}

std::uint64_t tree_idle_sheds() noexcept {
  // Read under the lock the shed counts under, so that a count read after a step's last
  // kept-bytes reading covers every shed before it.
  EmptyChunks& e = empty_chunks();
  std::lock_guard guard(e.lock);
  return idle_sheds.load(std::memory_order_relaxed);
}

bool tree_from_chunk(const void* block) noexcept { return in_region(block); }

}  // namespace scrivanta::protocol::json::detail
