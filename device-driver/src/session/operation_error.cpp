#include "scrivanta/device_driver/operation_error.hpp"

#include <fmt/format.h>

namespace scrivanta::device_driver {

OperationError unsupported_operation(std::string_view request) {
  return {OperationErrorKind::Unsupported, fmt::format("this device does not implement {}", request)};
}

OperationError missing_surface(std::string_view surface) {
  return {OperationErrorKind::Unsupported, fmt::format("this device has no {} surface", surface)};
}

OperationError opening_error(bool access_denied, std::string message) {
  return {access_denied ? OperationErrorKind::UsbAccessDenied : OperationErrorKind::Message, std::move(message)};
}

OperationError message_error(std::string text) { return {OperationErrorKind::Message, std::move(text)}; }

OperationError device_error(std::string text) { return {OperationErrorKind::Device, std::move(text)}; }

OperationError draft_write_unconfirmed(std::string_view cause) {
  return {OperationErrorKind::DraftWriteUnconfirmed,
          fmt::format("the device did not confirm the draft write, so it may or may not have been saved ({})", cause)};
}

}  // namespace scrivanta::device_driver
