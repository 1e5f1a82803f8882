#pragma once
// Long operations that a lifecycle preparation and the managed stop wait for: firmware installs
// and offline updates of drafting devices. Each kind has one gate. The family that runs the work
// takes a ticket for each operation; the lifecycle preparation closes the gates, after which no
// new ticket is handed out, so the running operations drain and nothing new starts before the
// stop.
//
//   auto ticket = gate->try_begin();      // none once the gate is closing
//   if (!ticket) return refused("Plexo is preparing to restart or update");
//   ... install ...                       // the ticket ends the operation when it goes

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace scrivanta::plexod {

// What the lifecycle preparation and the managed stop need of a kind of long operation.
class ActiveWork {
 public:
  virtual ~ActiveWork() = default;
  // The operations running now.
  virtual std::uint64_t active() const = 0;
  // Refuses new operations from now on and answers how many run, both in one step.
  virtual std::uint64_t close_and_count() = 0;
  virtual bool is_closing() const = 0;
};

class WorkGate final : public ActiveWork, public std::enable_shared_from_this<WorkGate> {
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

  // A ticket for one more operation, or none when the gate is closing.
  std::optional<Ticket> try_begin();

  std::uint64_t active() const override;
  std::uint64_t close_and_count() override;
  bool is_closing() const override;

 private:
  WorkGate() = default;
  void end_one();

  mutable std::mutex mutex_;
  std::uint64_t active_ = 0;
  bool closing_ = false;
};

}  // namespace scrivanta::plexod
