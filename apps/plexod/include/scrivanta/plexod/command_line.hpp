#pragma once
// The service's command line: which mode runs, and the device-simulation options this build
// recognises only to refuse them.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace scrivanta::plexod {

enum class LifecycleOperation { Update, Restart, Repair, Uninstall };

// "update", "restart", "repair", "uninstall".
std::string_view lifecycle_operation_text(LifecycleOperation operation);
// Exact, case-sensitive.
std::optional<LifecycleOperation> parse_lifecycle_operation(std::string_view text);

// What the arguments (without the program name) ask for; the entry decides in a fixed order.
struct CommandLine {
  bool dump_methods = false;                       // --dump-methods or --dump-methods=json
  std::optional<std::string> unknown_dump_option;  // the first other argument starting with it
  bool install_autostart = false;
  bool uninstall_autostart = false;
  std::optional<std::string> prepare_lifecycle;  // the text after the first --prepare-lifecycle=
};

CommandLine read_command_line(std::span<const std::string> args);

// "{arg}: this build can't render that; regenerate the manifest with `...`".
std::string unknown_dump_option_message(std::string_view argument);

// ---- Device simulation ----

struct SimulatedModel {
  bool requested = false;
  std::optional<std::string> serial;  // from the command line
};

struct SimulationRequest {
  SimulatedModel korrin, ostrel, wendal, sarnetor;
  std::optional<std::uint32_t> typing_wpm;
  bool any_model() const { return korrin.requested || ostrel.requested || wendal.requested || sarnetor.requested; }
};

// The environment as the simulation options read it: a variable's value when it is set and is
// valid UTF-8, else none.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_environment();

// Reads the options from the arguments and the environment; fails with the user's message.
std::expected<SimulationRequest, std::string> read_simulation_request(std::span<const std::string> args,
                                                                      const EnvLookup& env);

// The serial a simulated model would use (command line, its variable, its default), checked.
std::expected<std::string, std::string> resolve_simulated_serial(std::string_view model,
                                                                 const std::optional<std::string>& from_command_line,
                                                                 const EnvLookup& env);

// The whole check of the start: success when nothing is simulated; otherwise the first problem,
// or the refusal (this build has no device simulation).
std::expected<void, std::string> check_simulation_options(std::span<const std::string> args, const EnvLookup& env);

}  // namespace scrivanta::plexod
