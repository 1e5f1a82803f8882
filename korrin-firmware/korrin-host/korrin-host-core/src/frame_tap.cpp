#include "scrivanta/korrin_host_core/frame_tap.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>

namespace korrin::host {
namespace {

struct TapCells {
  std::shared_mutex tap_lock;
  std::shared_ptr<FrameTap> tap;
  std::shared_mutex provider_lock;
  std::shared_ptr<TapContextProvider> provider;
};

TapCells& cells() {
  static TapCells c;
  return c;
}

std::atomic<bool> installed{false};
std::atomic<std::uint64_t> next_stamp_id{0};

}  // namespace

void set_frame_tap(std::shared_ptr<FrameTap> tap) {
  std::shared_ptr<FrameTap> previous;
  {
    std::unique_lock lock(cells().tap_lock);
    previous = std::move(cells().tap);
    cells().tap = std::move(tap);
  }
  installed.store(true, std::memory_order_release);
}

void set_context_provider(std::shared_ptr<TapContextProvider> provider) {
  std::unique_lock lock(cells().provider_lock);
  cells().provider = std::move(provider);
}

bool tap_installed() { return installed.load(std::memory_order_acquire); }

TapContext current_context() {
  if (!tap_installed()) return nullptr;
  std::shared_lock lock(cells().provider_lock);
  if (!cells().provider) return nullptr;
  return cells().provider->current_context();
}

TapStamp take_stamp() {
  TapStamp stamp;
  stamp.id = next_stamp_id.fetch_add(1, std::memory_order_relaxed);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanos > 0) {
    stamp.seconds = static_cast<std::uint64_t>(nanos / 1'000'000'000);
    stamp.nanoseconds = static_cast<std::uint32_t>(nanos % 1'000'000'000);
  }
  return stamp;
}

void emit(FrameDirection direction, std::span<const std::uint8_t> bytes, const TapContext& context,
          const TapStamp& stamp) {
  if (!tap_installed()) return;
  std::shared_lock lock(cells().tap_lock);
  if (!cells().tap) return;
  FrameTapEvent event;
  event.at_seconds = stamp.seconds;
  event.at_nanoseconds = stamp.nanoseconds;
  event.bytes.assign(bytes.begin(), bytes.end());
  if (context) event.context = *context;
  event.id = stamp.id;
  event.direction = direction;
  cells().tap->record(event);
}

}  // namespace korrin::host
