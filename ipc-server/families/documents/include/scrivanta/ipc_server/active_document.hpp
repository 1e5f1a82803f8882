#pragma once
// documents.activeDocument.get / .subscribe / .unsubscribe (all Requires(Documents), no time
// bound): the desktop application in focus, the context the user is writing in.
//
// The methods read an active-document tracker: a focused-application source (the current
// application behind a read-write lock, a 64-slot change broadcast and a slot for a
// canonicaliser) together with the app identity table and the host system. On Linux the source
// is fixed: it holds the placeholder application ("unknown", pid 0, no bundle id) and never
// announces a change, so get always answers the placeholder and a subscription delivers it once
// and then waits until its connection ends or it is unsubscribed.
//
// Subscriptions live in the family's own registry, separate from every other family's: their
// ids are "doc-active-" and a fresh v4 UUID, and an id issued elsewhere is unknown here.
//
//   auto tracker = ActiveDocumentTracker::create(FocusedAppSource::fixed(), identities);
//   register_active_document_methods(router, tracker);

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/input_router/identities.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/relay_common.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/platform/os/focused_app.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::ipc_server::documents {

namespace asio = boost::asio;
namespace json = protocol::json;
using dispatcher::ConnectionInfo;
using dispatcher::HandlerResult;
using input_router::identities::AppIdentities;
using input_router::identities::AppOs;
using platform::focused_app::FocusedApp;

inline constexpr std::string_view kSubscriptionPrefix = "doc-active-";
inline constexpr std::string_view kEventMethod = "documents.activeDocument.event";
inline constexpr std::size_t kChangeSlots = 64;

// {"focused_app": {"bundle_id"?: .., "name": .., "pid": ..}}; `bundle_id` only when there is one.
subscription::Encoded encode_active_document(const FocusedApp& app);

// The application in focus and its changes.
class FocusedAppSource {
 public:
  using Canonicaliser = std::function<FocusedApp(FocusedApp)>;

  // A source that holds `app` and never announces a change; its broadcast stays open.
  static std::shared_ptr<FocusedAppSource> fixed(FocusedApp app = FocusedApp::unknown());

  // A copy of the current application, taken under the read lock. The canonicaliser is not
  // applied to it.
  FocusedApp current() const;
  runtime::BroadcastReceiver<FocusedApp> subscribe() const;
  // Fills the canonicaliser slot; a focus backend runs every application it reports through it
  // before announcing it.
  void set_canonicaliser(Canonicaliser canonicaliser);
  // What a focus backend calls on a focus change: canonicalises, stores and broadcasts it.
  void announce(FocusedApp app);

 private:
  explicit FocusedAppSource(FocusedApp app) : current_(std::move(app)) {}

  mutable std::shared_mutex mutex_;
  FocusedApp current_;
  Canonicaliser canonicaliser_;
  mutable runtime::BroadcastSender<FocusedApp> changes_{kChangeSlots};
};

// `app` with its bundle id, when it has one, replaced by the identity table's canonical id on
// `os`; name and pid unchanged.
FocusedApp canonical_focused_app(const AppIdentities& identities, AppOs os, FocusedApp app);

class ActiveDocumentTracker {
 public:
  // Puts into the source's canonicaliser slot the mapping of bundle ids through `identities` on
  // the host system (linux).
  static std::shared_ptr<ActiveDocumentTracker> create(std::shared_ptr<FocusedAppSource> source,
                                                       std::shared_ptr<const AppIdentities> identities);

  const std::shared_ptr<FocusedAppSource>& source() const { return source_; }
  const AppIdentities& identities() const { return *identities_; }
  AppOs host_os() const { return AppOs::linux; }

 private:
  ActiveDocumentTracker(std::shared_ptr<FocusedAppSource> source, std::shared_ptr<const AppIdentities> identities)
      : source_(std::move(source)), identities_(std::move(identities)) {}

  std::shared_ptr<FocusedAppSource> source_;
  std::shared_ptr<const AppIdentities> identities_;
};

// The family's own subscription registry: subscription id to relay task and owning connection.
using ActiveDocumentSubscriptions = subscription::SubscriptionRegistry;

struct ActiveDocumentMethods {
  std::shared_ptr<ActiveDocumentTracker> tracker;
  std::shared_ptr<ActiveDocumentSubscriptions> subscriptions = std::make_shared<ActiveDocumentSubscriptions>();
  runtime::Clock* clock = &runtime::steady_clock();  // the relay's resync pause
};

asio::awaitable<HandlerResult> get_active_document(const ActiveDocumentMethods& methods);
asio::awaitable<HandlerResult> subscribe_active_document(const ActiveDocumentMethods& methods,
                                                         const ConnectionInfo& connection);
// {subscription_id} (other members ignored) or [subscription_id]: an empty object when the
// caller's subscription was removed; -32602 for an unknown id or another connection's.
asio::awaitable<HandlerResult> unsubscribe_active_document(const ActiveDocumentMethods& methods, json::Value params,
                                                           const ConnectionInfo& connection);

// Registers the three methods over a fresh registry of their own.
void register_active_document_methods(dispatcher::MethodRouter& router, std::shared_ptr<ActiveDocumentTracker> tracker,
                                      runtime::Clock* clock = &runtime::steady_clock());

}  // namespace scrivanta::ipc_server::documents
