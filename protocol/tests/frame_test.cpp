/*
 * Checks the frame reader, the frame decoder and the frame writer against streams held in memory.
 * A table of inputs is read through a source that hands out chunks of several sizes and through
 * buffers of several capacities, so an outcome may not depend on where a read happens to end.
 * Single tests then cover the largest body, bytes kept for the next frame, stream failures and the
 * memory a half-arrived body may take. For writing, a recording sink counts the calls and can fail
 * a chosen one, and a last test reads back what was written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "frame_cases.hpp"
#include "scrivanta/protocol/frame.hpp"
#include "scrivanta/protocol/frame_decoder.hpp"
#include "scrivanta/protocol/frame_stream.hpp"

namespace scrivanta::protocol {
namespace {

using testing::Expected;
using testing::FrameCase;

// Hands out at most `chunk` bytes per read, so that every split of a frame across reads is seen.
class ChunkedSource final : public FrameSource {
 public:
  // The source keeps only a view, so the bytes must outlive it. A chunk of 0 would look like the
  // end of the stream at the first read.
  ChunkedSource(std::string_view bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> into) override {
    // Once the input is used up the third term is 0, and a read of 0 bytes is how the reader
    // learns of the end. Ten bytes with a chunk of 3 come out as 3, 3, 3, 1 and then 0.
    const std::size_t n = std::min({into.size(), chunk_, bytes_.size() - pos_});
    std::memcpy(into.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// A result has three shapes: an error, a value holding a body, and a value holding nothing, which
// is the clean end of the stream. The ASSERT macros only return from this function, so the caller
// has to look for a fatal failure itself.
void expect_outcome(const ReadFrameResult& got, const Expected& want, std::size_t call) {
  SCOPED_TRACE(::testing::Message() << "read_frame call " << call);
  switch (want.what) {
    case Expected::What::Body:
      ASSERT_TRUE(got.has_value()) << got.error().message;
      ASSERT_TRUE(got->has_value()) << "expected a body, got the end";
      EXPECT_EQ(**got, want.text);
      break;
    case Expected::What::End:
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_FALSE(got->has_value()) << "expected the end, got a body";
      break;
    case Expected::What::Error:
      ASSERT_FALSE(got.has_value()) << "expected an error";
      EXPECT_EQ(got.error().message, want.text);
      EXPECT_EQ(got.error().kind, want.kind);
      // An error in the frame's own format carries no stream error code; a default error_code
      // tests as false.
      EXPECT_FALSE(got.error().stream_error);
      break;
  }
}

class FrameReadTable : public ::testing::TestWithParam<std::tuple<FrameCase, std::size_t, std::size_t>> {};

TEST_P(FrameReadTable, YieldsTheOutcomesInOrder) {
  // The bindings refer into the parameter that the test framework holds, so the input stays alive
  // while the source views it.
  const auto& [c, chunk, capacity] = GetParam();
  ChunkedSource source(c.input, chunk);
  // One reader serves the whole case. Bytes it has read past one frame are needed for the next
  // outcome, so a new reader per call would lose them.
  BufferedFrameReader reader(source, capacity);
  for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
    expect_outcome(read_frame(reader), c.outcomes[i], i);
    // After a wrong outcome the position in the stream means nothing, and later comparisons would
    // only add noise.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The framework needs a distinct name per instance, made of letters, digits and underscores. Chunk
// 3 with capacity 16 adds "_chunk3_buffer16" to the name of the case.
std::string case_name(const ::testing::TestParamInfo<FrameReadTable::ParamType>& info) {
  const auto& [c, chunk, capacity] = info.param;
  return c.name + "_chunk" + std::to_string(chunk) + "_buffer" + std::to_string(capacity);
}

// Three chunk sizes times four capacities give twelve runs per case. With chunk 1 every byte
// boundary is a read boundary; with the largest chunk the buffer capacity or the input length
// decides instead.
INSTANTIATE_TEST_SUITE_P(Cases, FrameReadTable,
                         ::testing::Combine(::testing::ValuesIn(testing::frame_cases()),
                                            ::testing::Values(std::size_t{1}, std::size_t{3}, std::size_t{1} << 20),
                                            // A buffer beyond the header bound, too, so that a
                                            // header block past the bound can arrive whole.
                                            ::testing::Values(std::size_t{1}, std::size_t{16}, kFrameReadBufferSize,
                                                              2 * kFrameReadBufferSize)),
                         case_name);

TEST(FrameRead, LargestBodyIsAccepted) {
  std::string input = frame_header(kMaxFrameBodyBytes) + std::string(kMaxFrameBodyBytes, 'x');
  MemoryFrameSource source(input);
  BufferedFrameReader reader(source);
  auto got = read_frame(reader);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->size(), kMaxFrameBodyBytes);
  EXPECT_EQ(**got, std::string(kMaxFrameBodyBytes, 'x'));
}

TEST(FrameRead, NextFrameStaysInTheBuffer) {
  const std::string second = "Content-Length: 3\r\n\r\n[1]";
  const std::string input = "Content-Length: 2\r\n\r\n{}" + second;
  MemoryFrameSource source(input);
  BufferedFrameReader reader(source);
  auto first = read_frame(reader);
  // The first test rules out an error and the second the end of the stream; only then may the body
  // be reached with two dereferences.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "{}");
  // The whole input arrived in one read; the bytes of the second frame are kept, not lost.
  EXPECT_EQ(source.remaining(), 0u);
  EXPECT_EQ(reader.buffered(), second.size());
  auto next = read_frame(reader);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, "[1]");
}

class FailingSource final : public FrameSource {
 public:
  FailingSource(std::string_view before, std::error_code ec) : before_(before), ec_(ec) {}
  std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> into) override {
    // The error comes only after the given bytes are used up, and again on each later call.
    if (before_.empty()) return std::unexpected(ec_);
    const std::size_t n = std::min(into.size(), before_.size());
    std::memcpy(into.data(), before_.data(), n);
    before_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view before_;
  std::error_code ec_;
};

TEST(FrameRead, StreamErrorsArePassedOn) {
  const std::error_code reset = std::make_error_code(std::errc::connection_reset);
  // The stream breaks before any byte, inside the header name, and after two of four body bytes.
  // Even the first must be an error and not a clean end.
  for (std::string_view before :
       {std::string_view{}, std::string_view{"Content-Le"}, std::string_view{"Content-Length: 4\r\n\r\nab"}}) {
    SCOPED_TRACE(before);
    FailingSource source(before, reset);
    BufferedFrameReader reader(source);
    auto got = read_frame(reader);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, FrameErrorKind::Stream);
    EXPECT_EQ(got.error().stream_error, reset);
    EXPECT_EQ(got.error().message, reset.message());
  }
}

TEST(FrameRead, OversizedLengthAllocatesNoBody) {
  // The decoder refuses the length when its line completes; no body space ever appears.
  FrameDecoder decoder;
  // The announced length is 2^24 + 1. Only the header line is sent, without the blank line that
  // would close the header block, so the refusal cannot be waiting for it.
  const std::string input = "Content-Length: 16777217\r\n";
  const auto taken = decoder.consume({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
  EXPECT_EQ(taken, input.size());
  ASSERT_TRUE(decoder.done());
  EXPECT_TRUE(decoder.body_space().empty());
  EXPECT_EQ(decoder.take_result().error().message, "Content-Length exceeds maximum frame size");
}

TEST(FrameRead, BodyMemoryFollowsTheBytesThatArrived) {
  // A frame that announces the largest body and sends a few bytes of it must not make the reader
  // hold the announced size: the body grows as its bytes come in, at most to twice what arrived.
  FrameDecoder decoder;
  const auto feed = [&](std::string_view bytes) {
    return decoder.consume({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  };
  const std::string header = frame_header(kMaxFrameBodyBytes);
  const std::string start(40, 'a');
  ASSERT_EQ(feed(header + start), header.size() + start.size());
  ASSERT_FALSE(decoder.done());
  EXPECT_LE(decoder.body_bytes_reserved(), std::size_t{128} << 10);
  EXPECT_FALSE(decoder.body_space().empty());

  std::size_t sent = start.size();
  const std::string piece(std::size_t{1} << 20, 'b');
  for (int i = 0; i < 3; ++i) {
    // After the first piece 1,048,616 body bytes have arrived, so at most 2,162,768 may be
    // reserved: twice that number plus 64 KiB.
    ASSERT_EQ(feed(piece), piece.size());
    sent += piece.size();
    EXPECT_LE(decoder.body_bytes_reserved(), 2 * sent + (std::size_t{64} << 10)) << "after " << sent << " bytes";
  }
  // This relies on the largest body being longer than what was sent so far; otherwise the unsigned
  // subtraction would wrap.
  const std::string rest(kMaxFrameBodyBytes - sent, 'c');
  ASSERT_EQ(feed(rest), rest.size());
  ASSERT_TRUE(decoder.done());
  auto got = decoder.take_result();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size(), kMaxFrameBodyBytes);
  // Start, pieces and rest use different letters, so bytes lost or moved while the body grew would
  // show here.
  EXPECT_EQ(**got, start + piece + piece + piece + rest);
}

TEST(FrameRead, DecoderTakesNothingBeyondTheFrame) {
  FrameDecoder decoder;
  const std::string input = "Content-Length: 2\r\n\r\n{}Content-Length: 0\r\n\r\n";
  const auto taken = decoder.consume({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
  // The header block takes 21 bytes and the body 2; the second header must be left to the caller.
  EXPECT_EQ(taken, 23u);
  ASSERT_TRUE(decoder.done());
  // Taking the result also readies the decoder for another frame, which the next consume depends
  // on.
  EXPECT_EQ(**decoder.take_result(), "{}");
  const auto rest = std::string_view(input).substr(taken);
  EXPECT_EQ(decoder.consume({reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()}), rest.size());
  ASSERT_TRUE(decoder.done());
  // A length of 0 completes the frame without any body byte, and the result is an empty body, not
  // the end.
  EXPECT_EQ(**decoder.take_result(), "");
}

// Records the writes a frame makes, and can fail the n-th one.
class RecordingSink final : public FrameSink {
 public:
  // Calls are counted from 0, so the default of -1 matches none and the sink does not fail.
  explicit RecordingSink(int fail_at = -1) : fail_at_(fail_at) {}
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes) override {
    // The count goes up even when the call fails, and a failed call records nothing. Flushes are
    // not counted here.
    if (calls_++ == fail_at_) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  std::expected<void, std::error_code> flush() override {
    ++flushes;
    return {};
  }
  std::string written;
  int flushes = 0;

 private:
  int fail_at_;
  int calls_ = 0;
};

TEST(FrameWrite, HeaderThenBodyThenFlush) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::string body42(42, 'j');
  // The last case is one character in two bytes: the length counts bytes.
  const Case cases[] = {
      {"", "Content-Length: 0\r\n\r\n"},
      {"{}", "Content-Length: 2\r\n\r\n{}"},
      {body42, "Content-Length: 42\r\n\r\n" + body42},
      {"\xc3\xa9", "Content-Length: 2\r\n\r\n\xc3\xa9"},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    ASSERT_TRUE(write_frame(sink, c.body).has_value());
    EXPECT_EQ(sink.written, c.expected);
    EXPECT_EQ(sink.flushes, 1);
  }
  EXPECT_EQ(frame_header(42).size(), 22u);
}

TEST(FrameWrite, FailedHeaderWritesNoBody) {
  RecordingSink sink(0);
  auto result = write_frame(sink, "{}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(sink.written, "");
  EXPECT_EQ(sink.flushes, 0);

  // Write 0 is the header and write 1 the body, so here the header is already out when the failure
  // comes, and no flush may follow.
  RecordingSink body_fails(1);
  ASSERT_FALSE(write_frame(body_fails, "{}").has_value());
  EXPECT_EQ(body_fails.written, "Content-Length: 2\r\n\r\n");
  EXPECT_EQ(body_fails.flushes, 0);
}

TEST(FrameWrite, WrittenFramesReadBack) {
  std::string stream;
  StringFrameSink sink(stream);
  const std::vector<std::string> bodies = {"", "{\"jsonrpc\":\"2.0\"}", std::string(10000, 'z'), "\xe2\x82\xac"};
  for (const auto& b : bodies) ASSERT_TRUE(write_frame(sink, b));
  MemoryFrameSource source(stream);
  BufferedFrameReader reader(source);
  for (const auto& b : bodies) {
    auto got = read_frame(reader);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, b);
  }
  // After the last frame the reader reports the end as a value without a body, not as an error.
  auto last = read_frame(reader);
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->has_value());
}

}  // namespace
}  // namespace scrivanta::protocol
