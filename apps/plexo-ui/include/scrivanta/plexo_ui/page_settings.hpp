#pragma once
// What the shell tells the application's pages before any of their scripts runs, through the
// page side of the command channel (web/bridge.js, as `__PLEXO__.settings`): the cloud web API's
// origin, so the front-end's direct requests go where the service's cloud client goes and where
// the HTTP scope admits them.
//
//   auto script = with_page_settings(kBridgeScript, page_settings());  // the text to inject

#include <expected>
#include <string>
#include <string_view>

#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::plexo_ui {

// The mark in bridge.js that the settings object replaces.
inline constexpr std::string_view kPageSettingsMark = "/* the shell's settings */ {}";

// {"parcelonApiBase": web_api_origin()}
protocol::json::Value page_settings();

// The bridge script with `settings` (an object) in place of its mark; fails when the script holds
// the mark not exactly once.
std::expected<std::string, std::string> with_page_settings(std::string_view bridge_script,
                                                           const protocol::json::Value& settings);

}  // namespace scrivanta::plexo_ui
