#include "scrivanta/ipc_server/active_document.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "scrivanta/ipc_server/relay_snapshot.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::documents {

namespace {

constexpr std::string_view kUnsubscribe = "documents.activeDocument.unsubscribe";

struct UnsubscribeParams {
  std::string subscription_id;
};

const json::Type& json_type(json::TypeTag<UnsubscribeParams>) {
  static const json::RecordType type = json::record<UnsubscribeParams>("ActiveDocumentUnsubscribeParams")
                                           .field("subscription_id", &UnsubscribeParams::subscription_id);
  return type;
}

}  // namespace

subscription::Encoded encode_active_document(const FocusedApp& app) {
  json::Value inner = json::Value::object({{"name", app.name}, {"pid", app.pid}});
  if (app.bundle_id) inner.set("bundle_id", *app.bundle_id);
  return json::Value::object({{"focused_app", std::move(inner)}});
}

std::shared_ptr<FocusedAppSource> FocusedAppSource::fixed(FocusedApp app) {
  return std::shared_ptr<FocusedAppSource>(new FocusedAppSource(std::move(app)));
}

FocusedApp FocusedAppSource::current() const {
  std::shared_lock lock(mutex_);
  return current_;
}

runtime::BroadcastReceiver<FocusedApp> FocusedAppSource::subscribe() const { return changes_.subscribe(); }

void FocusedAppSource::set_canonicaliser(Canonicaliser canonicaliser) {
  std::unique_lock lock(mutex_);
  canonicaliser_ = std::move(canonicaliser);
}

void FocusedAppSource::announce(FocusedApp app) {
  {
    std::unique_lock lock(mutex_);
    if (canonicaliser_) app = canonicaliser_(std::move(app));
    current_ = app;
  }
  (void)changes_.send(std::move(app));
}

FocusedApp canonical_focused_app(const AppIdentities& identities, AppOs os, FocusedApp app) {
  if (app.bundle_id) app.bundle_id = identities.canonical_id(os, *app.bundle_id);
  return app;
}

std::shared_ptr<ActiveDocumentTracker> ActiveDocumentTracker::create(std::shared_ptr<FocusedAppSource> source,
                                                                     std::shared_ptr<const AppIdentities> identities) {
  if (!identities) identities = std::make_shared<const AppIdentities>();
  std::shared_ptr<ActiveDocumentTracker> tracker(new ActiveDocumentTracker(std::move(source), identities));
  const AppOs os = tracker->host_os();
  tracker->source_->set_canonicaliser(
      [identities, os](FocusedApp app) { return canonical_focused_app(*identities, os, std::move(app)); });
  return tracker;
}

asio::awaitable<HandlerResult> get_active_document(const ActiveDocumentMethods& methods) {
  auto written = encode_active_document(methods.tracker->source()->current());
  if (!written)
    co_return std::unexpected(dispatcher::rpc_error(dispatcher::kInternalError, "serialize: " + written.error()));
  co_return std::move(*written);
}

asio::awaitable<HandlerResult> subscribe_active_document(const ActiveDocumentMethods& methods,
                                                         const ConnectionInfo& connection) {
  std::string id = subscription::make_subscription_id(kSubscriptionPrefix);
  std::shared_ptr<FocusedAppSource> source = methods.tracker->source();
  subscription::SnapshotTopic<FocusedApp> topic;
  topic.method = std::string(kEventMethod);
  topic.subscription_id = id;
  topic.receiver = source->subscribe();
  topic.sink = connection.notifications;
  topic.snapshot = [source]() -> asio::awaitable<std::vector<FocusedApp>> {
    std::vector<FocusedApp> items;
    items.push_back(source->current());
    co_return items;
  };
  topic.encoder = encode_active_document;
  topic.clock = methods.clock;
  auto relay = subscription::run_snapshot_relay(std::move(topic));
  SCRIVANTA_CO_TRY_VOID(co_await subscription::start_relay(methods.subscriptions, id, connection, std::move(relay)));
  co_return subscription::subscription_answer(std::move(id), "serialize: {}");
}

asio::awaitable<HandlerResult> unsubscribe_active_document(const ActiveDocumentMethods& methods, json::Value params,
                                                           const ConnectionInfo& connection) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<UnsubscribeParams>(params, kUnsubscribe));
  auto outcome = co_await methods.subscriptions->unsubscribe(request.subscription_id, connection.connection_id);
  using Kind = ActiveDocumentSubscriptions::UnsubscribeOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Removed: co_return json::Value::empty_object();
    case Kind::NotFound:
      co_return std::unexpected(
          dispatcher::rpc_error(dispatcher::kInvalidParams,
                                fmt::format("no such subscription: {}", protocol::echoed(request.subscription_id))));
    case Kind::OwnedElsewhere: break;
  }
  co_return std::unexpected(subscription::foreign_subscription_error(request.subscription_id, outcome.owner));
}

void register_active_document_methods(dispatcher::MethodRouter& router, std::shared_ptr<ActiveDocumentTracker> tracker,
                                      runtime::Clock* clock) {
  auto methods = std::make_shared<ActiveDocumentMethods>();
  methods->tracker = std::move(tracker);
  methods->clock = clock;
  const dispatcher::Access documents = dispatcher::Access::Requires(dispatcher::Capability::Documents);
  router.register_method("documents.activeDocument.get", documents,
                         dispatcher::make_handler(
                             [methods](json::Value, const ConnectionInfo&) { return get_active_document(*methods); }));
  router.register_method("documents.activeDocument.subscribe", documents,
                         dispatcher::make_handler([methods](json::Value, const ConnectionInfo& connection) {
                           return subscribe_active_document(*methods, connection);
                         }));
  router.register_method("documents.activeDocument.unsubscribe", documents,
                         dispatcher::make_handler([methods](json::Value params, const ConnectionInfo& connection) {
                           return unsubscribe_active_document(*methods, std::move(params), connection);
                         }));
}

}  // namespace scrivanta::ipc_server::documents
