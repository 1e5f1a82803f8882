#pragma once

// The error value every fallible operation of the host library returns: the error it was made
// from, the context texts callers added (outermost last), and a backtrace when backtraces are on
// (SCRIVANTA_BACKTRACE=1 in the environment). It is one pointer wide and moves between threads.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scrivanta/korrin_host_core/typed_errors.hpp"
#include "scrivanta/korrin_wire/wire_error.hpp"
#include "scrivanta/protocol/error_cases.hpp"

namespace korrin::host {

namespace host_error {
// A wire codec's error as a case of its own: shown by its message, debugged by its name.
struct Wire {
  wire::WireError error;
  std::string display() const { return std::string(wire::message(error)); }
  std::string debug() const { return std::string(wire::name(error)); }
};
}  // namespace host_error

class HostError {
 public:
  // The error the value was made from: one case per typed error, each showing its own text.
  struct Object
      : scrivanta::protocol::ErrorCases<TransportError, CodecError, RemoteError, ExpiredUnsent, FramePoolError,
                                        host_error::Wire, OsError, UsbError, BleError, Message> {
    // The case's debug form.
    std::string debug() const;
  };

  // Typed errors become a HostError by plain conversion, without context.
  HostError(Object object);                                                 // NOLINT: implicit on purpose
  HostError(TransportError e) : HostError(Object{std::move(e)}) {}          // NOLINT
  HostError(CodecError e) : HostError(Object{std::move(e)}) {}              // NOLINT
  HostError(RemoteError e) : HostError(Object{std::move(e)}) {}             // NOLINT
  HostError(ExpiredUnsent e) : HostError(Object{e}) {}                      // NOLINT
  HostError(FramePoolError e) : HostError(Object{e}) {}                     // NOLINT
  HostError(wire::WireError e) : HostError(Object{host_error::Wire{e}}) {}  // NOLINT
  HostError(OsError e) : HostError(Object{std::move(e)}) {}                 // NOLINT
  HostError(UsbError e) : HostError(Object{std::move(e)}) {}                // NOLINT
  HostError(BleError e) : HostError(Object{std::move(e)}) {}                // NOLINT
  HostError(Message e) : HostError(Object{std::move(e)}) {}                 // NOLINT
  HostError(HostError&&) noexcept;
  HostError& operator=(HostError&&) noexcept;
  HostError(const HostError& other);
  HostError& operator=(const HostError& other);
  ~HostError();

  // Adds a context text; the backtrace of the wrapped value is kept.
  HostError context(std::string text) &&;
  HostError& add_context(std::string text);

  // The outermost text: the last context added, or the object's own display.
  std::string display() const;
  // Every text of the chain joined with ": ", outermost first.
  std::string full_display() const;
  // The texts of the chain, outermost first: contexts, the object, then the object's sources.
  std::vector<std::string> chain() const;
  std::string debug() const;

  const Object& object() const;
  const std::vector<std::string>& contexts() const;
  // The captured backtrace as text, one frame per line; none when backtraces are off.
  std::optional<std::string> backtrace() const;

  // The typed error E wherever it sits in the chain (as the object or as its source), or null.
  template <class E>
  const E* find() const;

 private:
  struct Inner;
  std::unique_ptr<Inner> inner_;
};

template <class E>
const E* HostError::find() const {
  const Object& o = object();
  if constexpr (std::is_same_v<E, wire::WireError>) {
    if (auto* w = o.get_if<host_error::Wire>()) return &w->error;
    if (auto* t = o.get_if<TransportError>(); t && t->kind == TransportError::Kind::Serialization) return &t->wire;
    if (auto* c = o.get_if<CodecError>(); c && c->kind == CodecError::Kind::Serialization) return &c->wire;
    return nullptr;
  } else {
    if (const E* direct = o.template get_if<E>()) return direct;
    if constexpr (std::is_same_v<E, BleError>) {
      if (auto* t = o.get_if<TransportError>(); t && t->write_error) return &*t->write_error;
    } else if constexpr (std::is_same_v<E, OsError>) {
      if (auto* c = o.get_if<CodecError>(); c && c->kind == CodecError::Kind::Io) return &c->io;
    }
    return nullptr;
  }
}

namespace error {

// Context text over a codec error ("Primary response did not parse — ..." over DeserializeBadCrc).
HostError with_context(wire::WireError error, std::string_view text);
// Context text over a USB client error ("Failed to open USB device").
HostError usb_context(UsbError error, std::string_view text);
HostError usb_context_formatted(UsbError error, std::string text);
// "Failed to read USB active configuration" over the client's error.
HostError active_configuration_error(UsbError error);
// "timed out awaiting the motor's outcome".
HostError from_literal();

}  // namespace error

}  // namespace korrin::host
