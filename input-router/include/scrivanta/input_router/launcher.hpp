#pragma once
// Starting desktop applications and opening URLs for launcher actions. Every program is started
// with an argument vector, never through a shell, and only after the launch policy allowed it.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "scrivanta/input_router/errors.hpp"

namespace scrivanta::input_router::launcher {

class AppLauncher {
 public:
  virtual ~AppLauncher() = default;
  virtual std::expected<void, LaunchError> open_url(std::string_view url, bool confirmed_unsafe_scheme) = 0;
  virtual std::expected<void, LaunchError> launch_app(std::string_view target) = 0;
  virtual std::string_view name() const = 0;
};

// gtk-launch for desktop ids, xdg-open for URLs, both found on PATH.
class LinuxLauncher final : public AppLauncher {
 public:
  std::expected<void, LaunchError> open_url(std::string_view url, bool confirmed_unsafe_scheme) override;
  std::expected<void, LaunchError> launch_app(std::string_view target) override;
  std::string_view name() const override { return "linux xdg-open"; }
};

// The scheme text of a scheme refusal: the text before the first ":" in ASCII lower case, or the
// whole text unchanged when it has no ":".
std::string refused_scheme_text(std::string_view url);

// Runs `program` (looked up on PATH) with exactly one argument, standard input empty, output
// collected, and waits for it. OsRefused "spawn `p`: …" when it cannot start, "`p` exited with …:
// <standard error, trimmed>" when it fails.
std::expected<void, LaunchError> run_launch_tool(std::string_view program, std::string_view argument);

std::shared_ptr<AppLauncher> shared_linux_launcher();

}  // namespace scrivanta::input_router::launcher
