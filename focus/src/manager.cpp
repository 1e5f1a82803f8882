/*
 * Runs focus sessions: one toggle starts a session and the next ends it, switching the desktop's
 * do-not-disturb each time and, on a start, running the active profile's device effects and then
 * its app launches. The profiles document is kept in memory behind an awaitable mutex, and a
 * change is written to disk before subscribers hear of it. Two atomic flags are kept apart:
 * engaged_ gives the direction of the next toggle, while os_dnd_engaged_ tells whether the desktop
 * switch still has to be undone. A desktop or effect that reports an error does not stop the later
 * steps.
 */
#include "scrivanta/focus/manager.hpp"

#include <fmt/format.h>

#include <utility>

#include "scrivanta/input_router/chain.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/keymap/keymap_validation.hpp"
#include "scrivanta/protocol/url_policy.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/runtime/runtime.hpp"

namespace scrivanta::focus {
namespace {

using platform::log_event;
using platform::LogLevel;
namespace chain = input_router::chain;

// The guidance for a desktop without a programmatic do-not-disturb: the front-end's own Focus
// settings, where the user is told how to silence the desktop by hand.
constexpr std::string_view kWindowsGuidanceTitle = "Turn on Do Not Disturb";
constexpr std::string_view kWindowsGuidanceBody =
    "Windows has no switch Plexo can flip for you: turn on Do Not Disturb from the notification centre while you "
    "focus.";
constexpr std::string_view kWindowsGuidanceUrl = "scrivanta-plexo://settings/focus";

// Runs a blocking call (a file write) off the runtime's worker threads;
// outside a runtime, in place.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_the_workers(F call) {
  // The callable is taken by value, so it lives in the coroutine frame until it is moved to the
  // pool or run here.
  if (runtime::Runtime::current()) co_return co_await runtime::spawn_blocking(std::move(call));
  co_return call();
}

// Returns a copy, which lets toggle go on using the profile after it has released the document
// lock. If two profiles share an id, the first one wins.
std::optional<FocusProfile> find_profile(const FocusProfilesDoc& doc, std::string_view id) {
  for (const FocusProfile& profile : doc.profiles) {
    if (profile.id == id) return profile;
  }
  return std::nullopt;
}

bool looks_like_web_address(std::string_view target) {
  return protocol::is_trusted_scheme(target) || protocol::is_unsafe_scheme(target) ||
         target.find("://") != std::string_view::npos;
}

}  // namespace

std::string DndOutcome::debug() const {
  switch (kind) {
    case Kind::Engaged: return "Engaged";
    case Kind::Disengaged: return "Disengaged";
    case Kind::ShortcutMissing: return "ShortcutMissing";
    case Kind::WindowsGuidance: return "WindowsGuidance";
    case Kind::Failed: return fmt::format("Failed(\"{}\")", text);
  }
  return "Failed";
}

// The number is the count of steps that ran, so a chain stopped before its third step reads
// "Stopped(2)".
std::string ChainOutcome::debug() const {
  std::string_view name = "NothingToRun";
  if (kind == Kind::Completed) name = "Completed";
  if (kind == Kind::Stopped) name = "Stopped";
  return fmt::format("{}({})", name, steps);
}

// Turns each acceptable target into a pre step without delay, in the profile's order; primary and
// post stay empty. For the targets " notes ", "-x" and "" the result is one step that launches the
// app "notes", and the other two are logged and dropped. A refused target does not affect its
// neighbours.
protocol::ActionChain launch_chain_for_profile(const FocusProfile& profile) {
  protocol::ActionChain launches;
  for (const AppLaunchEffect& launch : profile.effects.app_launches) {
    const std::string_view target = protocol::trim_unicode_white_space(launch.target);
    std::optional<protocol::Action> action;
    if (looks_like_web_address(target)) {
      action = protocol::Action::LauncherUrl{std::string(target), false};
    } else if (!target.empty() && target.front() != '-') {
      action = protocol::Action::LauncherApp{std::string(target)};
    }
    // The keymap launch rules also hold here: a profile is configuration like a keymap, and a
    // target they refuse (a never-launchable scheme, a control character, a flag-shaped URL)
    // must not reach a launcher either.
    std::optional<std::string> refused;
    if (action) {
      auto checked = protocol::validate_action(*action, {}, {});
      if (!checked) refused = checked.error().message();
    }
    // Without an action the target was empty or began with a dash, and there is no further reason
    // to log. With a refusal, the validator's message is logged too. Both log the target as
    // configured, before trimming.
    if (!action || refused) {
      constexpr std::string_view kDropped = "focus profile: dropping empty/flag-shaped app-launch target";
      if (refused) {
        log_event(LogLevel::Warn, kManagerTarget, kDropped,
                  {{"profile_id", profile.id}, {"target", launch.target}, {"reason", *refused}});
      } else {
        log_event(LogLevel::Warn, kManagerTarget, kDropped, {{"profile_id", profile.id}, {"target", launch.target}});
      }
      continue;
    }
    launches.pre.push_back(protocol::ChainStep{std::move(*action), 0});
  }
  return launches;
}

// The document is loaded before the manager is built, so a manager always starts with a usable
// one. A missing clock is replaced by the steady clock, but os_toggle and effects get no such
// default and are called through later, so the caller has to supply them.
std::expected<std::shared_ptr<FocusManager>, platform::MigrationError> FocusManager::create(
    std::filesystem::path config_dir, Parts parts) {
  FocusStore store(std::move(config_dir));
  auto doc = store.load();
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!parts.clock) parts.clock = &runtime::steady_clock();
  return std::shared_ptr<FocusManager>(new FocusManager(std::move(store), std::move(parts), std::move(*doc)));
}

FocusManager::FocusManager(FocusStore store, Parts parts, FocusProfilesDoc doc)
    : store_(std::move(store)), changes_(kChangeBroadcastDepth), parts_(std::move(parts)), doc_(std::move(doc)) {}

runtime::BroadcastReceiver<FocusProfilesDoc> FocusManager::subscribe() const { return changes_.subscribe(); }

// The returned lock owns the mutex guard and points at doc_, so the document may be used only
// while that object lives. Waiting suspends the coroutine.
asio::awaitable<DocumentLock> FocusManager::lock_document() {
  runtime::MutexGuard guard = co_await doc_mutex_.lock();
  co_return DocumentLock(std::move(guard), &doc_);
}

// The caller must already hold the document lock and keeps it across the write, so saves reach the
// disk in the order of the edits. When the write fails, nothing is broadcast.
asio::awaitable<std::expected<void, FocusError>> FocusManager::save_and_broadcast(DocumentLock& held) {
  // The write runs on the blocking pool with its own copy: the caller's lock keeps the document
  // still only while the caller waits, and the copy is what is broadcast afterwards.
  FocusProfilesDoc snapshot = *held;
  // The store is captured by value as well, so the call on the pool thread touches no member of
  // the manager.
  auto write = [store = store_, snapshot]() { return store.save(snapshot); };
  auto saved = co_await off_the_workers(std::move(write));
  if (!saved) co_return std::unexpected(FocusError::store(std::move(saved.error())));
  changes_.send(std::move(snapshot));
  co_return std::expected<void, FocusError>();
}

asio::awaitable<std::expected<void, FocusError>> FocusManager::set_active(std::string profile_id) {
  DocumentLock doc = co_await lock_document();
  // Reduced to a bool first because the id is moved on both paths below, into the error or into
  // the document.
  const bool known = find_profile(*doc, profile_id).has_value();
  if (!known) co_return std::unexpected(FocusError::not_found(std::move(profile_id)));
  doc->active_id = std::move(profile_id);
  co_return co_await save_and_broadcast(doc);
}

// The arguments are taken by value because the coroutine uses them after it has been suspended.
// The order matters: the profile is copied, the start is announced, the direction is fixed, the
// desktop is switched, and only then do effects and launches run.
asio::awaitable<ToggleOutcome> FocusManager::toggle(std::shared_ptr<input_router::router::StepExecutor> executor,
                                                    SharedToastSink toasts, std::optional<std::string> device_id,
                                                    StartedSender started) {
  // Nothing raises it today; the chain runner honours it between steps.
  chain::StopFlag stop = chain::new_stop_flag();

  std::optional<FocusProfile> active;
  {
    // The lock lasts for this block only, so a slow desktop call or launch does not hold up
    // set_active. A profile chosen meanwhile takes effect at the next toggle. An active_id that
    // names no stored profile is treated like none at all.
    DocumentLock doc = co_await lock_document();
    if (doc->active_id) active = find_profile(*doc, *doc->active_id);
  }
  ActivationStart start{ActivationStart::Started{active ? std::optional<std::string>(active->id) : std::nullopt}};
  (void)started.send(std::move(start));

  // Leaves before engaged_ is flipped, so a press without a profile does not change the direction
  // of the next one.
  if (!active) {
    log_event(LogLevel::Warn, kManagerTarget, "scrivanta.focus.toggle: no active profile; nothing to do");
    toasts->show("Focus session — no profile", "Pick a Focus Profile in Plexo to use the DND key.");
    co_return NoActiveProfile{};
  }

  // Built for both directions, but when a session ends it only supplies the step count for the
  // log.
  const protocol::ActionChain launches = launch_chain_for_profile(*active);
  log_event(LogLevel::Info, kManagerTarget, "scrivanta.focus.toggle: activating profile",
            {{"profile_id", active->id},
             {"profile_name", active->name},
             {"chain_steps", static_cast<std::uint64_t>(launches.step_count())}});

  // The direction is fixed before the desktop is asked, whatever it then answers.
  bool was_engaged = engaged_.load(std::memory_order_acquire);
  // A failed exchange reloads was_engaged, so the new value is worked out again from the current
  // one. Two toggles arriving together while no session runs therefore split: one sees false and
  // starts, the other sees true and ends.
  while (!engaged_.compare_exchange_weak(was_engaged, !was_engaged, std::memory_order_acq_rel)) {}
  const bool starting = !was_engaged;

  DndOutcome dnd = co_await switch_desktop(starting, *toasts);

  // Ending a session only switches the desktop back; timers and launched apps are left as they
  // are.
  if (!starting) {
    log_event(LogLevel::Debug, kManagerTarget, "focus profile session ended",
              {{"profile_id", active->id}, {"dnd_outcome", dnd.debug()}});
    co_return Toggled{std::move(*active), std::move(dnd), ChainOutcome{ChainOutcome::Kind::NothingToRun, 0}};
  }

  co_await run_effects(*active, device_id);
  ChainOutcome ran = co_await run_launches(*executor, launches, stop);
  log_event(LogLevel::Debug, kManagerTarget, "focus profile chain completed",
            {{"profile_id", active->id}, {"outcome", ran.debug()}, {"dnd_outcome", dnd.debug()}});
  co_return Toggled{std::move(*active), std::move(dnd), ran};
}

// Asks the toggle off the worker threads and translates its answer into a DndOutcome. Errors that
// have a message for the user also raise a toast, and the rest are only logged.
asio::awaitable<DndOutcome> FocusManager::switch_desktop(bool starting, ToastSink& toasts) {
  std::shared_ptr<OsFocusToggle> os = parts_.os_toggle;
  std::expected<void, OsToggleError> answer;
  if (starting) {
    answer = co_await enable_off_worker(os);
    // WindowsUnavailable counts as held although nothing was switched. The end of the session then
    // asks the toggle again, and if it answers the same, the user is shown the guidance a second
    // time, when do-not-disturb has to be turned off by hand.
    const bool held =
        answer.has_value() || std::holds_alternative<OsToggleError::WindowsUnavailable>(answer.error().variant());
    os_dnd_engaged_.store(held, std::memory_order_release);
  } else {
    // Taken out before the call, so a concurrent forced release does not disable twice.
    const bool held = os_dnd_engaged_.exchange(false, std::memory_order_acq_rel);
    // Nothing is left to undo, for example because the shortcut was missing at the start or a
    // forced release came first, so the desktop is not asked.
    if (!held) co_return DndOutcome{DndOutcome::Kind::Disengaged, {}};
    answer = co_await disable_off_worker(os);
  }
  if (answer) co_return DndOutcome{starting ? DndOutcome::Kind::Engaged : DndOutcome::Kind::Disengaged, {}};

  const OsToggleError& error = answer.error();
  if (const auto* missing = std::get_if<OsToggleError::ShortcutNotInstalled>(&error.variant())) {
    log_event(LogLevel::Warn, kManagerTarget, "OS Focus shortcut not installed; surfacing onboarding toast",
              {{"name", missing->name}});
    toasts.show("Set up Focus in Plexo",
                "Install the ‘Scrivanta Focus’ Shortcut from Plexo → Settings → Onboarding to enable the OS "
                "Do-Not-Disturb posture.");
    co_return DndOutcome{DndOutcome::Kind::ShortcutMissing, {}};
  }
  if (std::holds_alternative<OsToggleError::WindowsUnavailable>(error.variant())) {
    log_event(LogLevel::Warn, kManagerTarget, "no programmatic Windows DND toggle; surfacing guidance toast",
              {{"engaging", starting}});
    toasts.show_with_action(kWindowsGuidanceTitle, kWindowsGuidanceBody, std::string(kWindowsGuidanceUrl));
    co_return DndOutcome{DndOutcome::Kind::WindowsGuidance, {}};
  }
  if (const auto* unsupported = std::get_if<OsToggleError::CompositorUnsupported>(&error.variant())) {
    log_event(LogLevel::Warn, kManagerTarget, "Linux compositor unsupported; surfacing toast",
              {{"detail", unsupported->desktop}});
    toasts.show("Focus toggle unsupported",
                "Focus toggle isn’t supported on this Linux compositor — DND for notifications still works inside "
                "Plexo.");
    // The outcome carries the desktop's text alone, while the general failure below carries the
    // full display text.
    co_return DndOutcome{DndOutcome::Kind::Failed, unsupported->desktop};
  }
  log_event(LogLevel::Warn, kManagerTarget, "OS Focus toggle failed", {{"error", error.display()}});
  co_return DndOutcome{DndOutcome::Kind::Failed, error.display()};
}

// The effects are independent: a failed timer is logged and the tallyglass reset still follows. A
// missing device is logged at Debug and skipped, while other failures are warnings. None of them
// reaches the caller.
asio::awaitable<void> FocusManager::run_effects(const FocusProfile& profile,
                                                const std::optional<std::string>& device_id) {
  const ProfileEffects& effects = profile.effects;
  if (effects.timer) {
    const std::uint32_t seconds = effects.timer->duration_secs;
    EffectResult timer = co_await parts_.effects->run_timer(device_id, seconds);
    if (timer) {
      log_event(LogLevel::Debug, kManagerTarget, "focus profile: started device timer",
                {{"profile_id", profile.id}, {"duration_secs", seconds}});
    } else if (timer.error().kind == EffectError::Kind::NoDevice) {
      log_event(LogLevel::Debug, kManagerTarget, "focus profile: no device for timer effect; skipping",
                {{"capability", timer.error().text}});
    } else {
      log_event(LogLevel::Warn, kManagerTarget, "focus profile: timer effect failed", {{"error", timer.error().text}});
    }
  }
  // The effect may be present with reset set to false, and then nothing is sent.
  if (effects.tallyglass && effects.tallyglass->reset) {
    EffectResult reset = co_await parts_.effects->reset_tallyglass(device_id, effects.tallyglass->target);
    if (reset) {
      log_event(LogLevel::Debug, kManagerTarget, "focus profile: reset device tallyglass",
                {{"profile_id", profile.id}});
    } else if (reset.error().kind == EffectError::Kind::NoDevice) {
      log_event(LogLevel::Debug, kManagerTarget, "focus profile: no device for tallyglass effect; skipping",
                {{"capability", reset.error().text}});
    } else {
      log_event(LogLevel::Warn, kManagerTarget, "focus profile: tallyglass effect failed",
                {{"error", reset.error().text}});
    }
  }
}

// Runs the pre steps, the primary action and the post steps in that order. The stop flag is looked
// at before each step and during its delay, but a step that has begun is awaited to its end. If
// the flag is raised during the second step's delay, the result is Stopped with a count of 1.
asio::awaitable<ChainOutcome> FocusManager::run_launches(input_router::router::StepExecutor& executor,
                                                         const protocol::ActionChain& launches,
                                                         input_router::chain::StopFlag stop) {
  // Tells an empty chain apart from one that ran, which would otherwise read as Completed with 0
  // steps.
  if (launches.step_count() == 0) co_return ChainOutcome{ChainOutcome::Kind::NothingToRun, 0};
  const auto stopped = [&stop] { return stop->load(std::memory_order_acquire); };
  runtime::Clock& clock = *parts_.clock;
  std::size_t ran = 0;
  for (const protocol::ChainStep& step : launches.pre) {
    if (stopped()) co_return ChainOutcome{ChainOutcome::Kind::Stopped, ran};
    const bool waited = co_await chain::step_delay(clock, step.delay_ms, stop);
    if (!waited) co_return ChainOutcome{ChainOutcome::Kind::Stopped, ran};
    // No result is taken from the step, so the count covers steps that were executed, whether or
    // not their launch succeeded.
    co_await chain::execute_step(executor, step.action);
    ++ran;
  }
  if (launches.primary) {
    if (stopped()) co_return ChainOutcome{ChainOutcome::Kind::Stopped, ran};
    co_await chain::execute_step(executor, *launches.primary);
    ++ran;
  }
  for (const protocol::ChainStep& step : launches.post) {
    if (stopped()) co_return ChainOutcome{ChainOutcome::Kind::Stopped, ran};
    const bool waited = co_await chain::step_delay(clock, step.delay_ms, stop);
    if (!waited) co_return ChainOutcome{ChainOutcome::Kind::Stopped, ran};
    co_await chain::execute_step(executor, step.action);
    ++ran;
  }
  co_return ChainOutcome{ChainOutcome::Kind::Completed, ran};
}

// Releases the desktop switch synchronously and blocks the calling thread for as long as the
// toggle takes. It leaves engaged_ alone, so after a forced release the next toggle still ends the
// session; switch_desktop then finds nothing held and reports Disengaged without a second call.
std::expected<void, std::string> FocusManager::force_disengage_dnd() {
  // Reading and clearing in one step means that of several callers only one goes on to disable.
  const bool held = os_dnd_engaged_.exchange(false, std::memory_order_acq_rel);
  if (!held) return {};
  auto released = parts_.os_toggle->disable();
  if (released) return {};
  const std::string text = released.error().display();
  log_event(LogLevel::Warn, kManagerTarget, "force_disengage_dnd: OS focus_off failed", {{"error", text}});
  return std::unexpected(text);
}

}  // namespace scrivanta::focus
