#pragma once
// The registration of the application-catalog methods. Their bodies belong to the input-routing
// family, which implements ApplicationCatalog over the catalog folder and the user's overrides.
//
//   dispatcher::register_catalog(router, catalog, identities);

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/method_router.hpp"

namespace scrivanta::ipc_server::catalog {

// The table of application identities read from _identities.toml.
class AppIdentityTable {
 public:
  virtual ~AppIdentityTable() = default;
};

// The loaded application catalog and the bodies of its three methods.
class ApplicationCatalog {
 public:
  virtual ~ApplicationCatalog() = default;
  virtual boost::asio::awaitable<dispatcher::HandlerResult> list(dispatcher::json::Value params) = 0;
  virtual boost::asio::awaitable<dispatcher::HandlerResult> get_app(dispatcher::json::Value params,
                                                                    const AppIdentityTable& identities) = 0;
  virtual boost::asio::awaitable<dispatcher::HandlerResult> set(dispatcher::json::Value params,
                                                                const AppIdentityTable& identities) = 0;
};

}  // namespace scrivanta::ipc_server::catalog

namespace scrivanta::ipc_server::dispatcher {

// catalog.list and catalog.getApp (Public), catalog.set (Requires(DeviceWrite)); no bounds.
void register_catalog(MethodRouter& router, std::shared_ptr<catalog::ApplicationCatalog> catalog,
                      std::shared_ptr<const catalog::AppIdentityTable> identities);

}  // namespace scrivanta::ipc_server::dispatcher
