#include "scrivanta/ipc_server/slots_family.hpp"

#include "scrivanta/ipc_server/keymap_transaction.hpp"
#include "scrivanta/ipc_server/slot_profiles_store.hpp"
#include "scrivanta/ipc_server/slot_service.hpp"
#include "scrivanta/ipc_server/slots_watcher.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"

namespace scrivanta::ipc_server::slots {
namespace {
constexpr std::size_t kSlotChangeCapacity = 64;
}  // namespace

Slots register_family(dispatcher::MethodRouter& router, const FamilyStart& start, FamilyTasks& running,
                      const SlotsNeeds& needs) {
  Slots slots;
  slots.changes = std::make_shared<runtime::BroadcastSender<subscription::SlotsChange>>(kSlotChangeCapacity);
  auto service = make_slot_service(std::make_shared<SlotProfilesStore>(start.dirs.config), slots.changes);
  SlotKeymapParts keymap{keymap::KeymapContext{needs.manager, needs.device_storage}, needs.catalog};
  slots.context = method_context(service, needs.manager, std::make_shared<subscription::SubscriptionRegistry>(),
                                 std::move(keymap), needs.ble_registry, start.executor);
  register_methods(router, slots.context, needs.limits);
  if (start.manifest_mode) return slots;
  auto watcher = spawn_slots_watcher(start.executor, needs.manager, service);
  running.tasks.push_back(watcher.abort_handle());
  std::move(watcher).detach();
  return slots;
}

}  // namespace scrivanta::ipc_server::slots
