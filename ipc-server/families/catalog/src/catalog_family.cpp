// catalog.list, catalog.getApp and catalog.set over the shared application catalog, and apps.list
// over the installed desktop entries.

#include <fmt/format.h>

#include <exception>

#include "scrivanta/input_router/catalog_overrides.hpp"
#include "scrivanta/ipc_server/catalog_methods.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/os/app_folders.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/runtime.hpp"

namespace scrivanta::ipc_server::catalog {

namespace json = protocol::json;
namespace ic = input_router::catalog;
using dispatcher::HandlerResult;

namespace {

constexpr ic::AppOs kHost = ic::AppOs::linux;

struct CatalogGetAppRequest {
  std::string bundle_id;
};

struct CatalogSetRequest {
  std::string bundle_id;
  std::map<std::string, protocol::Keystroke> overrides;
  std::vector<std::string> unbound;
  std::optional<bool> hidden;
};

const json::Type& json_type(json::TypeTag<CatalogGetAppRequest>) {
  static const json::RecordType type =
      json::record<CatalogGetAppRequest>("CatalogGetAppRequest").field("bundle_id", &CatalogGetAppRequest::bundle_id);
  return type;
}

const json::Type& json_type(json::TypeTag<CatalogSetRequest>) {
  static const json::RecordType type = json::record<CatalogSetRequest>("CatalogSetRequest")
                                           .field("bundle_id", &CatalogSetRequest::bundle_id)
                                           .field("overrides", &CatalogSetRequest::overrides)
                                           .field("unbound", &CatalogSetRequest::unbound, json::defaulted)
                                           .field("hidden", &CatalogSetRequest::hidden);
  return type;
}

protocol::JsonRpcError error(std::int32_t code, std::string message) {
  return protocol::JsonRpcError{code, std::move(message), std::nullopt};
}

protocol::JsonRpcError poisoned(const std::string& text) {
  return error(-32603, fmt::format("catalog lock poisoned: {}", text));
}

json::Value answer(ic::AppOs os, const ic::AppView& view) {
  return json::Value::object(
      {{"os", json::Value(ic::app_os_api_name(os))}, {"entry", CatalogMethods::view_value(view)}});
}

}  // namespace

std::string AppIdentityTable::canonical_id(ic::AppOs os, std::string_view id) const {
  static const input_router::identities::AppIdentities empty;
  return empty.canonical_id(os, id);
}

std::string IdentityTable::canonical_id(ic::AppOs os, std::string_view id) const {
  return table_->canonical_id(os, id);
}

json::Value CatalogMethods::view_value(const ic::AppView& view) {
  json::Array platforms;
  for (const auto os : view.platforms) platforms.emplace_back(ic::app_os_api_name(os));
  json::Object actions;
  for (const auto& [id, stroke] : view.actions) actions.set(id, stroke.to_value());
  json::Array unbound;
  for (const auto& id : view.unbound) unbound.emplace_back(id);
  json::Object overridden;
  for (const auto& id : view.overridden) overridden.set(id, json::Value(true));
  json::Object out;
  out.set("bundle_id", json::Value(view.key));
  out.set("name", json::Value(view.name));
  out.set("group", json::Value(view.group));
  out.set("platforms", json::Value(std::move(platforms)));
  out.set("actions", json::Value(std::move(actions)));
  out.set("unbound", json::Value(std::move(unbound)));
  out.set("hidden", json::Value(view.hidden));
  out.set("overridden", json::Value(std::move(overridden)));
  return json::Value(std::move(out));
}

boost::asio::awaitable<HandlerResult> CatalogMethods::list(json::Value) {
  auto guard = catalog_->read();
  if (!guard) co_return std::unexpected(poisoned(guard.error()));
  const ic::Catalog& c = **guard;
  json::Array apps;
  for (const auto& view : c.app_views()) apps.push_back(view_value(view));
  co_return json::Value::object({{"os", json::Value(ic::app_os_api_name(c.os()))},
                                 {"default", view_value(c.app_view(c.default_app(), true))},
                                 {"apps", json::Value(std::move(apps))}});
}

boost::asio::awaitable<HandlerResult> CatalogMethods::get_app(json::Value params, const AppIdentityTable& identities) {
  auto request = json::from_value<CatalogGetAppRequest>(params);
  if (!request)
    co_return std::unexpected(error(-32602, fmt::format("catalog.getApp params: {}", request.error().text())));
  auto guard = catalog_->read();
  if (!guard) co_return std::unexpected(poisoned(guard.error()));
  const ic::Catalog& c = **guard;
  const std::string key = identities.canonical_id(c.os(), request->bundle_id);
  co_return answer(c.os(), c.app_view_for(key));
}

boost::asio::awaitable<HandlerResult> CatalogMethods::set(json::Value params, const AppIdentityTable& identities) {
  // The array form may stop after `overrides` or `unbound`; the record reader wants every member
  // of an array, so the missing ones are given their defaults here.
  if (auto* items = params.as_array(); items && (items->size() == 2 || items->size() == 3)) {
    if (items->size() == 2) items->emplace_back(json::Array{});
    items->emplace_back(json::Value());
  }
  auto request = json::from_value<CatalogSetRequest>(params);
  if (!request) co_return std::unexpected(error(-32602, fmt::format("catalog.set params: {}", request.error().text())));
  std::optional<protocol::JsonRpcError> save_failure;
  {
    auto guard = catalog_->write();
    if (!guard) co_return std::unexpected(poisoned(guard.error()));
    ic::Catalog& c = **guard;
    const std::string key = identities.canonical_id(c.os(), request->bundle_id);
    if (key.empty()) co_return std::unexpected(error(-32602, "catalog.set: bundle_id must not be empty"));

    ic::ActionTable table;
    for (auto& [id, stroke] : request->overrides) table[id] = std::move(stroke);
    for (const auto& id : request->unbound) table[id] = std::nullopt;
    if (table.empty())
      c.mutable_overrides().erase(key);
    else
      c.mutable_overrides()[key] = std::move(table);
    if (request->hidden) {
      if (*request->hidden)
        c.mutable_hidden().insert(key);
      else
        c.mutable_hidden().erase(key);
    }
    c.set_unsaved(true);
    // The file is written under the write lock, so readers see the change only with its save.
    if (auto saved = c.save_overrides_locked(); !saved) {
      save_failure = error(-32603, fmt::format("The change applies now, but it couldn’t be saved and ends when Plexo "
                                               "restarts: {}",
                                               saved.error().display()));
    }
    if (save_failure) co_return std::unexpected(std::move(*save_failure));
  }
  auto guard = catalog_->read();
  if (!guard) co_return std::unexpected(poisoned(guard.error()));
  const ic::Catalog& c = **guard;
  co_return answer(c.os(), c.app_view_for(identities.canonical_id(c.os(), request->bundle_id)));
}

}  // namespace scrivanta::ipc_server::catalog

namespace scrivanta::ipc_server::dispatcher {

void register_apps_list(MethodRouter& router, std::shared_ptr<const catalog::AppIdentityTable> identities) {
  router.register_public(
      "apps.list",
      make_handler([identities](json::Value, const ConnectionInfo&) -> boost::asio::awaitable<HandlerResult> {
        std::vector<platform::InstalledApp> found;
        std::string failure;
        try {
          found = co_await runtime::spawn_blocking([] { return platform::scan_installed_apps(); });
        } catch (const boost::system::system_error& e) {
          if (e.code() == boost::asio::error::operation_aborted) throw;
          failure = e.what();
        } catch (const std::exception& e) {
          failure = e.what();
        }
        if (!failure.empty())
          platform::log_event(platform::LogLevel::Warn, "scrivanta_ipc_server::apps",
                              "app scanner blocking task failed", {{"error", failure}});
        json::Array apps;
        for (const auto& app : found) {
          json::Object entry;
          entry.set("id", json::Value(app.id));
          entry.set("name", json::Value(app.name));
          // The scanner keeps the window class as written (trimmed); the class is compared
          // lower-cased, so an unknown one comes back lower-cased too.
          if (app.wm_class)
            entry.set("app_id", json::Value(identities->canonical_id(
                                    catalog::kHost, input_router::identities::unicode_lower(*app.wm_class))));
          apps.push_back(json::Value(std::move(entry)));
        }
        co_return json::Value::object({{"apps", json::Value(std::move(apps))}});
      }));
}

}  // namespace scrivanta::ipc_server::dispatcher
