#pragma once

// Blocking frame reading and writing over a file descriptor or in-memory bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "scrivanta/protocol/frame.hpp"
#include "scrivanta/protocol/frame_decoder.hpp"

namespace scrivanta::protocol {

// The readable side of a byte stream, unbuffered.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Reads at most into.size() bytes; 0 means the end of the stream. Only called with a non-empty
  // span.
  virtual std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> into) = 0;
};

// Reads a file descriptor that the caller keeps open (and closes). Interrupted reads are retried.
class FdFrameSource final : public FrameSource {
 public:
  explicit FdFrameSource(int fd) : fd_(fd) {}
  std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> into) override;

 private:
  int fd_;
};

// Reads bytes the caller keeps alive, then reports the end of the stream.
class MemoryFrameSource final : public FrameSource {
 public:
  explicit MemoryFrameSource(std::string_view bytes) : bytes_(bytes) {}
  std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> into) override;
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// A source read through a buffer; bytes read beyond one frame stay here for the next read_frame.
class BufferedFrameReader {
 public:
  explicit BufferedFrameReader(FrameSource& source, std::size_t capacity = kFrameReadBufferSize)
      : source_(source), buffer_(capacity) {}

  std::size_t buffered() const { return buffer_.buffered(); }

  friend ReadFrameResult read_frame(BufferedFrameReader& reader);

 private:
  FrameSource& source_;
  FrameReadBuffer buffer_;
};

// Reads exactly one frame: its body, none when the stream ended cleanly before a frame began, or
// the error.
ReadFrameResult read_frame(BufferedFrameReader& reader);

// The writable side of a byte stream.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<void, std::error_code> flush() = 0;
};

// Writes a file descriptor that the caller keeps open. On a socket a closed peer is reported as an
// error (EPIPE) instead of raising SIGPIPE. Interrupted writes are retried.
class FdFrameSink final : public FrameSink {
 public:
  explicit FdFrameSink(int fd) : fd_(fd) {}
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes) override;
  std::expected<void, std::error_code> flush() override { return {}; }

 private:
  int fd_;
};

// Appends to a string the caller owns.
class StringFrameSink final : public FrameSink {
 public:
  explicit StringFrameSink(std::string& out) : out_(out) {}
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes) override;
  std::expected<void, std::error_code> flush() override { return {}; }

 private:
  std::string& out_;
};

// Writes the header "Content-Length: <n>" with CR LF CR LF, then the body unchanged, then flushes.
// Returns the first error of the stream; when the header fails, the body is not written. Frames
// sharing one stream must be written one at a time.
std::expected<void, std::error_code> write_frame(FrameSink& stream, std::string_view body);

}  // namespace scrivanta::protocol
