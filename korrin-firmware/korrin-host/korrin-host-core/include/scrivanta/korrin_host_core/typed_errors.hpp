#pragma once

// The typed errors that travel inside a HostError: link failures, framing failures of a link's
// byte stream, the device's refusal of a request, and the two writer and frame-pool signals. Each
// has the display text and the debug form the logs show.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "scrivanta/korrin_wire/remote_error_code.hpp"
#include "scrivanta/korrin_wire/wire_error.hpp"
#include "scrivanta/protocol/utf8_debug.hpp"

namespace korrin::host {

// An operating-system error (I/O on a link).
struct OsError {
  std::error_code code;
  // A message of the caller's in place of the system's text ("timeout waiting for response").
  std::optional<std::string> message{};

  // An error of kind timed-out with the caller's message.
  static OsError timed_out(std::string text) {
    return OsError{std::make_error_code(std::errc::timed_out), std::move(text)};
  }
  std::string display() const;
  std::string debug() const;
};

// An error of the USB client library.
struct UsbError {
  int code = 0;         // the client's error number
  std::string message;  // its description
  std::string display() const;
  std::string debug() const;
};

// An error of the Bluetooth client: a kind, an optional underlying error and a message.
struct BleError {
  std::string kind;
  std::optional<std::string> source;
  std::string message;
  std::string display() const;
  std::string debug() const;
};

// A plain message error.
struct Message {
  std::string text;
  std::string display() const { return text; }
  std::string debug() const;
};

struct TransportError {
  enum class Kind : std::uint8_t {
    DeviceNotFound,
    AdapterUnavailable,
    ServiceNotFound,
    CharacteristicNotFound,
    ConnectionFailed,
    DiscoveryFailed,
    SubscriptionFailed,
    WriteError,
    Serialization,
    FrameTooLarge,
    CobsEncodeError,
    AllocationFailure,
    SlotAssignmentTimeout,
  };
  Kind kind = Kind::DeviceNotFound;
  std::string text;                                       // AdapterUnavailable, CharacteristicNotFound
  std::optional<BleError> write_error;                    // WriteError
  wire::WireError wire = wire::WireError::WontImplement;  // Serialization
  std::size_t frame_size = 0;                             // FrameTooLarge
  std::size_t mtu = 0;                                    // FrameTooLarge

  static TransportError of(Kind kind) {
    TransportError e;
    e.kind = kind;
    return e;
  }
  static TransportError adapter_unavailable(std::string text);
  static TransportError characteristic_not_found(std::string uuid);
  static TransportError write(BleError error);
  static TransportError serialization(wire::WireError error);
  static TransportError frame_too_large(std::size_t frame_size, std::size_t mtu);

  std::string display() const;
  std::string debug() const;
};

// Framing errors of a USB link's byte stream. AllocationFailure means the inbound frame pool had
// no free slot.
struct CodecError {
  enum class Kind : std::uint8_t { Io, Serialization, AllocationFailure };
  Kind kind = Kind::AllocationFailure;
  OsError io{};                                           // Io
  wire::WireError wire = wire::WireError::WontImplement;  // Serialization

  static CodecError of_io(std::error_code code) { return CodecError{Kind::Io, OsError{code}, {}}; }
  static CodecError serialization(wire::WireError error) { return CodecError{Kind::Serialization, {}, error}; }
  static CodecError allocation_failure() { return CodecError{Kind::AllocationFailure, {}, {}}; }

  std::string display() const;
  std::string debug() const;
};

// A node id, shown as Address(1).
struct Address {
  std::uint32_t node = 0;
  std::string debug() const;
  bool operator==(const Address&) const = default;
};

// The text RemoteError's display uses for each code.
std::string remote_error_code_text(const wire::RemoteErrorCode& code);

// The device refused a request with an Error frame.
struct RemoteError {
  Address source;  // the answering node (the frame's src)
  std::uint16_t endpoint = 0;
  wire::RemoteErrorCode code;

  // From an Error frame's fields; the payload always yields a code (Other(0) when it is corrupt).
  static RemoteError from_error_frame(std::uint32_t src, std::uint16_t endpoint, std::span<const std::uint8_t> payload);
  bool is_retryable() const { return code.kind == wire::RemoteErrorCode::Kind::Busy; }

  std::string display() const;
  std::string debug() const;
};

// The writer dropped a frame unsent: its deadline had passed or its sender had given up.
struct ExpiredUnsent {
  std::string display() const;
  std::string debug() const { return "ExpiredUnsent"; }
};

// The inbound frame pool had no free slot (channel links); shown only in its debug form.
struct FramePoolError {
  std::string display() const { return "FramePoolError"; }
  std::string debug() const { return "FramePoolError"; }
};

// Text in double quotes with quotes, backslashes and control characters escaped, as debug forms
// print texts: the one quoting every diagnostic form shares.
using scrivanta::protocol::debug_quoted;

}  // namespace korrin::host
