#pragma once
// The toast family's entry point: system.toast.show and .subscribe over the toast bus it answers,
// which the device-event tasks publish on.

#include "scrivanta/ipc_server/event_bus.hpp"
#include "scrivanta/ipc_server/method_router.hpp"

namespace scrivanta::ipc_server::toast {

event_bus::EventBus register_family(dispatcher::MethodRouter& router);

}  // namespace scrivanta::ipc_server::toast
