#include "scrivanta/ipc_server/relay_common.hpp"

namespace scrivanta::ipc_server::subscription {

const runtime::TaskLocal<std::atomic<bool>> relay_stop;

SharedEncoded share_encoded(const std::string& method, Encoded encoded) {
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return share_params(method, std::move(*encoded));
}

QueueOutcome queue_encoded(const dispatcher::NotificationSink& sink, const std::string& subscription_id,
                           const std::string& method, Encoded encoded) {
  if (!encoded) {
    platform::log_event(platform::LogLevel::Warn, kSubscriptionTarget, "drop unencodable event",
                        {{"subscription_id", subscription_id}, {"error", encoded.error()}, {"method", method}});
    return QueueOutcome::Unencodable;
  }
  switch (sink.try_send(Notification{method, subscription_id, std::move(*encoded)})) {
    case runtime::TrySendOutcome::Sent: return QueueOutcome::Sent;
    case runtime::TrySendOutcome::Full: return QueueOutcome::Full;
    case runtime::TrySendOutcome::Closed: break;
  }
  return QueueOutcome::Closed;
}

QueueOutcome queue_shared(const dispatcher::NotificationSink& sink, const std::string& subscription_id,
                          const std::string& method, const SharedEncoded& encoded) {
  if (!encoded) {
    platform::log_event(platform::LogLevel::Warn, kSubscriptionTarget, "drop unencodable event",
                        {{"subscription_id", subscription_id}, {"error", encoded.error()}, {"method", method}});
    return QueueOutcome::Unencodable;
  }
  switch (sink.try_send(Notification{method, subscription_id, NotificationParams(*encoded)})) {
    case runtime::TrySendOutcome::Sent: return QueueOutcome::Sent;
    case runtime::TrySendOutcome::Full: return QueueOutcome::Full;
    case runtime::TrySendOutcome::Closed: break;
  }
  return QueueOutcome::Closed;
}

runtime::TrySendOutcome encode_event(const dispatcher::NotificationSink& sink, const std::string& subscription_id,
                                     const std::string& method, Encoded encoded) {
  switch (queue_encoded(sink, subscription_id, method, std::move(encoded))) {
    case QueueOutcome::Sent:
    case QueueOutcome::Unencodable: return runtime::TrySendOutcome::Sent;
    case QueueOutcome::Full: return runtime::TrySendOutcome::Full;
    case QueueOutcome::Closed: break;
  }
  return runtime::TrySendOutcome::Closed;
}

void log_relay(platform::LogLevel level, std::string_view message, const std::string& subscription_id,
               const std::string& method) {
  platform::log_event(level, kSubscriptionTarget, message, {{"subscription_id", subscription_id}, {"method", method}});
}

void log_relay_lag(std::string_view message, const std::string& subscription_id, const std::string& method,
                   std::uint64_t lagged) {
  platform::log_event(platform::LogLevel::Warn, kSubscriptionTarget, message,
                      {{"subscription_id", subscription_id}, {"method", method}, {"lagged", lagged}});
}

}  // namespace scrivanta::ipc_server::subscription
