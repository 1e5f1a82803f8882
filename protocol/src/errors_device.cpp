#include "scrivanta/protocol/errors_device.hpp"

#include "scrivanta/protocol/diagnostic.hpp"

namespace scrivanta::protocol {

std::string Unsupported::diagnostic() const { return diag::tuple("Unsupported", {diag::text(what)}); }

std::string DriverError::diagnostic() const {
  if (const auto* u = std::get_if<Unsupported>(&value)) return diag::tuple("Unsupported", {u->diagnostic()});
  if (const auto* w = std::get_if<Wire>(&value)) return diag::tuple("Wire", {diag::text(w->message)});
  return "Disconnected";
}

UsbAccessDenied UsbAccessDenied::after_attempts(unsigned attempts, std::string_view last_error) {
  return UsbAccessDenied{"open USB after " + std::to_string(attempts) + " attempts: " + std::string(last_error)};
}

std::string UsbAccessDenied::diagnostic() const { return diag::tuple("UsbAccessDenied", {diag::text(text)}); }

std::string UsbDriveInUse::display() const { return "the computer is still using the device's drive"; }

std::string DriveEjectError::display() const {
  if (const auto* n = std::get_if<NotEjected>(&value)) return "the device's drive wasn't ejected: " + n->reason;
  return "the computer is still using the device's drive";
}

std::string DriveEjectError::diagnostic() const {
  if (const auto* n = std::get_if<NotEjected>(&value)) return diag::tuple("NotEjected", {diag::text(n->reason)});
  return "InUse";
}

}  // namespace scrivanta::protocol
