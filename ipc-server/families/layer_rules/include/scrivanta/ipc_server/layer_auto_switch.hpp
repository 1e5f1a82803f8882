#pragma once
// The layer auto-switch: one long-lived task that makes every keyboard follow the focused
// application. On a focus change, a device attach and a stored change of a device's layer rules
// it resolves the layer the device's rules name for the focused application and, when that is
// not the layer the keyboard last accepted, tells the keyboard to activate it.
//
//   auto state = LayerRulesState::create(manager_pusher(manager));
//   auto task = spawn_auto_switch_task(executor, state, watcher, *changes, store, manager->subscribe(), ids);
//
// The task takes its three sources (device events, rule changes, focus changes) in a random order
// when several are ready. A closed device or focus source leaves the loop and the task goes on with
// the others; the task ends when the rule-change channel closes. Failures are logged and count as
// a refused push, which the next evaluation repeats. Log lines begin "layer-auto-switch: ".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/layer_rules.hpp"
#include "scrivanta/platform/os/focused_app.hpp"
#include "scrivanta/runtime/rw_lock.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::layer_rules {

using platform::focused_app::FocusedApp;

struct LastPush {
  bool accepted = false;  // the keyboard took the layer
  std::uint8_t layer = 0;
  bool operator==(const LastPush&) const = default;
};

// How the task reaches the keyboards.
class LayerPusher {
 public:
  virtual ~LayerPusher() = default;
  // Whether the keyboard accepted the layer.
  virtual asio::awaitable<bool> push(std::string device_id, std::uint8_t layer) = 0;
  // The ids of every registered device, in the order the device manager lists them.
  virtual asio::awaitable<std::vector<std::string>> registered_devices() = 0;
};

// The device's preferred session, its keyboard-class surface, and the layer set on it; every
// failure is logged at debug level and answers false.
asio::awaitable<bool> push_layer_to_device(device_driver::DeviceManager& manager, std::string device_id,
                                           std::uint8_t layer);
std::shared_ptr<LayerPusher> manager_pusher(std::shared_ptr<device_driver::DeviceManager> manager);

// What the task knows, each member behind its own lock (never held across a device command).
class LayerRulesState {
 public:
  static std::shared_ptr<LayerRulesState> create(std::shared_ptr<LayerPusher> pusher);

  LayerPusher& pusher() const { return *pusher_; }

  asio::awaitable<std::optional<LayerRulesDocument>> rules_for(std::string device_id);
  asio::awaitable<void> set_rules(std::string device_id, LayerRulesDocument rules);
  // The ids that have rules here, in no particular order.
  asio::awaitable<std::vector<std::string>> rules_devices();

  asio::awaitable<std::optional<LastPush>> last_push_for(std::string device_id);
  asio::awaitable<void> set_last_push(std::string device_id, LastPush push);
  asio::awaitable<void> forget_last_push(std::string device_id);

  asio::awaitable<std::optional<FocusedApp>> focused_app();
  asio::awaitable<void> set_focused_app(FocusedApp app);

 private:
  explicit LayerRulesState(std::shared_ptr<LayerPusher> pusher) : pusher_(std::move(pusher)) {}

  std::shared_ptr<LayerPusher> pusher_;
  runtime::AsyncRwLock rules_lock_;
  std::unordered_map<std::string, LayerRulesDocument> rules_by_device_;
  runtime::AsyncRwLock pushes_lock_;
  std::unordered_map<std::string, LastPush> last_push_by_device_;
  runtime::AsyncRwLock focus_lock_;
  std::optional<FocusedApp> focused_app_;
};

// Sends the layer the device's rules (the default document when it has none here) name for the
// application, unless there is none or the keyboard already accepted that layer. Answers the layer
// sent, accepted or not.
asio::awaitable<std::optional<std::uint8_t>> push_target_layer(LayerRulesState& state, std::string device_id,
                                                               FocusedApp focused);

// A device (re)attached: its rules from the store (kept as they were when the load fails), its
// last push forgotten, and the target for the focused application pushed.
asio::awaitable<void> reconcile_on_attach(LayerRulesState& state, std::string device_id,
                                          std::shared_ptr<LayerRulesStore> store);

struct AutoSwitchSources {
  std::shared_ptr<platform::focused_app::FocusedAppWatcher> watcher;
  platform::focused_app::FocusReceiver focus;
  runtime::BroadcastReceiver<LayerRulesChange> changes;
  runtime::BroadcastReceiver<device_driver::DeviceEvent> device_events;
};

asio::awaitable<void> auto_switch_task(std::shared_ptr<LayerRulesState> state, AutoSwitchSources sources,
                                       std::shared_ptr<LayerRulesStore> store,
                                       std::vector<std::string> startup_devices);

// Subscribes to the watcher's focus changes and to the change channel, then spawns the task (no
// trace scope) on `executor`.
runtime::Task<void> spawn_auto_switch_task(const asio::any_io_executor& executor,
                                           std::shared_ptr<LayerRulesState> state,
                                           std::shared_ptr<platform::focused_app::FocusedAppWatcher> watcher,
                                           const runtime::BroadcastSender<LayerRulesChange>& changes,
                                           std::shared_ptr<LayerRulesStore> store,
                                           runtime::BroadcastReceiver<device_driver::DeviceEvent> device_events,
                                           std::vector<std::string> startup_devices);

}  // namespace scrivanta::ipc_server::layer_rules
