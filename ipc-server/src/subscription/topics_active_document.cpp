#include "scrivanta/ipc_server/topics_active_document.hpp"

#include <fmt/format.h>

namespace scrivanta::ipc_server::subscription {

Encoded encode_active_document(const FocusedApp& app) {
  json::Value inner = json::Value::object({{"name", app.name}, {"pid", app.pid}});
  if (app.bundle_id) inner.set("bundle_id", *app.bundle_id);
  return json::Value::object({{"focused_app", std::move(inner)}});
}

namespace {

class PlaceholderFocusedApp final : public FocusedAppSource {
 public:
  PlaceholderFocusedApp() { changes_.close(); }
  asio::awaitable<FocusedApp> current() override { co_return FocusedApp{"unknown", std::nullopt, 0}; }
  runtime::BroadcastReceiver<FocusedApp> subscribe() override { return changes_.subscribe(); }

 private:
  runtime::BroadcastSender<FocusedApp> changes_{64};
};

struct ActiveDocumentUnsubscribeParams {
  std::string subscription_id;
};
const json::Type& json_type(json::TypeTag<ActiveDocumentUnsubscribeParams>) {
  static const json::RecordType type = json::record<ActiveDocumentUnsubscribeParams>("ActiveDocumentUnsubscribeParams")
                                           .field("subscription_id", &ActiveDocumentUnsubscribeParams::subscription_id);
  return type;
}

}  // namespace

std::shared_ptr<FocusedAppSource> placeholder_focused_app_source() { return std::make_shared<PlaceholderFocusedApp>(); }

asio::awaitable<HandlerResult> get_active_document(const ActiveDocumentTopic& family) {
  const FocusedApp app = co_await family.source->current();
  auto written = encode_active_document(app);
  if (!written) {
    co_return std::unexpected(
        dispatcher::rpc_error(dispatcher::kInternalError, "serialize documents.activeDocument: " + written.error()));
  }
  co_return std::move(*written);
}

asio::awaitable<HandlerResult> subscribe_active_document(const ActiveDocumentTopic& family,
                                                         const ConnectionInfo& connection) {
  std::string id = make_subscription_id("doc-active-");
  SnapshotTopic<FocusedApp> topic;
  topic.receiver = family.source->subscribe();
  auto source = family.source;
  topic.method = "documents.activeDocument.event";
  topic.subscription_id = id;
  topic.sink = connection.notifications;
  topic.clock = family.clock;
  topic.snapshot = [source]() -> asio::awaitable<std::vector<FocusedApp>> {
    std::vector<FocusedApp> items;
    items.push_back(co_await source->current());
    co_return items;
  };
  topic.encoder = encode_active_document;
  co_await start_relay(family.registry, id, connection.connection_id, run_snapshot_relay(std::move(topic)));
  co_return subscription_answer(std::move(id), "serialize: {}");
}

asio::awaitable<HandlerResult> unsubscribe_active_document(const ActiveDocumentTopic& family, json::Value params,
                                                           const ConnectionInfo& connection) {
  auto request =
      dispatcher::parse_params<ActiveDocumentUnsubscribeParams>(params, "documents.activeDocument.unsubscribe");
  if (!request) co_return std::unexpected(request.error());
  auto outcome = co_await family.registry->unsubscribe(request->subscription_id, connection.connection_id);
  switch (outcome.kind) {
    case SubscriptionRegistry::UnsubscribeOutcome::Kind::Removed: co_return json::Value::empty_object();
    case SubscriptionRegistry::UnsubscribeOutcome::Kind::NotFound:
      co_return std::unexpected(dispatcher::rpc_error(
          dispatcher::kInvalidParams, fmt::format("no such subscription: {}", request->subscription_id)));
    case SubscriptionRegistry::UnsubscribeOutcome::Kind::OwnedElsewhere: break;
  }
  co_return std::unexpected(foreign_subscription_error(request->subscription_id, outcome.owner));
}

void register_active_document_topic(dispatcher::MethodRouter& router, ActiveDocumentTopic topic) {
  auto shared = std::make_shared<ActiveDocumentTopic>(std::move(topic));
  const Access documents = Access::Requires(dispatcher::Capability::Documents);
  router.register_method(
      "documents.activeDocument.get", documents,
      dispatcher::make_handler([shared](json::Value, const ConnectionInfo&) { return get_active_document(*shared); }));
  router.register_method("documents.activeDocument.subscribe", documents,
                         dispatcher::make_handler([shared](json::Value, const ConnectionInfo& c) {
                           return subscribe_active_document(*shared, c);
                         }));
  router.register_method("documents.activeDocument.unsubscribe", documents,
                         dispatcher::make_handler([shared](json::Value params, const ConnectionInfo& c) {
                           return unsubscribe_active_document(*shared, std::move(params), c);
                         }));
}

}  // namespace scrivanta::ipc_server::subscription
