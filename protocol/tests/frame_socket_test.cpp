// Frames over a real AF_UNIX stream socket pair, read with the blocking reader.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "frame_cases.hpp"
#include "scrivanta/protocol/frame_stream.hpp"

namespace scrivanta::protocol {
namespace {

using testing::Expected;

// Owns both descriptors, with -1 marking an end already closed. A thread from write_then_close
// uses this object, so its jthread must be declared after the pair: it is then destroyed, and
// joined, before the descriptors go.
class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::system_error(errno, std::system_category());
    reader_ = fds[0];
    writer_ = fds[1];
  }
  ~SocketPair() {
    close_writer();
    if (reader_ >= 0) ::close(reader_);
  }
  // A copy would close the same descriptor numbers a second time, perhaps after they had been
  // given to something else.
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  int reader() const { return reader_; }
  int writer() const { return writer_; }
  // Both the writing thread and the destructor call this, and the -1 turns the later call into a
  // no-op.
  void close_writer() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }
  void close_reader() {
    if (reader_ >= 0) ::close(reader_);
    reader_ = -1;
  }

  // Writes the bytes from a thread, in pieces of `piece` bytes, then closes the writing end, so that
  // the reader may block on a socket buffer smaller than the input.
  std::jthread write_then_close(std::string bytes, std::size_t piece) {
    // The thread takes the bytes by move because callers pass temporaries, but it holds the pair
    // itself only by pointer.
    return std::jthread([this, bytes = std::move(bytes), piece] {
      FdFrameSink sink(writer_);
      for (std::size_t pos = 0; pos < bytes.size(); pos += piece) {
        const auto part = std::string_view(bytes).substr(pos, piece);
        // A failed write ends the sending, and the close below still follows.
        if (!sink.write_all({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()})) break;
      }
      // Without this close a reader waiting for the end of the stream would block forever.
      close_writer();
    });
  }

 private:
  int reader_ = -1;
  int writer_ = -1;
};

// Checks one layer at a time, since reading the body is valid only once both the result and the
// optional inside it are known to hold something.
void expect_outcome(const ReadFrameResult& got, const Expected& want) {
  if (want.what == Expected::What::Error) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, want.text);
    EXPECT_EQ(got.error().kind, want.kind);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message;
  if (want.what == Expected::What::End) {
    EXPECT_FALSE(got->has_value());
  } else {
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, want.text);
  }
}

// Every case of the table, over the socket, with one-byte reads (a buffer of one byte) and with the
// service's 8192-byte buffer.
TEST(FrameSocket, EveryCaseOverASocket) {
  for (const auto& c : testing::frame_cases()) {
    for (std::size_t capacity : {std::size_t{1}, kFrameReadBufferSize}) {
      SCOPED_TRACE(c.name + " buffer " + std::to_string(capacity));
      // A fresh pair for each run keeps bytes left unread after an error out of the next case.
      SocketPair pair;
      // With pieces of 4096, the 8192-byte header block and its 2-byte body take three writes.
      auto writer = pair.write_then_close(c.input, 4096);
      FdFrameSource source(pair.reader());
      BufferedFrameReader reader(source, capacity);
      for (const auto& want : c.outcomes) {
        expect_outcome(read_frame(reader), want);
        // The fatal check only left expect_outcome, so the test has to stop here itself; the
        // writer is joined before the pair closes.
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Splits the stream on both sides at once, so no part of a header or body can count on arriving
// together with its neighbour.
TEST(FrameSocket, OneByteWritesAndOneByteReads) {
  SocketPair pair;
  auto writer = pair.write_then_close("Content-Length: 2\r\n\r\n{}Content-Length: 5\r\n\r\nhello", 1);
  FdFrameSource source(pair.reader());
  BufferedFrameReader reader(source, 1);
  expect_outcome(read_frame(reader), testing::body("{}"));
  expect_outcome(read_frame(reader), testing::body("hello"));
  expect_outcome(read_frame(reader), testing::end());
}

TEST(FrameSocket, TwoFramesInOneRead) {
  SocketPair pair;
  const std::string both = "Content-Length: 2\r\n\r\n{}Content-Length: 3\r\n\r\n[1]";
  // These 47 bytes fit in the socket's buffer, so the test can write them without a second thread.
  // The first frame takes 23 of them and the second 24.
  ASSERT_EQ(::write(pair.writer(), both.data(), both.size()), static_cast<ssize_t>(both.size()));
  FdFrameSource source(pair.reader());
  BufferedFrameReader reader(source);
  expect_outcome(read_frame(reader), testing::body("{}"));
  // The second frame came with the first read and waits in the buffer; the socket is empty.
  EXPECT_EQ(reader.buffered(), 24u);
  // The second frame is already in the reader, so closing now does not disturb it, and the third
  // read finds the end instead of blocking.
  pair.close_writer();
  expect_outcome(read_frame(reader), testing::body("[1]"));
  expect_outcome(read_frame(reader), testing::end());
}

// The bound includes the closing empty line. Pieces of 1000 do not divide 8192, so the block ends
// in the middle of the ninth write, together with the body.
TEST(FrameSocket, HeaderBlockLimit) {
  const std::string cl2 = "Content-Length: 2\r\n";
  {
    SocketPair pair;
    auto writer = pair.write_then_close(testing::header_block_of(8192, cl2) + "{}", 1000);
    FdFrameSource source(pair.reader());
    BufferedFrameReader reader(source);
    expect_outcome(read_frame(reader), testing::body("{}"));
  }
  {
    SocketPair pair;
    // A single filler byte more than above turns the accepted block into an error.
    auto writer = pair.write_then_close(testing::header_block_of(8193, cl2) + "{}", 1000);
    FdFrameSource source(pair.reader());
    BufferedFrameReader reader(source);
    expect_outcome(read_frame(reader), testing::invalid("frame headers exceed maximum size"));
  }
}

TEST(FrameSocket, BodyLimit) {
  {
    SocketPair pair;
    const std::string big(kMaxFrameBodyBytes, '7');
    // The zero-length frame behind the largest body shows that the reader takes exactly 16777216
    // bytes and none of the next header. So much data cannot wait in the socket, so the thread has
    // to send while the test reads.
    auto writer = pair.write_then_close("Content-Length: 16777216\r\n\r\n" + big + "Content-Length: 0\r\n\r\n", 65536);
    FdFrameSource source(pair.reader());
    BufferedFrameReader reader(source);
    auto got = read_frame(reader);
    // Both layers must hold a value before the double dereference below.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, big);
    expect_outcome(read_frame(reader), testing::body(""));
    expect_outcome(read_frame(reader), testing::end());
  }
  {
    SocketPair pair;
    // No body follows, so a reader that tried to fetch one would report an early end instead of
    // this error.
    auto writer = pair.write_then_close("Content-Length: 16777217\r\n\r\n", 65536);
    FdFrameSource source(pair.reader());
    BufferedFrameReader reader(source);
    expect_outcome(read_frame(reader), testing::invalid("Content-Length exceeds maximum frame size"));
  }
}

TEST(FrameSocket, ReadErrorOfTheSocketIsPassedOn) {
  SocketPair pair;
  // On an empty non-blocking socket the read fails at once instead of waiting. The writing end
  // must stay open, as a closed one would give the clean end.
  ASSERT_EQ(::fcntl(pair.reader(), F_SETFL, O_NONBLOCK), 0);
  FdFrameSource source(pair.reader());
  BufferedFrameReader reader(source);
  auto got = read_frame(reader);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, FrameErrorKind::Stream);
  EXPECT_TRUE(got.error().stream_error == std::errc::resource_unavailable_try_again);
  EXPECT_EQ(got.error().message, got.error().stream_error.message());
}

// Writing to a closed peer raises SIGPIPE by default, which ends the process, so this passes only
// where the signal is suppressed or ignored and the failure comes back as an error.
TEST(FrameSocket, WriteErrorOfTheSocketIsPassedOn) {
  SocketPair pair;
  pair.close_reader();
  FdFrameSink sink(pair.writer());
  auto result = write_frame(sink, "{}");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error() == std::errc::broken_pipe);
}

TEST(FrameSocket, WrittenFramesReadBack) {
  SocketPair pair;
  // The bodies add up to 480150 bytes, so they are sent from a thread while the test drains the
  // socket.
  std::jthread writer([&] {
    FdFrameSink sink(pair.writer());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(write_frame(sink, std::string(static_cast<std::size_t>(i) * 97, 'q')));
    pair.close_writer();
  });
  FdFrameSource source(pair.reader());
  BufferedFrameReader reader(source);
  // Lengths go from 0 to 9603 in steps of 97, so the series starts with an empty body and from the
  // 86th frame on exceeds 8192 bytes.
  for (int i = 0; i < 100; ++i)
    expect_outcome(read_frame(reader), testing::body(std::string(static_cast<std::size_t>(i) * 97, 'q')));
  expect_outcome(read_frame(reader), testing::end());
}

}  // namespace
}  // namespace scrivanta::protocol
