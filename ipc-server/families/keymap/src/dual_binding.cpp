#include "scrivanta/ipc_server/dual_binding.hpp"

#include <map>
#include <string>
#include <string_view>

#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::ipc_server::keymap {

namespace {

namespace ic = input_router::catalog;
constexpr std::string_view kTarget = "scrivanta_ipc_server::keymap";

// Calls `visit` on each writer action of the layers, in walk order.
template <class Visit>
void for_each_writer_action(protocol::Keymap& keymap, Visit&& visit) {
  auto step = [&](protocol::Action& action) {
    if (auto* writer = action.get_if<protocol::Action::WriterAction>()) visit(*writer);
  };
  for (protocol::Layer& layer : keymap.layers) {
    for (protocol::KeyBinding& binding : layer.bindings) {
      if (binding.chain.primary) step(*binding.chain.primary);
      for (protocol::ChainStep& pre : binding.chain.pre) step(pre.action);
      for (protocol::ChainStep& post : binding.chain.post) step(post.action);
    }
  }
}

// The `_default` keystroke of an action id in one view of the default application.
std::optional<protocol::Keystroke> default_entry(const ic::AppView& defaults, const std::string& id) {
  auto it = defaults.actions.find(id);
  if (it == defaults.actions.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<ic::AppOs> catalog_system(protocol::OsProfile profile) {
  switch (profile) {
    case protocol::OsProfile::macos:
    case protocol::OsProfile::ios: return ic::AppOs::macos;
    case protocol::OsProfile::windows:
    case protocol::OsProfile::android: return ic::AppOs::windows;
    case protocol::OsProfile::linux_os: return ic::AppOs::linux;
    case protocol::OsProfile::unset: return std::nullopt;
  }
  return std::nullopt;
}

void fill_dual_binding_fallbacks(protocol::Keymap& keymap, const ic::SharedCatalog& catalog) {
  auto guard = catalog.read();
  if (!guard) {
    platform::log_event(platform::LogLevel::Warn, kTarget, "catalog lock poisoned; skipping dual-binding fallback fill",
                        {{"error", guard.error()}});
    return;
  }
  // The `_default` view (its entries with the user's overrides of `_default`) is built once for
  // the whole walk, under the read lock.
  const ic::AppView defaults = (*guard)->app_view((*guard)->default_app(), true);
  for_each_writer_action(keymap, [&](protocol::Action::WriterAction& writer) {
    if (writer.fallback) return;
    writer.fallback = default_entry(defaults, writer.id);
  });
}

void fill_profile_dual_binding_fallbacks(protocol::Keymap& keymap, const ic::SharedCatalog& catalog,
                                         protocol::OsProfile os_profile) {
  const std::optional<ic::AppOs> system = catalog_system(os_profile);
  if (!system) return;
  std::optional<ic::Catalog> copy;
  {
    auto guard = catalog.read();
    if (!guard) {
      platform::log_event(platform::LogLevel::Warn, kTarget,
                          "catalog lock poisoned; skipping per-profile dual-binding fallback fill",
                          {{"error", guard.error()}});
      return;
    }
    // Only the default application and its overrides decide a fallback, so only they are copied;
    // the shared catalog's own system stays as it is.
    const ic::Catalog& shared = **guard;
    std::map<std::string, ic::ActionTable> overrides;
    if (auto it = shared.overrides().find("_default"); it != shared.overrides().end()) overrides.insert(*it);
    copy.emplace(*system, shared.default_app(), std::map<std::string, ic::CatalogApp>{}, std::move(overrides));
  }
  const ic::AppView defaults = copy->app_view(copy->default_app(), true);
  for_each_writer_action(
      keymap, [&](protocol::Action::WriterAction& writer) { writer.fallback = default_entry(defaults, writer.id); });
}

}  // namespace scrivanta::ipc_server::keymap
