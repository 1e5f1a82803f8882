#pragma once
// Do-not-disturb on a Linux desktop. The desktop is told from the session's environment once, when
// the toggle is built; GNOME and KDE get Inhibit / UnInhibit on org.freedesktop.Notifications,
// every other desktop one "Focus toggle limited" toast at its first enable and nothing else.
//
//   auto toggle = LinuxFocusToggle::create(toasts);  // detects the desktop, opens the session bus
//   if (!toggle) ... fall back to UnsupportedFocusToggle ...
//   (*toggle)->enable();   // Inhibit, cookie kept
//   (*toggle)->disable();  // UnInhibit with that cookie

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/focus/os_toggle.hpp"
#include "scrivanta/focus/toast_sink.hpp"

namespace scrivanta::focus {

inline constexpr std::string_view kLinuxToggleTarget = "scrivanta_focus::os::linux";

// A silent notification server fails the call after this long, so a toggle never holds its state
// lock, or the focus activation waiting on it, for longer.
inline constexpr std::chrono::milliseconds kDndCallTimeout{5000};

inline constexpr std::string_view kInhibitApplication = "Scrivanta Plexo";
inline constexpr std::string_view kInhibitReason = "Focus session active";
inline constexpr std::string_view kLimitedToastTitle = "Focus toggle limited";
inline constexpr std::string_view kLimitedToastBody =
    "Your compositor doesn’t expose a notification-inhibit DBus path. Plexo’s own notifications are still "
    "suppressed during this Focus session.";

// The desktop the session runs. Only Gnome and Kde have a notification server to ask.
struct DesktopKind {
  enum class Kind { Gnome, Kde, Other, Unknown };
  Kind kind = Kind::Unknown;
  std::string name;  // Other: the desktop's name as the environment gives it; empty otherwise

  static DesktopKind gnome() { return {Kind::Gnome, {}}; }
  static DesktopKind kde() { return {Kind::Kde, {}}; }
  static DesktopKind other(std::string name) { return {Kind::Other, std::move(name)}; }
  static DesktopKind unknown() { return {Kind::Unknown, {}}; }

  bool has_notification_server() const { return kind == Kind::Gnome || kind == Kind::Kde; }
  // The form log fields carry: "Gnome", "Kde", "Unknown", or Other("<name>") with the name quoted.
  std::string debug() const;
  bool operator==(const DesktopKind&) const = default;
};

// The three variables the detection reads; a variable counts as set when it is present with a
// valid UTF-8 value, whatever that value is (an empty one included).
struct DesktopVariables {
  std::optional<std::string> xdg_current_desktop;
  std::optional<std::string> kde_full_session;
  std::optional<std::string> gnome_desktop_session_id;

  // XDG_CURRENT_DESKTOP, KDE_FULL_SESSION and GNOME_DESKTOP_SESSION_ID of this process.
  static DesktopVariables from_environment();
};

// The first piece of XDG_CURRENT_DESKTOP (split at ":", trimmed, empty pieces skipped) that names a
// known desktop decides; failing that the first non-empty piece is an Other desktop; without any,
// KDE_FULL_SESSION means Kde, then GNOME_DESKTOP_SESSION_ID Gnome, else Unknown.
DesktopKind detect_desktop(const DesktopVariables& variables);
DesktopKind detect_desktop();  // from this process's environment

// The toggle's way to the notification server.
class NotificationsInhibitor {
 public:
  virtual ~NotificationsInhibitor() = default;
  // The server's cookie, or a failure text beginning "Inhibit: ".
  virtual std::expected<std::uint32_t, std::string> inhibit(std::string_view application, std::string_view reason) = 0;
  // A failure text beginning "UnInhibit: ".
  virtual std::expected<void, std::string> uninhibit(std::uint32_t cookie) = 0;
};

// The inhibitor over a new connection of its own to the session bus (DBUS_SESSION_BUS_ADDRESS),
// each call bounded by `call_timeout`. Opening sends nothing to the notification server; it fails
// with the bus's description when the bus cannot be reached.
std::expected<std::unique_ptr<NotificationsInhibitor>, std::string> session_bus_inhibitor(
    std::chrono::milliseconds call_timeout = kDndCallTimeout);

class LinuxFocusToggle final : public OsFocusToggle {
 public:
  // Detects the desktop and opens the session-bus inhibitor; fails when the bus cannot be reached.
  // Sends nothing to the notification server on any desktop.
  static std::expected<std::shared_ptr<LinuxFocusToggle>, std::string> create(
      SharedToastSink toasts, std::chrono::milliseconds call_timeout = kDndCallTimeout);

  LinuxFocusToggle(DesktopKind desktop, std::unique_ptr<NotificationsInhibitor> inhibitor, SharedToastSink toasts);

  // Gnome / Kde: Inhibit unless a cookie is held, under the state lock for the whole round trip.
  // Elsewhere: the limited toast, once for the toggle's life. Failures are only ever Backend.
  OsToggleResult enable() override;
  // Gnome / Kde: takes the cookie out under the lock, then UnInhibit outside it; the toggle is off
  // afterwards whatever the server answered. Elsewhere nothing.
  OsToggleResult disable() override;

  const DesktopKind& desktop() const { return desktop_; }
  // The cookie held now, if any.
  std::optional<std::uint32_t> cookie() const;

 private:
  const DesktopKind desktop_;
  const std::unique_ptr<NotificationsInhibitor> inhibitor_;
  mutable std::mutex state_mutex_;
  std::optional<std::uint32_t> cookie_;
  bool limited_toast_shown_ = false;
  const SharedToastSink toasts_;
};

}  // namespace scrivanta::focus
