/*
 * Builds IoError values from errno numbers, pairing a portable kind for decisions with the
 * system's text for people.
 */
#include "scrivanta/platform/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace scrivanta::platform {

IoErrorKind io_error_kind_from_errno(int e) {
  switch (e) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case ENOTSUP: return IoErrorKind::Unsupported;
    default: return IoErrorKind::Other;
  }
}

std::string os_error_text(int e) {
  // fmt::format copies the text before `buffer` goes out of scope. On Linux, ENOENT gives "No such
  // file or directory (os error 2)".
  char buffer[256];
  // GNU strerror_r returns the text, possibly not in `buffer`.
  const char* text = strerror_r(e, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, e);
}

IoError IoError::from_errno(int e) { return IoError{io_error_kind_from_errno(e), e, os_error_text(e)}; }

IoError IoError::from_errno(int e, std::string_view context) {
  return IoError{io_error_kind_from_errno(e), e, fmt::format("{}: {}", context, os_error_text(e))};
}

// Only the text grows; kind and number are carried over, so callers can still branch on them after
// several layers have added context.
IoError IoError::wrapped(std::string_view prefix) const {
  return IoError{kind, os_error, fmt::format("{}: {}", prefix, text)};
}

}  // namespace scrivanta::platform
