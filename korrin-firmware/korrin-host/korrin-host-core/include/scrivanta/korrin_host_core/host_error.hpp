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

namespace korrin::host {

class HostError {
 public:
  using Object = std::variant<TransportError, CodecError, RemoteError, ExpiredUnsent, FramePoolError, wire::WireError,
                              OsError, UsbError, BleError, Message>;

  // Typed errors become a HostError by plain conversion, without context.
  HostError(Object object);                                         // NOLINT: implicit on purpose
  HostError(TransportError e) : HostError(Object{std::move(e)}) {}  // NOLINT
  HostError(CodecError e) : HostError(Object{std::move(e)}) {}      // NOLINT
  HostError(RemoteError e) : HostError(Object{std::move(e)}) {}     // NOLINT
  HostError(ExpiredUnsent e) : HostError(Object{e}) {}              // NOLINT
  HostError(FramePoolError e) : HostError(Object{e}) {}             // NOLINT
  HostError(wire::WireError e) : HostError(Object{e}) {}            // NOLINT
  HostError(OsError e) : HostError(Object{std::move(e)}) {}         // NOLINT
  HostError(UsbError e) : HostError(Object{std::move(e)}) {}        // NOLINT
  HostError(BleError e) : HostError(Object{std::move(e)}) {}        // NOLINT
  HostError(Message e) : HostError(Object{std::move(e)}) {}         // NOLINT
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
  if (const E* direct = std::get_if<E>(&o)) return direct;
  if constexpr (std::is_same_v<E, wire::WireError>) {
    if (auto* t = std::get_if<TransportError>(&o); t && t->kind == TransportError::Kind::Serialization) return &t->wire;
    if (auto* c = std::get_if<CodecError>(&o); c && c->kind == CodecError::Kind::Serialization) return &c->wire;
  } else if constexpr (std::is_same_v<E, BleError>) {
    if (auto* t = std::get_if<TransportError>(&o); t && t->write_error) return &*t->write_error;
  } else if constexpr (std::is_same_v<E, OsError>) {
    if (auto* c = std::get_if<CodecError>(&o); c && c->kind == CodecError::Kind::Io) return &c->io;
  }
  return nullptr;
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
