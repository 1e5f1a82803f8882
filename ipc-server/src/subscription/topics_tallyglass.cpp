/*
 * Lets a client follow tallyglass events: the subscribe call's params are parsed, a given device
 * id is checked, and a relay is started that is set up with a hub receiver, a snapshot source and
 * an encoder. A device id narrows both the snapshot and the events to that device; without one,
 * the snapshot is the hub's last device and no filter is set. Subscribe and unsubscribe share one
 * registry, held in the topic that registration moves into shared ownership.
 */
#include "scrivanta/ipc_server/topics_tallyglass.hpp"
#include "scrivanta/ipc_server/client_device_id.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::subscription {

Encoded encode_tallyglass_event(const TallyglassEvent& event) {
  if (const auto* cleared = std::get_if<TallyglassCleared>(&event)) {
    return json::Value::object({{"device_id", cleared->device_id}, {"kind", "cleared"}});
  }
  // Whatever is not a clear is taken as a snapshot, so a third alternative in the variant would
  // make std::get throw here and in event_device.
  const auto& s = std::get<TallyglassSnapshot>(event);
  return json::Value::object({{"kind", "snapshot"},
                              {"snapshot", json::Value::object({{"device_id", s.device_id},
                                                                {"running", s.running},
                                                                {"target", s.target},
                                                                {"word_count", s.word_count}})}});
}

const json::Type& json_type(json::TypeTag<TallyglassSubscribeParams>) {
  static const json::RecordType type = json::record<TallyglassSubscribeParams>("TallyglassSubscribeParams")
                                           .field("device_id", &TallyglassSubscribeParams::device_id);
  return type;
}

namespace {

const std::string& event_device(const TallyglassEvent& event) {
  if (const auto* cleared = std::get_if<TallyglassCleared>(&event)) return cleared->device_id;
  return std::get<TallyglassSnapshot>(event).device_id;
}

}  // namespace

std::expected<TallyglassSubscribeParams, JsonRpcError> read_tallyglass_params(const json::Value& params) {
  // Absent or null params, and an empty array, follow no device.
  if (params.is_null() || (params.is_array() && params.as_array()->empty())) return TallyglassSubscribeParams{};
  return dispatcher::parse_params<TallyglassSubscribeParams>(params, "tallyglass.subscribe");
}

namespace {

asio::awaitable<HandlerResult> start_tallyglass(const TallyglassTopic& family, TallyglassSubscribeParams request,
                                                const ConnectionInfo& connection) {
  SnapshotTopic<TallyglassEvent> topic;
  // Subscribed before the relay can ask for the snapshot, so that a change between the two can
  // still arrive as an event.
  topic.receiver = family.hub->subscribe();
  std::string id = make_subscription_id("tallyglass-");
  auto hub = family.hub;
  auto followed = request.device_id;
  topic.method = "tallyglass.event";
  topic.subscription_id = id;
  topic.sink = connection.notifications;
  topic.clock = family.clock;
  // A coroutine lambda reads its captures through the closure object, so the closure must outlive
  // the awaitable it returns.
  topic.snapshot = [hub, followed]() -> asio::awaitable<std::vector<TallyglassEvent>> {
    std::optional<TallyglassSnapshot> record;
    if (followed) {
      record = co_await hub->snapshot_for_device(*followed);
    } else {
      record = co_await hub->snapshot_for_last_device();
    }
    std::vector<TallyglassEvent> items;
    // Exactly one item goes out even when the hub has no record: a default-constructed snapshot
    // then stands for "nothing known".
    items.emplace_back(record.value_or(TallyglassSnapshot{}));
    co_return items;
  };
  if (followed) {
    // Following "a" drops an event for "b", cleared or snapshot alike.
    topic.filter = [followed](const TallyglassEvent& event) { return event_device(event) == *followed; };
  }
  topic.encoder = encode_tallyglass_event;
  // If the relay cannot start, the error returns here and the client gets no subscription id.
  SCRIVANTA_CO_TRY_VOID(co_await start_relay(family.registry, id, connection, run_snapshot_relay(std::move(topic))));
  co_return subscription_answer(std::move(id), "serialize tallyglass.subscribe: {}");
}

}  // namespace

asio::awaitable<HandlerResult> subscribe_tallyglass(const TallyglassTopic& family, json::Value params,
                                                    const ConnectionInfo& connection) {
  SCRIVANTA_CO_TRY(auto request, read_tallyglass_params(params));
  // Checked before anything is subscribed, so a refused id leaves nothing to undo.
  if (request.device_id) {
    SCRIVANTA_CO_TRY_VOID(dispatcher::check_client_device_id("tallyglass.subscribe", *request.device_id, false));
  }
  co_return co_await start_tallyglass(family, std::move(request), connection);
}

void register_tallyglass_topic(dispatcher::MethodRouter& router, TallyglassTopic topic) {
  auto shared = std::make_shared<TallyglassTopic>(std::move(topic));
  router.register_public("tallyglass.subscribe",
                         dispatcher::make_handler([shared](json::Value params, const ConnectionInfo& c) {
                           // The coroutine holds the topic by reference only; the closure's
                           // `shared` keeps it alive.
                           return subscribe_tallyglass(*shared, std::move(params), c);
                         }));
  register_unsubscribe(router, "tallyglass.unsubscribe", Access::Public, shared->registry);
}

}  // namespace scrivanta::ipc_server::subscription
