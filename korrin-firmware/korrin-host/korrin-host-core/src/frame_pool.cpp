#include "scrivanta/korrin_host_core/frame_pool.hpp"

#include <atomic>
#include <cstring>

namespace korrin::host {
namespace {

constexpr std::uint64_t kNoSlot = 0;  // slot numbers are stored plus one

// The stack head and each slot's link: a slot number (plus one) and the slot's tag.
struct alignas(16) TaggedRef {
  std::uint64_t slot_plus_one = kNoSlot;
  std::uint64_t tag = 0;
};

}  // namespace

struct FramePool::Impl {
  struct alignas(64) Slot {
    FrameSlotContent content;
    std::atomic<std::uint32_t> refs{0};
    std::atomic<std::uint64_t> tag{0};
    std::atomic<TaggedRef> next{};
  };

  Slot slots[kFramePoolSlots];
  std::atomic<TaggedRef> head{};
  std::atomic<std::size_t> free_count{0};

  void push(std::size_t index) {
    Slot& slot = slots[index];
    TaggedRef mine{index + 1, slot.tag.load(std::memory_order_relaxed)};
    TaggedRef current = head.load(std::memory_order_acquire);
    do {
      slot.next.store(current, std::memory_order_relaxed);
    } while (!head.compare_exchange_weak(current, mine, std::memory_order_release, std::memory_order_acquire));
    free_count.fetch_add(1, std::memory_order_relaxed);
  }

  // The slot number and its new tag, or none when the stack is empty.
  std::optional<std::pair<std::size_t, std::uint64_t>> pop() {
    TaggedRef current = head.load(std::memory_order_acquire);
    for (;;) {
      if (current.slot_plus_one == kNoSlot) return std::nullopt;
      Slot& slot = slots[current.slot_plus_one - 1];
      TaggedRef next = slot.next.load(std::memory_order_relaxed);
      if (head.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
        std::uint64_t tag = slot.tag.load(std::memory_order_relaxed) + 1;
        if (tag == 0) tag = 1;
        slot.tag.store(tag, std::memory_order_relaxed);
        free_count.fetch_sub(1, std::memory_order_relaxed);
        return std::make_pair(static_cast<std::size_t>(current.slot_plus_one - 1), tag);
      }
    }
  }
};

FramePool& FramePool::global() {
  static FramePool pool;
  return pool;
}

FramePool::FramePool() : impl_(new Impl) {
  for (std::size_t i = kFramePoolSlots; i-- > 0;) impl_->push(i);
}

FramePool::~FramePool() { delete impl_; }

std::optional<PooledFrame> FramePool::alloc(const FrameSlotContent& content) {
  auto taken = impl_->pop();
  if (!taken) return std::nullopt;
  auto& slot = impl_->slots[taken->first];
  std::memcpy(&slot.content, &content, sizeof(FrameSlotContent));
  slot.refs.store(1, std::memory_order_release);
  return PooledFrame(this, taken->first, taken->second);
}

std::optional<PooledFrame> FramePool::alloc_frame(std::span<const std::uint8_t> frame) {
  if (frame.size() > kFrameSlotBytes) return std::nullopt;
  auto taken = impl_->pop();
  if (!taken) return std::nullopt;
  auto& slot = impl_->slots[taken->first];
  slot.content.length = frame.size();
  if (!frame.empty()) std::memcpy(slot.content.bytes.data(), frame.data(), frame.size());
  slot.refs.store(1, std::memory_order_release);
  return PooledFrame(this, taken->first, taken->second);
}

void FramePool::release(std::size_t slot, std::uint64_t tag) {
  if (slot >= kFramePoolSlots) return;
  // A stale handle (its slot was taken again since) must not free the new holder's slot.
  if (impl_->slots[slot].tag.load(std::memory_order_relaxed) != tag) return;
  impl_->push(slot);
}

std::size_t FramePool::free_slots() const { return impl_->free_count.load(std::memory_order_relaxed); }

PooledFrame::PooledFrame(PooledFrame&& other) noexcept : pool_(other.pool_), slot_(other.slot_), tag_(other.tag_) {
  other.pool_ = nullptr;
}

PooledFrame& PooledFrame::operator=(PooledFrame&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = other.pool_;
    slot_ = other.slot_;
    tag_ = other.tag_;
    other.pool_ = nullptr;
  }
  return *this;
}

PooledFrame::~PooledFrame() { reset(); }

void PooledFrame::reset() {
  if (!pool_) return;
  FramePool* pool = pool_;
  pool_ = nullptr;
  auto& slot = pool->impl_->slots[slot_];
  if (slot.refs.fetch_sub(1, std::memory_order_acq_rel) == 1) pool->release(slot_, tag_);
}

PooledFrame PooledFrame::clone() const {
  if (!pool_) return {};
  pool_->impl_->slots[slot_].refs.fetch_add(1, std::memory_order_relaxed);
  return PooledFrame(pool_, slot_, tag_);
}

std::span<const std::uint8_t> PooledFrame::bytes() const {
  if (!pool_) return {};
  const auto& content = pool_->impl_->slots[slot_].content;
  std::size_t length = content.length > kFrameSlotBytes ? kFrameSlotBytes : static_cast<std::size_t>(content.length);
  return {content.bytes.data(), length};
}

}  // namespace korrin::host
