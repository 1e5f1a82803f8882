#include "scrivanta/plexod/command_line.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::plexod {
namespace {

constexpr std::string_view kDumpMethods = "--dump-methods";
constexpr std::string_view kDumpMethodsJson = "--dump-methods=json";
constexpr std::string_view kPrepareLifecycle = "--prepare-lifecycle=";
constexpr std::string_view kSimulatePrefix = "--simulate-";
constexpr std::string_view kSimulateTyping = "--simulate-typing=";

struct ModelRow {
  std::string_view name;
  std::string_view variable;
  std::string_view default_serial;
  SimulatedModel SimulationRequest::*member;
};

constexpr std::array<ModelRow, 4> kModels{{
    {"korrin", "SCRIVANTA_PLEXO_SIMULATE_SERIAL", "KOSIM0001", &SimulationRequest::korrin},
    {"ostrel", "SCRIVANTA_PLEXO_SIMULATE_OSTREL_SERIAL", "QLSIM00001", &SimulationRequest::ostrel},
    {"wendal", "SCRIVANTA_PLEXO_SIMULATE_WENDAL_SERIAL", "QVSIM00001", &SimulationRequest::wendal},
    {"sarnetor", "SCRIVANTA_PLEXO_SIMULATE_SARNETOR_SERIAL", "QZSIM00001", &SimulationRequest::sarnetor},
}};

const ModelRow* find_model(std::string_view name) {
  for (const ModelRow& row : kModels) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::string_view trim(std::string_view s) {
  s = protocol::trim_unicode_white_space_start(s);
  return protocol::trim_unicode_white_space_end(s);
}

// Unsigned decimal with at most one leading '+', within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string_view lifecycle_operation_text(LifecycleOperation operation) {
  switch (operation) {
    case LifecycleOperation::Update: return "update";
    case LifecycleOperation::Restart: return "restart";
    case LifecycleOperation::Repair: return "repair";
    case LifecycleOperation::Uninstall: return "uninstall";
  }
  return "restart";
}

std::optional<LifecycleOperation> parse_lifecycle_operation(std::string_view text) {
  for (auto op : {LifecycleOperation::Update, LifecycleOperation::Restart, LifecycleOperation::Repair,
                  LifecycleOperation::Uninstall}) {
    if (lifecycle_operation_text(op) == text) return op;
  }
  return std::nullopt;
}

CommandLine read_command_line(std::span<const std::string> args) {
  CommandLine line;
  for (const std::string& arg : args) {
    if (arg == kDumpMethods || arg == kDumpMethodsJson) {
      line.dump_methods = true;
    } else if (std::string_view(arg).starts_with(kDumpMethods)) {
      if (!line.unknown_dump_option) line.unknown_dump_option = arg;
    } else if (arg == "--install-autostart") {
      line.install_autostart = true;
    } else if (arg == "--uninstall-autostart") {
      line.uninstall_autostart = true;
    } else if (std::string_view(arg).starts_with(kPrepareLifecycle)) {
      if (!line.prepare_lifecycle) line.prepare_lifecycle = arg.substr(kPrepareLifecycle.size());
    }
  }
  return line;
}

std::string unknown_dump_option_message(std::string_view argument) {
  return fmt::format("{}: this build can't render that; regenerate the manifest with `{}`", argument,
                     "scrivanta-plexod --dump-methods=json > ipc-server/method-manifest.json");
}

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    std::string text(value);
    if (protocol::validate_utf8(text)) return std::nullopt;  // not valid Unicode: as if unset
    return text;
  };
}

std::expected<SimulationRequest, std::string> read_simulation_request(std::span<const std::string> args,
                                                                      const EnvLookup& env) {
  SimulationRequest request;
  // Command-line models first; a later argument for the same model replaces an earlier one.
  for (const std::string& arg : args) {
    if (arg.size() < 11 || !std::string_view(arg).starts_with(kSimulatePrefix)) continue;
    std::string_view rest = std::string_view(arg).substr(kSimulatePrefix.size());
    const auto equals = rest.find('=');
    const std::string_view name = rest.substr(0, equals);
    const ModelRow* row = find_model(name);
    if (!row) continue;
    SimulatedModel& model = request.*(row->member);
    model.requested = true;
    model.serial.reset();
    if (equals != std::string_view::npos) model.serial = std::string(rest.substr(equals + 1));
  }
  // Then the variable adds models the command line did not request.
  if (auto listed = env("SCRIVANTA_PLEXO_SIMULATE")) {
    std::string_view rest = *listed;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view piece = trim(rest.substr(0, comma));
      if (!piece.empty()) {
        const ModelRow* row = find_model(piece);
        if (!row) {
          return std::unexpected(fmt::format(
              "SCRIVANTA_PLEXO_SIMULATE={}: only `korrin`, `ostrel`, `wendal` and `sarnetor` can be simulated", piece));
        }
        SimulatedModel& model = request.*(row->member);
        if (!model.requested) model.requested = true;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Typing rate.
  std::optional<std::string> rate_text;
  for (const std::string& arg : args) {
    if (std::string_view(arg).starts_with(kSimulateTyping)) {
      rate_text = arg.substr(kSimulateTyping.size());
      break;
    }
  }
  if (!rate_text) rate_text = env("SCRIVANTA_PLEXO_SIMULATE_TYPING_WPM");
  if (rate_text && !rate_text->empty()) {
    auto rate = parse_u32(*rate_text);
    if (!rate || *rate < 1 || *rate > 400) {
      return std::unexpected(fmt::format("simulated typing rate `{}` is not 1–400 wpm", *rate_text));
    }
    if (!request.korrin.requested) return std::unexpected(std::string("--simulate-typing needs --simulate-korrin"));
    request.typing_wpm = *rate;
  }
  return request;
}

std::expected<std::string, std::string> resolve_simulated_serial(std::string_view model,
                                                                 const std::optional<std::string>& from_command_line,
                                                                 const EnvLookup& env) {
  const ModelRow* row = find_model(model);
  if (!row) return std::unexpected(fmt::format("unknown simulated model {}", model));
  std::string serial;
  if (from_command_line && !from_command_line->empty()) {
    serial = *from_command_line;
  } else if (auto variable = env(row->variable); variable && !variable->empty()) {
    serial = *variable;
  } else {
    serial = std::string(row->default_serial);
  }
  bool ok = !serial.empty() && serial.size() <= 10;
  for (char c : serial) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) ok = false;
  }
  if (!ok) return std::unexpected(fmt::format("simulated serial `{}` must be 1–10 ASCII letters/digits", serial));
  return serial;
}

std::expected<void, std::string> check_simulation_options(std::span<const std::string> args, const EnvLookup& env) {
  auto request = read_simulation_request(args, env);
  if (!request) return std::unexpected(request.error());
  if (!request->any_model()) return {};
  for (const ModelRow& row : kModels) {
    const SimulatedModel& model = (*request).*(row.member);
    if (!model.requested) continue;
    if (auto serial = resolve_simulated_serial(row.name, model.serial, env); !serial) {
      return std::unexpected(serial.error());
    }
  }
  return std::unexpected(std::string(
      "--simulate-korrin / --simulate-ostrel / --simulate-wendal / --simulate-sarnetor need a daemon built with "
      "the `sim` feature (configure the build with `-DSCRIVANTA_SIM=ON`, then run "
      "`scrivanta-plexod --simulate-ostrel`)"));
}

}  // namespace scrivanta::plexod
