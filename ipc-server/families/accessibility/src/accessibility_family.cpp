#include "scrivanta/ipc_server/accessibility_family.hpp"

#include <chrono>
#include <memory>

namespace scrivanta::ipc_server::permission {
namespace {
// How often the watcher reads the permission.
constexpr auto kAccessibilityPeriod = std::chrono::seconds(1);
}  // namespace

void register_family(dispatcher::MethodRouter& router, const FamilyStart& start, FamilyTasks& running,
                     const KeyboardKnownFlag& keyboard_known) {
  auto source = std::make_shared<LinuxPermissionSource>();
  runtime::BroadcastSender<AccessibilityStatus> channel(kAccessibilityChannelDepth);
  dispatcher::register_accessibility(dispatcher::AccessibilityContext{source, keyboard_known, channel}, router);
  if (start.manifest_mode) return;
  auto watcher = spawn_accessibility_watcher(start.executor, kAccessibilityPeriod, source, keyboard_known, channel);
  running.tasks.push_back(watcher.abort_handle());
  std::move(watcher).detach();
}

}  // namespace scrivanta::ipc_server::permission
