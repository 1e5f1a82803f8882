#pragma once
// Starting helper programs: always an argument vector handed to the program itself, never a
// shell. A program name without a slash is looked up in PATH.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scrivanta/platform/io_error.hpp"

namespace scrivanta::platform {

struct ChildCommand {
  std::string program;
  std::vector<std::string> args;  // after the program name
  // nullopt: the child inherits the whole environment; otherwise exactly these variables.
  std::optional<std::vector<std::pair<std::string, std::string>>> environment;

  ChildCommand& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
};

struct ChildOutcome {
  std::optional<int> exit_code;  // none when the child ended by a signal
  std::optional<int> signal;
  std::string standard_output;
  std::string standard_error;

  bool success() const { return exit_code == 0; }
};

// Runs the command with its standard input on the null device, collects both outputs and waits
// for it to end. An error means the program could not be started.
std::expected<ChildOutcome, IoError> run_and_capture(const ChildCommand& command);

enum class ProcessGroup { Inherit, OwnGroup };

// Starts the command with standard input, output and error on the null device and does not wait.
std::expected<pid_t, IoError> spawn_detached(const ChildCommand& command, ProcessGroup group);

}  // namespace scrivanta::platform
