#pragma once
// One outbound notification of a connection, and its rendering as a JSON-RPC notification frame.
//
// An event that many subscribers receive is encoded once: its params and the frame's text up to
// and including them are built by the first relay that forwards it and shared by every
// subscriber's notification, which then only adds its own subscription id.
//
//   auto shared = share_params("system.toast.event", std::move(params));   // once per event
//   Notification n{"system.toast.event", id, NotificationParams(shared)};  // per subscriber

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/jsonrpc.hpp"

namespace scrivanta::ipc_server {

// The params of one event, encoded once for every subscriber of its topic: the value, and the
// frame's text `{"jsonrpc":"2.0","method":<method>,"params":<value>` for that method. Never
// changed once made.
struct SharedParams {
  std::string method;
  protocol::json::Value value;
  std::string head;
};

// Builds the shared form of `params` under `method`.
std::shared_ptr<const SharedParams> share_params(std::string method, protocol::json::Value params);
// The same, with the params written on the wire as `params_text` (the compact JSON text of the
// same value, e.g. a record's members in their declared order rather than the value's sorted
// order).
std::shared_ptr<const SharedParams> share_params(std::string method, protocol::json::Value params,
                                                 std::string_view params_text);

// A notification's params: a value of its own, or the shared encoding of an event. Reads as the
// JSON value either way.
class NotificationParams {
 public:
  NotificationParams() = default;
  NotificationParams(protocol::json::Value value) : own_(std::move(value)) {}
  explicit NotificationParams(std::shared_ptr<const SharedParams> shared) : shared_(std::move(shared)) {}

  const protocol::json::Value& value() const { return shared_ ? shared_->value : own_; }
  operator const protocol::json::Value&() const { return value(); }
  const protocol::json::Value& operator[](std::string_view key) const { return value()[key]; }
  friend bool operator==(const NotificationParams& a, const NotificationParams& b) { return a.value() == b.value(); }

  // The shared encoding, or null for params of the notification's own.
  const SharedParams* shared() const { return shared_.get(); }
  // Encodes params of its own under `method` (moving the value into the encoding), so that what
  // waits in a queue is text whose size is known; shared params of another method are encoded
  // again for this one.
  void share(std::string_view method);

 private:
  protocol::json::Value own_;
  std::shared_ptr<const SharedParams> shared_;
};

// Reads and writes as the JSON value it holds (json::to_text(params) and the like).
const protocol::json::Type& json_type(protocol::json::TypeTag<NotificationParams>);

// method (`<topic>.event`), the optional subscription id and the params.
struct Notification {
  std::string method;
  std::optional<std::string> subscription;
  NotificationParams params;

  // The wire record (its params copied).
  operator protocol::JsonRpcNotification() const {
    return protocol::JsonRpcNotification{method, subscription, params.value()};
  }
};

}  // namespace scrivanta::ipc_server

namespace scrivanta::ipc_server::permission {

// The size of the notification's frame (what notification_frame writes) without writing it, for
// params shared under its method; other params are written to be measured.
std::size_t frame_bytes(const Notification& notification);
// The size of the frame of params shared under their method, sent under `subscription`.
std::size_t frame_bytes(const SharedParams& shared, std::optional<std::string_view> subscription);

// {"jsonrpc":"2.0","method":..,"params":..[,"subscription":..]}, compact. Params shared under
// the same method are not written again: the shared text is spliced with the subscription id.
// None when the params cannot be written (a JSON value always can, so this never fails today).
std::optional<std::string> notification_frame(const Notification& notification);

}  // namespace scrivanta::ipc_server::permission
