// Frames over a Boost.Asio Unix stream socket pair, read and written by coroutines.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "frame_cases.hpp"
#include "scrivanta/protocol/frame_asio.hpp"

namespace scrivanta::protocol {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using testing::Expected;

// The result has three layers: got tells success from error, *got tells a frame from the clean end
// of the stream, and **got is the body. A failed ASSERT returns from this function only, so a
// caller that must stop has to ask HasFatalFailure afterwards. The error kind is compared only
// when an error is expected.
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

// How the reader takes its frames: by read_frame, or by its steps in the caller's own loop.
enum class Reading { ReadFrame, Steps };

// Runs a writer and a reader coroutine on one io_context until both finish. The writer sends the
// bytes in pieces of `piece` bytes, then closes its end.
void run_pair(const std::string& bytes, std::size_t piece, std::size_t capacity, const std::vector<Expected>& outcomes,
              Reading reading = Reading::ReadFrame) {
  // Both coroutines run on the thread that calls io.run(), so they share the locals below by
  // reference without locks. Those locals must stay alive until run() returns.
  asio::io_context io;
  Socket reader_socket(io), writer_socket(io);
  asio::local::connect_pair(reader_socket, writer_socket);
  bool reader_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // substr clamps the last piece, so 5 bytes with a piece of 2 go out as 2, 2 and 1. A piece
        // of 0 would never advance.
        for (std::size_t pos = 0; pos < bytes.size(); pos += piece) {
          const auto part = std::string_view(bytes).substr(pos, piece);
          boost::system::error_code ec;
          co_await asio::async_write(writer_socket, asio::buffer(part.data(), part.size()),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        // Closing gives the reader its end of stream, on which both the clean end and the early
        // end outcomes depend.
        writer_socket.close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        AsyncFrameReader<Socket> reader(reader_socket, capacity);
        // One reader serves all the outcomes, because bytes read past one frame stay with it for
        // the next.
        for (const auto& want : outcomes) {
          std::optional<ReadFrameResult> got;
          if (reading == Reading::ReadFrame) {
            got = co_await reader.read_frame();
          } else {
            // An empty optional from take_buffered means that the bytes at hand settle no outcome
            // yet. One read then fills the target and commit_read is told its count and error, in
            // that order, before asking again. The error is handed over rather than thrown, so the
            // end of the stream also becomes an outcome.
            while (!(got = reader.take_buffered())) {
              auto target = reader.read_target();
              boost::system::error_code ec;
              const std::size_t n = co_await reader_socket.async_read_some(
                  asio::buffer(target.data(), target.size()), asio::redirect_error(asio::use_awaitable, ec));
              reader.commit_read(target, n, ec);
            }
          }
          expect_outcome(*got, want);
          // A coroutine cannot use the plain return inside the ASSERT macros, so the fatal checks
          // sit in expect_outcome and the loop leaves by this test.
          if (::testing::Test::HasFatalFailure()) break;
        }
        // The detached token drops exceptions, so this flag is what reveals a reader that threw or
        // never got to the end of its loop.
        reader_done = true;
        // A writer still sending after an error fails on the closed socket instead of waiting for
        // room that never comes.
        reader_socket.close();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(reader_done);
}

// Each case runs four times. One-byte pieces put a write boundary at every position, while 65536
// exceeds every input in the table, so the whole stream goes out in one write.
TEST(FrameAsio, EveryCase) {
  for (const auto& c : testing::frame_cases()) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{65536}}) {
      for (Reading reading : {Reading::ReadFrame, Reading::Steps}) {
        SCOPED_TRACE(c.name + " piece " + std::to_string(piece) +
                     (reading == Reading::Steps ? " in steps" : " by read_frame"));
        run_pair(c.input, piece, kFrameReadBufferSize, c.outcomes, reading);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The 49 input bytes fit in one write of 64, so here the splitting comes from the reader's
// one-byte capacity.
TEST(FrameAsio, OneByteReads) {
  for (Reading reading : {Reading::ReadFrame, Reading::Steps}) {
    run_pair("Content-Length: 2\r\n\r\n{}Content-Length: 5\r\n\r\nhello", 64, 1,
             {testing::body("{}"), testing::body("hello"), testing::end()}, reading);
  }
}

// A body of exactly the limit passes. One byte more is refused from the header alone, with no body
// ever sent.
TEST(FrameAsio, BodyLimit) {
  const std::string big(kMaxFrameBodyBytes, 'b');
  run_pair(frame_header(big.size()) + big, 1 << 20, kFrameReadBufferSize, {testing::body(big), testing::end()});
  run_pair("Content-Length: 16777217\r\n\r\n", 1 << 20, kFrameReadBufferSize,
           {testing::invalid("Content-Length exceeds maximum frame size")});
}

TEST(FrameAsio, WrittenFramesReadBack) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  const std::vector<std::string> bodies = {"", "{}", std::string(100000, 'w'), "\xf0\x9f\x98\x80"};
  std::vector<std::string> got;
  bool end_seen = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const auto& body : bodies) {
          auto ok = co_await async_write_frame(a, body);
          EXPECT_TRUE(ok.has_value());
        }
        a.close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        AsyncFrameReader<Socket> reader(b);
        while (true) {
          auto frame = co_await reader.read_frame();
          if (!frame) {
            ADD_FAILURE() << frame.error().message;
            break;
          }
          // This tests the optional and not the string, so the empty first body counts as a frame
          // and does not end the loop.
          if (!*frame) {
            end_seen = true;
            break;
          }
          got.push_back(std::move(**frame));
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, bodies);
  EXPECT_TRUE(end_seen);
}

TEST(FrameAsio, StreamErrorsArePassedOn) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  // With the peer gone before anything is sent, the write below has to fail.
  b.close();
  std::optional<std::expected<void, std::error_code>> written;
  std::optional<ReadFrameResult> read;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        written = co_await async_write_frame(a, std::string(1 << 20, 'x'));
        // A closed socket fails its reads with the socket's own error, not with the clean end.
        a.close();
        AsyncFrameReader<Socket> reader(a);
        read = co_await reader.read_frame();
      },
      asio::detached);
  io.run();
  // The coroutine stores its results in outer optionals, so the fatal checks can run here, in an
  // ordinary function. An empty one means the coroutine ended before that step.
  ASSERT_TRUE(written.has_value());
  ASSERT_FALSE(written->has_value());
  EXPECT_TRUE(written->error() == std::errc::broken_pipe) << written->error().message();
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->has_value());
  EXPECT_EQ(read->error().kind, FrameErrorKind::Stream);
  EXPECT_TRUE(read->error().stream_error);
  EXPECT_EQ(read->error().message, read->error().stream_error.message());
}

}  // namespace
}  // namespace scrivanta::protocol
