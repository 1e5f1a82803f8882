#pragma once
// The documents family's entry point: documents.activeDocument.get / .subscribe / .unsubscribe
// over the active-document tracker. Linux reports no focus changes, so its source holds the
// placeholder application ("unknown") for good; the tracker still canonicalises bundle ids with
// the shared identity table.

#include <memory>

#include "scrivanta/input_router/identities.hpp"
#include "scrivanta/ipc_server/method_router.hpp"

namespace scrivanta::ipc_server::documents {

void register_family(dispatcher::MethodRouter& router,
                     std::shared_ptr<const input_router::identities::AppIdentities> identities);

}  // namespace scrivanta::ipc_server::documents
