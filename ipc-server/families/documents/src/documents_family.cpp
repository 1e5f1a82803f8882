#include "scrivanta/ipc_server/documents_family.hpp"

#include "scrivanta/ipc_server/active_document.hpp"

namespace scrivanta::ipc_server::documents {

void register_family(dispatcher::MethodRouter& router,
                     std::shared_ptr<const input_router::identities::AppIdentities> identities) {
  register_active_document_methods(router,
                                   ActiveDocumentTracker::create(FocusedAppSource::fixed(), std::move(identities)));
}

}  // namespace scrivanta::ipc_server::documents
