/*
 * Registers the bodies of the settings commands, all of them synchronous. A body checks its
 * arguments first, replies with an error text and returns at the first failure, and otherwise
 * replies once with its answer. Hotkey edits go through change_hotkeys, which updates the user
 * settings and then registers the bindings anew; edits to the update settings go through
 * change_update_settings, which loads, edits and saves them. The outcomes of the last hotkey pass
 * are kept in the command context, and the status rows are built from there.
 */
#include "scrivanta/plexo_ui/settings_commands.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "scrivanta/platform/stores/settings.hpp"
#include "scrivanta/platform/stores/start_failure.hpp"
#include "scrivanta/plexo_ui/accelerator.hpp"
#include "scrivanta/update_orchestrator/update_settings.hpp"

namespace scrivanta::plexo_ui {

namespace json = protocol::json;
namespace us = update_orchestrator::settings;
using platform::settings::HotkeyBindings;
using platform::settings::UserSettings;

namespace {

// The case numbers are positions in hotkeys::kActions, so both must keep the same order.
// hotkeys_set dereferences the result unchecked: a fifth action needs its own case here, or it
// would get the null pointer.
std::string* binding_of(HotkeyBindings& bindings, std::size_t action) {
  switch (action) {
    case 0: return &bindings.open_plexo;
    case 1: return &bindings.timer_toggle;
    case 2: return &bindings.tallyglass_toggle;
    case 3: return &bindings.focus_toggle_profile;
  }
  return nullptr;
}

// Yields the position that binding_of takes; an id that matches no action gives nullopt, which
// hotkeys_set turns into an error before it touches the settings.
std::optional<std::size_t> action_index(std::string_view id) {
  for (std::size_t i = 0; i < hotkeys::kActions.size(); ++i)
    if (hotkeys::kActions[i].id == id) return i;
  return std::nullopt;
}

// The read-modify-write under the settings lock, then one registration pass over the bindings as
// they now are; the answer is the status rows.
void change_hotkeys(const CommandContext& ctx, const SettingsCommands& commands,
                    const std::function<void(UserSettings&)>& change, const CommandReply& reply) {
  // Registration works from the settings the update hands back, not from the caller's values. If
  // the update fails, the earlier registrations and outcomes stay as they were.
  auto after = UserSettings::update(ctx.dirs, change);
  if (!after) return reply(std::unexpected(after.error().display()));
  if (commands.apply_hotkeys && ctx.hotkey_outcomes)
    ctx.hotkey_outcomes->store(commands.apply_hotkeys(hotkeys::bindings_in_order(after->hotkeys)));
  // With no registration hook the rows show whatever outcomes were stored before; with no outcome
  // store the answer is an empty array, not an error.
  reply(ctx.hotkey_outcomes ? hotkeys::status_rows(*ctx.hotkey_outcomes) : json::Value::array({}));
}

// An absent value becomes JSON null, so the key is still present in the answer.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value settings_answer(const us::UpdateSettings& s) {
  return json::Value::object({{"schema_version", s.schema_version},
                              {"channel", us::channel_name(s.channel)},
                              {"notify_before_install", s.notify_before_install},
                              {"deferred_until", optional_text(s.deferred_until)},
                              {"first_offered_at", optional_text(s.first_offered_at)}});
}

// Loads, lets `change` edit the settings (false: nothing to save) and saves.
void change_update_settings(const std::function<bool(us::UpdateSettings&)>& change, const CommandReply& reply) {
  auto settings = us::load();
  if (!settings) return reply(std::unexpected(settings.error().display()));
  // A false from `change` skips the save but still counts as success: the caller gets the same
  // null reply as after a write.
  if (change(*settings)) {
    if (auto saved = us::save(*settings); !saved) return reply(std::unexpected(saved.error().display()));
  }
  reply(json::Value(nullptr));
}

}  // namespace

void register_settings_commands(CommandHandler& handler, std::shared_ptr<const SettingsCommands> commands) {
  // The bodies keep this bare pointer, so the handler's context must stay in place for as long as
  // they can run. `commands` is shared: each body that captures it holds its own reference.
  const CommandContext* ctx = &handler.context();
  using K = CommandKind;

  handler.set_body("set_onboarding_complete", K::synchronous, [ctx](const CommandArgs& args, CommandReply reply) {
    auto complete = args.boolean("complete");
    if (!complete) return reply(std::unexpected(complete.error()));
    auto after = UserSettings::update(ctx->dirs, [&](UserSettings& s) { s.onboarding_complete = *complete; });
    if (!after) return reply(std::unexpected(after.error().display()));
    reply(json::Value(nullptr));
  });

  handler.set_body("hotkeys_set", K::synchronous, [ctx, commands](const CommandArgs& args, CommandReply reply) {
    auto action_id = args.string("actionId");
    if (!action_id) return reply(std::unexpected(action_id.error()));
    auto accelerator = args.string("accelerator");
    if (!accelerator) return reply(std::unexpected(accelerator.error()));
    auto action = action_index(*action_id);
    if (!action) return reply(std::unexpected(fmt::format("unknown hotkey action: {}", *action_id)));
    std::string trimmed = hotkeys::trim_accelerator(*accelerator);
    // Blank text skips the parser and is stored as an empty binding. Other text must parse before
    // the settings are touched, and it is the trimmed text that is saved.
    if (!trimmed.empty()) {
      if (auto parsed = parse_accelerator(trimmed); !parsed)
        return reply(std::unexpected(fmt::format("unrecognized shortcut \"{}\": {}", trimmed, parsed.error())));
    }
    // The lambda borrows `action` and `trimmed` from this body, so the edit has to run before
    // change_hotkeys returns.
    change_hotkeys(
        *ctx, *commands, [&](UserSettings& s) { *binding_of(s.hotkeys, *action) = trimmed; }, reply);
  });

  handler.set_body("hotkeys_reset", K::synchronous, [ctx, commands](const CommandArgs&, CommandReply reply) {
    change_hotkeys(
        *ctx, *commands, [](UserSettings& s) { s.hotkeys = HotkeyBindings::defaults(); }, reply);
  });

  handler.set_body("get_update_channel", K::synchronous, [](const CommandArgs&, CommandReply reply) {
    auto settings = us::load();
    if (!settings) return reply(std::unexpected(settings.error().display()));
    reply(json::Value(us::channel_name(settings->channel)));
  });

  handler.set_body("get_update_settings", K::synchronous, [](const CommandArgs&, CommandReply reply) {
    auto settings = us::load();
    if (!settings) return reply(std::unexpected(settings.error().display()));
    reply(settings_answer(*settings));
  });

  handler.set_body("current_manifest_url", K::synchronous, [commands](const CommandArgs&, CommandReply reply) {
    auto settings = us::load();
    if (!settings) return reply(std::unexpected(settings.error().display()));
    // manifest_url must be set: it is called without the presence test that apply_hotkeys and
    // recovery_state get.
    reply(json::Value(commands->manifest_url(us::channel_name(settings->channel))));
  });

  handler.set_body("set_update_channel", K::synchronous, [](const CommandArgs& args, CommandReply reply) {
    auto name = args.channel("channel");
    if (!name) return reply(std::unexpected(name.error()));
    const auto channel = *us::channel_from_name(*name);  // the argument reader admits the three names only
    change_update_settings(
        [channel](us::UpdateSettings& s) {
          // Picking the current channel again saves nothing, so a running deferral and the user's
          // own notify choice survive it.
          if (s.channel == channel) return false;
          s.channel = channel;
          // A real change of channel overwrites the notify choice: off for Release, on for the
          // other channels. set_notify_before_install can change it again afterwards.
          s.notify_before_install = channel != us::UpdateChannel::Release;
          // The deferral and the first-offer time were recorded under the old channel and must not
          // carry over to the new one.
          s.deferred_until.reset();
          s.first_offered_at.reset();
          return true;
        },
        reply);
  });

  handler.set_body("set_notify_before_install", K::synchronous, [](const CommandArgs& args, CommandReply reply) {
    auto enabled = args.boolean("enabled");
    if (!enabled) return reply(std::unexpected(enabled.error()));
    change_update_settings(
        [on = *enabled](us::UpdateSettings& s) {
          s.notify_before_install = on;
          return true;
        },
        reply);
  });

  handler.set_body("defer_update_offer", K::synchronous, [](const CommandArgs& args, CommandReply reply) {
    auto until = args.u64("untilUnixSecs");
    if (!until) return reply(std::unexpected(until.error()));
    // The time text takes signed seconds: a count beyond them is refused like any other bad
    // argument, not wrapped round into the past.
    if (*until > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return reply(std::unexpected(
          fmt::format("invalid args `untilUnixSecs` for command `{}`: invalid value: integer `{}`, expected i64",
                      args.command(), *until)));
    // The time text is made once, before the settings are loaded, and the lambda owns its copy.
    change_update_settings(
        [text = us::format_utc_seconds(static_cast<std::int64_t>(*until))](us::UpdateSettings& s) {
          // first_offered_at is left alone, so putting an offer off does not restart its age;
          // clear_update_offer drops both.
          s.deferred_until = text;
          return true;
        },
        reply);
  });

  handler.set_body("clear_update_offer", K::synchronous, [](const CommandArgs&, CommandReply reply) {
    change_update_settings(
        [](us::UpdateSettings& s) {
          s.deferred_until.reset();
          s.first_offered_at.reset();
          return true;
        },
        reply);
  });

  handler.set_body("app_update_recovery_state", K::synchronous, [commands](const CommandArgs&, CommandReply reply) {
    // Without a hook the answer is null, not an error.
    reply(commands->recovery_state ? commands->recovery_state() : json::Value(nullptr));
  });

  handler.set_body("daemon_startup_failure", K::synchronous, [](const CommandArgs&, CommandReply reply) {
    auto record = platform::logs::read_start_failure_record();
    // Having no failure on record is a normal answer, so it is sent as null and not as an error.
    if (!record) return reply(json::Value(nullptr));
    reply(json::Value::object(
        {{"reason", record->reason}, {"at", record->at}, {"daemon_version", record->daemon_version}}));
  });
}

}  // namespace scrivanta::plexo_ui
