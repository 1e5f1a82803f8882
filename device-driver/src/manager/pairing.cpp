#include "manager/manager_log.hpp"
#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::device_driver {

using detail::kManagerTarget;
using platform::LogLevel;

using PairingAnswer = OpResult<std::optional<PairingStatus>>;

bool DeviceManager::CeremonyView::in_progress(const std::string& device_id) const {
  return manager_->pairing_ceremonies_.contains(device_id);
}

asio::awaitable<DeviceManager::CeremonyView> DeviceManager::lock_pairing_ceremonies() {
  auto guard = co_await ceremonies_lock_.lock();
  co_return CeremonyView(std::move(guard), *this);
}

asio::awaitable<PairingAnswer> DeviceManager::pair_begin(std::string device_id) {
  auto session = co_await primary_session(device_id);
  if (!session) co_return std::optional<PairingStatus>();
  OpResult<PairingStatus> begun = std::unexpected(OperationError{});
  if (auto surface = drafting_class(**session)) {
    begun = co_await (*surface)->pair_begin();
  } else {
    begun = std::unexpected(surface.error());
  }
  co_await refresh_bond_status(device_id);
  // Checked by hand: GCC 12 warns falsely about the frame's operator delete for the TRY form in
  // a coroutine that awaits again after it.
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  if (*begun != PairingStatus::Pending) co_return std::optional<PairingStatus>(*begun);

  const std::uint64_t token = ++ceremony_counter_;
  runtime::AbortHandle replaced;
  {
    auto guard = co_await ceremonies_lock_.lock();
    auto task = runtime::spawn(executor_, run_pairing_ceremony(shared_from_this(), device_id, token));
    CeremonyEntry entry{task.abort_handle(), token};
    std::move(task).detach();
    auto [it, inserted] = pairing_ceremonies_.try_emplace(device_id, entry);
    if (!inserted) {
      replaced = it->second.task;
      it->second = entry;
    }
  }
  replaced.abort();
  co_await refresh_bond_status(device_id);
  co_return std::optional<PairingStatus>(PairingStatus::Pending);
}

// `self` keeps the manager alive for the ceremony's life, at most its deadline.
asio::awaitable<void> DeviceManager::run_pairing_ceremony(std::shared_ptr<DeviceManager> self, std::string device_id,
                                                          std::uint64_t token) {
  (void)self;
  const auto deadline = clock_->now() + kCeremonyDeadline;
  for (;;) {
    co_await runtime::sleep_for(*clock_, kCeremonyPollInterval);
    if (clock_->now() >= deadline) {
      trace::log(LogLevel::Warn, kManagerTarget, "pairing ceremony passed the daemon deadline; disarming",
                 {{"device_id", device_id}});
      (void)co_await disarm_ceremony(device_id, token);
      co_await refresh_bond_status(device_id);
      co_return;
    }
    auto polled = co_await pair_poll(device_id);
    if (!polled) {
      trace::log(LogLevel::Debug, kManagerTarget, "pair poll errored; ceremony task retries",
                 {{"device_id", device_id}, {"error", polled.error().display()}});
      continue;
    }
    if (*polled == PairingStatus::Pending) continue;
    (void)co_await disarm_ceremony(device_id, token);
    co_await refresh_bond_status(device_id);
    co_return;
  }
}

asio::awaitable<bool> DeviceManager::disarm_ceremony(const std::string& device_id, std::uint64_t token) {
  auto guard = co_await ceremonies_lock_.lock();
  auto it = pairing_ceremonies_.find(device_id);
  if (it == pairing_ceremonies_.end() || it->second.token != token) co_return false;
  pairing_ceremonies_.erase(it);  // the task is not aborted: it is the caller, or no longer needed
  co_return true;
}

asio::awaitable<PairingAnswer> DeviceManager::pair_poll(std::string device_id) {
  std::optional<std::uint64_t> armed;
  {
    auto guard = co_await ceremonies_lock_.lock();
    if (auto it = pairing_ceremonies_.find(device_id); it != pairing_ceremonies_.end()) armed = it->second.token;
  }
  auto session = co_await primary_session(device_id);
  if (!session) co_return std::optional<PairingStatus>();
  OpResult<PairingStatus> polled = std::unexpected(OperationError{});
  if (auto surface = drafting_class(**session)) {
    polled = co_await (*surface)->pair_poll();
  } else {
    polled = std::unexpected(surface.error());
  }
  co_await refresh_bond_status(device_id);
  // By hand, as in pair_begin.
  if (!polled) co_return std::unexpected(std::move(polled.error()));
  if (*polled != PairingStatus::Pending && armed) {
    if (co_await disarm_ceremony(device_id, *armed)) co_await refresh_bond_status(device_id);
  }
  co_return std::optional<PairingStatus>(*polled);
}

asio::awaitable<PairingAnswer> DeviceManager::pair_cancel(std::string device_id) {
  runtime::AbortHandle cancelled;
  {
    auto guard = co_await ceremonies_lock_.lock();
    if (auto it = pairing_ceremonies_.find(device_id); it != pairing_ceremonies_.end()) {
      cancelled = it->second.task;
      pairing_ceremonies_.erase(it);
    }
  }
  cancelled.abort();
  auto session = co_await primary_session(device_id);
  if (!session) co_return std::optional<PairingStatus>();
  OpResult<PairingStatus> answer = std::unexpected(OperationError{});
  if (auto surface = drafting_class(**session)) {
    answer = co_await (*surface)->pair_cancel();
  } else {
    answer = std::unexpected(surface.error());
  }
  co_await refresh_bond_status(device_id);
  SCRIVANTA_CO_TRY(const PairingStatus status, std::move(answer));
  co_return std::optional<PairingStatus>(status);
}

asio::awaitable<void> DeviceManager::open_pairing_window(std::string device_id, std::uint8_t slot) {
  PairingWindow window;
  {
    auto guard = co_await table_lock_.write();
    auto it = table_.find(device_id);
    if (it == table_.end()) co_return;
    RegisteredDevice& device = it->second;
    const auto now = clock_->now();
    if (device.pairing_window && device.pairing_window->slot == slot && device.pairing_window->deadline > now) {
      co_return;  // the open window on this slot stands; no second expiry
    }
    window = PairingWindow{now + kPairingWindow, slot};
    device.pairing_window = window;
  }
  std::move(runtime::spawn(executor_, expire_pairing_window(shared_from_this(), std::move(device_id), window)))
      .detach();
}

asio::awaitable<void> DeviceManager::expire_pairing_window(std::shared_ptr<DeviceManager> self, std::string device_id,
                                                           PairingWindow window) {
  (void)self;
  co_await runtime::sleep_until(*clock_, window.deadline);
  SlotNotice notice{device_id};
  {
    auto guard = co_await table_lock_.write();
    auto it = table_.find(device_id);
    if (it == table_.end() || it->second.pairing_window != window) co_return;  // superseded
    it->second.pairing_window.reset();
    notice.flag = it->second.slot_state.flag;
    notice.slot = it->second.slot_state.slot;
  }
  (void)slot_notices_.send(std::move(notice));
}

}  // namespace scrivanta::device_driver
