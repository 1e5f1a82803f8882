#pragma once
// The toast methods: system.toast.show publishes a toast on the event bus, system.toast.subscribe
// follows the bus (ids "toast-<uuid>", events "system.toast.event"), system.toast.unsubscribe
// is the shared unsubscribe of the toast registry.
//
//   dispatcher::register_toast(ToastContext{bus, std::make_shared<SubscriptionRegistry>()}, router);

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/ipc_server/event_bus.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"

namespace scrivanta::ipc_server::toast {

namespace json = protocol::json;
using event_bus::Toast;

// The params of system.toast.show: an object, or [title, body, severity, action_url] (1 to 4).
struct ToastShowRequest {
  std::string title;
  std::string body;
  protocol::ToastLevel severity = protocol::ToastLevel::info;
  std::optional<std::string> action_url;  // null means absent
};
const json::Type& json_type(json::TypeTag<ToastShowRequest>);

// The schemes a client's toast link may use: https and the application's own.
inline constexpr std::string_view kAppScheme = "scrivanta-plexo";
// True for an https: or scrivanta-plexo: URL with no control characters and no leading "-".
bool acceptable_action_url(std::string_view url);

// The params of system.toast.event: action_url and body only when present, then severity, title.
json::Value toast_to_value(const Toast& toast);

}  // namespace scrivanta::ipc_server::toast

namespace scrivanta::ipc_server::dispatcher {

struct ToastContext {
  event_bus::EventBus bus;
  std::shared_ptr<subscription::SubscriptionRegistry> registry = std::make_shared<subscription::SubscriptionRegistry>();
};

// system.toast.show (Requires(DeviceWrite)), system.toast.subscribe and system.toast.unsubscribe
// (Public), none with a bound.
void register_toast(ToastContext context, MethodRouter& router);

}  // namespace scrivanta::ipc_server::dispatcher
