#pragma once
// The registration of the application-catalog methods and apps.list. CatalogMethods implements
// ApplicationCatalog over the shared catalog (catalog folder and the user's overrides), and
// IdentityTable the identity table read from _identities.toml.
//
//   auto ids = std::make_shared<const catalog::IdentityTable>(table);
//   dispatcher::register_apps_list(router, ids);
//   dispatcher::register_catalog(router, std::make_shared<catalog::CatalogMethods>(shared), ids);

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/input_router/identities.hpp"
#include "scrivanta/ipc_server/method_router.hpp"

namespace scrivanta::ipc_server::catalog {

// The table of application identities read from _identities.toml.
class AppIdentityTable {
 public:
  virtual ~AppIdentityTable() = default;
  // The canonical app id of an id seen on the given system; a table without entries gives the id
  // back as the fall-back rules say (trimmed; on windows a ".exe" name lower-cased).
  virtual std::string canonical_id(input_router::catalog::AppOs os, std::string_view id) const;
};

// The table read at start-up, shared read-only.
class IdentityTable final : public AppIdentityTable {
 public:
  explicit IdentityTable(std::shared_ptr<const input_router::identities::AppIdentities> table)
      : table_(std::move(table)) {}
  std::string canonical_id(input_router::catalog::AppOs os, std::string_view id) const override;
  const input_router::identities::AppIdentities& table() const { return *table_; }

 private:
  std::shared_ptr<const input_router::identities::AppIdentities> table_;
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

// The three methods over the shared catalog.
class CatalogMethods final : public ApplicationCatalog {
 public:
  explicit CatalogMethods(std::shared_ptr<input_router::catalog::SharedCatalog> catalog)
      : catalog_(std::move(catalog)) {}
  boost::asio::awaitable<dispatcher::HandlerResult> list(dispatcher::json::Value params) override;
  boost::asio::awaitable<dispatcher::HandlerResult> get_app(dispatcher::json::Value params,
                                                            const AppIdentityTable& identities) override;
  boost::asio::awaitable<dispatcher::HandlerResult> set(dispatcher::json::Value params,
                                                        const AppIdentityTable& identities) override;

  // The JSON form of a view: bundle_id, name, group, platforms, actions, unbound, hidden,
  // overridden.
  static dispatcher::json::Value view_value(const input_router::catalog::AppView& view);

 private:
  std::shared_ptr<input_router::catalog::SharedCatalog> catalog_;
};

}  // namespace scrivanta::ipc_server::catalog

namespace scrivanta::ipc_server::dispatcher {

// catalog.list and catalog.getApp (Public), catalog.set (Requires(DeviceWrite)); no bounds.
void register_catalog(MethodRouter& router, std::shared_ptr<catalog::ApplicationCatalog> catalog,
                      std::shared_ptr<const catalog::AppIdentityTable> identities);

// apps.list (Public): the installed desktop entries, scanned on the blocking pool, each window
// class given as its canonical app id.
void register_apps_list(MethodRouter& router, std::shared_ptr<const catalog::AppIdentityTable> identities);

}  // namespace scrivanta::ipc_server::dispatcher
