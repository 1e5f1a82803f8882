#include "activation_worker.hpp"

#include <fmt/format.h>

#include <utility>

#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::focus::detail {
namespace {

using platform::log_event;
using platform::LogLevel;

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

}  // namespace

// The worker owns the gate's hold and the two senders; it runs to its end whatever the caller
// does meanwhile.
boost::asio::awaitable<void> activation_worker(ActivationContext context, std::optional<std::string> reference,
                                               std::optional<std::string> device_id, StartedSender started,
                                               runtime::OneshotSender<ActivationReport> report, GateHold hold) {
  ActivationReport result;
  bool refused_before_toggle = false;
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
      result.message = activation_error_text(*refused);
      (void)started.send(ActivationStart{ActivationStart::Refused{std::move(*refused)}});
      refused_before_toggle = true;
    }
  }
  if (!refused_before_toggle) {
    ToggleOutcome outcome =
        co_await context.manager->toggle(context.executor, context.toasts, std::move(device_id), std::move(started));
    result = report_of(outcome);
  }
  // Open first: whoever the report wakes may start the next activation at once.
  hold.release();
  (void)report.send(std::move(result));
}

}  // namespace scrivanta::focus::detail
