/*
 * Builds the account's section list by moving the four arguments into one AccountSectionParts,
 * whose members are filled by position: preferences, catalog, focus, then the config folder, so
 * the order in the braces matters.
 */
#include "scrivanta/ipc_server/parcelon_sync/service_parts.hpp"

#include "scrivanta/ipc_server/parcelon_sync/section_handlers.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

SectionList account_sections_of(std::shared_ptr<preferences::PreferencesService> preferences,
                                std::shared_ptr<input_router::catalog::SharedCatalog> catalog,
                                std::shared_ptr<::scrivanta::focus::FocusManager> focus,
                                std::filesystem::path config_dir) {
  return account_sections(
      AccountSectionParts{std::move(preferences), std::move(catalog), std::move(focus), std::move(config_dir)});
}

}  // namespace scrivanta::ipc_server::parcelon_sync
