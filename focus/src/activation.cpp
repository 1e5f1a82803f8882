#include "scrivanta/focus/activation.hpp"

#include <fmt/format.h>

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "activation_worker.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::focus {
namespace {

using input_router::router::VendorOutcome;
using platform::log_event;
using platform::LogLevel;

}  // namespace

std::string activation_error_text(const ActivationError& error) {
  if (const auto* unnamed = std::get_if<NoProfileNamed>(&error)) {
    return fmt::format("no focus profile named {}", unnamed->reference);
  }
  return std::get<FocusError>(error).display();
}

asio::awaitable<std::expected<Activation, ActivationBusy>> begin_activation(ActivationContext context,
                                                                            std::optional<std::string> reference,
                                                                            std::optional<std::string> device_id) {
  const bool was_busy = context.gate->exchange(true, std::memory_order_acq_rel);
  if (was_busy) co_return std::unexpected(ActivationBusy{});
  detail::GateHold hold(context.gate);

  auto started = runtime::make_oneshot<ActivationStart>();
  auto report = runtime::make_oneshot<ActivationReport>();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto worker = detail::activation_worker(std::move(context), std::move(reference), std::move(device_id),
                                          std::move(started.first), std::move(report.first), std::move(hold));
  std::move(runtime::spawn(executor, std::move(worker))).detach();
  co_return Activation{std::move(started.second), std::move(report.second)};
}

void toast_press_declined(ToastSink& toasts) {
  log_event(LogLevel::Info, kActivationTarget,
            "DND key: a focus activation is already running or queued; the press is declined");
  toasts.show("Focus is still changing",
              "Your last press is still turning Focus on or off. Press again once it’s done.");
}

DndKeyHandler::DndKeyHandler(ActivationContext context) : context_(std::move(context)), executor_(context_.executor) {
  context_.executor.reset();
}

asio::awaitable<VendorOutcome> DndKeyHandler::handle(std::optional<std::string> device_id) {
  ActivationContext context = context_;
  context.executor = executor_.lock();
  if (!context.executor) co_return VendorOutcome::failed("the focus profiles have stopped");
  auto begun = co_await begin_activation(std::move(context), std::nullopt, std::move(device_id));
  if (!begun) {
    toast_press_declined(*context_.toasts);
    co_return VendorOutcome::declined(std::string(kActivationBusyText));
  }
  // Only the report matters to the key; the router bounds the wait.
  ReportReceiver report = std::move(begun->report);
  auto received = co_await report.receive();
  if (!received) co_return VendorOutcome::failed("the focus activation ended without reporting a result");
  if (received->message) co_return VendorOutcome::failed(std::move(*received->message));
  co_return VendorOutcome::completed();
}

std::shared_ptr<DndKeyHandler> dnd_key_handler(const ActivationContext& context) {
  return std::make_shared<DndKeyHandler>(context);
}

}  // namespace scrivanta::focus
