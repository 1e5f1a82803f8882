#pragma once
// documents.activeDocument.get (Requires(Documents)): the focused application as the source holds it.
// documents.activeDocument.subscribe (Requires(Documents)): the focused application, then each
// focus change; with the placeholder source one notification, after which the relay ends.
// Its unsubscribe has a handler of its own: an empty object on success, errors otherwise.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "scrivanta/ipc_server/relay_snapshot.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"

namespace scrivanta::ipc_server::subscription {

struct FocusedApp {
  std::string name;
  std::optional<std::string> bundle_id;
  std::uint32_t pid = 0;
};

// {"focused_app": {"bundle_id"?: .., "name": .., "pid": ..}}
Encoded encode_active_document(const FocusedApp& app);

// The active-document tracker's source (FocusedAppWatcher).
class FocusedAppSource {
 public:
  virtual ~FocusedAppSource() = default;
  virtual asio::awaitable<FocusedApp> current() = 0;  // under the record's read lock
  virtual runtime::BroadcastReceiver<FocusedApp> subscribe() = 0;
};

// The placeholder: the application "unknown" (pid 0) and a change broadcast closed from the start.
std::shared_ptr<FocusedAppSource> placeholder_focused_app_source();

struct ActiveDocumentTopic {
  std::shared_ptr<FocusedAppSource> source = placeholder_focused_app_source();
  RegistryHandle registry = std::make_shared<SubscriptionRegistry>();
  runtime::Clock* clock = &runtime::steady_clock();
};

asio::awaitable<HandlerResult> get_active_document(const ActiveDocumentTopic& topic);
asio::awaitable<HandlerResult> subscribe_active_document(const ActiveDocumentTopic& topic,
                                                         const ConnectionInfo& connection);
asio::awaitable<HandlerResult> unsubscribe_active_document(const ActiveDocumentTopic& topic, json::Value params,
                                                           const ConnectionInfo& connection);
void register_active_document_topic(dispatcher::MethodRouter& router, ActiveDocumentTopic topic);

}  // namespace scrivanta::ipc_server::subscription
