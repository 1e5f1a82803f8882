/*
 * Renders each error type in two forms: display gives a sentence for people, debug gives a
 * structured text that names the case and its fields, with strings quoted. TransportError and
 * CodecError are tagged by a kind, and both forms switch on it; the other fields have a meaning
 * only under the kinds that use them. The factory functions set the kind together with its fields,
 * so a new kind needs a case in both switches and, if it carries data, a factory. RemoteError
 * builds its sentence from an address, a phrase for the code and the endpoint.
 */
#include "scrivanta/korrin_host_core/typed_errors.hpp"

#include <fmt/format.h>

namespace korrin::host {

std::string OsError::display() const {
  // A custom message replaces the system text entirely, so the code's number is then not shown.
  // Without one, the text ends in the number, as in "(os error 2)".
  if (message) return *message;
  return fmt::format("{} (os error {})", code.message(), code.value());
}
std::string OsError::debug() const {
  if (message) {
    // Comparing with std::errc goes through the error category, so a system code that maps to the
    // same condition matches too. Every other code with a custom message prints as Other.
    const bool timed_out = code == std::errc::timed_out;
    return fmt::format("Custom {{ kind: {}, error: {} }}", timed_out ? "TimedOut" : "Other", debug_quoted(*message));
  }
  return fmt::format("Os {{ code: {}, message: {} }}", code.value(), debug_quoted(code.message()));
}

std::string UsbError::display() const { return message; }
std::string UsbError::debug() const {
  return fmt::format("UsbError {{ code: {}, message: {} }}", code, debug_quoted(message));
}

std::string BleError::display() const { return message; }
// An absent source prints as None and a present one as Some("..."), so an empty source string can
// be told from a missing one.
std::string BleError::debug() const {
  return fmt::format("BleError {{ kind: {}, source: {}, message: {} }}", kind,
                     source ? fmt::format("Some({})", debug_quoted(*source)) : std::string("None"),
                     debug_quoted(message));
}

std::string Message::debug() const { return debug_quoted(text); }

// The text field is shared: here it holds the reason, for CharacteristicNotFound it holds the
// UUID. Read it only after looking at the kind.
TransportError TransportError::adapter_unavailable(std::string text) {
  TransportError e = of(Kind::AdapterUnavailable);
  e.text = std::move(text);
  return e;
}
TransportError TransportError::characteristic_not_found(std::string uuid) {
  TransportError e = of(Kind::CharacteristicNotFound);
  e.text = std::move(uuid);
  return e;
}
TransportError TransportError::write(BleError error) {
  TransportError e = of(Kind::WriteError);
  e.write_error = std::move(error);
  return e;
}
TransportError TransportError::serialization(wire::WireError error) {
  TransportError e = of(Kind::Serialization);
  e.wire = error;
  return e;
}
TransportError TransportError::frame_too_large(std::size_t frame_size, std::size_t mtu) {
  TransportError e = of(Kind::FrameTooLarge);
  e.frame_size = frame_size;
  e.mtu = mtu;
  return e;
}

std::string TransportError::display() const {
  switch (kind) {
    case Kind::DeviceNotFound: return "Device not found";
    case Kind::AdapterUnavailable: return "Bluetooth adapter unavailable: " + text;
    case Kind::ServiceNotFound: return "Service not found";
    case Kind::CharacteristicNotFound: return "Characteristic not found: " + text;
    case Kind::ConnectionFailed: return "Connection failed";
    case Kind::DiscoveryFailed: return "Failed to discover services & characteristics";
    case Kind::SubscriptionFailed: return "Failed to subscribe to notifications";
    // The cause is optional. Without it the sentence stops after "Write failed: " instead of
    // reading an empty optional.
    case Kind::WriteError: return "Write failed: " + (write_error ? write_error->display() : std::string());
    case Kind::Serialization: return "Serialization error: " + std::string(wire::message(wire));
    case Kind::FrameTooLarge: return fmt::format("Frame too large: {} bytes, MTU: {}", frame_size, mtu);
    case Kind::CobsEncodeError: return "COBS encode error";
    case Kind::AllocationFailure: return "Allocation failure";
    case Kind::SlotAssignmentTimeout:
      return "Slot assignment timeout: did not receive SlotAssignmentNotification within 2s";
  }
  // Reached only if the kind holds a value outside the listed cases; the result is then an empty
  // string.
  return {};
}

std::string TransportError::debug() const {
  switch (kind) {
    case Kind::DeviceNotFound: return "DeviceNotFound";
    case Kind::AdapterUnavailable: return "AdapterUnavailable(" + debug_quoted(text) + ")";
    case Kind::ServiceNotFound: return "ServiceNotFound";
    case Kind::CharacteristicNotFound: return "CharacteristicNotFound(" + debug_quoted(text) + ")";
    case Kind::ConnectionFailed: return "ConnectionFailed";
    case Kind::DiscoveryFailed: return "DiscoveryFailed";
    case Kind::SubscriptionFailed: return "SubscriptionFailed";
    case Kind::WriteError: return "WriteError(" + (write_error ? write_error->debug() : std::string()) + ")";
    case Kind::Serialization: return "Serialization(" + std::string(wire::name(wire)) + ")";
    case Kind::FrameTooLarge: return fmt::format("FrameTooLarge {{ frame_size: {}, mtu: {} }}", frame_size, mtu);
    case Kind::CobsEncodeError: return "CobsEncodeError";
    case Kind::AllocationFailure: return "AllocationFailure";
    case Kind::SlotAssignmentTimeout: return "SlotAssignmentTimeout";
  }
  return {};
}

// Names only the kind of failure. The cause, an I/O error or a wire error, shows up in the debug
// form alone.
std::string CodecError::display() const {
  switch (kind) {
    case Kind::Io: return "Io error";
    case Kind::Serialization: return "Serialization error";
    case Kind::AllocationFailure: return "Allocation failure";
  }
  return {};
}

std::string CodecError::debug() const {
  switch (kind) {
    case Kind::Io: return "Io(" + io.debug() + ")";
    case Kind::Serialization: return "Serialization(" + std::string(wire::name(wire)) + ")";
    case Kind::AllocationFailure: return "AllocationFailure";
  }
  return {};
}

std::string Address::debug() const { return fmt::format("Address({})", node); }

// Each phrase begins with a verb because RemoteError::display puts the device in front of it.
// Address 3 and Busy on endpoint 2 give "device address Address(3) was too busy to take it
// (overloaded — try again) (endpoint 0x0002)".
std::string remote_error_code_text(const wire::RemoteErrorCode& code) {
  using K = wire::RemoteErrorCode::Kind;
  switch (code.kind) {
    case K::UnknownEndpoint: return "has no handler for it (firmware too old for this command?)";
    case K::MalformedRequest: return "could not decode it (firmware/host version mismatch?)";
    case K::Refused:
      return "refused to run it in its current state (e.g. drum motion to a motor on another wire schema "
             "\u2014 update the motor)";
    case K::Busy: return "was too busy to take it (overloaded \u2014 try again)";
    case K::Other: return fmt::format("refused it with error code {}", code.other);
  }
  return {};
}

// The payload of an error frame carries just the code; the source and the endpoint come from the
// frame's header.
RemoteError RemoteError::from_error_frame(std::uint32_t src, std::uint16_t endpoint,
                                          std::span<const std::uint8_t> payload) {
  return RemoteError{Address{src}, endpoint, wire::RemoteErrorCode::decode(payload)};
}

std::string RemoteError::display() const {
  return fmt::format("device address {} {} (endpoint 0x{:04x})", source.debug(), remote_error_code_text(code),
                     endpoint);
}

// The endpoint is decimal here but hexadecimal in the display form: 38 in this text is 0x0026 in
// the other. Keep that in mind when searching logs.
std::string RemoteError::debug() const {
  return fmt::format("RemoteError {{ source: {}, endpoint: {}, code: {} }}", source.debug(), endpoint, code.debug());
}

std::string ExpiredUnsent::display() const {
  return "transport send skipped: request expired in the writer queue before transmission (an earlier write stalled)";
}

}  // namespace korrin::host
