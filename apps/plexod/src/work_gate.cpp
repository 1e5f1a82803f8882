/*
 * Counts running pieces of work and refuses new ones once closed; each ticket holds one count
 * until it is destroyed, and one mutex guards both the count and the flag.
 */
#include "scrivanta/plexod/work_gate.hpp"

namespace scrivanta::plexod {

WorkGate::Ticket::~Ticket() {
  if (gate_) gate_->end_one();
}

std::optional<WorkGate::Ticket> WorkGate::try_begin() {
  std::lock_guard lock(mutex_);
  if (!accepting_) return std::nullopt;
  ++active_;
  return Ticket(shared_from_this());
}

std::uint64_t WorkGate::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

bool WorkGate::is_accepting() const {
  std::lock_guard lock(mutex_);
  return accepting_;
}

std::uint64_t WorkGate::count_and_close_if_idle() {
  std::lock_guard lock(mutex_);
  // Closes only at zero: with 2 active it stays open and returns 2. Sharing the lock with
  // try_begin() lets no work start between count and close.
  accepting_ = active_ != 0;
  return active_;
}

void WorkGate::open() {
  std::lock_guard lock(mutex_);
  accepting_ = true;
}

boost::asio::awaitable<std::uint64_t> WorkGate::count_active_and_close_if_idle() {
  co_return count_and_close_if_idle();
}

boost::asio::awaitable<void> WorkGate::reopen() {
  open();
  co_return;
}

void WorkGate::end_one() {
  std::lock_guard lock(mutex_);
  if (active_ > 0) --active_;
}

}  // namespace scrivanta::plexod
