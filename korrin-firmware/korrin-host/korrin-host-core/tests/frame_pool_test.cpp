// The process-wide inbound frame pool: its bound, reference counting and the lock-free stack
// under contention.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "scrivanta/korrin_host_core/frame_pool.hpp"

namespace korrin::host {
namespace {

// The global pool is shared by the whole process, so the test starts by checking that it is full
// and ends with every slot given back.
TEST(FramePool, HoldsThirtyTwoSlotsAndReturnsThemWithTheLastReference) {
  FramePool& pool = FramePool::global();
  ASSERT_EQ(pool.free_slots(), kFramePoolSlots);
  std::vector<PooledFrame> held;
  for (std::size_t i = 0; i < kFramePoolSlots; ++i) {
    // This byte is gone after each pass, yet slot 5 still reads 5 further down, so the pool must
    // hold a copy and not the span.
    const std::uint8_t byte = static_cast<std::uint8_t>(i);
    auto slot = pool.alloc_frame(std::span<const std::uint8_t>(&byte, 1));
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  // With all slots taken, allocation returns an empty result and does not wait.
  EXPECT_FALSE(pool.alloc_frame(std::vector<std::uint8_t>{1}));
  PooledFrame extra = held[5].clone();
  held[5].reset();
  EXPECT_EQ(pool.free_slots(), 0u) << "a second reference keeps the slot";
  EXPECT_EQ(extra.bytes()[0], 5);
  extra.reset();
  EXPECT_EQ(pool.free_slots(), 1u);
  held.clear();
  EXPECT_EQ(pool.free_slots(), kFramePoolSlots);
  // All slots are free again at this point, so the refusal can only come from the length of 513.
  EXPECT_FALSE(pool.alloc_frame(std::vector<std::uint8_t>(513, 0))) << "longer than a slot";
}

TEST(FramePool, FullSlotCopiesLengthAndBytesAsOneBlock) {
  FrameSlotContent content;
  content.length = 512;
  content.bytes.fill(0x5A);
  auto slot = FramePool::global().alloc(content);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->bytes().size(), 512u);
  EXPECT_EQ(slot->bytes()[511], 0x5A);
}

TEST(FramePool, ConcurrentTakersNeverShareASlot) {
  FramePool pool;
  std::atomic<int> owners[kFramePoolSlots] = {};
  std::atomic<bool> shared_slot{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        const std::uint8_t byte = static_cast<std::uint8_t>(t);
        // A taker may find the pool empty, which is no failure here; it just tries again.
        auto slot = pool.alloc_frame(std::span<const std::uint8_t>(&byte, 1));
        if (!slot) continue;
        // A count other than 0 before the add means another thread holds this slot at the same
        // time.
        if (owners[slot->slot()].fetch_add(1) != 0) shared_slot = true;
        if (slot->bytes()[0] != byte) shared_slot = true;
        // The count must drop before the handle is destroyed at the end of the pass. In the other
        // order, the next owner could take the slot while it is still counted and raise a false
        // alarm.
        owners[slot->slot()].fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(shared_slot);
  EXPECT_EQ(pool.free_slots(), kFramePoolSlots);
}

}  // namespace
}  // namespace korrin::host
