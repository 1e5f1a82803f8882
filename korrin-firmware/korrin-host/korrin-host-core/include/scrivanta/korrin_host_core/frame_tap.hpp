#pragma once

// The process-wide frame tap: when the service installs one, every frame a link writes or
// receives is reported to it with the operation context of the caller that caused it. Without a
// tap each frame costs one flag read.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korrin::host {

enum class FrameDirection : std::uint8_t { Outbound = 0, Inbound = 1 };

// The operation context of a frame: shared text, null when there is none.
using TapContext = std::shared_ptr<const std::string>;

struct TapStamp {
  std::uint64_t id = 0;
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

struct FrameTapEvent {
  std::uint64_t at_seconds = 0;  // wall-clock time
  std::uint32_t at_nanoseconds = 0;
  std::vector<std::uint8_t> bytes;  // header, payload and CRC, without COBS
  std::optional<std::string> context;
  std::uint64_t id = 0;
  FrameDirection direction = FrameDirection::Outbound;
};

class FrameTap {
 public:
  virtual ~FrameTap() = default;
  // Must return promptly; called on link tasks.
  virtual void record(const FrameTapEvent& event) = 0;
};

class TapContextProvider {
 public:
  virtual ~TapContextProvider() = default;
  // The operation context of the calling task, or null outside any.
  virtual TapContext current_context() const = 0;
};

// Stores the sink (replacing any earlier one) and marks the tap installed for good.
void set_frame_tap(std::shared_ptr<FrameTap> tap);
void set_context_provider(std::shared_ptr<TapContextProvider> provider);
bool tap_installed();
// Null when no tap is installed or no provider is stored.
TapContext current_context();
// The next event id (one process-wide counter from 0) and the wall-clock time now.
TapStamp take_stamp();
// Reports one frame to the sink, when a tap is installed and a sink stored.
void emit(FrameDirection direction, std::span<const std::uint8_t> bytes, const TapContext& context,
          const TapStamp& stamp);

}  // namespace korrin::host
