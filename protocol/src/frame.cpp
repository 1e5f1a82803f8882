/*
 * Builds frame errors by kind and the header that precedes a body; just stream errors carry a
 * system error code.
 */
#include "scrivanta/protocol/frame.hpp"

#include <fmt/format.h>

namespace scrivanta::protocol {

FrameError FrameError::invalid_data(std::string message) {
  return FrameError{FrameErrorKind::InvalidData, std::move(message), {}};
}

FrameError FrameError::unexpected_eof(std::string message) {
  return FrameError{FrameErrorKind::UnexpectedEof, std::move(message), {}};
}

FrameError FrameError::from_stream(std::error_code ec) { return FrameError{FrameErrorKind::Stream, ec.message(), ec}; }

// The size is in bytes, and the blank line ends the headers: 5 gives "Content-Length: 5\r\n\r\n".
std::string frame_header(std::size_t body_size) { return fmt::format("Content-Length: {}\r\n\r\n", body_size); }

}  // namespace scrivanta::protocol
