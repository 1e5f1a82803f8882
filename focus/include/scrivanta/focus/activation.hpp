#pragma once
// The one gate in front of every focus toggle: focus.toggle, focus.toggleProfile and the
// do-not-disturb key each start an activation, a background task that runs one toggle (after
// making the named profile active, when a name is given). The gate admits one activation at a
// time and refuses at once, never queues, a request that finds it busy. The worker clears the
// gate on every path, before it hands over its report, so whoever the report wakes can start the
// next activation. Log target scrivanta_ipc_server::focus.
//
//   auto begun = co_await begin_activation(context, std::nullopt, device_id);
//   if (!begun) ...                                   // busy: refused
//   auto report = co_await begun->report.receive();

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/focus/activation_start.hpp"
#include "scrivanta/focus/manager.hpp"
#include "scrivanta/focus/toast_sink.hpp"
#include "scrivanta/input_router/router.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/oneshot.hpp"

namespace scrivanta::focus {

inline constexpr std::string_view kActivationTarget = "scrivanta_ipc_server::focus";
// How long focus.toggle and focus.toggleProfile wait before answering "still running".
inline constexpr std::chrono::seconds kActivationWait{20};
// The writer action of the do-not-disturb key.
inline constexpr std::string_view kDndActionId = "scrivanta.focus.toggle";
inline constexpr std::string_view kActivationBusyText = "a focus activation is already running";

// The gate: true from the admission of an activation until its worker has finished. The
// device-event tasks also hold it while a queued host chain carries the do-not-disturb action.
using ActivationGate = std::shared_ptr<std::atomic<bool>>;
inline ActivationGate new_activation_gate() { return std::make_shared<std::atomic<bool>>(false); }

// What an activation came to. `message` says why it did not fully succeed.
struct ActivationReport {
  std::optional<std::string> activated_profile_id;
  std::optional<std::string> message;
  bool operator==(const ActivationReport&) const = default;
};

using ReportReceiver = runtime::OneshotReceiver<ActivationReport>;

// Shared by the three callers; all of them carry the same gate.
struct ActivationContext {
  std::shared_ptr<FocusManager> manager;
  std::shared_ptr<input_router::router::StepExecutor> executor;
  SharedToastSink toasts;  // severity "warning"
  ActivationGate gate = new_activation_gate();
  runtime::Clock::duration wait = kActivationWait;
  // The clock of the methods' wait; the real monotonic one when null.
  runtime::Clock* clock = nullptr;
};

struct ActivationBusy {};

// The receiving ends of one admitted activation.
struct Activation {
  StartedReceiver started;
  ReportReceiver report;
};

// Admits one activation and starts its worker on the caller's runtime, or answers Busy at once
// (the arguments are dropped). The worker runs to its end whatever becomes of the caller.
asio::awaitable<std::expected<Activation, ActivationBusy>> begin_activation(ActivationContext context,
                                                                            std::optional<std::string> reference,
                                                                            std::optional<std::string> device_id);

// The press that found the gate busy: an info line and the "Focus is still changing" toast.
void toast_press_declined(ToastSink& toasts);

// The vendor handler of the do-not-disturb key. A press starts an activation for the active
// profile on the pressing keyboard and answers with its outcome; a busy gate declines it.
// The router keeps its handlers and the step executor keeps the router, so the handler holds the
// executor weakly: whoever made the context keeps it alive, and the three never keep one another.
class DndKeyHandler final : public input_router::router::VendorHandler {
 public:
  explicit DndKeyHandler(ActivationContext context);
  asio::awaitable<input_router::router::VendorOutcome> handle(std::optional<std::string> device_id) override;

 private:
  ActivationContext context_;  // without its executor
  std::weak_ptr<input_router::router::StepExecutor> executor_;
};

std::shared_ptr<DndKeyHandler> dnd_key_handler(const ActivationContext& context);

}  // namespace scrivanta::focus
