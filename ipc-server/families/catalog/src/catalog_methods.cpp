#include "scrivanta/ipc_server/catalog_methods.hpp"

namespace scrivanta::ipc_server::dispatcher {

void register_catalog(MethodRouter& router, std::shared_ptr<catalog::ApplicationCatalog> catalog,
                      std::shared_ptr<const catalog::AppIdentityTable> identities) {
  router.register_public("catalog.list", make_handler([catalog](json::Value params, const ConnectionInfo&) {
                           return catalog->list(std::move(params));
                         }));
  router.register_public("catalog.getApp",
                         make_handler([catalog, identities](json::Value params, const ConnectionInfo&) {
                           return catalog->get_app(std::move(params), *identities);
                         }));
  router.register_method("catalog.set", Access::Requires(Capability::DeviceWrite),
                         make_handler([catalog, identities](json::Value params, const ConnectionInfo&) {
                           return catalog->set(std::move(params), *identities);
                         }));
}

}  // namespace scrivanta::ipc_server::dispatcher
