// The per-thread reuse of array and object buffers: what a thread keeps, its bound, and
// trees that are built on one thread and torn down on another.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/tree_allocator.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace json = scrivanta::protocol::json;
namespace detail = scrivanta::protocol::json::detail;

namespace {

class TreeAllocator : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!detail::tree_pool_enabled()) GTEST_SKIP() << "this build hands every block to the general allocator";
  }
};

// A message of `devices` objects, each with a few nested records.
std::string message(int devices) {
  std::string text = "[";
  for (int d = 0; d < devices; ++d) {
    if (d) text += ',';
    text +=
        R"({"id":"korrin:)" + std::to_string(d) +
        R"(","layers":[{"index":0,"bindings":[{"position":1,"action":{"kind":"text","text":"a\"b"}}]}],"battery":51.5})";
  }
  return text + "]";
}

TEST_F(TreeAllocator, AFreedBufferIsHandedOutAgainForTheNextOfItsSize) {
  json::TreeAllocator<char> alloc;
  char* first = alloc.allocate(120);
  alloc.deallocate(first, 120);
  // 120 and 128 bytes fall in the same 16-byte class.
  char* again = alloc.allocate(128);
  EXPECT_EQ(again, first);
  char* fresh = alloc.allocate(128);
  EXPECT_NE(fresh, first);
  alloc.deallocate(again, 128);
  alloc.deallocate(fresh, 128);
}

TEST_F(TreeAllocator, LargeBuffersAreNotKept) {
  const std::size_t before = detail::tree_cached_bytes();
  json::TreeAllocator<char> alloc;
  char* big = alloc.allocate(2049);
  alloc.deallocate(big, 2049);
  EXPECT_EQ(detail::tree_cached_bytes(), before);
  char* edge = alloc.allocate(2048);
  alloc.deallocate(edge, 2048);
  EXPECT_EQ(detail::tree_cached_bytes(), before + 2048);
}

TEST_F(TreeAllocator, AThreadKeepsAtMostEightMebibytes) {
  std::size_t kept = 0;
  std::thread([&] {
    json::TreeAllocator<char> alloc;
    std::vector<char*> blocks;
    for (int k = 0; k < 12 * 1024; ++k) blocks.push_back(alloc.allocate(1024));  // 12 MiB
    for (char* b : blocks) alloc.deallocate(b, 1024);
    kept = detail::tree_cached_bytes();
    // What is kept is handed out again before anything new is asked of the general allocator.
    std::vector<char*> again;
    for (int k = 0; k < 8 * 1024; ++k) again.push_back(alloc.allocate(1024));
    EXPECT_EQ(detail::tree_cached_bytes(), 0u);
    for (char* b : again) alloc.deallocate(b, 1024);
  }).join();
  EXPECT_EQ(kept, std::size_t{8} << 20);
}

TEST_F(TreeAllocator, TreesMadeOnOneThreadAreFreedOnAnotherAndItKeepsTheirBuffers) {
  const std::string text = message(200);
  json::Value tree = *json::parse(text);
  std::size_t kept = 0;
  std::thread([&] {
    const std::size_t before = detail::tree_cached_bytes();
    json::Value gone = std::move(tree);
    gone = json::Value();
    kept = detail::tree_cached_bytes() - before;
  }).join();
  EXPECT_GT(kept, 200u * 5 * 32);
}

// Each worker parses, hands its tree to the next worker through a slot and destroys the
// tree it was handed, so that every buffer is freed on a thread that did not make it; each
// thread then ends with its lists full. The trees must come through intact.
TEST(TreeAllocatorThreads, TreesPassedBetweenThreadsStayIntact) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 60;
  const std::string text = message(40);
  const std::string expected = json::to_text(*json::parse(text));
  std::vector<json::Value> slots(kThreads);
  std::vector<std::atomic<bool>> full(kThreads);
  std::atomic<int> faults{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const int next = (t + 1) % kThreads;
      for (int r = 0; r < kRounds; ++r) {
        json::Value mine = *json::parse(text);
        while (full[next].load(std::memory_order_acquire)) std::this_thread::yield();
        slots[next] = std::move(mine);
        full[next].store(true, std::memory_order_release);
        while (!full[t].load(std::memory_order_acquire)) std::this_thread::yield();
        json::Value handed = std::move(slots[t]);
        full[t].store(false, std::memory_order_release);
        if (json::to_text(handed) != expected) faults.fetch_add(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(faults.load(), 0);
}

// A value owned by a thread-local object may outlive the thread's lists: its buffers must
// then go straight back to the general allocator, not into lists nobody will empty.
std::atomic<int> kept_after_close{-1};

struct HeldUntilThreadEnd {
  json::Value value;
  ~HeldUntilThreadEnd() {
    value = json::Value();
    kept_after_close.store(static_cast<int>(detail::tree_cached_bytes()));
  }
};
thread_local HeldUntilThreadEnd held;

TEST_F(TreeAllocator, ValuesDestroyedAfterTheThreadsListsAreClosedAreFreed) {
  const std::string text = message(20);
  std::thread([&] {
    // `held` is made before the thread first keeps a block, so it is destroyed after the
    // lists are emptied and closed.
    held.value = json::Value();
    json::Value first = *json::parse(text);
    first = json::Value();
    EXPECT_GT(detail::tree_cached_bytes(), 0u);
    held.value = *json::parse(text);
  }).join();
  EXPECT_EQ(kept_after_close.load(), 0);
}

}  // namespace
