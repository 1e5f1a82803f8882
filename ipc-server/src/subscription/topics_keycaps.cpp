#include "scrivanta/ipc_server/topics_keycaps.hpp"

#include <fmt/format.h>

#include "scrivanta/ipc_server/client_device_id.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::subscription {

std::string_view keycap_profile_text(KeycapProfileName profile) {
  switch (profile) {
    case KeycapProfileName::mac: return "mac";
    case KeycapProfileName::pc: return "pc";
    case KeycapProfileName::custom: break;
  }
  return "custom";
}

Encoded encode_keycaps(const StateSnapshot<KeycapsState>& snapshot) {
  return versioned_params(json::Value::object({{"device_id", snapshot.value.device_id},
                                               {"profile", keycap_profile_text(snapshot.value.profile)}}),
                          snapshot.version);
}

const json::Type& json_type(json::TypeTag<KeycapsSubscribeRequest>) {
  static const json::RecordType type = json::record<KeycapsSubscribeRequest>("KeycapsSubscribeRequest")
                                           .field("device_id", &KeycapsSubscribeRequest::device_id);
  return type;
}

asio::awaitable<void> keycaps_relay(std::string subscription_id,
                                    runtime::BroadcastReceiver<StateSource<KeycapsState>::Snapshot> receiver,
                                    dispatcher::NotificationSink sink,
                                    std::shared_ptr<const StateSource<KeycapsState>> document, runtime::Clock* clock) {
  co_await run_snapshot_relay(state_doc_topic<KeycapsState>("device.keycaps.event", std::move(subscription_id),
                                                            std::move(receiver), std::move(sink), std::move(document),
                                                            encode_keycaps, clock));
}

asio::awaitable<HandlerResult> subscribe_keycaps(const KeycapsTopic& family, json::Value params,
                                                 const ConnectionInfo& connection) {
  constexpr std::string_view kMethod = "device.keycaps.subscribe";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<KeycapsSubscribeRequest>(params, kMethod));
  if (request.device_id.empty()) {
    co_return std::unexpected(
        dispatcher::rpc_error(dispatcher::kInvalidParams, "device.keycaps.subscribe: device_id must not be empty"));
  }
  // Checked before the id keys the per-device document cache.
  SCRIVANTA_CO_TRY_VOID(dispatcher::check_client_device_id(kMethod, request.device_id, false));
  auto document = family.documents ? family.documents->document_for(request.device_id) : nullptr;
  if (!document) {
    co_return std::unexpected(dispatcher::rpc_error(
        dispatcher::kInvalidParams,
        fmt::format("device.keycaps.subscribe: no keycaps document for {}", protocol::echoed(request.device_id))));
  }
  auto receiver = document->subscribe();
  std::string id = make_subscription_id("keycaps-");
  SCRIVANTA_CO_TRY_VOID(
      co_await start_relay(family.registry, id, connection,
                           keycaps_relay(id, std::move(receiver), connection.notifications, document, family.clock)));
  co_return subscription_answer(std::move(id), "serialize response: {}");
}

void register_keycaps_topic(dispatcher::MethodRouter& router, KeycapsTopic topic) {
  auto shared = std::make_shared<KeycapsTopic>(std::move(topic));
  router.register_public("device.keycaps.subscribe",
                         dispatcher::make_handler([shared](json::Value params, const ConnectionInfo& connection) {
                           return subscribe_keycaps(*shared, std::move(params), connection);
                         }));
  register_unsubscribe(router, "device.keycaps.unsubscribe", Access::Public, shared->registry);
}

}  // namespace scrivanta::ipc_server::subscription
