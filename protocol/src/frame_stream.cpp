/*
 * Moves frames over file descriptors and memory. Reading alternates between feeding buffered bytes
 * to a decoder and asking the source for more; writing sends header, then body, then flushes.
 */
#include "scrivanta/protocol/frame_stream.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "scrivanta/runtime/try.hpp"

namespace scrivanta::protocol {

std::expected<std::size_t, std::error_code> FdFrameSource::read_some(std::span<std::uint8_t> into) {
  while (true) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal came before any byte was read, so try again.
    if (errno == EINTR) continue;
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

// Returns 0 once the bytes are used up, which the read buffer takes as the end of the stream.
std::expected<std::size_t, std::error_code> MemoryFrameSource::read_some(std::span<std::uint8_t> into) {
  const std::size_t n = std::min(into.size(), bytes_.size() - pos_);
  std::memcpy(into.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

// The decoder lives for one frame, but the buffer belongs to the reader, so bytes read past this
// frame wait there for the next call.
ReadFrameResult read_frame(BufferedFrameReader& reader) {
  FrameDecoder decoder;
  while (!reader.buffer_.feed(decoder)) {
    auto target = reader.buffer_.read_target(decoder);
    auto n = reader.source_.read_some(target);
    if (!n) {
      decoder.stream_failed(n.error());
      break;
    }
    reader.buffer_.commit(decoder, target, *n);
  }
  return decoder.take_result();
}

std::expected<void, std::error_code> FdFrameSink::write_all(std::span<const std::uint8_t> bytes) {
  // Starts with send, as MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; the
  // first ENOTSOCK switches to write for the rest.
  bool socket = true;
  while (!bytes.empty()) {
    ssize_t n =
        socket ? ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) : ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    // A write may be partial: 4 of 10 bytes leaves 6 for the next round.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> StringFrameSink::write_all(std::span<const std::uint8_t> bytes) {
  out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

namespace {
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

std::expected<void, std::error_code> write_frame(FrameSink& stream, std::string_view body) {
  const std::string header = frame_header(body.size());
  SCRIVANTA_TRY(stream.write_all(as_bytes(header)));
  SCRIVANTA_TRY(stream.write_all(as_bytes(body)));
  return stream.flush();
}

}  // namespace scrivanta::protocol
