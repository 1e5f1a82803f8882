#pragma once

// Frame reading and writing for coroutines over any Boost.Asio byte stream (a Unix socket, a pipe,
// a TCP socket). The decisions about a frame are those of FrameDecoder; this only moves bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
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
template <typename AsyncReadStream>
class AsyncFrameReader {
 public:
  explicit AsyncFrameReader(AsyncReadStream& stream, std::size_t capacity = kFrameReadBufferSize)
      : stream_(stream), buffer_(capacity) {}

  // One frame's body, none when the stream ended cleanly between frames, or the error. A cancelled
  // read reports the stream's operation_aborted error and leaves the stream mid-frame.
  boost::asio::awaitable<ReadFrameResult> read_frame() {
    FrameDecoder decoder;
    while (!buffer_.feed(decoder)) {
      auto target = buffer_.read_target(decoder);
      boost::system::error_code ec;
      const std::size_t n =
          co_await stream_.async_read_some(boost::asio::buffer(target.data(), target.size()),
                                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (n > 0) {
        buffer_.commit(decoder, target, n);
        if (!ec) continue;
        if (buffer_.feed(decoder)) break;
      }
      if (ec == boost::asio::error::eof) {
        buffer_.commit(decoder, target, 0);
      } else if (ec) {
        decoder.stream_failed(static_cast<std::error_code>(ec));
      } else {
        // A stream that reports success with no byte has ended.
        buffer_.commit(decoder, target, 0);
      }
    }
    co_return decoder.take_result();
  }

  std::size_t buffered() const { return buffer_.buffered(); }

 private:
  AsyncReadStream& stream_;
  FrameReadBuffer buffer_;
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
