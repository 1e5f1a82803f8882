/*
 * Builds the client's error values, one factory function per way an error can arise, and turns
 * them into text. A factory fills just the members its kind needs and display() picks what to show
 * by the kind, so both have to change together when a kind is added.
 */
#include "scrivanta/ipc_client/client_error.hpp"

#include <fmt/format.h>

namespace scrivanta::ipc_client {

ClientError ClientError::io(std::error_code code) {
  ClientError e(Kind::Io, code.message());
  e.code_ = code;
  return e;
}

// For a caller whose wording says more than the code's own message, as with a frame that ends
// early.
ClientError ClientError::io(std::error_code code, std::string text) {
  ClientError e(Kind::Io, std::move(text));
  e.code_ = code;
  return e;
}

ClientError ClientError::json(const protocol::json::Error& error) { return ClientError(Kind::Json, error.text()); }

ClientError ClientError::json(std::string text) { return ClientError(Kind::Json, std::move(text)); }

ClientError ClientError::daemon(protocol::JsonRpcError error) {
  // The text stays empty, as display() takes the code and message from daemon_.
  ClientError e(Kind::Daemon, {});
  e.daemon_ = std::move(error);
  return e;
}

ClientError ClientError::incompatible(std::string client_version, std::string min, std::string max) {
  // The client's version travels in the general text member, where display() picks it up.
  ClientError e(Kind::Incompatible, std::move(client_version));
  e.min_ = std::move(min);
  e.max_ = std::move(max);
  return e;
}

ClientError ClientError::unexpected(std::string text) { return ClientError(Kind::Unexpected, std::move(text)); }

std::string ClientError::display() const {
  switch (kind_) {
    case Kind::Io: return "io: " + text_;
    case Kind::Json: return "json: " + text_;
    case Kind::Daemon: return fmt::format("daemon returned error: {} {}", daemon_.code, daemon_.message);
    case Kind::Incompatible:
      return fmt::format(
          "client version {} is incompatible with daemon (supports {}..={}); restart Plexo to apply update", text_,
          min_, max_);
    case Kind::Unexpected: break;
  }
  return "unexpected: " + text_;
}

}  // namespace scrivanta::ipc_client
