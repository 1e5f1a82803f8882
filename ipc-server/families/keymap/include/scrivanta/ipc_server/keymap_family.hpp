#pragma once
// The keymap family's entry point: keymap.get / .set / .reviewImport / .subscribe / .unsubscribe
// over the device manager, this computer's per-device documents and the catalog (the fallback
// fill of keymap.set). keymap.get reads each keymap's keycap profile through the reader given,
// which the keycaps family owns.

#include <memory>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/ipc_server/family_start.hpp"
#include "scrivanta/ipc_server/keycap_profile_reader.hpp"
#include "scrivanta/ipc_server/macro_methods.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"

namespace scrivanta::ipc_server::keymap {

// What the family needs besides the start: the devices, their per-device documents, the keycap
// profiles, the catalog and the device bounds.
struct KeymapNeeds {
  std::shared_ptr<device_driver::DeviceManager> manager;
  std::shared_ptr<platform::device_storage::DeviceStorage> device_storage;
  std::shared_ptr<KeycapProfileReader> keycaps;
  std::shared_ptr<const input_router::catalog::SharedCatalog> catalog;
  dispatcher::DeviceTimeLimits limits;
};

void register_family(dispatcher::MethodRouter& router, const FamilyStart& start, const KeymapNeeds& needs);

}  // namespace scrivanta::ipc_server::keymap
