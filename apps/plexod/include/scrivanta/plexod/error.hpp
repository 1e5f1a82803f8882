#pragma once
// Errors of the service program: a message per layer, outermost first, ending in the root cause.
//
//   return std::unexpected(Error::io(e).context("Couldn’t load /home/u/.config/x.json"));
//   error.text();     // "Couldn’t load /home/u/.config/x.json" (the outermost message)
//   error.report();   // the message, then "Caused by:" and every cause, one per line
//
// The already-running error is a kind of its own, recognised by kind at the top of the chain.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/platform/platform_errors.hpp"

namespace scrivanta::plexod {

class Error {
 public:
  enum class Kind { Message, Io, AlreadyRunning };

  static Error message(std::string text);
  static Error io(platform::IoError error);
  // "another scrivanta-plexod of this instance is already running: <io text>".
  static Error already_running(platform::IoError error);
  // The platform error's chain, link by link.
  static Error from_source(const platform::ErrorSource& source);

  // This error as the cause of a new outermost message.
  Error context(std::string text) const&;
  Error context(std::string text) &&;

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  const std::optional<platform::IoError>& io_error() const { return io_; }
  // The message of the last link.
  const std::string& root_text() const;
  // The outermost message, then "\n\nCaused by:" and each cause on its own indented line.
  std::string report() const;

 private:
  Kind kind_ = Kind::Message;
  std::string text_;
  std::optional<platform::IoError> io_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The reason the start-failure record carries: the outermost message, followed by ": " and the
// root cause unless the outermost message already ends with the root cause's text.
std::string start_failure_reason(const Error& error);

}  // namespace scrivanta::plexod
