/*
 * Words the device errors in two forms: display gives a sentence to show, diagnostic gives the
 * variant's name around its quoted-out fields through the diag helpers.
 */
#include "scrivanta/protocol/errors_device.hpp"

#include "scrivanta/protocol/diagnostic.hpp"

namespace scrivanta::protocol {

std::string Unsupported::diagnostic() const { return diag::tuple("Unsupported", {diag::text(what)}); }

std::string driver_error::Wire::diagnostic() const { return diag::tuple("Wire", {diag::text(message)}); }

// Folds the count and the last failure into one text: 3 attempts and "busy" give "open USB after 3
// attempts: busy".
UsbAccessDenied UsbAccessDenied::after_attempts(unsigned attempts, std::string_view last_error) {
  return UsbAccessDenied{"open USB after " + std::to_string(attempts) + " attempts: " + std::string(last_error)};
}

std::string UsbAccessDenied::diagnostic() const { return diag::tuple("UsbAccessDenied", {diag::text(text)}); }

std::string UsbDriveInUse::display() const { return "the computer is still using the device's drive"; }

// Borrows the sentence of UsbDriveInUse, so both errors read the same.
std::string drive_eject_error::InUse::display() const { return UsbDriveInUse{}.display(); }

std::string drive_eject_error::NotEjected::display() const { return "the device's drive wasn't ejected: " + reason; }

std::string drive_eject_error::NotEjected::diagnostic() const {
  return diag::tuple("NotEjected", {diag::text(reason)});
}

}  // namespace scrivanta::protocol
