#pragma once
// The front-end's utility commands: console lines into the UI log, error reports for the
// crash-report client (50 a run), the desktop opener for settings addresses and for folders of
// removable volumes, the login-items call that has nothing to open here, and writing and checking
// share cards.
//
//   UtilityCommands deps{.cache = dirs.cache, .submit = [&](CrashEvent e) { reporter->capture(e); }};
//   register_utility_commands(handler, std::move(deps));

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/platform/log/ui_error_event.hpp"
#include "scrivanta/platform/os/child_process.hpp"
#include "scrivanta/plexo_ui/commands.hpp"
#include "scrivanta/plexo_ui/crash_reporting.hpp"
#include "scrivanta/plexo_ui/share_cards.hpp"
#include "scrivanta/plexo_ui/ui_log.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::plexo_ui {

// Front-end error reports submitted in one run: at most 50, counted only when submitted.
class UiErrorReportBudget {
 public:
  static constexpr unsigned kLimit = 50;
  // Counts one more submission unless the limit is reached; never goes past it under races.
  bool try_take();
  unsigned submitted() const { return submitted_.load(); }

 private:
  std::atomic<unsigned> submitted_{0};
};
// The process-wide budget.
UiErrorReportBudget& ui_error_report_budget();

// Readers of the argument types, with the JSON reader's texts as the reason.
// A name of `names`, given as that string or as {"<name>": null}; the index in `names`.
std::expected<std::size_t, std::string> read_unit_variant(const protocol::json::Value& value,
                                                          std::span<const std::string_view> names);
std::expected<platform::UiFrame, std::string> read_ui_frame(const protocol::json::Value& value);
std::expected<platform::UiErrorReport, std::string> read_ui_error_report(const protocol::json::Value& value);

inline constexpr std::size_t kConsoleMessageLimit = 4096;
// Longer than 4096 bytes: cut at the last character boundary at or below it, "… [truncated]"
// appended.
std::string console_message(std::string message);

// The settings-address rules; the error is the text for the user.
std::expected<void, std::string> check_settings_url(std::string_view url);
// Whether the path lies under /media, /run/media or /mnt, compared by components.
bool under_removable_root(std::string_view path);
// The rules for a folder of a removable volume: under a root as given, resolved (links, "." and
// ".."), a directory, and under a root again. The resolved folder, or the text for the user.
std::expected<std::filesystem::path, std::string> checked_removable_folder(std::string_view path);

struct UtilityCommands {
  UiLogRing* ui_log = &ui_log_ring();
  // Hands an event to the crash-report client (whose consent gate decides); none: nowhere.
  std::function<void(platform::CrashEvent)> submit;
  UiErrorReportBudget* budget = &ui_error_report_budget();
  // Starts the desktop opener without waiting; the platform's detached start by default.
  std::function<std::expected<pid_t, platform::IoError>(const platform::ChildCommand&)> start;
  std::filesystem::path cache;  // the application's cache folder
  std::function<std::optional<UserFolders>()> folders = user_folders;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::function<std::uint64_t()> now_ms = unix_now_ms;
  // Runs a file job and waits for it; in place by default. A job that throws answers
  // "share image task failed: <error>".
  std::function<void(std::function<void()>)> run_blocking;
};

// Submission to the application's crash-report client: its reporter, through the consent gate;
// nothing when the client has no reporter.
std::function<void(platform::CrashEvent)> submit_to(std::shared_ptr<const CrashReportClient> client);

// Fills ui_console_log, report_ui_error, ipc_open_settings_url, ipc_open_path,
// open_login_items_settings, write_share_image and show_share_sheet.
void register_utility_commands(CommandHandler& handler, UtilityCommands deps);

}  // namespace scrivanta::plexo_ui
