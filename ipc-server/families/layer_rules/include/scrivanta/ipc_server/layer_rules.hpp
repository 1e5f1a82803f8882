#pragma once
// layerRules.get (Public), layerRules.set (Requires(DeviceWrite)), layerRules.subscribe and
// layerRules.unsubscribe (Public): each keyboard's layer-rules document (layer-rules.json in its
// device folder) and the change channel every stored change is announced on.
//
//   auto store = layer_rules::device_storage_store(storage);
//   auto methods = layer_rules::method_context(store, manager, changes, identities);
//   layer_rules::register_methods(methods, router);
//
// The handlers keep no state between calls: the document engine holds the stored value and any
// queued write, and a change reaches the subscribers and the layer auto-switch only through the
// change channel. A set publishes its change before it answers; a save the document engine has not
// confirmed within 5 seconds still answers, and when it later fails the stored document is read
// back and published again.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/input_router/identities.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/ipc_server/topics_device_changes.hpp"
#include "scrivanta/platform/documents/document.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/protocol/keymap/layer_rules.hpp"
#include "scrivanta/runtime/broadcast.hpp"

namespace scrivanta::ipc_server::layer_rules {

namespace asio = boost::asio;
using protocol::LayerRulesDocument;
using subscription::LayerRulesChange;
using ChangeSender = std::shared_ptr<runtime::BroadcastSender<LayerRulesChange>>;

inline constexpr std::string_view kTarget = "scrivanta_ipc_server::layer_rules";
inline constexpr std::size_t kChangeSlots = 64;

struct LayerRulesStoreError {
  enum class Kind { EmptyDeviceId, Persistence };
  Kind kind = Kind::Persistence;
  std::string text;  // Persistence: the device storage's error text

  // "device id is empty" / "layer rules persistence error: <text>"
  std::string display() const;
};

// Saved, or still being written (the document's path and the answer of the queued write).
using LayerRulesSaveOutcome = platform::persistence::SaveProgress;

class LayerRulesStore {
 public:
  virtual ~LayerRulesStore() = default;
  // The stored document, the default document when none is stored.
  virtual asio::awaitable<std::expected<LayerRulesDocument, LayerRulesStoreError>> load(std::string device_id) = 0;
  virtual asio::awaitable<std::expected<LayerRulesSaveOutcome, LayerRulesStoreError>> save(
      std::string device_id, LayerRulesDocument document) = 0;
};

// The store over the document engine: one document handle per device folder, every load and save
// within 5 seconds on the handle's clock. Device ids reach a folder only through the checked
// folder-name rule.
class DocumentLayerRulesStore final : public LayerRulesStore {
 public:
  using DocumentFor = std::function<std::expected<std::shared_ptr<platform::device_storage::LayerRulesStoredDocument>,
                                                  platform::DeviceStoreError>(std::string_view dir)>;
  explicit DocumentLayerRulesStore(DocumentFor documents) : documents_(std::move(documents)) {}

  asio::awaitable<std::expected<LayerRulesDocument, LayerRulesStoreError>> load(std::string device_id) override;
  asio::awaitable<std::expected<LayerRulesSaveOutcome, LayerRulesStoreError>> save(
      std::string device_id, LayerRulesDocument document) override;

 private:
  std::expected<std::shared_ptr<platform::device_storage::LayerRulesStoredDocument>, LayerRulesStoreError> document(
      std::string_view device_id) const;
  DocumentFor documents_;
};

// layer-rules.json in the devices' folders of `storage`.
std::shared_ptr<LayerRulesStore> device_storage_store(std::shared_ptr<platform::device_storage::DeviceStorage> storage);

// No rules, and the built-in application groups.
LayerRulesDocument default_document();

struct LayerRulesMethods {
  std::shared_ptr<LayerRulesStore> store;
  // Without a manager the registration check is skipped (the service always has one).
  std::shared_ptr<device_driver::DeviceManager> manager;
  ChangeSender changes;
  subscription::RegistryHandle registry;
  // Exact selectors and group members are rewritten to the canonical application ids of this
  // table for `os`; an id the table does not know is only trimmed.
  std::shared_ptr<const input_router::identities::AppIdentities> identities;
  input_router::catalog::AppOs os = input_router::catalog::AppOs::linux;
};

// A fresh subscription registry; an empty identity table when none is given.
LayerRulesMethods method_context(std::shared_ptr<LayerRulesStore> store,
                                 std::shared_ptr<device_driver::DeviceManager> manager, ChangeSender changes,
                                 std::shared_ptr<const input_router::identities::AppIdentities> identities = nullptr);

// Announces one stored (or re-read) document; nothing happens when no receiver listens.
void publish_change(runtime::BroadcastSender<LayerRulesChange>& changes, std::string device_id,
                    const LayerRulesDocument& document);

asio::awaitable<dispatcher::HandlerResult> get_rules(const LayerRulesMethods& methods, dispatcher::json::Value params);
asio::awaitable<dispatcher::HandlerResult> set_rules(const LayerRulesMethods& methods, dispatcher::json::Value params);

// After a pending save failed: loads the device's document again (a new 5-second window) and
// publishes it, so subscribers and the auto-switch return to what the store holds. A load that
// fails is logged and publishes nothing.
asio::awaitable<void> reread_after_lost_save(std::string device_id, std::shared_ptr<LayerRulesStore> store,
                                             ChangeSender changes);

// The reactions a pending save's follow-up runs when the write fails: the re-read of one device
// (a layerRules.set), or of every device a settings-sync save covered, one after the other in
// the order given.
std::function<asio::awaitable<void>()> layer_rules_announce_kept_rules(std::string device_id,
                                                                       std::shared_ptr<LayerRulesStore> store,
                                                                       ChangeSender changes);
std::function<asio::awaitable<void>()> sync_layer_rules_announce_kept(std::vector<std::string> device_ids,
                                                                      std::shared_ptr<LayerRulesStore> store,
                                                                      ChangeSender changes);

// layerRules.get, .set, .subscribe and .unsubscribe, in that order, none with a declared bound.
void register_methods(LayerRulesMethods methods, dispatcher::MethodRouter& router);

}  // namespace scrivanta::ipc_server::layer_rules
