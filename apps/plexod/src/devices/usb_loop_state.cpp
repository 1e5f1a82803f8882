#include "scrivanta/plexod/devices/usb_loop_state.hpp"

namespace scrivanta::plexod::devices {

UsbLoopState::UsbLoopState(std::shared_ptr<UsbAccessTracker> usb_access, std::string target, runtime::Clock& clock,
                           asio::any_io_executor executor)
    : usb_access_(std::move(usb_access)), target_(std::move(target)), clock_(clock), executor_(std::move(executor)) {}

ClaimToken UsbLoopState::new_token(runtime::Clock::time_point at) { return ClaimToken{at, ++next_serial_}; }

asio::awaitable<std::optional<ClaimToken>> UsbLoopState::try_claim(std::string device_key) {
  auto guard = co_await claims_lock_.lock();
  if (claims_.contains(device_key)) co_return std::nullopt;
  const ClaimToken token = new_token(clock_.now());
  claims_.emplace(std::move(device_key), Opening{token});
  co_return token;
}

asio::awaitable<bool> UsbLoopState::claim_still_ours(std::string device_key, ClaimToken token) {
  auto guard = co_await claims_lock_.lock();
  auto it = claims_.find(device_key);
  co_return it != claims_.end() && it->second == ClaimState(Opening{token});
}

asio::awaitable<void> UsbLoopState::release_claim_if_ours(std::string device_key, ClaimToken token) {
  auto guard = co_await claims_lock_.lock();
  auto it = claims_.find(device_key);
  if (it != claims_.end() && it->second == ClaimState(Opening{token})) claims_.erase(it);
}

asio::awaitable<bool> UsbLoopState::register_if_ours(std::string device_key, ClaimToken token, std::string wire_id) {
  auto guard = co_await claims_lock_.lock();
  auto it = claims_.find(device_key);
  if (it == claims_.end() || it->second != ClaimState(Opening{token})) co_return false;
  it->second = Registered{std::move(wire_id)};
  co_return true;
}

asio::awaitable<std::optional<ClaimState>> UsbLoopState::claim_of(std::string device_key) {
  auto guard = co_await claims_lock_.lock();
  auto it = claims_.find(device_key);
  if (it == claims_.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<std::optional<ClaimState>> UsbLoopState::remove_claim(std::string device_key) {
  auto guard = co_await claims_lock_.lock();
  auto it = claims_.find(device_key);
  if (it == claims_.end()) co_return std::nullopt;
  ClaimState removed = std::move(it->second);
  claims_.erase(it);
  co_return removed;
}

asio::awaitable<UsbLoopState::Claims> UsbLoopState::claims() {
  auto guard = co_await claims_lock_.lock();
  co_return claims_;
}

}  // namespace scrivanta::plexod::devices
