#pragma once
// focus.subscribe: the whole focus-profiles document, first as it is, then after every saved change.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/focus/profiles.hpp"
#include "scrivanta/ipc_server/relay_snapshot.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"

namespace scrivanta::ipc_server::subscription {

// The document as the focus manager keeps and broadcasts it; each profile is written in its API
// form.
using FocusProfilesDoc = scrivanta::focus::FocusProfilesDoc;

// The focus manager as this topic uses it.
class FocusSource {
 public:
  virtual ~FocusSource() = default;
  // A copy of the document, taken under the manager's document lock.
  virtual asio::awaitable<FocusProfilesDoc> current() = 0;
  virtual runtime::BroadcastReceiver<FocusProfilesDoc> subscribe() = 0;
};

// {"active_id": id or null, "kind": "doc-changed", "profiles": [...]}
Encoded encode_focus_doc(const FocusProfilesDoc& doc);

struct FocusTopic {
  std::shared_ptr<FocusSource> source;
  RegistryHandle registry = std::make_shared<SubscriptionRegistry>();
  runtime::Clock* clock = &runtime::steady_clock();
};

asio::awaitable<HandlerResult> subscribe_focus(const FocusTopic& topic, const ConnectionInfo& connection);
void register_focus_topic(dispatcher::MethodRouter& router, FocusTopic topic);

}  // namespace scrivanta::ipc_server::subscription
