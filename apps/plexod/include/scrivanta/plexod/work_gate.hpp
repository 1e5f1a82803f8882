#pragma once
// Long operations that a lifecycle preparation and the managed stop wait for: firmware installs
// and offline updates of drafting devices. Each kind has one gate, the update coordinator that
// system.prepareForLifecycle examines. The family that runs the work takes a ticket for each
// operation; an accepted preparation closes the gates, after which no new ticket is handed out,
// so nothing new starts before the stop.
//
//   auto ticket = gate->try_begin();      // none once the gate is closed
//   if (!ticket) return refused("Plexo is preparing to restart or update");
//   ... install ...                       // the ticket ends the operation when it goes

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "scrivanta/ipc_server/lifecycle.hpp"

namespace scrivanta::plexod {

class WorkGate final : public ipc_server::lifecycle::UpdateCoordinator, public std::enable_shared_from_this<WorkGate> {
 public:
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : gate_(std::move(other.gate_)) {}
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket();

   private:
    friend class WorkGate;
    explicit Ticket(std::shared_ptr<WorkGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<WorkGate> gate_;
  };

  static std::shared_ptr<WorkGate> create() { return std::shared_ptr<WorkGate>(new WorkGate()); }

  // A ticket for one more operation, or none when the gate is closed.
  std::optional<Ticket> try_begin();

  // The operations running now.
  std::uint64_t active() const;
  bool is_accepting() const;
  // In one step under the gate's lock: counts the running operations and stays open while any
  // runs, closes when none does. An operation taking its ticket meanwhile is either counted or
  // finds the gate closed.
  std::uint64_t count_and_close_if_idle();
  void open();

  boost::asio::awaitable<std::uint64_t> count_active_and_close_if_idle() override;
  boost::asio::awaitable<void> reopen() override;

 private:
  WorkGate() = default;
  void end_one();

  mutable std::mutex mutex_;
  std::uint64_t active_ = 0;
  bool accepting_ = true;
};

}  // namespace scrivanta::plexod
