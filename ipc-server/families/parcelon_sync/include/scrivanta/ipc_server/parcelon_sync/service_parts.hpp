#pragma once
// The account sections built from their owners, for the service's start-up, which cannot include
// the sections' own header beside the focus method family's (both name a `focus` namespace).

#include <filesystem>
#include <memory>

#include "scrivanta/ipc_server/parcelon_sync/sections.hpp"

namespace scrivanta::focus {
class FocusManager;
}
namespace scrivanta::input_router::catalog {
class SharedCatalog;
}
namespace scrivanta::ipc_server::preferences {
class PreferencesService;
}

namespace scrivanta::ipc_server::parcelon_sync {

// Telemetry consent, App catalog overrides, Focus profiles, in that order.
SectionList account_sections_of(std::shared_ptr<preferences::PreferencesService> preferences,
                                std::shared_ptr<input_router::catalog::SharedCatalog> catalog,
                                std::shared_ptr<::scrivanta::focus::FocusManager> focus,
                                std::filesystem::path config_dir);

}  // namespace scrivanta::ipc_server::parcelon_sync
