#pragma once

// The process-wide pool of inbound frame slots. Every link (USB, Bluetooth LE, channel, and the
// drafting devices' links) collects a received frame into a slot, so at most 32 received frames
// wait undecoded at once in the whole process and nothing is allocated before decoding. Free
// slots form a lock-free stack whose head is a (slot, tag) pair replaced by one 128-bit
// compare-and-exchange; the tag changes every time a slot is taken, so a slot taken and put back
// between a thread's load of the head and its exchange is seen as a changed head.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korrin::host {

inline constexpr std::size_t kFramePoolSlots = 32;
inline constexpr std::size_t kFrameSlotBytes = 512;

// One slot's content: the frame length followed by the frame bytes, 520 bytes in all.
struct FrameSlotContent {
  std::uint64_t length = 0;
  std::array<std::uint8_t, kFrameSlotBytes> bytes{};
};
static_assert(sizeof(FrameSlotContent) == 520);

class FramePool;

// A reference to one filled slot. The slot returns to the pool when the last reference goes.
class PooledFrame {
 public:
  PooledFrame() = default;
  PooledFrame(PooledFrame&& other) noexcept;
  PooledFrame& operator=(PooledFrame&& other) noexcept;
  PooledFrame(const PooledFrame&) = delete;
  PooledFrame& operator=(const PooledFrame&) = delete;
  ~PooledFrame();

  // A second reference to the same slot.
  PooledFrame clone() const;
  // The frame bytes (the first `length` bytes of the slot).
  std::span<const std::uint8_t> bytes() const;
  std::uint64_t tag() const { return tag_; }
  std::size_t slot() const { return slot_; }
  explicit operator bool() const { return pool_ != nullptr; }
  // Returns the slot now (when this was the last reference).
  void reset();

 private:
  friend class FramePool;
  PooledFrame(FramePool* pool, std::size_t slot, std::uint64_t tag) : pool_(pool), slot_(slot), tag_(tag) {}
  FramePool* pool_ = nullptr;
  std::size_t slot_ = 0;
  std::uint64_t tag_ = 0;
};

class FramePool {
 public:
  // The pool of the process, filled with its 32 slots on first use.
  static FramePool& global();

  FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  ~FramePool();

  // Takes a free slot and copies the 520-byte content into it as one block; none when every slot
  // is held.
  std::optional<PooledFrame> alloc(const FrameSlotContent& content);
  // Same, for a frame of at most 512 bytes; none also when the frame is longer.
  std::optional<PooledFrame> alloc_frame(std::span<const std::uint8_t> frame);
  // Puts a slot whose last reference was dropped back on the free stack.
  void release(std::size_t slot, std::uint64_t tag);

  // Slots on the free stack right now (a snapshot; for diagnostics and tests).
  std::size_t free_slots() const;

 private:
  friend class PooledFrame;
  struct Impl;
  Impl* impl_;
};

}  // namespace korrin::host
