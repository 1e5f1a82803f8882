#pragma once
// The answer side of the focus activation gate: focus.toggle and focus.toggleProfile start an
// activation and answer when it has finished or, after the context's wait (20 s), with
// "still_running" while it goes on by itself. Also the JSON-RPC form of the focus errors and the
// toast sink the focus subsystem is handed, over the service's toast bus.
//
//   co_return co_await activate_and_answer(context, "focus.toggleProfile", reference);

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/focus/activation.hpp"
#include "scrivanta/focus/profiles.hpp"
#include "scrivanta/focus/toast_sink.hpp"
#include "scrivanta/ipc_server/event_bus.hpp"
#include "scrivanta/ipc_server/method_router.hpp"

namespace scrivanta::ipc_server::focus {

// The refusal of an activation while another runs.
inline constexpr std::int32_t kFocusActivationBusy = -32012;

// NotFound: -32602 "no Focus Profile with id `<id>`"; Invalid: -32602 with its message;
// Store: -32603 "focus store: <store error>". Never with data.
protocol::JsonRpcError error_to_rpc(const scrivanta::focus::FocusError& error);

// {"activated_profile_id": id or null, "still_running": bool}, or the activation's refusal:
// -32012 when the gate is busy, -32602 "no focus profile named <reference>", error_to_rpc of a
// failure to make the named profile active.
boost::asio::awaitable<dispatcher::HandlerResult> activate_and_answer(scrivanta::focus::ActivationContext context,
                                                                      std::string method,
                                                                      std::optional<std::string> reference);

// Toasts of the given severity on the service's toast bus (the focus subsystem's are warnings).
scrivanta::focus::SharedToastSink bus_toast_sink(event_bus::EventBus bus,
                                                 protocol::ToastLevel severity = protocol::ToastLevel::warning);

}  // namespace scrivanta::ipc_server::focus
