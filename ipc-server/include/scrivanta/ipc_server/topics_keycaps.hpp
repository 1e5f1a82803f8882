#pragma once
// device.keycaps.subscribe: the keycap profile of one keyboard, a state document per keyboard.
//
//   register_keycaps_topic(router, KeycapsTopic{.documents = keycaps_cache});

#include <memory>
#include <string>

#include "scrivanta/ipc_server/relay_snapshot.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"

namespace scrivanta::ipc_server::subscription {

enum class KeycapProfileName : std::uint8_t { mac, pc, custom };
std::string_view keycap_profile_text(KeycapProfileName profile);  // "mac", "pc", "custom"

struct KeycapsState {
  std::string device_id;
  KeycapProfileName profile = KeycapProfileName::pc;
  bool operator==(const KeycapsState&) const = default;
};

// {"value": {"device_id": .., "profile": ..}, "version": n}
Encoded encode_keycaps(const StateSnapshot<KeycapsState>& snapshot);

// The per-keyboard documents (found or created by the keycaps methods' cache, which decides
// which ids may have one). Null: this id may not have a document.
class KeycapsDocuments {
 public:
  virtual ~KeycapsDocuments() = default;
  virtual std::shared_ptr<const StateSource<KeycapsState>> document_for(const std::string& device_id) = 0;
};

struct KeycapsSubscribeRequest {
  std::string device_id;
};
const json::Type& json_type(json::TypeTag<KeycapsSubscribeRequest>);

struct KeycapsTopic {
  std::shared_ptr<KeycapsDocuments> documents;
  RegistryHandle registry = std::make_shared<SubscriptionRegistry>();
  runtime::Clock* clock = &runtime::steady_clock();
};

// The relay of one subscription (state-document form).
asio::awaitable<void> keycaps_relay(std::string subscription_id,
                                    runtime::BroadcastReceiver<StateSource<KeycapsState>::Snapshot> receiver,
                                    dispatcher::NotificationSink sink,
                                    std::shared_ptr<const StateSource<KeycapsState>> document, runtime::Clock* clock);

asio::awaitable<HandlerResult> subscribe_keycaps(const KeycapsTopic& topic, json::Value params,
                                                 const ConnectionInfo& connection);
void register_keycaps_topic(dispatcher::MethodRouter& router, KeycapsTopic topic);

}  // namespace scrivanta::ipc_server::subscription
