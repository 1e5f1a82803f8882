/*
 * Answers named commands that come with JSON arguments. CommandHandler keeps a map from command
 * name to body; its constructor fills in the bodies that need no more than the context, and
 * set_body adds or replaces others. dispatch wraps invoke, which runs a body on the calling thread
 * or as a separate task according to its kind. Bodies read their arguments through CommandArgs,
 * whose getters return either a value or an error text that names the key and the command, and
 * they answer through the reply callback.
 */
#include "scrivanta/plexo_ui/commands.hpp"

#include <fmt/format.h>

#include <array>
#include <thread>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/stores/discovery.hpp"
#include "scrivanta/platform/stores/settings.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/url_parse.hpp"
#include "scrivanta/protocol/url_policy.hpp"

namespace scrivanta::plexo_ui {

namespace json = protocol::json;
using platform::LogLevel;

namespace {
constexpr std::string_view kTarget = "plexo_ui_lib";

// set_body accepts only names from this list. The size is written out, so it must follow the list:
// one name too many does not compile, while one too few leaves an empty name at the end of
// command_names.
constexpr std::array<std::string_view, 40> kNames{
    "host_os",
    "get_install_id",
    "telemetry_disclosure",
    "factory_mode_enabled",
    "internal_build",
    "bench_power_enabled",
    "get_onboarding_complete",
    "set_onboarding_complete",
    "hotkeys_get",
    "hotkeys_set",
    "hotkeys_reset",
    "focus_shortcuts_status",
    "open_focus_shortcut",
    "ui_logs_tail",
    "ui_console_log",
    "report_ui_error",
    "surface_main_window",
    "set_menu_bar_wpm",
    "daemon_ws_endpoint",
    "daemon_startup_failure",
    "restart_daemon",
    "repair_daemon",
    "open_login_items_settings",
    "get_update_channel",
    "set_update_channel",
    "get_update_settings",
    "set_notify_before_install",
    "defer_update_offer",
    "clear_update_offer",
    "current_manifest_url",
    "check_app_update",
    "install_app_update",
    "rollback_app_update",
    "app_update_recovery_state",
    "confirm_app_update_healthy",
    "ipc_open_settings_url",
    "ipc_open_path",
    "show_share_sheet",
    "write_share_image",
    "write_debug_frames_ndjson",
};

// Feeds both the telemetry_disclosure function and the command of that name, so the two give the
// same text.
constexpr std::array<std::string_view, 5> kDisclosure{
    "Crash stack trace (function names, file basenames, line numbers).",
    "Operating system name and version.",
    "Scrivanta Plexo version.",
    "An anonymous install identifier (random UUIDv4 generated on first launch).",
    "A coarse focused-app class (e.g. \"editor\") \u2014 never the app name.",
};

// What the value is, in the words of the JSON reader's type errors.
std::string unexpected_of(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: return "null";
    case json::Kind::boolean: return fmt::format("boolean `{}`", *v.as_bool() ? "true" : "false");
    case json::Kind::number: {
      const auto& text = v.as_number()->text();
      // A number with a signed or unsigned 64-bit reading is called an integer, even when the
      // caller goes on to reject its range; other numbers are described through their double
      // value.
      if (v.as_i64() || v.as_u64()) return fmt::format("integer `{}`", text);
      return fmt::format("floating point `{}`", v.as_f64().value_or(0));
    }
    case json::Kind::string: {
      std::string quoted;
      json::append_quoted(quoted, *v.as_string());
      return "string " + quoted;
    }
    case json::Kind::array: return "sequence";
    case json::Kind::object: return "map";
  }
  return "value";
}

std::string type_error(const json::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_of(v), expected);
}
}  // namespace

std::string json_unexpected(const json::Value& value) { return unexpected_of(value); }
std::string json_type_error(const json::Value& value, std::string_view expected) { return type_error(value, expected); }

std::span<const std::string_view> command_names() { return kNames; }
std::span<const std::string_view> telemetry_disclosure() { return kDisclosure; }

// For key "which" of "open_focus_shortcut", given 5 in place of a string, the full text is:
// invalid args `which` for command `open_focus_shortcut`: invalid type: integer `5`, expected a
// string.
std::string CommandArgs::fail(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// Arguments that are not a JSON object behave like an object without members, so a required key is
// reported as missing and an optional one as absent.
const json::Value* CommandArgs::member(std::string_view key) const {
  const auto* object = args_.as_object();
  return object ? object->find(key) : nullptr;
}

// Declares v in the calling getter and returns from that getter when the key is absent. A key
// present with null passes, and then fails the getter's own type test, except in required, which
// hands the null on.
#define PLEXO_REQUIRED(key)           \
  const json::Value* v = member(key); \
  if (v == nullptr) return std::unexpected(fail(key, fmt::format("command {} missing required key {}", command_, key)));

std::expected<bool, std::string> CommandArgs::boolean(std::string_view key) const {
  PLEXO_REQUIRED(key)
  if (auto b = v->as_bool()) return *b;
  return std::unexpected(fail(key, type_error(*v, "a boolean")));
}

std::expected<std::string, std::string> CommandArgs::string(std::string_view key) const {
  PLEXO_REQUIRED(key)
  if (const auto* s = v->as_string()) return *s;
  return std::unexpected(fail(key, type_error(*v, "a string")));
}

// An absent key and an explicit null both give an empty optional. Numbers with a 64-bit integer
// reading that do not fit 32 unsigned bits get "invalid value" instead of "invalid type":
// 4294967295 is accepted and 4294967296 is not.
std::expected<std::optional<std::uint32_t>, std::string> CommandArgs::optional_u32(std::string_view key) const {
  const json::Value* v = member(key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint32_t>();
  if (v->is_number() && (v->as_u64() || v->as_i64())) {
    auto n = v->as_u64();
    if (n && *n <= 0xffffffffu) return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
    return std::unexpected(fail(key, fmt::format("invalid value: {}, expected u32", unexpected_of(*v))));
  }
  return std::unexpected(fail(key, type_error(*v, "u32")));
}

std::expected<std::uint64_t, std::string> CommandArgs::u64(std::string_view key) const {
  PLEXO_REQUIRED(key)
  if (v->is_number() && (v->as_u64() || v->as_i64())) {
    if (auto n = v->as_u64()) return *n;
    return std::unexpected(fail(key, fmt::format("invalid value: {}, expected u64", unexpected_of(*v))));
  }
  return std::unexpected(fail(key, type_error(*v, "u64")));
}

// Accepts a channel as a plain string or as an object with one member whose value is null: "beta"
// and {"beta": null} both give "beta". With {"beta": 1} the name is known, but the value is
// refused as not a unit variant. An empty object, or one with several members, gets the general
// type error.
std::expected<std::string, std::string> CommandArgs::channel(std::string_view key) const {
  PLEXO_REQUIRED(key)
  auto known = [](std::string_view name) { return name == "release" || name == "beta" || name == "alpha"; };
  auto unknown = [&](std::string_view name) {
    return std::unexpected(
        fail(key, fmt::format("unknown variant `{}`, expected one of `release`, `beta`, `alpha`", name)));
  };
  if (const auto* s = v->as_string()) {
    if (known(*s)) return *s;
    return unknown(*s);
  }
  if (const auto* o = v->as_object(); o && o->size() == 1) {
    const auto& only = *o->begin();
    if (!known(only.key)) return unknown(only.key);
    if (only.value.is_null()) return std::string(only.key);
    return std::unexpected(fail(key, type_error(only.value, "unit variant")));
  }
  return std::unexpected(fail(key, type_error(*v, "enum UpdateChannel")));
}

std::expected<json::Value, std::string> CommandArgs::object(std::string_view key) const {
  PLEXO_REQUIRED(key)
  if (v->is_object()) return *v;
  return std::unexpected(fail(key, type_error(*v, "a map")));
}

// Returns a pointer into the argument value itself, so the result must not outlive the arguments.
std::expected<const json::Value*, std::string> CommandArgs::required(std::string_view key) const {
  PLEXO_REQUIRED(key)
  return v;
}

#undef PLEXO_REQUIRED

// Failures give a JSON null and not an error: no path, no file, a refused or unreadable file, a
// file without an address, or an address that is not a loopback "ws" one.
json::Value daemon_ws_endpoint(const std::optional<std::filesystem::path>& discovery_path) {
  if (!discovery_path) return nullptr;
  std::error_code ec;
  if (!std::filesystem::exists(*discovery_path, ec)) return nullptr;
  if (auto refusal = platform::logs::discovery_file_refusal(*discovery_path)) {
    platform::log_event(LogLevel::Warn, kTarget, "ignoring the service's discovery file", {{"error", *refusal}});
    return nullptr;
  }
  auto file = platform::logs::read_discovery_at(*discovery_path);
  if (!file || !file->ws_url) return nullptr;
  auto parsed = protocol::parse_url(*file->ws_url);
  // The address is returned together with the token, so an address on another machine must not get
  // through. The scheme has to be exactly "ws", which refuses "wss" as well.
  if (!parsed || parsed->scheme() != "ws" || !protocol::has_loopback_host(*file->ws_url)) {
    platform::log_event(LogLevel::Warn, kTarget, "ignoring a discovery file whose WebSocket address is not loopback");
    return nullptr;
  }
  return json::Value::object(
      {{"url", *file->ws_url}, {"token", file->token ? json::Value(*file->token) : json::Value(nullptr)}});
}

CommandHandler::CommandHandler(std::shared_ptr<const CommandContext> context) : context_(std::move(context)) {
  // Bodies capture this shared pointer by copy instead of the handler, so a body that runs after
  // the handler is gone still has its context.
  auto ctx = context_;
  auto constant = [this](std::string_view name, CommandKind kind, json::Value value) {
    set_body(name, kind, [value](const CommandArgs&, CommandReply reply) { reply(value); });
  };
  constant("host_os", CommandKind::immediate, "linux");
  constant("factory_mode_enabled", CommandKind::immediate, false);
  constant("internal_build", CommandKind::synchronous, false);
  constant("bench_power_enabled", CommandKind::synchronous, false);
  constant("focus_shortcuts_status", CommandKind::immediate, json::Value::object({{"on", false}, {"off", false}}));
  {
    json::Value texts = json::Value::array({});
    for (auto text : kDisclosure) texts.push_back(text);
    constant("telemetry_disclosure", CommandKind::immediate, std::move(texts));
  }
  set_body("get_install_id", CommandKind::immediate,
           [ctx](const CommandArgs&, CommandReply reply) { reply(json::Value(ctx->install_id)); });
  set_body("open_focus_shortcut", CommandKind::immediate, [](const CommandArgs& args, CommandReply reply) {
    auto which = args.string("which");
    if (!which) return reply(std::unexpected(which.error()));
    if (*which == "on" || *which == "off") return reply(json::Value(nullptr));
    reply(std::unexpected(fmt::format("unknown focus shortcut: {}", *which)));
  });
  set_body("get_onboarding_complete", CommandKind::immediate, [ctx](const CommandArgs&, CommandReply reply) {
    auto settings = platform::settings::load_or_create(ctx->dirs);
    if (!settings) return reply(std::unexpected(settings.error().display()));
    reply(json::Value(settings->onboarding_complete));
  });
  set_body("ui_logs_tail", CommandKind::immediate, [ctx](const CommandArgs& args, CommandReply reply) {
    auto max_lines = args.optional_u32("maxLines");
    if (!max_lines) return reply(std::unexpected(max_lines.error()));
    json::Value out = json::Value::array({});
    if (ctx->ui_log)
      for (const auto& entry : ctx->ui_log->tail(*max_lines)) out.push_back(to_json(entry));
    reply(std::move(out));
  });
  set_body("hotkeys_get", CommandKind::immediate, [ctx](const CommandArgs&, CommandReply reply) {
    reply(ctx->hotkey_outcomes ? hotkeys::status_rows(*ctx->hotkey_outcomes) : json::Value::array({}));
  });
  set_body("daemon_ws_endpoint", CommandKind::immediate, [ctx](const CommandArgs&, CommandReply reply) {
    reply(daemon_ws_endpoint(ctx->discovery_path ? ctx->discovery_path() : std::nullopt));
  });
}

// An unlisted name is dropped without a sign to the caller; has_body shows whether a name was
// taken. A second call for a name replaces the earlier body, including one set by the constructor.
void CommandHandler::set_body(std::string_view name, CommandKind kind, CommandBody body) {
  if (std::find(kNames.begin(), kNames.end(), name) == kNames.end()) return;
  bodies_.insert_or_assign(std::string(name), Entry{kind, std::move(body)});
}

bool CommandHandler::has_body(std::string_view name) const { return bodies_.find(name) != bodies_.end(); }

// Returns false, with the reply dropped uncalled, when the name has no body. True means only that
// the body was started; an asynchronous one may answer later.
bool CommandHandler::invoke(std::string_view name, const json::Value& args, CommandReply reply,
                            std::string_view window) const {
  auto it = bodies_.find(name);
  if (it == bodies_.end()) return false;
  const Entry& entry = it->second;
  if (entry.kind != CommandKind::asynchronous) {
    entry.body(CommandArgs(name, args, window), std::move(reply));
    return true;
  }
  // The task owns its copies: the invocation outlives this call.
  auto task = [body = entry.body, command = std::string(name), args = json::Value(args), window = std::string(window),
               reply = std::move(reply)]() mutable { body(CommandArgs(command, args, window), std::move(reply)); };
  // Without a spawn function in the context, the task gets a detached thread, which nothing waits
  // for.
  if (context_->spawn)
    context_->spawn(std::move(task));
  else
    std::thread(std::move(task)).detach();
  return true;
}

void CommandHandler::dispatch(std::string_view name, const json::Value& args, CommandReply reply,
                              std::string_view window) const {
  // invoke takes its reply by value, so this shared copy is what remains callable for the
  // not-found answer when invoke returns false.
  auto shared = std::make_shared<CommandReply>(std::move(reply));
  if (!invoke(
          name, args, [shared](CommandAnswer answer) { (*shared)(std::move(answer)); }, window))
    (*shared)(std::unexpected(fmt::format("Command {} not found", name)));
}

}  // namespace scrivanta::plexo_ui
