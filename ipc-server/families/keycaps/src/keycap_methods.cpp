/*
 * Serves device.keycaps.get, set and subscribe from one cached state document per device id,
 * filled from the keycap store on first use. Get, set and subscribe parse their params and refuse
 * unusable ids before they touch the cache or the store. Get and subscribe keep a document just
 * for ids that may_keep_document accepts, while set loads one for whatever valid id it is given.
 * Set saves and publishes under the document's update lock; a write that outlasts its budget is
 * followed in the background and may lead to a second publish. The handlers copy one
 * KeycapMethods, so they share its store, cache and registry.
 */
#include "scrivanta/ipc_server/keycap_methods.hpp"

#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "scrivanta/api/store_errors.hpp"
#include "scrivanta/ipc_server/client_device_id.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::keycaps {

namespace json = protocol::json;
using dispatcher::Access;
using dispatcher::Capability;
using dispatcher::ConnectionInfo;
using dispatcher::HandlerResult;
using protocol::JsonRpcError;

// The switch has no default label, so a compiler can warn when an enumerator is added. Custom
// leaves the switch and shares the last return, which also covers a value outside the enumerators.
subscription::KeycapProfileName profile_name(protocol::KeycapProfile profile) {
  switch (profile) {
    case protocol::KeycapProfile::Mac: return subscription::KeycapProfileName::mac;
    case protocol::KeycapProfile::Pc: return subscription::KeycapProfileName::pc;
    case protocol::KeycapProfile::Custom: break;
  }
  return subscription::KeycapProfileName::custom;
}

const json::Type& json_type(json::TypeTag<KeycapsGetRequest>) {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid; initialisation of a local static is thread-safe.
  static const json::RecordType type =
      json::record<KeycapsGetRequest>("KeycapsGetRequest").field("device_id", &KeycapsGetRequest::device_id);
  return type;
}

const json::Type& json_type(json::TypeTag<KeycapsSetRequest>) {
  // The order of the fields is part of the protocol: params may also come as an array, where
  // ["korrin:K1","mac"] fills device_id first and profile second.
  static const json::RecordType type = json::record<KeycapsSetRequest>("KeycapsSetRequest")
                                           .field("device_id", &KeycapsSetRequest::device_id)
                                           .field("profile", &KeycapsSetRequest::profile);
  return type;
}

namespace {

constexpr std::string_view kGet = "device.keycaps.get";
constexpr std::string_view kSet = "device.keycaps.set";
constexpr std::string_view kSubscribe = "device.keycaps.subscribe";

// The empty id and ids that name no device folder are refused before the id keys the document
// cache or reaches the store.
std::expected<void, JsonRpcError> check_device_id(std::string_view method, std::string_view device_id) {
  // Tested first so that an empty id gets its own message instead of the general refusal of an
  // invalid id.
  if (device_id.empty()) {
    return std::unexpected(
        dispatcher::rpc_error(dispatcher::kInvalidParams, std::string(method) + ": device_id must not be empty"));
  }
  return dispatcher::check_client_device_id(method, device_id, false);
}

json::Value profile_answer(const std::string& device_id, subscription::KeycapProfileName profile) {
  return json::Value::object(
      {{"device_id", device_id}, {"profile", json::Value(subscription::keycap_profile_text(profile))}});
}

KeycapDocCache::Loader store_loader(std::shared_ptr<KeycapStore> store) {
  // The lambda is itself a coroutine that uses its captured store and takes the id by reference,
  // so both the lambda and the id must outlive the awaited load.
  return [store = std::move(store)](
             const std::string& device_id) -> asio::awaitable<std::expected<KeycapsState, std::string>> {
    auto loaded = co_await store->load(device_id);
    if (!loaded) co_return std::unexpected(loaded.error().display());
    co_return KeycapsState{device_id, profile_name(*loaded)};
  };
}

// The cache as the keycaps topic sees it: a device's document once a handler has served its id.
class CachedDocuments final : public subscription::KeycapsDocuments {
 public:
  explicit CachedDocuments(std::shared_ptr<KeycapDocCache> cache) : cache_(std::move(cache)) {}
  std::shared_ptr<const subscription::StateSource<KeycapsState>> document_for(const std::string& device_id) override {
    // A plain lookup that never loads: SubscribeHandler has to put the document into the cache
    // before the topic asks for it here.
    auto found = cache_->get(device_id);
    if (!found) return nullptr;
    return *found;
  }

 private:
  std::shared_ptr<KeycapDocCache> cache_;
};

class GetHandler final : public dispatcher::MethodHandler {
 public:
  explicit GetHandler(KeycapMethods methods) : methods_(std::move(methods)) {}
  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo&) override {
    SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<KeycapsGetRequest>(params, kGet));
    SCRIVANTA_CO_TRY_VOID(check_device_id(kGet, request.device_id));
    if (!co_await may_keep_document(methods_, request.device_id)) {
      // Nothing stored and not attached: the store's answer, with no document kept for the id.
      auto loaded = co_await methods_.store->load(request.device_id);
      if (!loaded) {
        co_return std::unexpected(dispatcher::rpc_error(
            dispatcher::kInternalError, api::device_document_message(kGet, request.device_id, loaded.error())));
      }
      // With no identity.json the store yields pc, so a made-up but well-formed id gets a normal
      // answer and not an error.
      co_return profile_answer(request.device_id, profile_name(*loaded));
    }
    SCRIVANTA_CO_TRY(auto document, co_await keycap_document(methods_, request.device_id, std::string(kGet)));
    // Both fields of the answer come from one snapshot, so a set that publishes meanwhile can't
    // mix two versions.
    auto snapshot = document->snapshot();
    co_return profile_answer(snapshot->value.device_id, snapshot->value.profile);
  }

 private:
  KeycapMethods methods_;
};

class SetHandler final : public dispatcher::MethodHandler {
 public:
  explicit SetHandler(KeycapMethods methods) : methods_(std::move(methods)) {}
  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo&) override {
    SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<KeycapsSetRequest>(params, kSet));
    const std::string& device_id = request.device_id;
    SCRIVANTA_CO_TRY_VOID(check_device_id(kSet, device_id));

    // A profile that can't be read does not stop a set: the document starts at pc and the save
    // goes ahead.
    auto loader =
        [store = methods_.store](const std::string& id) -> asio::awaitable<std::expected<KeycapsState, std::string>> {
      // The id goes into the state beside the fallback profile, so even a document that starts
      // from a failed read names its device.
      auto loaded = co_await store->load(id);
      co_return KeycapsState{id, profile_name(loaded.value_or(protocol::KeycapProfile::Pc))};
    };
    // There is no may_keep_document check here, since a successful save creates the device's
    // folder, after which that check passes anyway.
    SCRIVANTA_CO_TRY(auto document,
                     co_await methods_.documents->get_or_load(device_id, std::string(kSet), std::move(loader)));

    // The answer and the event carry the converted name, not the request's spelling: a set of
    // "blank" is answered as custom.
    const auto profile = profile_name(request.profile);
    // Declared outside the locked block so that it outlives the guard and can be followed once the
    // lock is free.
    platform::persistence::PendingSave pending;
    {
      // The lock spans the save and the publish, so two sets of one device publish in the order in
      // which they saved. The read-back after a lost write takes the same lock.
      auto guard = co_await document->lock_for_update();
      auto saved = co_await methods_.store->save(device_id, request.profile);
      // Returning before the publish leaves the document, and so its subscribers, at the earlier
      // profile.
      if (!saved) {
        co_return std::unexpected(dispatcher::rpc_error(dispatcher::kInternalError,
                                                        api::device_document_message(kSet, device_id, saved.error())));
      }
      // Published even when the write is still on its way: subscribers see the new profile at
      // once, and a later failure is corrected by a further version.
      document->publish(KeycapsState{device_id, profile});
      if (auto* still_saving = std::get_if<platform::persistence::PendingSave>(&*saved)) {
        pending = std::move(*still_saving);
      }
    }
    follow(std::move(pending), document, device_id);
    co_return profile_answer(device_id, profile);
  }

 private:
  // The write goes on after the answer: should it fail, subscribers learn what the store kept.
  void follow(platform::persistence::PendingSave pending, std::shared_ptr<KeycapDoc> document,
              const std::string& device_id) {
    if (!pending.is_pending()) return;
    // The callback hands copies to keycaps_announce_kept_profile, which takes its parameters by
    // value, so that coroutine doesn't depend on the life of this lambda or of the request.
    auto task = pending.watch([document = std::move(document), store = methods_.store, device_id]() {
      return keycaps_announce_kept_profile(document, store, device_id);
    });
    if (!task) return;
    // The hook, when set, takes ownership of the task, so its owner can wait for it to end;
    // without one the task runs on by itself.
    if (methods_.follow_ups) {
      methods_.follow_ups(std::move(*task));
    } else {
      std::move(*task).detach();
    }
  }

  KeycapMethods methods_;
};

class SubscribeHandler final : public dispatcher::MethodHandler {
 public:
  explicit SubscribeHandler(KeycapMethods methods)
      : methods_(std::move(methods)),
        topic_{.documents = std::make_shared<CachedDocuments>(methods_.documents),
               .registry = methods_.registry,
               .clock = methods_.clock} {}
  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo& connection) override {
    SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<subscription::KeycapsSubscribeRequest>(params, kSubscribe));
    SCRIVANTA_CO_TRY_VOID(check_device_id(kSubscribe, request.device_id));
    // The document exists from here on, so the topic's own subscribe finds it in the cache; for an
    // id that may not have one, the topic refuses the subscription.
    if (co_await may_keep_document(methods_, request.device_id)) {
      // The document itself is dropped; what counts is that it's in the cache now, or that a
      // failed load ends the request here with its error.
      SCRIVANTA_CO_TRY_VOID(co_await keycap_document(methods_, request.device_id, std::string(kSubscribe)));
    }
    co_return co_await subscription::subscribe_keycaps(topic_, std::move(params), connection);
  }

 private:
  KeycapMethods methods_;
  subscription::KeycapsTopic topic_;
};

}  // namespace

KeycapMethods method_context(std::shared_ptr<KeycapStore> store) {
  // is_registered and follow_ups stay empty for the caller to fill before registration. Left
  // empty, the first means that no device counts as attached, the second that follow-up tasks are
  // detached.
  KeycapMethods methods;
  methods.store = std::move(store);
  methods.documents = std::make_shared<KeycapDocCache>();
  methods.registry = std::make_shared<subscription::SubscriptionRegistry>();
  return methods;
}

asio::awaitable<bool> may_keep_document(const KeycapMethods& methods, std::string device_id) {
  // The checks run from the cheapest up: the cache, then the disk, then the device manager.
  if (methods.documents->get(device_id)) co_return true;
  if (auto path = identity_file(methods.store->config(), device_id)) {
    std::error_code ec;
    // The folder is enough, even without an identity.json in it. The error_code overload makes a
    // failed lookup count as no folder instead of throwing.
    if (std::filesystem::is_directory(path->parent_path(), ec)) co_return true;
  }
  if (methods.is_registered) co_return co_await methods.is_registered(std::move(device_id));
  co_return false;
}

asio::awaitable<std::expected<std::shared_ptr<KeycapDoc>, JsonRpcError>> keycap_document(const KeycapMethods& methods,
                                                                                         std::string device_id,
                                                                                         std::string method) {
  co_return co_await methods.documents->get_or_load(std::move(device_id), std::move(method),
                                                    store_loader(methods.store));
}

asio::awaitable<void> keycaps_announce_kept_profile(std::shared_ptr<KeycapDoc> document,
                                                    std::shared_ptr<KeycapStore> store, std::string device_id) {
  // Without the lock a set could save and publish between the read and the publish below, and this
  // older profile would then replace the newer one.
  auto guard = co_await document->lock_for_update();
  auto stored = co_await store->load(device_id);
  if (!stored) {
    platform::log_event(platform::LogLevel::Warn, kLogTarget,
                        "device.keycaps: the stored profile couldn't be read back after a lost save",
                        {{"device_id", device_id}, {"error", stored.error().display()}});
    // With nothing readable to announce, the document keeps the profile whose write was lost, and
    // no event goes out.
    co_return;
  }
  // For example, mac is stored at version 1, a set publishes pc as version 2, its write fails, and
  // mac goes out again as version 3.
  document->publish(KeycapsState{device_id, profile_name(*stored)});
}

void register_methods(KeycapMethods methods, dispatcher::MethodRouter& router) {
  // Each handler gets its own copy of the context, so its hooks must be in place by now; setting
  // them later would not reach the handlers.
  router.register_method(kGet, Access::Public, GetHandler(methods));
  router.register_method(kSet, Access::Requires(Capability::DeviceWrite), SetHandler(methods));
  router.register_method(kSubscribe, Access::Public, SubscribeHandler(methods));
  router.register_method(methods.unsubscribe_method, Access::Public,
                         subscription::UnsubscribeHandler(methods.registry, methods.unsubscribe_method));
}

}  // namespace scrivanta::ipc_server::keycaps
