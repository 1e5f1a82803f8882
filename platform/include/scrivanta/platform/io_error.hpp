#pragma once
// An I/O failure as the platform layer reports it: a kind callers can branch on, the OS error
// number when there was one, and the display text.

#include <string>
#include <string_view>

namespace scrivanta::platform {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  Interrupted,
  WriteZero,
  Unsupported,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_error = 0;  // errno value, 0 when the error did not come from the OS
  std::string text;

  const std::string& message() const { return text; }

  // "<strerror text> (os error N)", with the kind derived from the errno value.
  static IoError from_errno(int error_number);
  // The same kind and number, the text prefixed by `context` and ": ".
  static IoError from_errno(int error_number, std::string_view context);
  static IoError custom(IoErrorKind kind, std::string text) { return IoError{kind, 0, std::move(text)}; }

  // A copy of this error whose text is "<prefix>: <text>"; kind and number are kept.
  IoError wrapped(std::string_view prefix) const;
};

IoErrorKind io_error_kind_from_errno(int error_number);
std::string os_error_text(int error_number);

}  // namespace scrivanta::platform
