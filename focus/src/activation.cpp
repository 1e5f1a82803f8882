#include "scrivanta/focus/activation.hpp"

#include <fmt/format.h>

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::focus {
namespace {

using input_router::router::VendorOutcome;
using platform::log_event;
using platform::LogLevel;

// The worker's hold on the gate. It lives in the worker's frame, so the gate opens again on every
// way the worker can end: its last step, an exception, an abort, or the runtime dropping it
// before it ever ran.
class GateHold {
 public:
  explicit GateHold(ActivationGate gate) : gate_(std::move(gate)) {}
  GateHold(GateHold&& other) noexcept : gate_(std::move(other.gate_)) {}
  GateHold& operator=(GateHold&&) = delete;
  ~GateHold() { release(); }

  void release() noexcept {
    if (gate_) gate_->store(false, std::memory_order_release);
    gate_.reset();
  }

 private:
  ActivationGate gate_;
};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only A-Z and a-z fold; every other byte must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The first profile, in list order, named like the reference or carrying it as its id.
std::optional<std::string> profile_matching(const FocusProfilesDoc& doc, std::string_view reference) {
  for (const FocusProfile& profile : doc.profiles) {
    if (equal_ignoring_ascii_case(profile.name, reference) || profile.id == reference) return profile.id;
  }
  return std::nullopt;
}

ActivationReport report_of(const ToggleOutcome& outcome) {
  if (std::holds_alternative<NoActiveProfile>(outcome)) {
    log_event(LogLevel::Info, kActivationTarget, "focus.toggle: no active profile; toast emitted");
    return ActivationReport{std::nullopt, std::string("no active Focus Profile")};
  }
  const Toggled& toggled = std::get<Toggled>(outcome);
  log_event(LogLevel::Debug, kActivationTarget, "focus.toggle: activation completed",
            {{"profile_id", toggled.profile.id},
             {"chain_outcome", toggled.chain.debug()},
             {"dnd_outcome", toggled.dnd.debug()}});
  ActivationReport report{toggled.profile.id, std::nullopt};
  if (toggled.dnd.kind == DndOutcome::Kind::Failed) {
    log_event(LogLevel::Warn, kActivationTarget, "focus.toggle: OS focus toggle failed",
              {{"profile_id", toggled.profile.id}, {"message", toggled.dnd.text}});
    report.message = fmt::format("the OS focus toggle failed: {}", toggled.dnd.text);
  }
  return report;
}

// Everything the worker does before it opens the gate and hands over its report.
asio::awaitable<ActivationReport> run_activation(ActivationContext context, std::optional<std::string> reference,
                                                 std::optional<std::string> device_id, StartedSender started) {
  if (reference) {
    FocusProfilesDoc copy;
    {
      DocumentLock doc = co_await context.manager->lock_document();
      copy = *doc;
    }
    std::optional<ActivationError> refused;
    std::optional<std::string> id = profile_matching(copy, *reference);
    if (!id) {
      refused = NoProfileNamed{*reference};
    } else {
      auto made_active = co_await context.manager->set_active(*id);
      if (!made_active) refused = std::move(made_active.error());
    }
    if (refused) {
      std::string message = activation_error_text(*refused);
      (void)started.send(ActivationStart{ActivationStart::Refused{std::move(*refused)}});
      co_return ActivationReport{std::nullopt, std::move(message)};
    }
  }
  ToggleOutcome outcome =
      co_await context.manager->toggle(context.executor, context.toasts, std::move(device_id), std::move(started));
  co_return report_of(outcome);
}

asio::awaitable<void> activation_worker(ActivationContext context, std::optional<std::string> reference,
                                        std::optional<std::string> device_id, StartedSender started,
                                        runtime::OneshotSender<ActivationReport> report, GateHold hold) {
  ActivationReport result =
      co_await run_activation(std::move(context), std::move(reference), std::move(device_id), std::move(started));
  // Open first: whoever the report wakes may start the next activation at once.
  hold.release();
  (void)report.send(std::move(result));
}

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
  GateHold hold(context.gate);

  auto started = runtime::make_oneshot<ActivationStart>();
  auto report = runtime::make_oneshot<ActivationReport>();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto worker = activation_worker(std::move(context), std::move(reference), std::move(device_id),
                                  std::move(started.first), std::move(report.first), std::move(hold));
  std::move(runtime::spawn(executor, std::move(worker))).detach();
  co_return Activation{std::move(started.second), std::move(report.second)};
}

void toast_press_declined(ToastSink& toasts) {
  log_event(LogLevel::Info, kActivationTarget,
            "DND key: a focus activation is already running or queued; the press is declined");
  toasts.show("Focus is still changing", "Your last press is still turning Focus on or off. Press again once it’s done.");
}

asio::awaitable<VendorOutcome> DndKeyHandler::handle(std::optional<std::string> device_id) {
  auto begun = co_await begin_activation(context_, std::nullopt, std::move(device_id));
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
