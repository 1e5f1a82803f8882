#pragma once
// Panics: the one way this code stops the process on an impossible state. A panic runs the
// process-wide panic hook (on the panicking thread) and then aborts. Uncaught exceptions reach
// the same hook once route_terminate_to_panic_hook() is in place.
//
// The start-up installs the start-failure hook in front of whatever hook was there, so a panic
// while the service is still starting leaves a start-failure record for the desktop application:
//
//   logs::install_start_failure_panic_hook();   // sets start_in_progress
//   ...
//   logs::panic("listener table corrupted");     // "panicked at src/x.cpp:12:5:\nlistener ..."

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace scrivanta::platform::logs {

struct PanicInfo {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::optional<std::string> message;

  static PanicInfo at(std::source_location where, std::optional<std::string> message);

  // The standard description: "panicked at <file>:<line>:<column>", then, with a message, ":",
  // a line feed and the message.
  std::string describe() const;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The hook that runs when nothing else was installed: the description on standard error,
// redacted like every log line.
void default_panic_hook(const PanicInfo& info);

// Replaces the process-wide hook (an empty function restores the default one) and returns the
// one it replaced.
PanicHook swap_panic_hook(PanicHook hook);
// Runs the current hook; a panic inside a hook aborts at once.
void run_panic_hook(const PanicInfo& info);

[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// Takes start_in_progress; when it was set, records the start failure "Plexo’s background service
// stopped unexpectedly while starting: <description>". Then always runs `previous`.
void start_failure_panic_hook(const PanicInfo& info, const PanicHook& previous);

// Sets start_in_progress and installs start_failure_panic_hook in front of the current hook.
void install_start_failure_panic_hook();

// Makes std::terminate (an exception nobody caught) a panic carrying the exception's text; the
// source location of such a panic is unknown ("<unknown>:0:0").
void route_terminate_to_panic_hook();

}  // namespace scrivanta::platform::logs
