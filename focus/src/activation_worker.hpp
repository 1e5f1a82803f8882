#pragma once
// The body of one activation, kept in a file of its own: inlined into the spawning coroutine,
// GCC 12 pairs the worker frame's allocation with a mismatched deallocation in its warnings.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/focus/activation.hpp"

namespace scrivanta::focus::detail {

// The worker's hold on the gate. It lives in the worker's frame, so the gate opens again on every
// way the worker can end: its last step, an exception, an abort, or the runtime dropping it
// before it ever ran.
class GateHold {
 public:
  explicit GateHold(ActivationGate gate) : gate_(std::move(gate)) {}
  GateHold(GateHold&& other) noexcept : gate_(std::move(other.gate_)) {}
  GateHold& operator=(GateHold&&) = delete;
  ~GateHold() { release(); }

  void release() noexcept {
    if (gate_) gate_->store(false, std::memory_order_release);
    gate_.reset();
  }

 private:
  ActivationGate gate_;
};

// Runs the activation: for a reference, makes the matching profile active first (or reports
// why it could not), then toggles. Opens the gate, then sends the report.
boost::asio::awaitable<void> activation_worker(ActivationContext context, std::optional<std::string> reference,
                                               std::optional<std::string> device_id, StartedSender started,
                                               runtime::OneshotSender<ActivationReport> report, GateHold hold);

}  // namespace scrivanta::focus::detail
