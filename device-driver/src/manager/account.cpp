#include <algorithm>

#include "manager/manager_log.hpp"
#include "scrivanta/device_driver/device_manager.hpp"

namespace scrivanta::device_driver {

using detail::kManagerTarget;
using platform::LogLevel;

asio::awaitable<bool> DeviceManager::set_host_account_email(std::optional<std::string> email) {
  auto guard = co_await account_lock_.write();
  if (host_account_email_ == email) co_return false;
  host_account_email_ = std::move(email);
  co_return true;
}

asio::awaitable<std::optional<std::string>> DeviceManager::host_account_email() {
  auto guard = co_await account_lock_.read();
  co_return host_account_email_;
}

asio::awaitable<void> DeviceManager::assert_account_match(std::string device_id) {
  const std::optional<std::string> email = co_await host_account_email();
  SessionHandle session;
  {
    auto guard = co_await table_lock_.read();
    auto it = table_.find(device_id);
    if (it == table_.end()) co_return;
    const auto& names = it->second.snapshot.capability_names;
    if (std::find(names.begin(), names.end(), "account-match") == names.end()) co_return;
    session = first_session(it->second);
  }
  if (!email) {
    co_await set_account_matched(std::move(device_id), AccountMatch::Unknown);
    co_return;
  }
  auto surface = drafting_class(*session);
  if (!surface) co_return;  // not a drafting device: nothing to compare
  auto answer = co_await (*surface)->account_match(*email);
  if (!answer) {
    trace::log(LogLevel::Debug, kManagerTarget, "account-match assert failed; keeping previous verdict",
               {{"device_id", device_id}, {"error", answer.error().display()}});
    co_return;
  }
  const AccountMatch verdict = answer->matched     ? AccountMatch::Match
                               : answer->signed_in ? AccountMatch::Mismatch
                                                   : AccountMatch::Unknown;
  co_await set_account_matched(std::move(device_id), verdict);
}

}  // namespace scrivanta::device_driver
