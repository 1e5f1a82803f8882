#pragma once
// The active keyboard: the one Korrin that actions naming no device address. The user may choose
// one (`chosen`, kept in active-keyboard.json); `active` is what the selection rule picks among
// the registered devices, recomputed and never stored.
//
//   auto ctx = ActiveKeyboardContext::create({.manager = manager, .stored = document,
//                                             .executor = executor}, loaded_choice);
//   register_methods(router, ctx);                                   // devices.activeKeyboard.*
//   spawn(active_keyboard_watcher(ctx, manager->subscribe()));       // follows attach and detach
//   auto keyboard = co_await current_active_keyboard(*ctx);          // at the moment of use
//
// Every change of the value runs under the state document's update lock, so a set and the watcher
// always see the latest choice and the latest device list. The choice is saved by a detached task
// that writes only when the file holds something else; the in-memory choice stays authoritative.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/api/slots_state.hpp"
#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/state_doc.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/platform/stores/active_keyboard.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::active_keyboard {

namespace asio = boost::asio;
namespace json = protocol::json;

inline constexpr std::string_view kTarget = "scrivanta_ipc_server::active_keyboard";
// The start-up's read of the stored choice logs under the store's own target.
inline constexpr std::string_view kStoreTarget = "scrivanta_platform::active_keyboard";
inline constexpr std::chrono::seconds kSaveWait{5};

using ActiveKeyboardValue = api::ActiveKeyboardValue;
using ActiveKeyboardDoc = state_doc::StateDoc<ActiveKeyboardValue>;
using platform::active_keyboard::ActiveChoice;
using platform::active_keyboard::ActiveKeyboardDocument;

// devices.activeKeyboard.set: {"device_id": text or null}; absent is null, other members are refused.
struct ActiveKeyboardSetRequest {
  std::optional<std::string> device_id;
};
const json::Type& json_type(json::TypeTag<ActiveKeyboardSetRequest>);

// Ids compare byte by byte over their common length; when those bytes are equal the shorter id
// is the smaller one ("korrin:K10" before "korrin:K2").
bool device_id_before(std::string_view a, std::string_view b);

// The selection rule over the registered devices in their listed order: the Korrin whose id is
// `chosen`, else the Korrin with the smallest id (the first listed among equal ids), else none.
// A chosen device of another family is passed over.
std::optional<device_driver::DeviceSnapshot> pick_active_keyboard(
    std::span<const device_driver::DeviceSnapshot> devices, const std::optional<std::string>& chosen);

struct ActiveKeyboardParts {
  std::shared_ptr<device_driver::DeviceManager> manager;
  // The stored choice; without it nothing is saved.
  std::shared_ptr<ActiveKeyboardDocument> stored;
  // Where the detached saves run.
  asio::any_io_executor executor;
  // Receives every save task started; empty: the task is detached. Tests wait for saves here.
  std::function<void(runtime::Task<void>)> follow_saves;
};

class ActiveKeyboardContext {
 public:
  // The state document at version 1 with `chosen` and the keyboard the rule picks from `devices`.
  static std::shared_ptr<ActiveKeyboardContext> create(ActiveKeyboardParts parts, ActiveChoice chosen,
                                                       std::span<const device_driver::DeviceSnapshot> devices);

  const std::shared_ptr<device_driver::DeviceManager>& manager() const { return parts_.manager; }
  const std::shared_ptr<ActiveKeyboardDoc>& doc() const { return doc_; }
  const std::shared_ptr<ActiveKeyboardDocument>& stored() const { return parts_.stored; }
  const ActiveKeyboardParts& parts() const { return parts_; }

 private:
  ActiveKeyboardContext(ActiveKeyboardParts parts, std::shared_ptr<ActiveKeyboardDoc> doc)
      : parts_(std::move(parts)), doc_(std::move(doc)) {}
  ActiveKeyboardParts parts_;
  std::shared_ptr<ActiveKeyboardDoc> doc_;
};

// The start-up's read of active-keyboard.json, bounded by `wait`: a read that fails or does not
// finish in time warns "the chosen keyboard couldn't be read; no keyboard chosen" and answers no
// choice. Blocks the calling thread for at most `wait`; the read itself runs on a thread of its
// own, which a read that never ends leaves behind.
ActiveChoice read_chosen_for_start(const std::filesystem::path& path,
                                   std::chrono::milliseconds wait = std::chrono::milliseconds(kSaveWait));

// devices.activeKeyboard.set: refuses bad params (-32602 "devices.activeKeyboard.set params: ..."),
// an empty id and a registered device of another family; records the choice, publishes only a
// change, starts a save after every accepted call and answers the snapshot.
asio::awaitable<dispatcher::HandlerResult> set_active_keyboard(std::shared_ptr<ActiveKeyboardContext> ctx,
                                                               json::Value params);

// What one save did: written or nothing to write, or the error text it warned with.
using SaveOutcome = std::expected<void, std::string>;

// The save: within 5 s, learns what the file holds (waiting for a write on its way), compares it
// with the state document's `chosen` at that moment and writes only when they differ. A failure
// warns "could not save the chosen keyboard; it holds until the daemon restarts".
asio::awaitable<SaveOutcome> save_chosen(std::shared_ptr<ActiveKeyboardDoc> doc,
                                         std::shared_ptr<ActiveKeyboardDocument> stored);

// Starts save_chosen as a task of its own when the context has a stored document.
void spawn_save(const ActiveKeyboardContext& ctx);

// The active keyboard now: the rule applied afresh to the current choice and the registered
// devices (the published `active` is not consulted, the update lock is not taken). Never fails.
asio::awaitable<std::optional<device_driver::DeviceSnapshot>> current_active_keyboard(const ActiveKeyboardContext& ctx);

// Recomputes `active` on every attach and detach and after a lag, under the update lock, and
// publishes only a changed pair; updates are passed over. Logs nothing, saves nothing. Ends when
// the events close or the context is gone.
asio::awaitable<void> active_keyboard_watcher(std::weak_ptr<ActiveKeyboardContext> ctx,
                                              runtime::BroadcastReceiver<device_driver::DeviceEvent> events);

// Picks the active keyboard afresh under the update lock and publishes a changed pair.
asio::awaitable<void> recompute_active(ActiveKeyboardContext& ctx);

// The service's tracker: one pick over the devices registered now (the receiver, taken before,
// catches what attaches meanwhile), then active_keyboard_watcher.
asio::awaitable<void> run_active_tracker(std::shared_ptr<ActiveKeyboardContext> ctx,
                                         runtime::BroadcastReceiver<device_driver::DeviceEvent> events);

// devices.activeKeyboard.get, .set (Requires(AppSettings)), .subscribe and .unsubscribe, in this
// order, none with a bound.
void register_methods(dispatcher::MethodRouter& router, std::shared_ptr<ActiveKeyboardContext> ctx,
                      std::shared_ptr<subscription::SubscriptionRegistry> registry =
                          std::make_shared<subscription::SubscriptionRegistry>());

}  // namespace scrivanta::ipc_server::active_keyboard
