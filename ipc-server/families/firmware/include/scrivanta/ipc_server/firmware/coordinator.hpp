#pragma once
// The firmware update coordinator: which devices have an install running (their claims), whether
// new installs are accepted (a lifecycle preparation closes it), and the latest progress event
// of each device's install.
//
//   auto coordinator = FirmwareUpdateCoordinator::create(executor);
//   {
//     auto locked = co_await coordinator->lock_claims();        // the install guard
//     if (!locked.accepting()) return refused();
//     locked.claims().insert_or_assign(device_id, spawn_install_task(...));
//   }
//   release_install_claim(coordinator, device_id);               // when the install has ended
//
// The install guard is an asynchronous mutex held only while a start checks `accepting` and
// records its task; the records sit under a plain mutex held for one insert or one lookup.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/api/firmware_results.hpp"
#include "scrivanta/ipc_server/lifecycle.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::firmware {

// The latest progress event of each device's install, by device id. An entry is never removed:
// after an install it holds that install's last event until the next install replaces it.
struct InstallRecords {
  mutable std::mutex mutex;
  std::unordered_map<std::string, api::FirmwareProgress> events;
};

class FirmwareUpdateCoordinator final : public lifecycle::UpdateCoordinator,
                                        public std::enable_shared_from_this<FirmwareUpdateCoordinator> {
 public:
  // One install task handle per device with an install running. Dropping a handle detaches the
  // task; it never stops it.
  using Claims = std::unordered_map<std::string, runtime::Task<void>>;

  // Holds the install guard while it lives.
  class LockedClaims {
   public:
    Claims& claims() { return owner_->claims_; }
    bool accepting() const { return owner_->accepting_; }
    void set_accepting(bool accepting) {
      owner_->accepting_ = accepting;
      owner_->accepting_seen_.store(accepting, std::memory_order_release);
    }
    // Keeps the count the managed stop polls in step with the map; call after changing claims().
    void publish_count() { owner_->active_.store(owner_->claims_.size(), std::memory_order_release); }

   private:
    friend class FirmwareUpdateCoordinator;
    LockedClaims(runtime::MutexGuard guard, FirmwareUpdateCoordinator* owner)
        : guard_(std::move(guard)), owner_(owner) {}
    runtime::MutexGuard guard_;
    FirmwareUpdateCoordinator* owner_;
  };

  // `executor` runs the detached claim releases.
  static std::shared_ptr<FirmwareUpdateCoordinator> create(boost::asio::any_io_executor executor);

  boost::asio::awaitable<LockedClaims> lock_claims();

  // The number of claims as last published under the guard; read without it (the managed stop
  // polls it).
  std::uint64_t active() const { return active_.load(std::memory_order_acquire); }
  // The accepting flag as last set under the guard, read without it.
  bool is_accepting() const { return accepting_seen_.load(std::memory_order_acquire); }

  const boost::asio::any_io_executor& executor() const { return executor_; }

  // The latest progress event of each device.
  InstallRecords records;

  boost::asio::awaitable<std::uint64_t> count_active_and_close_if_idle() override;
  boost::asio::awaitable<void> reopen() override;

 private:
  explicit FirmwareUpdateCoordinator(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  boost::asio::any_io_executor executor_;
  runtime::AsyncMutex install_guard_;
  Claims claims_;          // under install_guard_
  bool accepting_ = true;  // under install_guard_
  std::atomic<std::uint64_t> active_{0};
  std::atomic<bool> accepting_seen_{true};
};

// Starts a detached task that removes the device's claim under the install guard (an exact
// match of the id) and drops its task handle, which detaches the install without stopping it.
void release_install_claim(std::shared_ptr<FirmwareUpdateCoordinator> coordinator, std::string device_id);

}  // namespace scrivanta::ipc_server::firmware
