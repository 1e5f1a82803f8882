#pragma once
// tallyglass.subscribe: the word counter of one device (or of whichever reported last), a
// snapshot event first (the empty record when nothing is known), then the hub's events.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "scrivanta/ipc_server/relay_snapshot.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"

namespace scrivanta::ipc_server::subscription {

struct TallyglassSnapshot {
  std::string device_id;
  std::uint32_t word_count = 0;
  std::uint32_t target = 0;
  bool running = false;
};
struct TallyglassCleared {
  std::string device_id;
};
using TallyglassEvent = std::variant<TallyglassSnapshot, TallyglassCleared>;

// {"kind": "snapshot", "snapshot": {..}} or {"device_id": .., "kind": "cleared"}
Encoded encode_tallyglass_event(const TallyglassEvent& event);

struct TallyglassSubscribeParams {
  std::optional<std::string> device_id;
};
const json::Type& json_type(json::TypeTag<TallyglassSubscribeParams>);

// The word-count hub.
class TallyglassHub {
 public:
  virtual ~TallyglassHub() = default;
  virtual runtime::BroadcastReceiver<TallyglassEvent> subscribe() = 0;
  virtual asio::awaitable<std::optional<TallyglassSnapshot>> snapshot_for_device(std::string device_id) = 0;
  virtual asio::awaitable<std::optional<TallyglassSnapshot>> snapshot_for_last_device() = 0;
};

struct TallyglassTopic {
  std::shared_ptr<TallyglassHub> hub;
  RegistryHandle registry = std::make_shared<SubscriptionRegistry>();
  runtime::Clock* clock = &runtime::steady_clock();
};

std::expected<TallyglassSubscribeParams, JsonRpcError> read_tallyglass_params(const json::Value& params);
asio::awaitable<HandlerResult> subscribe_tallyglass(const TallyglassTopic& topic, json::Value params,
                                                    const ConnectionInfo& connection);
void register_tallyglass_topic(dispatcher::MethodRouter& router, TallyglassTopic topic);

}  // namespace scrivanta::ipc_server::subscription
