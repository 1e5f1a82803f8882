#pragma once
// A small shared state with a version, served as a local-API topic: `<topic>.get` answers the
// snapshot {version, value}; `<topic>.subscribe` sends it as `<topic>.event` notifications at
// every change (a fresh snapshot 200 ms after missed changes or a full client queue);
// `<topic>.unsubscribe` ends this connection's subscription.
//
//   auto doc = std::make_shared<StateTopic<UsbAccessState>>(initial);
//   register_state_topic(router, "devices.usbAccess", doc);
//   doc->update([](UsbAccessState& s) { s.refused.push_back(DeviceFamily::korrin); });

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/runtime/broadcast.hpp"

namespace scrivanta::plexod {

namespace json = protocol::json;

inline constexpr std::size_t kStateTopicBroadcast = 16;

// The type-erased side the topic methods use.
class StateSource {
 public:
  virtual ~StateSource() = default;
  // {"version": n, "value": ...}.
  virtual json::Value snapshot_json() const = 0;
  // Ticks once per change.
  virtual runtime::BroadcastReceiver<std::uint64_t> subscribe_changes() const = 0;
};

template <typename T>
class StateTopic final : public StateSource {
 public:
  explicit StateTopic(T initial) : value_(std::move(initial)) {}

  T value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }
  // Applies the change; a change that leaves the value equal is no change.
  void update(const std::function<void(T&)>& change) {
    std::uint64_t version = 0;
    {
      std::lock_guard lock(mutex_);
      T next = value_;
      change(next);
      if (next == value_) return;
      value_ = std::move(next);
      version = ++version_;
    }
    changes_.send(version);
  }

  json::Value snapshot_json() const override {
    std::lock_guard lock(mutex_);
    return json::Value::object({{"version", version_}, {"value", json::to_value(value_)}});
  }
  runtime::BroadcastReceiver<std::uint64_t> subscribe_changes() const override { return changes_.subscribe(); }

 private:
  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 1;
  runtime::BroadcastSender<std::uint64_t> changes_{kStateTopicBroadcast};
};

// Registers `<topic>.get`, `<topic>.subscribe` and `<topic>.unsubscribe` (all Public).
void register_state_topic(ipc_server::dispatcher::MethodRouter& router, std::string_view topic,
                          std::shared_ptr<const StateSource> source);

}  // namespace scrivanta::plexod
