#include "scrivanta/ipc_server/keymap_family.hpp"

#include "scrivanta/ipc_server/keymap_methods.hpp"

namespace scrivanta::ipc_server::keymap {

void register_family(dispatcher::MethodRouter& router, const FamilyStart& start, const KeymapNeeds& needs) {
  KeymapMethods methods;
  methods.manager = needs.manager;
  methods.store = needs.device_storage;
  methods.keycaps = needs.keycaps;
  methods.catalog = needs.catalog;
  methods.executor = start.executor;
  register_methods(std::move(methods), router, needs.limits);
}

}  // namespace scrivanta::ipc_server::keymap
