#include "scrivanta/plexo_ui/app_config.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/json/writer.hpp"

#ifndef SCRIVANTA_PLEXO_UPDATE_HOST
#define SCRIVANTA_PLEXO_UPDATE_HOST "updates.kestrovia.com"
#endif

namespace scrivanta::plexo_ui {

namespace json = protocol::json;

std::string asset_origin() { return std::string(kAssetScheme) + "://" + std::string(kAssetHost); }

std::string asset_url(std::string_view relative_path) {
  while (!relative_path.empty() && relative_path.front() == '/') relative_path.remove_prefix(1);
  return asset_origin() + "/" + std::string(relative_path);
}

const PackageInfo& package_info() {
  static const PackageInfo info{kProductName, kVersion, "Scrivanta Plexo desktop UI", "plexo-ui",
                                "Kestrovia <support@kestrovia.com>"};
  return info;
}

const WindowConfig& main_window_config() {
  static const WindowConfig config{.label = kMainWindowLabel,
                                   .url = "index.html",
                                   .title = kProductName,
                                   .width = 1280,
                                   .height = 900,
                                   .maximized = true};
  return config;
}

const WindowConfig& widget_window_config() {
  static const WindowConfig config{.label = kWidgetWindowLabel,
                                   .url = "widget/typing-speed",
                                   .title = "Typing speed",
                                   .width = 268,
                                   .height = 244,
                                   .maximized = false,
                                   .resizable = false,
                                   .decorations = false,
                                   .transparent = true,
                                   .always_on_top = true,
                                   .all_workspaces = true,
                                   .skip_taskbar = true,
                                   .minimizable = false,
                                   .maximizable = false};
  return config;
}

ScreenArea widget_window_area(const ScreenArea& work_area) {
  const auto& config = widget_window_config();
  const int x = work_area.x + std::max(0, work_area.width - config.width - kWidgetMargin);
  const int y = work_area.y + std::max(0, work_area.height - config.height - kWidgetMargin);
  return {x, y, config.width, config.height};
}

namespace {
constexpr std::array<CspDirective, 6> kPolicy{{
    {"connect-src", "'self' ipc: http://ipc.localhost ws://127.0.0.1:*"},
    {"default-src", "'self'"},
    {"font-src", "'self' data:"},
    {"img-src", "'self' asset: http://asset.localhost data: blob:"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
}};

constexpr std::array<std::string_view, 5> kIcons{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                 "icons/icon.icns", "icons/icon.ico"};
}  // namespace

std::span<const CspDirective> content_security_policy() { return kPolicy; }

std::string content_security_policy_text(std::span<const std::string> script_hashes) {
  std::vector<std::string> hashes(script_hashes.begin(), script_hashes.end());
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  std::string out;
  for (const auto& directive : kPolicy) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    out += ' ';
    out += directive.sources;
    if (directive.name == "script-src") {
      for (const auto& hash : hashes) {
        out += " '";
        out += hash;
        out += '\'';
      }
    }
  }
  return out;
}

const BundleConfig& bundle_config() {
  static const BundleConfig config{kIcons, "binaries/scrivanta-plexod"};
  return config;
}

std::string_view update_manifest_host() { return SCRIVANTA_PLEXO_UPDATE_HOST; }

std::string update_manifest_url(std::string_view channel) {
  return "https://" + std::string(update_manifest_host()) + "/plexo/" + std::string(channel) + "/manifest.json";
}

std::string plugin_settings_json() {
  json::Value settings = json::Value::object({
      {"deep-link",
       json::Value::object(
           {{"desktop", json::Value::object({{"schemes", json::Value::array({std::string(kDeepLinkScheme)})}})}})},
      {"updater", json::Value::object({{"endpoints", json::Value::array({update_manifest_url("release")})},
                                       {"pubkey", update_public_key_base64()},
                                       {"windows", json::Value::object({{"installMode", "passive"}})}})},
  });
  return json::to_text(settings);
}

}  // namespace scrivanta::plexo_ui
