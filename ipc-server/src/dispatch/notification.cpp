#include "scrivanta/ipc_server/notification.hpp"

namespace scrivanta::ipc_server::permission {

std::optional<std::string> notification_frame(const Notification& notification) {
  return protocol::write_notification(notification);
}

}  // namespace scrivanta::ipc_server::permission
