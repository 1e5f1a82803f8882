/*
 * Creates a toast bus, registers the toast methods over it and returns it, so other publishers
 * reach the same subscribers.
 */
#include "scrivanta/ipc_server/toast_family.hpp"

#include "scrivanta/ipc_server/toast.hpp"

namespace scrivanta::ipc_server::toast {

event_bus::EventBus register_family(dispatcher::MethodRouter& router) {
  auto toasts = event_bus::EventBus::create(event_bus::kEventBusCapacity);
  dispatcher::register_toast(dispatcher::ToastContext{toasts}, router);
  return toasts;
}

}  // namespace scrivanta::ipc_server::toast
