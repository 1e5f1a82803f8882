#pragma once
// The state one USB source's loops share: the claims that decide which task may open and
// register a device, the USB access tracker, and the clock and executor the loops run on. It
// outlives restarts of the loops, so every claim survives a loop that died.
//
// A claim is Opening while an open (or a re-open) is in flight and Registered once the device's
// session is registered with the device manager. An Opening claim carries the token of the task
// that made or last renewed it: only that task may register the device under it or release it. A
// detach and the reconcile task's sweep remove a claim without a token.
//
// At most one claim per device key. Every read or change of the map happens under the claims
// lock, which is held only for short map operations: never across a device operation, a device
// manager call or a pause. The only lock ever taken while it is held is the access tracker's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/plexod/devices/usb_access_tracker.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/mutex.hpp"

namespace scrivanta::plexod::devices {

namespace asio = boost::asio;

// Which claim a task holds: the instant the claim was made or renewed, and a number no other
// claim of the state ever had, so two claims made at the same instant are still told apart.
struct ClaimToken {
  runtime::Clock::time_point since;
  std::uint64_t serial = 0;
  friend bool operator==(const ClaimToken&, const ClaimToken&) = default;
};

struct Opening {
  ClaimToken token;
  friend bool operator==(const Opening&, const Opening&) = default;
};
struct Registered {
  std::string wire_id;
  friend bool operator==(const Registered&, const Registered&) = default;
};
using ClaimState = std::variant<Opening, Registered>;

class UsbLoopState {
 public:
  using Claims = std::unordered_map<std::string, ClaimState>;

  // `clock` outlives the state.
  UsbLoopState(std::shared_ptr<UsbAccessTracker> usb_access, std::string target, runtime::Clock& clock,
               asio::any_io_executor executor);

  const std::shared_ptr<UsbAccessTracker>& usb_access() const { return usb_access_; }
  // The source's log target (the name of its tasks, the marker of its tracker entries).
  const std::string& target() const { return target_; }
  runtime::Clock& clock() const { return clock_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // A token when the key had no claim (it now reads Opening with that token); otherwise none.
  asio::awaitable<std::optional<ClaimToken>> try_claim(std::string device_key);
  // Whether the key's claim reads Opening with exactly this token.
  asio::awaitable<bool> claim_still_ours(std::string device_key, ClaimToken token);
  // Removes the key's claim only when it reads Opening with exactly this token.
  asio::awaitable<void> release_claim_if_ours(std::string device_key, ClaimToken token);
  // Turns the key's claim into Registered with `wire_id` when it reads Opening with exactly this
  // token; answers whether it did.
  asio::awaitable<bool> register_if_ours(std::string device_key, ClaimToken token, std::string wire_id);
  // The key's claim as it reads now.
  asio::awaitable<std::optional<ClaimState>> claim_of(std::string device_key);
  // Removes the key's claim, whatever it is; answers what it removed.
  asio::awaitable<std::optional<ClaimState>> remove_claim(std::string device_key);

  // Runs `change` on the map under the claims lock. `change` must not wait or call the device
  // manager; it may call the access tracker.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&, Claims&>> with_claims(F change) {
    auto guard = co_await claims_lock_.lock();
    co_return change(claims_);
  }

  // A fresh token for a claim made or renewed at `at` (call under the claims lock).
  ClaimToken new_token(runtime::Clock::time_point at);

  // The whole map as it reads now (for tests and diagnostics).
  asio::awaitable<Claims> claims();
  // Tasks waiting for the claims lock now (for tests and diagnostics).
  std::size_t claims_waiters() { return claims_lock_.waiters(); }

 private:
  std::shared_ptr<UsbAccessTracker> usb_access_;
  std::string target_;
  runtime::Clock& clock_;
  asio::any_io_executor executor_;
  runtime::AsyncMutex claims_lock_;
  Claims claims_;                  // under claims_lock_
  std::uint64_t next_serial_ = 0;  // under claims_lock_
};

using UsbLoopStateHandle = std::shared_ptr<UsbLoopState>;

}  // namespace scrivanta::plexod::devices
