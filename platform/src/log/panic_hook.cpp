/*
 * Keeps one process-wide hook that reports a fatal error before the process ends. panic() and the
 * terminate handler both build a PanicInfo and pass it to run_panic_hook, which calls the stored
 * hook or, when none is stored, the default one that writes redacted text to stderr. Both abort
 * afterwards, so a hook that returns does not resume the program.
 */
#include "scrivanta/platform/log/panic_hook.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "lasting_slot.hpp"
#include "scrivanta/platform/log/redact.hpp"
#include "scrivanta/platform/stores/start_failure.hpp"

namespace scrivanta::platform::logs {

namespace {

// Null: the default hook.
LastingSlot<const PanicHook>& hook_slot() {
  // Allocated and not freed, so a panic during static destruction still finds the slot.
  static auto* slot = new LastingSlot<const PanicHook>;
  return *slot;
}

// Per thread, so a panic on one thread does not look like a nested panic on another.
thread_local bool panicking = false;

std::shared_ptr<const PanicHook> load_hook() { return hook_slot().load(); }

[[noreturn]] void on_terminate() {
  std::optional<std::string> message;
  // When an uncaught exception led here it is still current, and rethrowing it is the way to reach
  // its what() text.
  if (std::exception_ptr error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "an exception of unknown type was not caught";
    }
  } else {
    message = "terminate called without an active exception";
  }
  PanicInfo info{"<unknown>", 0, 0, std::move(message)};
  run_panic_hook(info);
  std::abort();
}

}  // namespace

PanicInfo PanicInfo::at(std::source_location where, std::optional<std::string> message) {
  return PanicInfo{where.file_name(), where.line(), where.column(), std::move(message)};
}

std::string PanicInfo::describe() const {
  std::string out = "panicked at " + file + ":" + std::to_string(line) + ":" + std::to_string(column);
  if (message) out += ":\n" + *message;
  return out;
}

void default_panic_hook(const PanicInfo& info) {
  const std::string text = redact_secrets(info.describe()) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

PanicHook swap_panic_hook(PanicHook hook) {
  std::shared_ptr<const PanicHook> next;
  // An empty function becomes null here, so run_panic_hook falls back to the default instead of
  // calling an empty hook.
  if (hook) next = std::make_shared<const PanicHook>(std::move(hook));
  const std::shared_ptr<const PanicHook> previous = hook_slot().exchange(std::move(next));
  if (!previous) return default_panic_hook;
  return *previous;
}

void run_panic_hook(const PanicInfo& info) {
  if (panicking) std::abort();  // a hook that panics must not loop
  panicking = true;
  // The shared_ptr keeps the hook alive while it runs, even if another thread swaps it out
  // meanwhile.
  if (auto hook = load_hook())
    (*hook)(info);
  else
    default_panic_hook(info);
  panicking = false;
}

void panic(std::string_view message, std::source_location where) {
  run_panic_hook(PanicInfo::at(where, std::string(message)));
  std::abort();
}

void start_failure_panic_hook(const PanicInfo& info, const PanicHook& previous) {
  // Done before the previous hook is called, since that hook may not return.
  if (take_start_in_progress()) {
    record_start_failure("Plexo\u2019s background service stopped unexpectedly while starting: " + info.describe());
  }
  if (previous) previous(info);
}

void install_start_failure_panic_hook() {
  set_start_in_progress();
  // The previous hook is kept inside the new one, so swapping in the replacement and capturing the
  // one it displaced happen under one lock: a concurrent swap cannot slip in between.
  hook_slot().update([](const std::shared_ptr<const PanicHook>& current) {
    PanicHook previous = current ? *current : PanicHook(default_panic_hook);
    return std::make_shared<const PanicHook>(
        [previous = std::move(previous)](const PanicInfo& info) { start_failure_panic_hook(info, previous); });
  });
}

void route_terminate_to_panic_hook() { std::set_terminate(on_terminate); }

}  // namespace scrivanta::platform::logs
