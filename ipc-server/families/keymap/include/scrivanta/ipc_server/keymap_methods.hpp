#pragma once
// The keymap.* methods: keymap.get reads the keymap the keyboard holds, keymap.set writes one to
// the keyboard and to this computer's copy under an optimistic version check, keymap.reviewImport
// screens a keymap offered for import without touching any device, and keymap.subscribe /
// keymap.unsubscribe follow one keyboard's keymap.
//
//   register_methods(KeymapMethods{manager, store, keycaps, catalog, registry, executor}, router,
//                    DeviceTimeLimits{});
//
// Every read and write runs as a keymap transaction (one at a time per keyboard, under its keymap
// lock); the handlers read and check the params, run the transaction and shape its answer. Every
// check of keymap.set runs before its transaction starts, so a refused call changes nothing.

#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/ipc_server/keycap_profile_reader.hpp"
#include "scrivanta/ipc_server/macro_methods.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/ipc_server/topics_keymap.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"

namespace scrivanta::ipc_server::keymap {

struct KeymapMethods {
  std::shared_ptr<device_driver::DeviceManager> manager;
  // This computer's per-device documents; null: keymaps are neither loaded nor saved.
  std::shared_ptr<platform::device_storage::DeviceStorage> store;
  // The keycap profile keymap.get answers; null: the keymap keeps its own.
  std::shared_ptr<KeycapProfileReader> keycaps;
  // The fallback fill of keymap.set; null: the fallbacks stay as the client sent them.
  std::shared_ptr<const input_router::catalog::SharedCatalog> catalog;
  subscription::RegistryHandle registry = std::make_shared<subscription::SubscriptionRegistry>();
  // Where the transactions run.
  boost::asio::any_io_executor executor;
};

// The five methods in this order: keymap.get (Public, keymap_bound + 35 s), keymap.set
// (DeviceWrite, second + third limit + 35 s), keymap.reviewImport (Public), keymap.subscribe and
// keymap.unsubscribe (Public). An overflowing bound stops the process.
void register_methods(KeymapMethods methods, dispatcher::MethodRouter& router,
                      const dispatcher::DeviceTimeLimits& timeouts);

// The handlers, for callers that hold the methods themselves.
boost::asio::awaitable<dispatcher::HandlerResult> keymap_get(const KeymapMethods& methods,
                                                             protocol::json::Value params);
boost::asio::awaitable<dispatcher::HandlerResult> keymap_set(const KeymapMethods& methods,
                                                             protocol::json::Value params);
dispatcher::HandlerResult keymap_review_import(const protocol::json::Value& params);

// The live keymap read of keymap.get as keymap.subscribe's first event takes it (the error text
// is not shown to the client).
subscription::KeymapRead live_keymap_read(KeymapMethods methods);

// The stored keycap profile of identity.json's `keycap_profile` member under the config folder
// `root` (the default profile when the file or the member is absent).
std::shared_ptr<KeycapProfileReader> identity_keycap_reader(std::filesystem::path root);

}  // namespace scrivanta::ipc_server::keymap

namespace scrivanta::ipc_server::slots {

// The base of device.slots.setProfile's bound: keymap_bound + second + third limit + 35 s (205 s
// with the defaults). An overflow stops the process.
dispatcher::Duration set_profile_bound(const dispatcher::DeviceTimeLimits& timeouts);

}  // namespace scrivanta::ipc_server::slots
