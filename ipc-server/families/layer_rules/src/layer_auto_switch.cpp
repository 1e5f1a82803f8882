/*
 * Keeps the layer of each keyboard in step with the focused application. auto_switch_task waits on
 * three sources, rule changes, device events and focus changes, and handles one item to its end
 * before it takes the next. Rule changes, attaches and focus changes lead to push_target_layer,
 * which resolves the device's rules against the focused application and sends the layer unless the
 * keyboard already accepted that same one. LayerRulesState carries what these steps share: the
 * rules per device, the last push per device and the focused application, each behind its own
 * lock. Attaches and detaches erase the last push, so the next evaluation sends again.
 */
#include "scrivanta/ipc_server/layer_auto_switch.hpp"
#include "scrivanta/ipc_server/log_window.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include "scrivanta/input_router/layer_rules.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/select.hpp"

namespace scrivanta::ipc_server::layer_rules {

namespace dd = device_driver;
using platform::log_event;
using platform::log_unsigned;
using platform::LogLevel;
using platform::focused_app::FocusReceiver;

namespace {

// The focused application's name goes only into debug lines.
std::string app_name(const FocusedApp& app) { return app.name; }

// An evaluation that sent nothing still logs the field, as the text "none", so the line always
// shows which outcome it had.
platform::LogField layer_field(std::optional<std::uint8_t> layer) {
  if (layer) return log_unsigned("layer", *layer);
  return {"layer", std::string("none")};
}

// The evaluation code reaches keyboards only through the LayerPusher interface; this
// implementation answers it from the device manager, which it keeps alive through its shared
// pointer.
class ManagerPusher final : public LayerPusher {
 public:
  explicit ManagerPusher(std::shared_ptr<dd::DeviceManager> manager) : manager_(std::move(manager)) {}

  asio::awaitable<bool> push(std::string device_id, std::uint8_t layer) override {
    co_return co_await push_layer_to_device(*manager_, std::move(device_id), layer);
  }

  // on_focus_change joins these ids with those that have rules in memory, so a keyboard without an
  // entry there is evaluated too.
  asio::awaitable<std::vector<std::string>> registered_devices() override {
    std::vector<std::string> ids;
    auto devices = co_await manager_->list_devices();
    for (auto& snapshot : devices) ids.push_back(std::move(snapshot.device_id));
    co_return ids;
  }

 private:
  std::shared_ptr<dd::DeviceManager> manager_;
};

}  // namespace

// Answers true only when the keyboard confirmed the layer. An unregistered device, a session
// without the keyboard class and a failed command all answer false after a Debug line, so a caller
// needs no error handling of its own. The manager is borrowed by reference and must outlive the
// coroutine.
asio::awaitable<bool> push_layer_to_device(dd::DeviceManager& manager, std::string device_id, std::uint8_t layer) {
  // The manager's table is read and released before the keyboard is addressed.
  auto session = co_await manager.primary_session(device_id);
  if (!session) {
    log_event(LogLevel::Debug, kTarget, "layer-auto-switch: device not registered; push skipped",
              {{"device_id", device_id}, log_unsigned("layer", layer)});
    co_return false;
  }
  // Captures the id and the layer by reference, which holds because it is called only inside this
  // coroutine's own body.
  auto failed = [&](const dd::OperationError& error) {
    log_event(LogLevel::Debug, kTarget, "layer-auto-switch: device-side push failed; host-side resolver state proceeds",
              {{"device_id", device_id}, log_unsigned("layer", layer), {"error", error.display()}});
    return false;
  };
  auto keyboard = dd::keyboard_class(**session);
  if (!keyboard) co_return failed(keyboard.error());
  auto set = co_await (*keyboard)->keymap_layer_set(layer);
  if (!set) co_return failed(set.error());
  log_event(LogLevel::Debug, kTarget, "layer-auto-switch: pushed layer",
            {{"device_id", device_id}, log_unsigned("layer", layer)});
  co_return true;
}

std::shared_ptr<LayerPusher> manager_pusher(std::shared_ptr<dd::DeviceManager> manager) {
  return std::make_shared<ManagerPusher>(std::move(manager));
}

// ---- State

std::shared_ptr<LayerRulesState> LayerRulesState::create(std::shared_ptr<LayerPusher> pusher) {
  return std::shared_ptr<LayerRulesState>(new LayerRulesState(std::move(pusher)));
}

// Returns a copy, so the read lock is gone before the caller awaits anything else. No value means
// that the device has no entry in memory, which differs from a document with an empty rule list.
asio::awaitable<std::optional<LayerRulesDocument>> LayerRulesState::rules_for(std::string device_id) {
  auto guard = co_await rules_lock_.read();
  auto it = rules_by_device_.find(device_id);
  if (it == rules_by_device_.end()) co_return std::nullopt;
  co_return it->second;
}

// Replaces the whole document of the device; nothing is merged with the earlier one.
asio::awaitable<void> LayerRulesState::set_rules(std::string device_id, LayerRulesDocument rules) {
  auto guard = co_await rules_lock_.write();
  rules_by_device_.insert_or_assign(std::move(device_id), std::move(rules));
}

asio::awaitable<std::vector<std::string>> LayerRulesState::rules_devices() {
  auto guard = co_await rules_lock_.read();
  std::vector<std::string> ids;
  ids.reserve(rules_by_device_.size());
  for (const auto& [id, rules] : rules_by_device_) ids.push_back(id);
  co_return ids;
}

asio::awaitable<std::optional<LastPush>> LayerRulesState::last_push_for(std::string device_id) {
  auto guard = co_await pushes_lock_.read();
  auto it = last_push_by_device_.find(device_id);
  if (it == last_push_by_device_.end()) co_return std::nullopt;
  co_return it->second;
}

// Also called for a push that was refused: the accepted flag inside the record tells the two
// apart.
asio::awaitable<void> LayerRulesState::set_last_push(std::string device_id, LastPush push) {
  auto guard = co_await pushes_lock_.write();
  last_push_by_device_.insert_or_assign(std::move(device_id), push);
}

// Erasing an id that has no record does nothing, so a detach without an earlier push needs no
// check.
asio::awaitable<void> LayerRulesState::forget_last_push(std::string device_id) {
  auto guard = co_await pushes_lock_.write();
  last_push_by_device_.erase(device_id);
}

// Has no value until the first set_focused_app; from then on an application is always present,
// because nothing here clears it.
asio::awaitable<std::optional<FocusedApp>> LayerRulesState::focused_app() {
  auto guard = co_await focus_lock_.read();
  co_return focused_app_;
}

asio::awaitable<void> LayerRulesState::set_focused_app(FocusedApp app) {
  auto guard = co_await focus_lock_.write();
  focused_app_ = std::move(app);
}

// ---- Evaluation

asio::awaitable<std::optional<std::uint8_t>> push_target_layer(LayerRulesState& state, std::string device_id,
                                                               FocusedApp focused) {
  auto rules = co_await state.rules_for(device_id);
  LayerRulesDocument document;
  // A device with no rules in memory is evaluated with the default document, which has no rules
  // but does carry the built-in groups. The default is not written back to the state.
  if (rules)
    document = std::move(*rules);
  else
    document = default_document();
  const auto last = co_await state.last_push_for(device_id);
  const auto target = input_router::layer_rules::resolve_target_layer(focused, document);
  // Nothing is sent to undo an earlier switch: the keyboard keeps the layer it shows.
  if (!target) co_return std::nullopt;
  // Only an accepted push of the same layer is skipped. With a last push of layer 2 accepted,
  // target 2 sends nothing and target 3 sends 3; with layer 2 refused, target 2 is sent again.
  if (last && last->accepted && last->layer == *target) co_return std::nullopt;

  const bool accepted = co_await state.pusher().push(device_id, *target);
  // Recorded after the answer and also on refusal. If layer 1 was accepted and a push of 2 is then
  // refused, the record reads "2, not accepted", so a return to 1 sends 1 again instead of being
  // taken for already set.
  co_await state.set_last_push(device_id, LastPush{accepted, *target});
  if (!accepted) {
    log_event(LogLevel::Debug, kTarget, "layer-auto-switch: push not accepted; will retry on next focus event",
              {{"device_id", device_id}, log_unsigned("layer", *target), {"focused_app", app_name(focused)}});
  }
  // The result is the layer that was sent, accepted or not; no value means that nothing was sent.
  co_return target;
}

// The order matters: the stored rules go into the state first, then the last push is erased, and
// only then is the device evaluated. Evaluating earlier would use old rules, or skip a layer the
// keyboard accepted before it went away.
asio::awaitable<void> reconcile_on_attach(LayerRulesState& state, std::string device_id,
                                          std::shared_ptr<LayerRulesStore> store) {
  // Without a store the rules already in memory are used as they are.
  if (store) {
    auto loaded = co_await store->load(device_id);
    if (loaded) {
      co_await state.set_rules(device_id, std::move(*loaded));
    } else {
      log_event(LogLevel::Warn, kTarget,
                "layer-auto-switch: could not load saved rules; keeping the in-memory document",
                {{"device_id", device_id}, {"error", loaded.error().display()}});
    }
  }
  // A keyboard that came back shows whatever it shows now: the next evaluation pushes again.
  co_await state.forget_last_push(device_id);
  auto focused = co_await state.focused_app();
  // With no application known yet the rules are loaded and the last push is erased, so the first
  // focus change does the push.
  if (!focused) co_return;
  auto sent = co_await push_target_layer(state, device_id, std::move(*focused));
  log_event(LogLevel::Info, kTarget, "layer-auto-switch: reconciled on attach",
            {{"device_id", device_id}, layer_field(sent)});
}

// ---- The task

namespace {

using FocusItem = std::variant<FocusedApp, FocusReceiver::Lagged>;

// The watcher's receiver waits on a channel of its own, which a select cannot race without losing
// a change; this moves each change into a queue the select can wait on. The queue ends when the
// watcher's broadcast closes.
asio::awaitable<void> forward_focus(FocusReceiver focus, runtime::Sender<FocusItem> out) {
  // Ends in two ways: the watcher's broadcast closes, or the queue no longer takes items because
  // its reader is gone. Leaving the coroutine destroys the sender, and that is what the reading
  // side sees as the end of the queue.
  for (;;) {
    auto received = co_await focus.recv();
    if (std::holds_alternative<FocusReceiver::Closed>(received)) co_return;
    FocusItem item;
    // A lag notice goes into the queue like a change does, so the task logs it in its place among
    // the changes.
    if (auto* app = std::get_if<FocusedApp>(&received))
      item = std::move(*app);
    else
      item = std::get<FocusReceiver::Lagged>(received);
    auto sent = co_await out.send(std::move(item));
    if (!sent) co_return;
  }
}

// Gives the endless wait the same awaitable type as a real receive. The throw stands where a
// co_return would be, since running off the end of a coroutine that has a result is undefined
// behaviour.
template <typename T>
asio::awaitable<T> never_answers() {
  co_await runtime::never();
  throw std::logic_error("never() answered");
}

// The source's next item while it is open; a wait that never ends once it closed.
template <typename Source>
auto next_or_never(bool open, Source& source) -> decltype(source.receive()) {
  using Awaitable = decltype(source.receive());
  // A closed source has its answer ready at once; asked again in each round it would keep winning
  // the select and the loop would spin. Both branches have the same type, so the select sees no
  // difference.
  if (open) return source.receive();
  return never_answers<typename Awaitable::value_type>();
}

// Events other than an attach or a detach are ignored.
asio::awaitable<void> on_device_event(LayerRulesState& state, const std::shared_ptr<LayerRulesStore>& store,
                                      dd::DeviceEvent event) {
  if (auto* attached = std::get_if<dd::DeviceAttached>(&event)) {
    co_await reconcile_on_attach(state, attached->snapshot.device_id, store);
  } else if (auto* detached = std::get_if<dd::DeviceDetached>(&event)) {
    // The rules stay: a keyboard that comes back gets them from the store anyway.
    co_await state.forget_last_push(detached->device_id);
  }
}

asio::awaitable<void> on_rules_change(LayerRulesState& state, LayerRulesChange change) {
  log_event(LogLevel::Debug, kTarget, "layer-auto-switch: rule document changed; reloading",
            {{"device_id", change.device_id}});
  // The channel carries the document as a JSON value, so it is turned back into the model before
  // it enters the state. When that fails, the rules already in memory stay in force.
  auto document = LayerRulesDocument::from_value(change.document);
  if (!document) {
    // The publishers only send documents that were written from this model.
    log_event(LogLevel::Error, kTarget, "layer-auto-switch: a published rule document could not be read",
              {{"device_id", change.device_id}, {"error", document.error().message()}});
    co_return;
  }
  // Stored before the focus is looked at, so the new rules count for later focus changes even when
  // nothing can be pushed now.
  co_await state.set_rules(change.device_id, std::move(*document));
  auto focused = co_await state.focused_app();
  if (!focused) co_return;
  auto sent = co_await push_target_layer(state, change.device_id, *focused);
  // An edit that doesn't alter the outcome stays silent: if the focused application still resolves
  // to the layer 2 the keyboard accepted, nothing is sent and no Info line is written.
  if (sent) {
    platform::log_stored_change(LogLevel::Info, kTarget, "layer-auto-switch: rules changed; pushed",
                                {{"device_id", change.device_id}, log_unsigned("layer", *sent)});
  }
}

asio::awaitable<void> on_focus_change(LayerRulesState& state, FocusedApp focused) {
  // Taken before the first wait, so the logged latency covers the locks, the device list and every
  // push.
  const auto started = std::chrono::steady_clock::now();
  // Remembered before the pushes, because later attaches and rule changes are evaluated against
  // this application.
  co_await state.set_focused_app(focused);
  std::vector<std::string> ids = co_await state.rules_devices();
  auto registered = co_await state.pusher().registered_devices();
  for (auto& id : registered) ids.push_back(std::move(id));
  // unique removes only neighbouring duplicates, hence the sort. Rules for a and b with b and c
  // registered give a, b, b, c and then a, b, c, so b is evaluated once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::size_t pushed = 0;
  // The devices are served one after the other, so a keyboard that is slow to answer delays those
  // sorted after it.
  for (const std::string& id : ids) {
    auto sent = co_await push_target_layer(state, id, focused);
    if (sent) ++pushed;
  }
  if (pushed == 0) co_return;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  log_event(LogLevel::Info, kTarget, "layer-auto-switch: push complete",
            {log_unsigned("devices", ids.size()), log_unsigned("pushed", pushed),
             log_unsigned("latency_us", static_cast<unsigned long long>(elapsed.count()))});
}

}  // namespace

asio::awaitable<void> auto_switch_task(std::shared_ptr<LayerRulesState> state, AutoSwitchSources sources,
                                       std::shared_ptr<LayerRulesStore> store,
                                       std::vector<std::string> startup_devices) {
  // A state that already knows an application keeps it; otherwise the watcher's current one is
  // used, or the unknown application when there is no watcher.
  auto seen = co_await state->focused_app();
  if (!seen) {
    FocusedApp first = FocusedApp::unknown();
    if (sources.watcher) first = sources.watcher->current();
    co_await state->set_focused_app(std::move(first));
  }
  // Only the first application comes from the watcher itself; holding it longer would keep its
  // broadcast open after its owner let it go.
  sources.watcher.reset();
  // Runs before the loop. Events that arrive meanwhile wait in the receivers, which were
  // subscribed before this task began its work; a device that is both listed and announced is
  // reconciled again.
  for (std::string& id : startup_devices) co_await reconcile_on_attach(*state, std::move(id), store);

  auto executor = co_await asio::this_coro::executor;
  auto [focus_out, focus_in] = runtime::make_queue<FocusItem>(platform::focused_app::FocusedAppWatcher::kChangeSlots);
  auto forwarder = runtime::spawn(executor, forward_focus(std::move(sources.focus), std::move(focus_out)));
  // The forwarder is detached, so no task handle is left to stop it. This guard aborts it whenever
  // the coroutine's frame goes away, be it by return, exception or abort.
  struct StopForwarder {
    runtime::AbortHandle handle;
    ~StopForwarder() { handle.abort(); }
  } stop_forwarder{forwarder.abort_handle()};
  // The abort handle has to be taken first, since detach gives the task away.
  std::move(forwarder).detach();

  // Each flag goes from true to false once and never back; a closed source then takes no further
  // part in the select.
  bool devices_open = true;
  bool focus_open = true;
  // A client's calls can make the devices' events come faster than they are taken, so that
  // warning is written at most once per window, with every event dropped since the last one.
  transport::LogWindow device_lag_lines(runtime::steady_clock());
  std::uint64_t devices_dropped = 0;
  for (;;) {
    // The index of the result follows the order of the arguments, which the cases below rely on.
    // The rule changes need no flag, because their closing ends the task.
    auto next = co_await runtime::select(sources.changes.receive(), next_or_never(devices_open, sources.device_events),
                                         next_or_never(focus_open, focus_in));
    switch (next.index()) {
      case 0: {
        auto& change = std::get<0>(next);
        if (change) {
          co_await on_rules_change(*state, std::move(*change));
        } else if (change.error().status == runtime::BroadcastStatus::Lagged) {
          log_event(LogLevel::Warn, kTarget, "layer-auto-switch: lagged on rule events",
                    {log_unsigned("lagged", change.error().missed)});
        } else {
          log_event(LogLevel::Debug, kTarget, "layer-auto-switch: rules bus closed");
          // Without the rules channel the task is over, even if the other two sources are still
          // open.
          co_return;
        }
        break;
      }
      case 1: {
        auto& event = std::get<1>(next);
        if (event) {
          co_await on_device_event(*state, store, std::move(*event));
        } else if (event.error().status == runtime::BroadcastStatus::Lagged) {
          // Added before the window is asked, so misses whose line is held back are not lost. If 5
          // and 2 are held back and the next miss of 1 is admitted, that line reports 8 and the
          // count restarts at 0.
          devices_dropped += event.error().missed;
          if (auto held_back = device_lag_lines.admit()) {
            log_event(LogLevel::Warn, kTarget, "layer-auto-switch: lagged on device events",
                      {log_unsigned("lagged", devices_dropped), {"suppressed", *held_back}});
            devices_dropped = 0;
          }
        } else {
          log_event(LogLevel::Debug, kTarget, "layer-auto-switch: device bus closed");
          // Rule changes and focus changes are still handled after this.
          devices_open = false;
        }
        break;
      }
      default: {
        auto& item = std::get<2>(next);
        if (!item) {
          // Rule changes and attaches still reach the keyboards with the last application seen.
          log_event(LogLevel::Debug, kTarget, "layer-auto-switch: focus bus closed");
          focus_open = false;
        } else if (auto* lagged = std::get_if<FocusReceiver::Lagged>(&*item)) {
          log_event(LogLevel::Warn, kTarget, "layer-auto-switch: lagged on focus events",
                    {log_unsigned("lagged", lagged->missed)});
        } else {
          co_await on_focus_change(*state, std::get<FocusedApp>(std::move(*item)));
        }
        break;
      }
    }
  }
}

runtime::Task<void> spawn_auto_switch_task(const asio::any_io_executor& executor,
                                           std::shared_ptr<LayerRulesState> state,
                                           std::shared_ptr<platform::focused_app::FocusedAppWatcher> watcher,
                                           const runtime::BroadcastSender<LayerRulesChange>& changes,
                                           std::shared_ptr<LayerRulesStore> store,
                                           runtime::BroadcastReceiver<dd::DeviceEvent> device_events,
                                           std::vector<std::string> startup_devices) {
  AutoSwitchSources sources;
  // Must come before the watcher is moved into the sources on the next line. Both subscriptions
  // are taken here and not inside the task, so a change sent before the task first runs is already
  // waiting for it. The watcher must not be null.
  sources.focus = watcher->subscribe();
  sources.watcher = std::move(watcher);
  sources.changes = changes.subscribe();
  sources.device_events = std::move(device_events);
  return runtime::spawn(
      executor, auto_switch_task(std::move(state), std::move(sources), std::move(store), std::move(startup_devices)));
}

}  // namespace scrivanta::ipc_server::layer_rules
