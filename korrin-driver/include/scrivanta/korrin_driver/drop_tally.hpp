#pragma once

// The drop counter of one notification stream: a full consumer queue costs the event, never the
// link, and the loss is reported at most once every 2 s per stream.

#include <cstdint>
#include <string>
#include <string_view>

#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::korrin_driver {

class DropTally {
 public:
  // The last warning is set 2 s in the past, so the first drop is reported at once.
  DropTally(std::string_view stream, runtime::Clock& clock);

  std::string_view stream() const { return stream_; }
  std::uint64_t dropped_total() const { return dropped_total_; }

 private:
  friend void note_dropped_notification(DropTally& tally, std::string_view latest);

  std::string stream_;
  runtime::Clock* clock_;
  std::uint64_t dropped_total_ = 0;
  runtime::Clock::time_point last_warning_;
};

// Counts one dropped event (`latest`, already as text) and warns "dropping notification events
// under backpressure (consumer not keeping up)" when 2 whole seconds have passed since the last
// warning.
void note_dropped_notification(DropTally& tally, std::string_view latest);

}  // namespace scrivanta::korrin_driver
