#pragma once
// Whether the desktop lets the service send synthetic keystrokes.

#include <optional>
#include <string>
#include <string_view>

namespace scrivanta::input_router::accessibility {

enum class AccessibilityStatus { Granted = 0, Denied = 1, Unknown = 2 };

// "granted", "denied", "unknown".
std::string_view status_text(AccessibilityStatus status);

class AccessibilityProbe {
 public:
  virtual ~AccessibilityProbe() = default;
  virtual AccessibilityStatus status() const = 0;
  // Where the user can grant the permission, when the desktop has such a place.
  virtual std::optional<std::string> repair_url() const = 0;
};

// X11 has no such permission to ask about: always unknown, no repair place.
class LinuxProbe final : public AccessibilityProbe {
 public:
  AccessibilityStatus status() const override { return AccessibilityStatus::Unknown; }
  std::optional<std::string> repair_url() const override { return std::nullopt; }
};

}  // namespace scrivanta::input_router::accessibility
