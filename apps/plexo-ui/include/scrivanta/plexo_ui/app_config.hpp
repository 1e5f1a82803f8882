#pragma once
// The application's fixed configuration: product identity, the one window that exists from the
// start, the content security policy, where the front-end comes from, the bundle and the settings
// of the two facilities that take any. Compiled in; nothing here is read from disk or changes
// while the application runs.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace scrivanta::plexo_ui {

inline constexpr std::string_view kProductName = "Scrivanta Plexo";
inline constexpr std::string_view kVersion = "1.0.1";
inline constexpr std::string_view kIdentifier = "com.kestrovia.scrivanta-plexo";

// Windows are looked up, and permissions granted, by these exact labels.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kWidgetWindowLabel = "typing-speed-widget";

// The one scheme the application handles as deep links.
inline constexpr std::string_view kDeepLinkScheme = "scrivanta-plexo";

// Development builds load the front-end from this server; release builds never contact it.
inline constexpr std::string_view kDevelopmentUrl = "http://localhost:1420/";

// The embedded front-end is served under this scheme and host; its origin is "'self'" of the
// policy and the only origin whose documents may use the command channel.
inline constexpr std::string_view kAssetScheme = "plexo";
inline constexpr std::string_view kAssetHost = "localhost";
std::string asset_origin();  // "plexo://localhost"
// The address of an application-relative path ("index.html", "widget/typing-speed").
std::string asset_url(std::string_view relative_path);

struct PackageInfo {
  std::string_view name;
  std::string_view version;
  std::string_view description;
  std::string_view package_name;
  std::string_view authors;
};
const PackageInfo& package_info();

struct WindowConfig {
  std::string_view label;
  std::string_view url;  // relative to the embedded front-end
  std::string_view title;
  int width = 0;  // logical pixels, the size outside the maximised state
  int height = 0;
  bool maximized = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool all_workspaces = false;
  bool skip_taskbar = false;
  bool minimizable = true;
  bool maximizable = true;
  bool visible = true;
  bool focused = true;
};
// The main window, created at start.
const WindowConfig& main_window_config();
// The typing-speed widget, created on demand by the preferences follower.
const WindowConfig& widget_window_config();

// A rectangle on the screen, in logical pixels.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenArea&) const = default;
};
// Where a widget window with no saved place first opens, given the work area of the screen the
// main window is on: in its bottom right corner, kWidgetMargin in from both edges, and so clear of
// the main window's header (the window manager's own choice puts it over the top left, where the
// main window's header is). A work area too small for the window keeps it at the area's origin.
inline constexpr int kWidgetMargin = 24;
ScreenArea widget_window_area(const ScreenArea& work_area);

struct CspDirective {
  std::string_view name;
  std::string_view sources;  // space-separated
};
// The policy as a map from directive to sources, sorted by directive name.
std::span<const CspDirective> content_security_policy();

// The header text of the policy, "<directive> <sources>" joined by "; " in directive order, with
// every script hash (each a "sha256-<base64>" text) added to script-src in quotes and in sorted
// order, whatever order the caller gives them in.
std::string content_security_policy_text(std::span<const std::string> script_hashes);

struct BundleConfig {
  std::span<const std::string_view> icons;
  std::string_view sidecar;  // the service shipped beside the application
};
const BundleConfig& bundle_config();

// Host of the update manifest server, a build setting.
std::string_view update_manifest_host();
// The update signature public key, a build setting: base64 of the minisign public key file. Defined
// alone in its own source, so that a program built for a test can link its own key in its place.
std::string_view update_public_key_base64();
// "https://<host>/plexo/<channel>/manifest.json".
std::string update_manifest_url(std::string_view channel);
// The settings of the two facilities that take any ("deep-link" and "updater"), as one JSON
// object text.
std::string plugin_settings_json();

}  // namespace scrivanta::plexo_ui
