#pragma once
// The shell commands that keep or read the application's own settings and a few small facts:
// the onboarding flag and the four global hotkeys in settings.json (each change under the
// settings lock, from before the read until after the write), the update channel, install notice
// and offer deferral in update-settings.json, the manifest address of the saved channel, the
// update recovery record as the front-end may see it, and the service's start-failure record.
// Nothing is cached: every call reads its file anew.
//
//   auto settings = std::make_shared<SettingsCommands>();
//   settings->apply_hotkeys = [&](const auto& bindings) { return hotkeys::apply_bindings(reg, bindings, known()); };
//   register_settings_commands(handler, settings);

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/plexo_ui/commands.hpp"
#include "scrivanta/plexo_ui/hotkeys.hpp"

namespace scrivanta::plexo_ui {

struct SettingsCommands {
  // One registration pass over the four bindings in table order (the known-keyboard flag is the
  // caller's to read); its outcomes go to the hotkey outcome list of the command context.
  std::function<std::vector<hotkeys::HotkeyOutcome>(const std::array<std::string, 4>&)> apply_hotkeys;
  // The manifest address of a channel ("alpha", "beta", "release").
  std::function<std::string(std::string_view)> manifest_url;
  // The answer of app_update_recovery_state: the stored recovery record while it is current for
  // the running version, else null (the self-update's reading of its record).
  std::function<protocol::json::Value()> recovery_state;
};

// Fills set_onboarding_complete, hotkeys_set, hotkeys_reset, the seven update-settings commands,
// app_update_recovery_state and daemon_startup_failure.
void register_settings_commands(CommandHandler& handler, std::shared_ptr<const SettingsCommands> commands);

}  // namespace scrivanta::plexo_ui
