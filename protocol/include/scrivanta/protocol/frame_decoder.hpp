#pragma once

// The byte-driven core of frame reading, shared by the blocking and the coroutine readers. It
// decides everything about a frame from the bytes it is handed; the readers only move bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "scrivanta/protocol/frame.hpp"

namespace scrivanta::protocol {

class FrameDecoder {
 public:
  FrameDecoder();

  // Takes bytes of the frame being read from the front of `data` and returns how many it took. It
  // never takes a byte beyond the end of the frame, and takes nothing once a result is ready.
  std::size_t consume(std::span<const std::uint8_t> data);

  // The stream ended: a read gave no byte.
  void end_of_stream();
  // The stream's read failed.
  void stream_failed(std::error_code ec);

  // True once the frame is complete or has failed.
  bool done() const { return result_.has_value(); }

  // While the body is being read, room for its next bytes, so that a reader can read straight into
  // it; empty otherwise. The room is made only after the announced length has passed the size
  // limit, and never reaches beyond the announced length.
  std::span<std::uint8_t> body_space();
  // Records that the first `n` bytes of body_space() were filled.
  void commit_body(std::size_t n);
  // The memory held for the body being read. It grows with the bytes that arrived (at most twice
  // as much, from a first step of kBodyStepBytes), never straight to the announced length, so a
  // client that only announces a large body costs no more than what it sent.
  std::size_t body_bytes_reserved() const { return body_.capacity(); }
  // While a body is being read (its headers complete, the body not): the length its header
  // announced; 0 otherwise.
  std::size_t body_announced() const { return phase_ == Phase::Body && !done() ? body_length_ : 0; }

  static constexpr std::size_t kBodyStepBytes = std::size_t{64} << 10;

  // Hands over the result and makes the decoder ready for the next frame. Only valid when done().
  ReadFrameResult take_result();

 private:
  enum class Phase { Headers, Body };

  void header_byte(std::uint8_t b);
  void header_line_complete();
  void headers_complete();
  void finish_body();
  void fail(FrameError error);
  void reset();

  Phase phase_ = Phase::Headers;
  std::string line_;
  std::size_t header_bytes_ = 0;
  std::optional<std::uint64_t> content_length_;
  std::string body_;  // its size: the part of the body that has room so far
  std::size_t body_filled_ = 0;
  std::size_t body_length_ = 0;  // the announced length
  std::optional<ReadFrameResult> result_;
};

// The read buffer of a frame reader: bytes read from the stream and not yet taken by a frame stay
// here for the next call.
class FrameReadBuffer {
 public:
  explicit FrameReadBuffer(std::size_t capacity = kFrameReadBufferSize);

  // Gives the buffered bytes to the decoder; true when the decoder then has its result.
  bool feed(FrameDecoder& decoder);
  // Where the next read from the stream should land; only called when the buffer is empty. A body
  // remainder of at least a buffer's size is read straight into the body, as it is certain to belong
  // to the frame; anything smaller goes through the buffer so that the next frame's bytes arrive in
  // the same read.
  std::span<std::uint8_t> read_target(FrameDecoder& decoder);
  // Records the outcome of a read into `target`: `n` bytes arrived, 0 meaning the end of the stream.
  void commit(FrameDecoder& decoder, std::span<std::uint8_t> target, std::size_t n);

  std::size_t buffered() const { return end_ - begin_; }
  std::size_t capacity() const { return storage_.size(); }

 private:
  std::vector<std::uint8_t> storage_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace scrivanta::protocol
