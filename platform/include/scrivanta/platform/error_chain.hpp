#pragma once
// An error as a chain of messages, one per layer, outermost first, ending in the root cause: what
// a start step or a method family answers when it cannot go on.
//
//   return std::unexpected(ErrorChain::io(e).context("Couldn’t load /home/u/.config/x.json"));
//   error.text();     // "Couldn’t load /home/u/.config/x.json" (the outermost message)
//   error.report();   // the message, then "Caused by:" and every cause, one per line
//
// The already-running error is a kind of its own, recognised by kind at the top of the chain.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/platform/platform_errors.hpp"

namespace scrivanta::platform {

class ErrorChain {
 public:
  enum class Kind { Message, Io, AlreadyRunning };

  static ErrorChain message(std::string text);
  static ErrorChain io(IoError error);
  // "another scrivanta-plexod of this instance is already running: <io text>".
  static ErrorChain already_running(IoError error);
  // The platform error's chain, link by link.
  static ErrorChain from_source(const ErrorSource& source);

  // This error as the cause of a new outermost message.
  ErrorChain context(std::string text) const&;
  ErrorChain context(std::string text) &&;

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const ErrorChain* cause() const { return cause_.get(); }
  const std::optional<IoError>& io_error() const { return io_; }
  // The message of the last link.
  const std::string& root_text() const;
  // The outermost message, then "\n\nCaused by:" and each cause on its own indented line.
  std::string report() const;

 private:
  Kind kind_ = Kind::Message;
  std::string text_;
  std::optional<IoError> io_;
  std::shared_ptr<const ErrorChain> cause_;
};

template <typename T>
using ChainResult = std::expected<T, ErrorChain>;

// The reason the start-failure record carries: the outermost message, followed by ": " and the
// root cause unless the outermost message already ends with the root cause's text.
std::string start_failure_reason(const ErrorChain& error);

// "Couldn’t load <path>": the outermost message when a file the start reads cannot be loaded.
std::string couldnt_load(const std::filesystem::path& path);

}  // namespace scrivanta::platform
