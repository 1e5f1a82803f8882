#pragma once
// The error values of input routing: what typing a keystroke, starting a launch and running one
// chain step can end with. Their display texts reach the logs, so they are part of the interface.

#include <string>
#include <variant>

namespace scrivanta::input_router {

struct InjectError {
  enum class Kind {
    OsRefused,            // the system refused the synthetic event (text from the system)
    UnknownKey,           // the key text names no key (the key text)
    UnsupportedModifier,  // a modifier this desktop cannot hold (the modifier text)
    NotImplemented,
    SecureInput,
    ElevatedTarget,  // the window in focus runs with higher rights than the service
    Backend,         // the synthesis library failed (a text naming the stage)
  };

  Kind kind = Kind::Backend;
  std::string text;

  static InjectError os_refused(std::string t) { return {Kind::OsRefused, std::move(t)}; }
  static InjectError unknown_key(std::string key) { return {Kind::UnknownKey, std::move(key)}; }
  static InjectError unsupported_modifier(std::string m) { return {Kind::UnsupportedModifier, std::move(m)}; }
  static InjectError not_implemented() { return {Kind::NotImplemented, {}}; }
  static InjectError secure_input() { return {Kind::SecureInput, {}}; }
  static InjectError elevated_target() { return {Kind::ElevatedTarget, {}}; }
  static InjectError backend(std::string t) { return {Kind::Backend, std::move(t)}; }

  // "OS refused keystroke injection: …", "unknown key `…`", "injection backend error: …", ...
  std::string display() const;
  bool operator==(const InjectError&) const = default;
};

struct LaunchError {
  enum class Kind { SchemeNotAllowed, SchemeDenied, OsRefused, InvalidTarget, NotImplemented };

  Kind kind = Kind::OsRefused;
  std::string text;  // the scheme, the system's message or the refused target

  static LaunchError scheme_not_allowed(std::string s) { return {Kind::SchemeNotAllowed, std::move(s)}; }
  static LaunchError scheme_denied(std::string s) { return {Kind::SchemeDenied, std::move(s)}; }
  static LaunchError os_refused(std::string m) { return {Kind::OsRefused, std::move(m)}; }
  static LaunchError invalid_target(std::string t) { return {Kind::InvalidTarget, std::move(t)}; }
  static LaunchError not_implemented() { return {Kind::NotImplemented, {}}; }

  std::string display() const;
  bool operator==(const LaunchError&) const = default;
};

struct StepError {
  enum class Kind { Unsupported, Rejected };

  Kind kind = Kind::Unsupported;
  std::string text;  // Rejected: why the host refused the step

  static StepError unsupported() { return {Kind::Unsupported, {}}; }
  static StepError rejected(std::string t) { return {Kind::Rejected, std::move(t)}; }

  // "step type not yet supported", "step rejected by host: …".
  std::string display() const;
  bool operator==(const StepError&) const = default;
};

// What a routed writer action's injection came to; only logged.
enum class InjectionOutcome { Injected, PermissionDenied, Failed };

}  // namespace scrivanta::input_router
