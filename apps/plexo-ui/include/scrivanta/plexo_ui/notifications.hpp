#pragma once
// The pages' notifications facility: a desktop notification through the session's notification
// server (org.freedesktop.Notifications). A desktop asks no permission, so the permission
// queries answer "granted"; the mobile-only operations (channels, pending lists, action types,
// listeners) are not available here.
//
//   notification:notify {options: {title, body?, icon?}}  -> null, once the server took it

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "scrivanta/plexo_ui/commands.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::plexo_ui {

struct DesktopNotification {
  std::string title;
  std::string body;
  std::string icon;  // an icon name or file URI; empty: the application's own
};

std::expected<DesktopNotification, std::string> read_notification(const protocol::json::Value& args);

// Sends it on the session bus; the server's id for it.
std::expected<std::uint32_t, std::string> send_notification(const DesktopNotification& notification);

// Whether the operation blocks on the bus (notify): the shell runs those off its main thread.
bool notification_operation_blocks(std::string_view operation);
CommandAnswer run_notification_operation(std::string_view operation, const protocol::json::Value& args);

}  // namespace scrivanta::plexo_ui
