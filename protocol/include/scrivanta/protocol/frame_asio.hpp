#pragma once

// Frame reading and writing for coroutines over any Boost.Asio byte stream (a Unix socket, a pipe,
// a TCP socket). The decisions about a frame are those of FrameDecoder; this only moves bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "scrivanta/protocol/frame.hpp"
#include "scrivanta/protocol/frame_decoder.hpp"

namespace scrivanta::protocol {

// Reads frames from a stream through an 8192-byte buffer. Bytes of the next frame stay buffered
// between calls, so one reader must serve one stream for its whole life. One read_frame at a time.
//
// A reader that awaits the stream itself spends no coroutine frame per frame: it takes the steps
// of read_frame in its own loop,
//
//   for (;;) {
//     if (std::optional<ReadFrameResult> frame = reader.take_buffered()) { ... continue; }
//     auto target = reader.read_target();
//     boost::system::error_code ec;
//     std::size_t n = co_await stream.async_read_some(asio::buffer(target.data(), target.size()),
//                                                     asio::redirect_error(asio::use_awaitable, ec));
//     reader.commit_read(target, n, ec);
//   }
//
// which decides exactly as read_frame does.
template <typename AsyncReadStream>
class AsyncFrameReader {
 public:
  explicit AsyncFrameReader(AsyncReadStream& stream, std::size_t capacity = kFrameReadBufferSize)
      : stream_(stream), buffer_(capacity) {}

  // One frame's body, none when the stream ended cleanly between frames, or the error. A cancelled
  // read reports the stream's operation_aborted error and leaves the stream mid-frame.
  boost::asio::awaitable<ReadFrameResult> read_frame() {
    for (;;) {
      if (std::optional<ReadFrameResult> frame = take_buffered()) co_return std::move(*frame);
      auto target = read_target();
      boost::system::error_code ec;
      const std::size_t n =
          co_await stream_.async_read_some(boost::asio::buffer(target.data(), target.size()),
                                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      commit_read(target, n, ec);
    }
  }

  // The next frame's outcome when the bytes buffered (and the reads committed) decide it; none
  // when it needs another read.
  std::optional<ReadFrameResult> take_buffered() {
    if (!buffer_.feed(decoder_)) return std::nullopt;
    return decoder_.take_result();
  }
  // Where the next read from the stream lands; only after take_buffered gave none.
  std::span<std::uint8_t> read_target() { return buffer_.read_target(decoder_); }
  // The outcome of that read: `n` bytes arrived in `target`, and the stream's error, if any.
  void commit_read(std::span<std::uint8_t> target, std::size_t n, const boost::system::error_code& ec) {
    if (n > 0) {
      buffer_.commit(decoder_, target, n);
      // Bytes that arrived with an error still count: a frame they complete is read first.
      if (!ec || buffer_.feed(decoder_)) return;
    }
    if (ec && ec != boost::asio::error::eof) {
      decoder_.stream_failed(static_cast<std::error_code>(ec));
    } else {
      // The end of the stream, or a stream that reports success with no byte, which has ended.
      buffer_.commit(decoder_, target, 0);
    }
  }

  std::size_t buffered() const { return buffer_.buffered(); }
  // While a frame's body is being read: the length its header announced; 0 otherwise.
  std::size_t body_announced() const { return decoder_.body_announced(); }

 private:
  AsyncReadStream& stream_;
  FrameReadBuffer buffer_;
  FrameDecoder decoder_;
};

// Writes one frame: the Content-Length header, then the body unchanged, in one gathered write so
// that the body never goes out without its header. Returns the stream's error, if any. Frames on
// one stream must be written one at a time.
template <typename AsyncWriteStream>
boost::asio::awaitable<std::expected<void, std::error_code>> async_write_frame(AsyncWriteStream& stream,
                                                                               std::string_view body) {
  const std::string header = frame_header(body.size());
  const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(header),
                                                         boost::asio::buffer(body.data(), body.size())};
  boost::system::error_code ec;
  co_await boost::asio::async_write(stream, buffers, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(static_cast<std::error_code>(ec));
  co_return std::expected<void, std::error_code>{};
}

}  // namespace scrivanta::protocol
