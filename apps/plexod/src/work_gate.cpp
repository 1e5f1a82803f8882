#include "scrivanta/plexod/work_gate.hpp"

namespace scrivanta::plexod {

WorkGate::Ticket::~Ticket() {
  if (gate_) gate_->end_one();
}

std::optional<WorkGate::Ticket> WorkGate::try_begin() {
  std::lock_guard lock(mutex_);
  if (closing_) return std::nullopt;
  ++active_;
  return Ticket(shared_from_this());
}

std::uint64_t WorkGate::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::uint64_t WorkGate::close_and_count() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  return active_;
}

bool WorkGate::is_closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

void WorkGate::end_one() {
  std::lock_guard lock(mutex_);
  if (active_ > 0) --active_;
}

}  // namespace scrivanta::plexod
