/*
 * Wires the family together: one service is built over the file persister for the start's
 * directories, its methods go on the router, and the same service is returned for other users.
 */
#include "scrivanta/ipc_server/preferences_family.hpp"

#include "scrivanta/ipc_server/preferences_methods.hpp"

namespace scrivanta::ipc_server::preferences {

std::shared_ptr<PreferencesService> register_family(dispatcher::MethodRouter& router, const FamilyStart& start,
                                                    const platform::preferences::Preferences& loaded) {
  auto service = PreferencesService::create(loaded, file_persister(start.dirs));
  register_methods(router, service);
  return service;
}

}  // namespace scrivanta::ipc_server::preferences
