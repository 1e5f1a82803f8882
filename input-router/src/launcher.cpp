#include "scrivanta/input_router/launcher.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/os/child_process.hpp"
#include "scrivanta/protocol/url_policy.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::input_router::launcher {
namespace {

using platform::log_event;
using platform::LogLevel;
constexpr std::string_view kTarget = "scrivanta_input_router::launcher";

// Standard error as text: invalid UTF-8 replaced, white space trimmed at both ends.
std::string error_text(std::string_view bytes) {
  std::string text;
  while (!bytes.empty()) {
    auto decoded = protocol::decode_utf8_char(bytes);
    if (!decoded) {
      text += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
      continue;
    }
    text.append(bytes.substr(0, decoded->second));
    bytes.remove_prefix(decoded->second);
  }
  return std::string(protocol::trim_unicode_white_space(text));
}

std::string exit_status_text(const platform::ChildOutcome& outcome) {
  if (outcome.exit_code) return fmt::format("exit status: {}", *outcome.exit_code);
  if (outcome.signal) return fmt::format("signal: {}", *outcome.signal);
  return "an unknown status";
}

// Failure texts of gtk-launch that mean the desktop id (or gtk-launch itself) is missing.
constexpr std::array<std::string_view, 5> kMissingIdPhrases = {"spawn `gtk-launch`", "no such file",
                                                               "no such application", "not found", "no such desktop"};

// Not empty, no leading "-", none of NUL, tab, line feed, carriage return and ! " $ % & ( ) ; < >
// ^ ` { | }.
bool is_acceptable_app_target(std::string_view target) {
  if (target.empty() || target.front() == '-') return false;
  constexpr std::string_view kRefused("\0\t\n\r!\"$%&();<>^`{|}", 19);
  return target.find_first_of(kRefused) == std::string_view::npos;
}

}  // namespace

std::string refused_scheme_text(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return protocol::ascii_lower(url.substr(0, colon));
}

std::expected<void, LaunchError> run_launch_tool(std::string_view program, std::string_view argument) {
  platform::ChildCommand command{.program = std::string(program), .args = {std::string(argument)}, .environment = {}};
  auto outcome = platform::run_and_capture(command);
  if (!outcome)
    return std::unexpected(LaunchError::os_refused(fmt::format("spawn `{}`: {}", program, outcome.error().message())));
  if (!outcome->success()) {
    return std::unexpected(LaunchError::os_refused(fmt::format(
        "`{}` exited with {}: {}", program, exit_status_text(*outcome), error_text(outcome->standard_error))));
  }
  return {};
}

std::expected<void, LaunchError> LinuxLauncher::open_url(std::string_view url, bool confirmed_unsafe_scheme) {
  // The one launch policy decides; the scheme texts of the two refusals are the launcher's own.
  switch (protocol::launch_url_verdict(url, confirmed_unsafe_scheme)) {
    case protocol::UrlLaunchVerdict::NeverLaunchable:
      return std::unexpected(LaunchError::scheme_denied(refused_scheme_text(url)));
    case protocol::UrlLaunchVerdict::NeedsConfirmation:
      return std::unexpected(LaunchError::scheme_not_allowed(refused_scheme_text(url)));
    case protocol::UrlLaunchVerdict::Malformed: return std::unexpected(LaunchError::invalid_target(std::string(url)));
    case protocol::UrlLaunchVerdict::Open: break;
  }
  return run_launch_tool("xdg-open", url);
}

std::expected<void, LaunchError> LinuxLauncher::launch_app(std::string_view target) {
  if (!is_acceptable_app_target(target)) return std::unexpected(LaunchError::invalid_target(std::string(target)));
  // gtk-launch gets a desktop id and nothing else; any other target can only ever be a URL for
  // xdg-open, and only when the URL policy lets it through on its own (no scheme, file: or a
  // denied scheme slips past the policy this way).
  const bool url_allowed = protocol::launch_url_verdict(target, false) == protocol::UrlLaunchVerdict::Open;
  if (!protocol::is_desktop_id(target)) {
    if (!url_allowed) return std::unexpected(LaunchError::invalid_target(std::string(target)));
    return run_launch_tool("xdg-open", target);
  }
  auto launched = run_launch_tool("gtk-launch", target);
  if (launched) return launched;
  const std::string lowered = protocol::ascii_lower(launched.error().text);
  const bool missing = std::any_of(kMissingIdPhrases.begin(), kMissingIdPhrases.end(),
                                   [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
  if (!missing) {
    log_event(LogLevel::Warn, kTarget, "gtk-launch failed (not a missing-id error); not falling back to xdg-open",
              {{"target", target}, {"error", launched.error().display()}});
    return launched;
  }
  if (!url_allowed) {
    // A desktop id holds no ":", so it never passes as a URL: handing it to xdg-open would open a
    // file of that name instead.
    log_event(LogLevel::Warn, kTarget,
              "gtk-launch: no such .desktop id (or gtk-launch absent); the target is no URL the launch policy allows, "
              "so xdg-open is not tried",
              {{"target", target}, {"error", launched.error().display()}});
    return launched;
  }
  log_event(LogLevel::Warn, kTarget, "gtk-launch: no such .desktop id (or gtk-launch absent); retrying via xdg-open",
            {{"target", target}, {"error", launched.error().display()}});
  return run_launch_tool("xdg-open", target);
}

std::shared_ptr<AppLauncher> shared_linux_launcher() { return std::make_shared<LinuxLauncher>(); }

}  // namespace scrivanta::input_router::launcher
