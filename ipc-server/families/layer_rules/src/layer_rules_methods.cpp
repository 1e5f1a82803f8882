/*
 * Answers layerRules.get and layerRules.set and connects the change channel to the subscription
 * methods. A request is parsed, its device id checked, and only then is the store used, which
 * finds the device's document handle and waits a limited time for it. A set brings the rules into
 * canonical form, saves, publishes and answers that same document. If a save is still pending, a
 * follow-up is attached that reads the stored document back and publishes it should the write
 * fail.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "scrivanta/ipc_server/layer_rules.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/keymap/app_groups.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::layer_rules {

namespace json = protocol::json;
namespace ds = platform::device_storage;
using dispatcher::HandlerResult;
using dispatcher::kInternalError;
using dispatcher::kInvalidParams;
using dispatcher::rpc_error;

struct LayerRulesGetRequest {
  std::string device_id;
};
struct LayerRulesSetRequest {
  std::string device_id;
  LayerRulesDocument document;
};

// The function-local static is built once, on first use, and lives until the program ends, so the
// returned reference stays valid. The field name is the key expected in the params.
const json::Type& json_type(json::TypeTag<LayerRulesGetRequest>) {
  static const json::RecordType type =
      json::record<LayerRulesGetRequest>("LayerRulesGetRequest").field("device_id", &LayerRulesGetRequest::device_id);
  return type;
}

const json::Type& json_type(json::TypeTag<LayerRulesSetRequest>) {
  static const json::RecordType type = json::record<LayerRulesSetRequest>("LayerRulesSetRequest")
                                           .field("device_id", &LayerRulesSetRequest::device_id)
                                           .field("document", &LayerRulesSetRequest::document);
  return type;
}

// The text is used only for persistence errors; an empty device id has a fixed message.
std::string LayerRulesStoreError::display() const {
  if (kind == Kind::EmptyDeviceId) return "device id is empty";
  return fmt::format("layer rules persistence error: {}", text);
}

LayerRulesDocument default_document() { return LayerRulesDocument{{}, protocol::default_app_groups()}; }

namespace {

LayerRulesStoreError persistence(std::string text) {
  return LayerRulesStoreError{LayerRulesStoreError::Kind::Persistence, std::move(text)};
}

// Both handlers answer in this one shape, so a client can read the result of a set just like that
// of a get.
json::Value answer(const std::string& device_id, const LayerRulesDocument& document) {
  return json::Value::object({{"device_id", device_id}, {"document", document.to_value()}});
}

// The checks both handlers make before they touch the store; none when the id may go on.
asio::awaitable<std::optional<protocol::JsonRpcError>> check_device(
    std::shared_ptr<device_driver::DeviceManager> manager, std::string device_id, std::string_view method) {
  std::optional<protocol::JsonRpcError> refused;
  // Tested before the manager, so an empty id is refused even when there is no manager to ask.
  if (device_id.empty()) {
    refused = rpc_error(kInvalidParams, fmt::format("{}: device_id must not be empty", method));
    co_return refused;
  }
  if (!manager) co_return refused;
  const bool registered = co_await manager->is_registered(device_id);
  if (!registered) refused = rpc_error(kInvalidParams, fmt::format("no such device: {}", protocol::echoed(device_id)));
  co_return refused;
}

}  // namespace

// The steps go from the id to a checked folder name to the document handle, and the first failure
// ends them. Only the empty id keeps a kind of its own; the other failures become persistence
// errors that carry the text of their cause.
std::expected<std::shared_ptr<ds::LayerRulesStoredDocument>, LayerRulesStoreError> DocumentLayerRulesStore::document(
    std::string_view device_id) const {
  if (device_id.empty()) return std::unexpected(LayerRulesStoreError{LayerRulesStoreError::Kind::EmptyDeviceId, {}});
  auto dir = ds::checked_device_dir_name(device_id);
  if (!dir) return std::unexpected(persistence(dir.error().display()));
  auto handle = documents_(*dir);
  if (!handle) return std::unexpected(persistence(handle.error().display()));
  return std::move(*handle);
}

asio::awaitable<std::expected<LayerRulesDocument, LayerRulesStoreError>> DocumentLayerRulesStore::load(
    std::string device_id) {
  // On failure the macro ends the coroutine with that error. The handle is a local shared pointer,
  // so the document stays alive during the wait.
  SCRIVANTA_CO_TRY(auto handle, document(device_id));
  auto loaded = co_await handle->load_within(platform::persistence::kDocumentWait);
  if (!loaded) co_return std::unexpected(persistence(loaded.error().display()));
  // Two levels are unpacked here: the outer one says whether the load worked, the inner one
  // whether a document is stored. A device without one gets the default document, not an error.
  if (!*loaded) co_return default_document();
  co_return std::move(**loaded);
}

asio::awaitable<std::expected<LayerRulesSaveOutcome, LayerRulesStoreError>> DocumentLayerRulesStore::save(
    std::string device_id, LayerRulesDocument rules) {
  SCRIVANTA_CO_TRY(auto handle, document(device_id));
  // One deadline serves the wait for the document's gate and the wait for the write's answer.
  auto saved = co_await handle->save_within(std::move(rules), platform::persistence::kDocumentWait);
  // Only a failure known by now is an error. A write that is still queued comes back as a
  // successful result, and the caller tells the two apart by the type held in the outcome.
  if (!saved) co_return std::unexpected(persistence(saved.error().display()));
  co_return std::move(*saved);
}

std::shared_ptr<LayerRulesStore> device_storage_store(std::shared_ptr<ds::DeviceStorage> storage) {
  // The lambda owns a share of the storage, so the storage lives at least as long as the store
  // built on it.
  return std::make_shared<DocumentLayerRulesStore>(
      [storage = std::move(storage)](std::string_view dir) { return storage->layer_rules_document(dir); });
}

LayerRulesMethods method_context(std::shared_ptr<LayerRulesStore> store,
                                 std::shared_ptr<device_driver::DeviceManager> manager, ChangeSender changes,
                                 std::shared_ptr<const input_router::identities::AppIdentities> identities) {
  LayerRulesMethods methods;
  methods.store = std::move(store);
  methods.manager = std::move(manager);
  methods.changes = std::move(changes);
  methods.registry = std::make_shared<subscription::SubscriptionRegistry>();
  // Never left null, because set_rules dereferences the table without a check.
  methods.identities =
      identities ? std::move(identities) : std::make_shared<const input_router::identities::AppIdentities>();
  return methods;
}

void publish_change(runtime::BroadcastSender<LayerRulesChange>& changes, std::string device_id,
                    const LayerRulesDocument& document) {
  (void)changes.send(LayerRulesChange{std::move(device_id), document.to_value()});
}

// The methods are borrowed by reference for the whole coroutine; register_methods keeps them alive
// in a shared pointer held by the handlers.
asio::awaitable<HandlerResult> get_rules(const LayerRulesMethods& methods, json::Value params) {
  constexpr std::string_view kMethod = "layerRules.get";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<LayerRulesGetRequest>(params, kMethod));
  auto refused = co_await check_device(methods.manager, request.device_id, kMethod);
  if (refused) co_return std::unexpected(std::move(*refused));
  auto loaded = co_await methods.store->load(request.device_id);
  if (!loaded)
    co_return std::unexpected(rpc_error(kInternalError, fmt::format("{}: {}", kMethod, loaded.error().display())));
  co_return answer(request.device_id, *loaded);
}

asio::awaitable<HandlerResult> set_rules(const LayerRulesMethods& methods, json::Value params) {
  constexpr std::string_view kMethod = "layerRules.set";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<LayerRulesSetRequest>(params, kMethod));
  auto refused = co_await check_device(methods.manager, request.device_id, kMethod);
  if (refused) co_return std::unexpected(std::move(*refused));

  // Done before the group check and the save, so what is checked, stored, published and answered
  // is one and the same document.
  LayerRulesDocument canonical =
      input_router::layer_rules::canonicalize_rules(*methods.identities, methods.os, std::move(request.document));
  // The whole document is refused before anything is stored or published. Rules that name the
  // groups a and b without defining them get an error ending in "a, b".
  if (auto undefined = protocol::undefined_groups(canonical); !undefined.empty()) {
    co_return std::unexpected(rpc_error(kInvalidParams, fmt::format("{}: rule(s) reference undefined group(s): {}",
                                                                    kMethod, fmt::join(undefined, ", "))));
  }

  // Passed as a copy, since the same document is still needed for the change and the answer.
  auto saved = co_await methods.store->save(request.device_id, canonical);
  if (!saved)
    co_return std::unexpected(rpc_error(kInternalError, fmt::format("{}: {}", kMethod, saved.error().display())));
  // Comes before the follow-up is attached. In the other order a write that failed at once could
  // have its re-read published first, and this change would then leave subscribers with rules that
  // were not kept.
  publish_change(*methods.changes, request.device_id, canonical);
  if (auto* pending = std::get_if<platform::persistence::PendingSave>(&*saved)) {
    // The follow-up shares ownership of the store and the channel, so it can run after this call
    // has answered.
    pending->follow(layer_rules_announce_kept_rules(request.device_id, methods.store, methods.changes));
  }
  co_return answer(request.device_id, canonical);
}

asio::awaitable<void> reread_after_lost_save(std::string device_id, std::shared_ptr<LayerRulesStore> store,
                                             ChangeSender changes) {
  auto loaded = co_await store->load(device_id);
  if (!loaded) {
    platform::log_event(platform::LogLevel::Warn, kTarget,
                        "layerRules: the stored rules couldn't be read back after a lost save",
                        {{"device_id", device_id}, {"error", loaded.error().display()}});
    co_return;
  }
  // What is published is the document the store now returns, or the default one if none is stored,
  // and not the document whose save was lost.
  publish_change(*changes, std::move(device_id), *loaded);
}

std::function<asio::awaitable<void>()> layer_rules_announce_kept_rules(std::string device_id,
                                                                       std::shared_ptr<LayerRulesStore> store,
                                                                       ChangeSender changes) {
  // The lambda is no coroutine itself; it passes its captures by value to one. The coroutine's
  // frame then holds its own copies and doesn't depend on the function object staying alive.
  return [device_id = std::move(device_id), store = std::move(store), changes = std::move(changes)] {
    return reread_after_lost_save(device_id, store, changes);
  };
}

namespace {

asio::awaitable<void> reread_each(std::vector<std::string> device_ids, std::shared_ptr<LayerRulesStore> store,
                                  ChangeSender changes) {
  // A device whose load fails is logged inside the call and the loop goes on, so one unreadable
  // document doesn't keep the others from being announced.
  for (std::string& id : device_ids) co_await reread_after_lost_save(std::move(id), store, changes);
}

}  // namespace

std::function<asio::awaitable<void>()> sync_layer_rules_announce_kept(std::vector<std::string> device_ids,
                                                                      std::shared_ptr<LayerRulesStore> store,
                                                                      ChangeSender changes) {
  return [device_ids = std::move(device_ids), store = std::move(store), changes = std::move(changes)] {
    return reread_each(device_ids, store, changes);
  };
}

void register_methods(LayerRulesMethods methods, dispatcher::MethodRouter& router) {
  // Copied rather than moved, because the sender and the registry are read from methods again
  // below. The handlers share this one constant context.
  auto shared = std::make_shared<const LayerRulesMethods>(methods);
  router.register_public("layerRules.get",
                         dispatcher::make_handler([shared](json::Value params, const dispatcher::ConnectionInfo&) {
                           return get_rules(*shared, std::move(params));
                         }));
  router.register_method("layerRules.set", dispatcher::Access::Requires(dispatcher::Capability::DeviceWrite),
                         dispatcher::make_handler([shared](json::Value params, const dispatcher::ConnectionInfo&) {
                           return set_rules(*shared, std::move(params));
                         }));
  // The topics get the same sender that set_rules publishes to; with another one, subscribers
  // would never see a stored change. Only the layer-rules topic is filled in here.
  subscription::DeviceChangeTopics topics;
  topics.layer_rules = methods.changes;
  topics.layer_rules_registry = methods.registry;
  subscription::register_device_change_topics(router, std::move(topics));
}

}  // namespace scrivanta::ipc_server::layer_rules
