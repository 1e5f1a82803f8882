/*
 * Binds the preferences document to the router. The reading methods are the shared state-document
 * handlers over the service's document, while the set handler turns its params into a patch,
 * submits that as an update and answers the snapshot the update leaves. Get, subscribe and set
 * write snapshots with the same function, so their answers have one shape.
 */
#include "scrivanta/ipc_server/preferences_methods.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/ipc_server/state_doc_values.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::preferences {

namespace {

namespace json = protocol::json;
using dispatcher::Access;
using dispatcher::Capability;
using dispatcher::ConnectionInfo;
using dispatcher::HandlerResult;
constexpr std::string_view kSetMethod = "preferences.set";

class SetHandler final : public dispatcher::MethodHandler {
 public:
  explicit SetHandler(std::shared_ptr<PreferencesService> service) : service_(std::move(service)) {}

  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo&) override {
    // Null params, and anything but an object or an array, fail as a patch.
    SCRIVANTA_CO_TRY(auto patch, dispatcher::parse_params<api::PreferencesPatch>(params, kSetMethod));
    auto update = patch_update(std::move(patch));
    // Suspends until the update has had its turn at the lock and its file work is done, so the
    // answer is not sent ahead of the write.
    auto done = co_await submit_update(service_, std::move(update));
    if (!done) {
      co_return std::unexpected(
          dispatcher::rpc_error(dispatcher::kInternalError, std::string(kSetMethod) + ": " + done.error()));
    }
    // Written from the update's own snapshot, not from a fresh look at the document, which a later
    // update may have moved on by now. A failure here comes after the change was stored.
    auto written = state_doc::preferences_snapshot(*done->snapshot);
    if (!written) co_return std::unexpected(dispatcher::serialize_response_error(written.error()));
    co_return std::move(*written);
  }

 private:
  std::shared_ptr<PreferencesService> service_;
};

}  // namespace

void register_methods(dispatcher::MethodRouter& router, std::shared_ptr<PreferencesService> service,
                      std::shared_ptr<subscription::SubscriptionRegistry> registry) {
  const state_doc::StateTopic& topic = state_doc::kPreferencesTopic;
  const auto& doc = service->state();
  router.register_method(topic.get, Access::Public,
                         state_doc::StateDocGetHandler<Preferences>(doc, state_doc::preferences_snapshot));
  router.register_method(kSetMethod, Access::Requires(Capability::AppSettings), SetHandler(service));
  // Subscribe and unsubscribe are given the same registry, so an id handed out by one is known to
  // the other.
  router.register_method(
      topic.subscribe, Access::Public,
      state_doc::StateDocSubscribeHandler<Preferences>(doc, registry, topic, state_doc::preferences_snapshot));
  router.register_method(topic.unsubscribe, Access::Public,
                         subscription::UnsubscribeHandler(registry, std::string(topic.unsubscribe)));
}

}  // namespace scrivanta::ipc_server::preferences
