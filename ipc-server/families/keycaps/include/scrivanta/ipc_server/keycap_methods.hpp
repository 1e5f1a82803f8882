#pragma once
// device.keycaps.get, .set, .subscribe and .unsubscribe over the keycap store, with one state
// document per device id (version 1 when first served, one more at every change).
//
//   auto store = std::make_shared<KeycapStore>(dirs.config);
//   register_methods(method_context(store), router);
//
// A device's document is loaded from its identity.json the first time its id is served and is
// never dropped; afterwards only device.keycaps.set and the read-back after a lost save change it.
// Documents exist only for devices that are attached (registered) or have a stored folder, so
// made-up ids cannot grow the cache: get answers such an id from the store without keeping a
// document, subscribe refuses it, and set stores the device's folder before it keeps one.
// Every change of one device's profile holds the document's update lock from before its save to
// after its publication.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/keycap_store.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/state_doc.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/ipc_server/topics_keycaps.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::keycaps {

using subscription::KeycapsState;
using KeycapDoc = state_doc::StateDoc<KeycapsState>;
using KeycapDocCache = state_doc::DeviceDocCache<KeycapsState>;

subscription::KeycapProfileName profile_name(protocol::KeycapProfile profile);

struct KeycapsGetRequest {
  std::string device_id;
};
struct KeycapsSetRequest {
  std::string device_id;
  protocol::KeycapProfile profile = protocol::KeycapProfile::Pc;
};
const protocol::json::Type& json_type(protocol::json::TypeTag<KeycapsGetRequest>);
const protocol::json::Type& json_type(protocol::json::TypeTag<KeycapsSetRequest>);

// What the handlers share.
struct KeycapMethods {
  std::shared_ptr<KeycapStore> store;
  std::shared_ptr<KeycapDocCache> documents;
  subscription::RegistryHandle registry;
  std::string unsubscribe_method = "device.keycaps.unsubscribe";
  // Whether a device of this id is attached now (the device manager's registry); unset: none is.
  std::function<asio::awaitable<bool>(std::string device_id)> is_registered;
  // The relays' clock (their resend after a lag waits on it).
  runtime::Clock* clock = &runtime::steady_clock();
  // Takes the follow-up task of every save that was still on its way when device.keycaps.set
  // answered; unset, the task runs detached.
  std::function<void(runtime::Task<void>)> follow_ups;
};

// The handlers' context over the store: an empty document cache and a fresh registry.
KeycapMethods method_context(std::shared_ptr<KeycapStore> store);

// get (Public), set (Requires(DeviceWrite)), subscribe and unsubscribe (Public), none bounded.
void register_methods(KeycapMethods methods, dispatcher::MethodRouter& router);

// Whether `device_id` may have a document: it has one already, its device folder is stored, or
// the device is attached.
asio::awaitable<bool> may_keep_document(const KeycapMethods& methods, std::string device_id);

// The device's document, loaded through the store on first use; a failed load caches nothing and
// answers -32603 "<method> for <device_id>: <error>".
asio::awaitable<std::expected<std::shared_ptr<KeycapDoc>, protocol::JsonRpcError>> keycap_document(
    const KeycapMethods& methods, std::string device_id, std::string method);

// The reaction to a keycap save that failed after set had answered: under the document's update
// lock, reads the stored profile and publishes it (a new version only when it differs from what
// subscribers were shown); a failed read is logged and changes nothing.
asio::awaitable<void> keycaps_announce_kept_profile(std::shared_ptr<KeycapDoc> document,
                                                    std::shared_ptr<KeycapStore> store, std::string device_id);

}  // namespace scrivanta::ipc_server::keycaps
