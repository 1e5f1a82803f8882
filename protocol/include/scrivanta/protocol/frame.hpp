#pragma once

// Header-framed messages on a byte stream: a block of header lines ending in an empty line, of
// which only Content-Length has a meaning, then exactly that many bytes of UTF-8 text.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace scrivanta::protocol {

// Both limits are inclusive. The header limit counts every byte before the body, the closing empty
// line included.
inline constexpr std::size_t kMaxFrameHeaderBytes = 8192;
inline constexpr std::size_t kMaxFrameBodyBytes = std::size_t{1} << 24;  // 16 MiB
// Header bytes are examined one at a time, so streams are read through a buffer of this size.
inline constexpr std::size_t kFrameReadBufferSize = 8192;

enum class FrameErrorKind {
  InvalidData,    // the bytes do not form a valid frame
  UnexpectedEof,  // the stream ended inside a frame
  Stream,         // the stream's own read or write failed; see FrameError::stream_error
};

struct FrameError {
  FrameErrorKind kind = FrameErrorKind::InvalidData;
  std::string message;
  std::error_code stream_error;  // set only for FrameErrorKind::Stream

  static FrameError invalid_data(std::string message);
  static FrameError unexpected_eof(std::string message);
  static FrameError from_stream(std::error_code ec);

  bool operator==(const FrameError&) const = default;
};

// What one read_frame call yields: the body text, none for a stream that ended cleanly between
// frames, or the error. After an error the stream is no longer at a frame boundary and must not be
// read further.
using ReadFrameResult = std::expected<std::optional<std::string>, FrameError>;

// The header block write_frame puts before a body of `body_size` bytes:
// "Content-Length: <n>\r\n\r\n".
std::string frame_header(std::size_t body_size);

}  // namespace scrivanta::protocol
