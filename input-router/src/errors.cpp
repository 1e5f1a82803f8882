#include "scrivanta/input_router/errors.hpp"

#include <fmt/format.h>

namespace scrivanta::input_router {

std::string InjectError::display() const {
  switch (kind) {
    case Kind::OsRefused: return fmt::format("OS refused keystroke injection: {}", text);
    case Kind::UnknownKey: return fmt::format("unknown key `{}`", text);
    case Kind::UnsupportedModifier: return fmt::format("unsupported modifier `{}` for this platform", text);
    case Kind::NotImplemented: return "keystroke injection not yet implemented for this platform";
    case Kind::SecureInput: return "secure event input is active; refusing to inject";
    case Kind::ElevatedTarget: return "foreground window runs at a higher integrity level (admin); refusing to inject";
    case Kind::Backend: return fmt::format("injection backend error: {}", text);
  }
  return {};
}

std::string LaunchError::display() const {
  switch (kind) {
    case Kind::SchemeNotAllowed:
      return fmt::format("URL scheme `{}` is not on the allowlist and not confirmed by the binding", text);
    case Kind::SchemeDenied: return fmt::format("URL scheme `{}` is permanently denied and cannot be launched", text);
    case Kind::OsRefused: return fmt::format("OS refused launch: {}", text);
    case Kind::InvalidTarget: return fmt::format("invalid launch target: {}", text);
    case Kind::NotImplemented: return "launcher not yet implemented for this platform";
  }
  return {};
}

std::string StepError::display() const {
  if (kind == Kind::Unsupported) return "step type not yet supported";
  return fmt::format("step rejected by host: {}", text);
}

}  // namespace scrivanta::input_router
