#pragma once
// The single error type of the JSON engine: one message, plus a text position when the
// error comes from reading text.

#include <cstddef>
#include <string>
#include <utility>

namespace scrivanta::protocol::json {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::size_t line, std::size_t column)
      : message_(std::move(message)), line_(line), column_(column) {}

  // The message without the position ("missing field `mode`").
  const std::string& message() const { return message_; }
  // 1-based line and the column of the last consumed byte of that line; line 0 = no position.
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  bool has_position() const { return line_ != 0; }
  void set_position(std::size_t line, std::size_t column) {
    line_ = line;
    column_ = column;
  }

  // The display text: the message, then " at line L column C" when positioned.
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

}  // namespace scrivanta::protocol::json
