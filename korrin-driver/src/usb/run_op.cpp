/*
 * Gives device operations their texts and log lines: time limits become readable, exchange errors
 * become operation errors, and dropped notifications are counted with a rationed warning.
 */
#include "scrivanta/korrin_driver/run_op.hpp"

#include <fmt/format.h>

#include "scrivanta/korrin_driver/drop_tally.hpp"

namespace scrivanta::korrin_driver {

// Picks the unit by size: 2 s gives 2s, 1500 ms gives 1.5s and 250 ms gives 250ms. Whole numbers
// stay in integer arithmetic.
std::string limit_text(std::chrono::nanoseconds limit) {
  const auto ns = limit.count();
  if (ns >= 1'000'000'000) {
    if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
    return fmt::format("{}s", static_cast<double>(ns) / 1e9);
  }
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
}

dd::OperationError exchange_failure(std::string_view prefix, ExchangeError error) {
  // This arm already holds a complete message, so the prefix is left out.
  if (auto* own = std::get_if<dd::OperationError>(&error)) return std::move(*own);
  return dd::message_error(fmt::format("{}: {}", prefix, std::get<korrin::host::HostError>(error).full_display()));
}

void log_op_failure(std::string_view label, const dd::trace::TraceId& trace_id, const std::string& error) {
  dd::trace::log(
      platform::LogLevel::Debug, kUsbTarget, "device op failed",
      {{"op", label}, {"trace_id", trace_id ? std::string_view(*trace_id) : std::string_view("-")}, {"error", error}});
}

// Starting two seconds in the past lets the very first drop warn at once.
DropTally::DropTally(std::string_view stream, runtime::Clock& clock)
    : stream_(stream), clock_(&clock), last_warning_(clock.now() - std::chrono::seconds(2)) {}

void note_dropped_notification(DropTally& tally, std::string_view latest) {
  ++tally.dropped_total_;
  const auto now = tally.clock_->now();
  // The gap is cut to whole seconds, so it must reach 2 s: 1.9 s counts as 1 and stays quiet,
  // while the total still grows.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - tally.last_warning_).count() > 1) {
    dd::trace::log(platform::LogLevel::Warn, kUsbTarget,
                   "dropping notification events under backpressure (consumer not keeping up)",
                   {{"stream", tally.stream_}, {"dropped_total", tally.dropped_total_}, {"latest", latest}});
    tally.last_warning_ = now;
  }
}

}  // namespace scrivanta::korrin_driver
