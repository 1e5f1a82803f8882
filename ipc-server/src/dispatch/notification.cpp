/*
 * Serializes a notification's params once so that frames for different subscriptions can reuse the
 * text. The shared part runs from the opening brace to the end of the params; the frame functions
 * add an optional subscription and the closing brace. When there is no shared text, or it was made
 * for another method, they fall back to protocol::write_notification.
 */
#include "scrivanta/ipc_server/notification.hpp"

#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::ipc_server {

namespace json = protocol::json;

std::shared_ptr<const SharedParams> share_params(std::string method, json::Value params) {
  std::string text;
  json::append_text(text, params);
  return share_params(std::move(method), std::move(params), text);
}

// The caller must pass the serialized form of the same params, because the text goes into the head
// without being compared with the value. Method "a.b" with params {"x":1} gives
// {"jsonrpc":"2.0","method":"a.b","params":{"x":1} with the outer brace left open for a
// subscription.
std::shared_ptr<const SharedParams> share_params(std::string method, json::Value params, std::string_view params_text) {
  auto shared = std::make_shared<SharedParams>();
  shared->head = "{\"jsonrpc\":\"2.0\",\"method\":";
  json::append_quoted(shared->head, method);
  shared->head += ",\"params\":";
  shared->head += params_text;
  // Moved only after the head has quoted it.
  shared->method = std::move(method);
  shared->value = std::move(params);
  return shared;
}

void NotificationParams::share(std::string_view method) {
  // The head contains the method name, so it can be reused only for that same method.
  if (shared_ && shared_->method == method) return;
  if (shared_) {
    // The shared object is const and may have other holders, so its value is copied into a new one
    // and the old one stays intact.
    shared_ = share_params(std::string(method), shared_->value);
    return;
  }
  shared_ = share_params(std::string(method), std::move(own_));
  // Leaves a fresh default value in place of the moved-from one.
  own_ = protocol::json::Value();
}

namespace {

class ParamsType final : public json::Type {
 public:
  std::string expecting() const override { return value_type().expecting(); }
  json::Status read(json::Source& in, void* out) const override {
    json::Value value;
    auto status = value_type().read(in, &value);
    // Assigned only on success, so a failed read leaves the target unchanged.
    if (status) *static_cast<NotificationParams*>(out) = NotificationParams(std::move(value));
    return status;
  }
  void write(json::TextWriter& out, const void* in) const override {
    value_type().write(out, &static_cast<const NotificationParams*>(in)->value());
  }
  json::Value to_value(const void* in) const override { return static_cast<const NotificationParams*>(in)->value(); }

 private:
  static const json::Type& value_type() { return json::type_of<json::Value>(); }
};

}  // namespace

const json::Type& json_type(json::TypeTag<NotificationParams>) {
  static const ParamsType type;
  return type;
}

}  // namespace scrivanta::ipc_server

namespace scrivanta::ipc_server::permission {

namespace {
constexpr std::string_view kSubscription = ",\"subscription\":";
}  // namespace

// Has to stay in step with notification_frame. With a 60-byte head and subscription s1, the size
// is 60 + 1 + 16 + 4 = 81, the 4 being the id with its quotes.
std::size_t frame_bytes(const SharedParams& shared, std::optional<std::string_view> subscription) {
  std::size_t size = shared.head.size() + 1;  // and the closing brace
  if (subscription) size += kSubscription.size() + protocol::json::quoted_size(*subscription);
  return size;
}

std::size_t frame_bytes(const Notification& notification) {
  const SharedParams* shared = notification.params.shared();
  if (!shared || shared->method != notification.method) {
    // Without a usable head the frame must be written in full to be measured; one that cannot be
    // written counts as 0.
    const auto text = notification_frame(notification);
    return text ? text->size() : 0;
  }
  return frame_bytes(
      *shared, notification.subscription ? std::optional<std::string_view>(*notification.subscription) : std::nullopt);
}

std::optional<std::string> notification_frame(const Notification& notification) {
  const SharedParams* shared = notification.params.shared();
  if (!shared || shared->method != notification.method) return protocol::write_notification(notification);
  // The same bytes write_notification gives: the shared head, the subscription, the closing brace.
  std::string out;
  const std::size_t id_size = notification.subscription ? notification.subscription->size() : 0;
  // The spare 8 bytes cover the id's quotes and the closing brace. An id that needs escaping may
  // exceed this, and the string then grows.
  out.reserve(shared->head.size() + kSubscription.size() + id_size + 8);
  out += shared->head;
  if (notification.subscription) {
    out += kSubscription;
    protocol::json::append_quoted(out, *notification.subscription);
  }
  out += '}';
  return out;
}

}  // namespace scrivanta::ipc_server::permission
