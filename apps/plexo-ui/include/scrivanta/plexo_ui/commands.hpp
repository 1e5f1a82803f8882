#pragma once
// The shell commands the front-end invokes by name over the command channel: the table of the 40
// names, taking each argument from the argument object by its camelCase key, and one answer per
// call (a JSON value, or an error text). A name of the table whose body this build does not hold
// yet answers like any unknown name.
//
//   CommandHandler handler(context);
//   handler.dispatch("ui_logs_tail", args, [](CommandAnswer answer) { ... });

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "scrivanta/platform/paths.hpp"
#include "scrivanta/plexo_ui/hotkeys.hpp"
#include "scrivanta/plexo_ui/ui_log.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::plexo_ui {

using CommandAnswer = std::expected<protocol::json::Value, std::string>;
using CommandReply = std::function<void(CommandAnswer)>;

enum class CommandKind { immediate, synchronous, asynchronous };

// The 40 names, in table order.
std::span<const std::string_view> command_names();

// Taking one argument. Failures carry the whole text the call fails with:
// "invalid args `<key>` for command `<command>`: <reason>".
class CommandArgs {
 public:
  // `window`: the label of the window whose front-end invoked the command.
  CommandArgs(std::string_view command, const protocol::json::Value& args, std::string_view window = "main")
      : command_(command), window_(window), args_(args) {}
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<std::string, std::string> string(std::string_view key) const;
  std::expected<std::optional<std::uint32_t>, std::string> optional_u32(std::string_view key) const;
  std::expected<std::uint64_t, std::string> u64(std::string_view key) const;
  // "alpha", "beta" or "release", or the object form {"<name>": null}.
  std::expected<std::string, std::string> channel(std::string_view key) const;
  std::expected<protocol::json::Value, std::string> object(std::string_view key) const;
  // The member itself, for readers of richer types; only a missing member fails here.
  std::expected<const protocol::json::Value*, std::string> required(std::string_view key) const;
  // The failure text for `key` with the reader's reason.
  std::string fail(std::string_view key, std::string_view reason) const;

  std::string_view command() const { return command_; }
  std::string_view window() const { return window_; }

 private:
  const protocol::json::Value* member(std::string_view key) const;
  std::string command_;
  std::string window_;
  const protocol::json::Value& args_;
};

// What the bodies read, registered once at start.
struct CommandContext {
  platform::ServiceDirs dirs;
  std::string install_id;  // hyphenated, lower case
  std::shared_ptr<hotkeys::HotkeyOutcomeList> hotkey_outcomes = std::make_shared<hotkeys::HotkeyOutcomeList>();
  UiLogRing* ui_log = &ui_log_ring();
  // Where the service's discovery file is; the platform's location by default.
  std::function<std::optional<std::filesystem::path>()> discovery_path = platform::discovery_file_path;
  // Runs an asynchronous body as a task; by default on a thread of its own.
  std::function<void(std::function<void()>)> spawn;
};

using CommandBody = std::function<void(const CommandArgs&, CommandReply)>;

class CommandHandler {
 public:
  explicit CommandHandler(std::shared_ptr<const CommandContext> context);

  // Fills the body of one of the 40 names (later parts of the application plug theirs in).
  void set_body(std::string_view name, CommandKind kind, CommandBody body);
  bool has_body(std::string_view name) const;

  // Whether the name is known; the reply is called exactly once for a known name, never for an
  // unknown one. `window` is the label of the invoking window.
  bool invoke(std::string_view name, const protocol::json::Value& args, CommandReply reply,
              std::string_view window = "main") const;
  // invoke(), answering an unknown name with "Command <name> not found" as the channel does.
  void dispatch(std::string_view name, const protocol::json::Value& args, CommandReply reply,
                std::string_view window = "main") const;

  const CommandContext& context() const { return *context_; }

 private:
  struct Entry {
    CommandKind kind;
    CommandBody body;
  };
  std::shared_ptr<const CommandContext> context_;
  std::map<std::string, Entry, std::less<>> bodies_;
};

// The endpoint the front-end reaches the service at: {url, token} from the discovery file, or null.
// Only a private file of the current user is believed, and only a ws URL to a loopback host.
protocol::json::Value daemon_ws_endpoint(const std::optional<std::filesystem::path>& discovery_path);

// The JSON reader's words for a value of the wrong type or range: "invalid type: <what>,
// expected <expected>", where <what> reads "string \"x\"", "integer `5`", "map", ...
std::string json_unexpected(const protocol::json::Value& value);
std::string json_type_error(const protocol::json::Value& value, std::string_view expected);

// The five texts of what a crash report carries.
std::span<const std::string_view> telemetry_disclosure();

}  // namespace scrivanta::plexo_ui
