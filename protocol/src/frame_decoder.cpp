#include "scrivanta/protocol/frame_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::protocol {

namespace {

constexpr std::string_view kContentLength = "content-length";
constexpr std::size_t kLineReserve = 64;

bool equals_ascii_case_folded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Reads an unsigned 64-bit decimal number: an optional "+", then ASCII digits only, leading zeros
// allowed. The reasons are the texts callers of this protocol already match on.
std::expected<std::uint64_t, std::string_view> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::unexpected("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

// The header block as nearly every client writes it, whole at the front of `data`: the
// Content-Length line (its name in any letter case, blanks around a value of at most eight digits
// within the size limit) and the empty line, inside the header bound. Returns the block's length
// and sets `length`; 0 for anything else (another header, other white space, a sign, a longer or
// oversized value, a block cut short), which the line-at-a-time road then reads and decides, error
// texts and all. Whatever this accepts, that road accepts with the same length.
std::size_t plain_header_block(std::span<const std::uint8_t> data, std::uint64_t& length) {
  constexpr std::size_t kMostDigits = 8;  // the size limit has eight
  const std::size_t n = data.size();
  const auto* p = reinterpret_cast<const char*>(data.data());
  if (n < kContentLength.size() + 1 + 1 + 4) return 0;
  // "Content-Length:" as two words, the case bit of each letter set before comparing: that
  // matches a letter in either case and nothing else, as the case-folded comparison does, while
  // the hyphen and the colon must match exactly.
  auto word = [](const char* bytes) {
    std::uint64_t w;
    std::memcpy(&w, bytes, sizeof w);
    return w;
  };
  const std::uint64_t fold_first = word("\x20\x20\x20\x20\x20\x20\x20\x00");
  const std::uint64_t fold_second = word("\x20\x20\x20\x20\x20\x20\x00\x00");
  const std::uint64_t keep_second = word("\xff\xff\xff\xff\xff\xff\xff\x00");
  if ((word(p) | fold_first) != word("content-") ||
      ((word(p + 8) | fold_second) & keep_second) != (word("length:\x00") & keep_second)) {
    return 0;
  }
  std::size_t i = kContentLength.size() + 1;
  while (i < n && p[i] == ' ') ++i;
  const std::size_t digits = i;
  std::uint64_t value = 0;
  while (i < n && i - digits < kMostDigits && p[i] >= '0' && p[i] <= '9')
    value = value * 10 + static_cast<std::uint64_t>(p[i++] - '0');
  if (i == digits || value > kMaxFrameBodyBytes) return 0;
  while (i < n && p[i] == ' ') ++i;
  if (n - i < 4 || std::memcmp(p + i, "\r\n\r\n", 4) != 0 || i + 4 > kMaxFrameHeaderBytes) return 0;
  length = value;
  return i + 4;
}

}  // namespace

FrameDecoder::FrameDecoder() = default;

void FrameDecoder::fail(FrameError error) { result_.emplace(std::unexpect, std::move(error)); }

void FrameDecoder::reset() {
  phase_ = Phase::Headers;
  line_.clear();
  header_bytes_ = 0;
  content_length_.reset();
  body_.clear();
  body_.shrink_to_fit();
  body_filled_ = 0;
  body_length_ = 0;
  result_.reset();
}

std::size_t FrameDecoder::consume(std::span<const std::uint8_t> data) {
  std::size_t taken = 0;
  while (taken < data.size() && !done()) {
    if (phase_ == Phase::Headers && header_bytes_ == 0) {
      std::uint64_t length = 0;
      if (const std::size_t block = plain_header_block(data.subspan(taken), length)) {
        header_bytes_ = block;
        taken += block;
        content_length_ = length;
        headers_complete();
        continue;
      }
    }
    if (phase_ == Phase::Headers) {
      // A header line at a time: the bytes up to the next line feed go into the line together,
      // which decides exactly as taking them one by one would (only a line feed can end a line,
      // and the byte past the header bound is the one that fails), without a call per byte on
      // every message's way in.
      const std::uint8_t* from = data.data() + taken;
      const std::size_t rest = data.size() - taken;
      const auto* feed = static_cast<const std::uint8_t*>(std::memchr(from, '\n', rest));
      const std::size_t run = feed ? static_cast<std::size_t>(feed - from) + 1 : rest;
      const std::size_t room = kMaxFrameHeaderBytes - header_bytes_;
      if (line_.capacity() < kLineReserve) line_.reserve(kLineReserve);
      if (run > room) {
        line_.append(reinterpret_cast<const char*>(from), room);
        header_bytes_ += room;
        taken += room;
        header_byte(data[taken]);  // past the bound: fails
        ++taken;
        continue;
      }
      line_.append(reinterpret_cast<const char*>(from), run);
      header_bytes_ += run;
      taken += run;
      const std::size_t n = line_.size();
      if (feed && n >= 2 && line_[n - 2] == '\r') header_line_complete();
    } else if (body_filled_ == 0 && data.size() - taken >= body_length_) {
      // The whole body is here (nearly always, for a message that arrived in one read): one copy
      // into a body of its own size.
      body_.assign(reinterpret_cast<const char*>(data.data()) + taken, body_length_);
      taken += body_length_;
      body_filled_ = body_length_;
      finish_body();
    } else {
      auto space = body_space();
      const std::size_t n = std::min(space.size(), data.size() - taken);
      std::memcpy(space.data(), data.data() + taken, n);
      taken += n;
      commit_body(n);
    }
  }
  return taken;
}

void FrameDecoder::header_byte(std::uint8_t b) {
  ++header_bytes_;
  if (header_bytes_ > kMaxFrameHeaderBytes) {
    fail(FrameError::invalid_data("frame headers exceed maximum size"));
    return;
  }
  line_.push_back(static_cast<char>(b));
  const std::size_t n = line_.size();
  if (n >= 2 && line_[n - 2] == '\r' && line_[n - 1] == '\n') header_line_complete();
}

void FrameDecoder::header_line_complete() {
  std::string_view line(line_.data(), line_.size() - 2);
  if (line.empty()) {
    headers_complete();
    return;
  }
  if (auto bad = validate_utf8(line)) {
    fail(FrameError::invalid_data(bad->message()));
    return;
  }
  const auto colon = line.find(':');
  if (colon == kContentLength.size() && equals_ascii_case_folded(line.substr(0, colon), kContentLength)) {
    const auto value = trim_unicode_white_space(line.substr(colon + 1));
    auto parsed = parse_u64(value);
    if (!parsed) {
      fail(FrameError::invalid_data(std::string("invalid Content-Length: ").append(parsed.error())));
      return;
    }
    // Refuse at once, so that no later header and no body allocation follows an oversized length.
    if (*parsed > kMaxFrameBodyBytes) {
      fail(FrameError::invalid_data("Content-Length exceeds maximum frame size"));
      return;
    }
    content_length_ = *parsed;
  }
  line_.clear();
}

void FrameDecoder::headers_complete() {
  line_.clear();
  if (!content_length_) {
    fail(FrameError::invalid_data("missing Content-Length"));
    return;
  }
  phase_ = Phase::Body;
  body_length_ = static_cast<std::size_t>(*content_length_);
  body_filled_ = 0;
  body_.clear();
  if (body_length_ == 0) finish_body();
}

std::span<std::uint8_t> FrameDecoder::body_space() {
  if (phase_ != Phase::Body || done()) return {};
  if (body_filled_ == body_.size()) {
    // Room for the next bytes, doubling with what arrived: the announced length alone buys
    // nothing, and a body that does arrive costs few copies.
    const std::size_t room = std::min(body_length_, std::max(body_.size() * 2, kBodyStepBytes));
    body_.reserve(room);
    body_.resize(room);
  }
  return {reinterpret_cast<std::uint8_t*>(body_.data()) + body_filled_, body_.size() - body_filled_};
}

void FrameDecoder::commit_body(std::size_t n) {
  body_filled_ += n;
  if (body_filled_ == body_length_) finish_body();
}

void FrameDecoder::finish_body() {
  if (auto bad = validate_utf8(body_)) {
    fail(FrameError::invalid_data(bad->message()));
    return;
  }
  result_.emplace(std::in_place, std::move(body_));
}

void FrameDecoder::end_of_stream() {
  if (done()) return;
  if (phase_ == Phase::Body) {
    fail(FrameError::unexpected_eof("early eof"));
  } else if (!line_.empty() || content_length_) {
    fail(FrameError::unexpected_eof("EOF in headers"));
  } else {
    result_.emplace(std::in_place);  // the clean end: no frame
  }
}

void FrameDecoder::stream_failed(std::error_code ec) {
  if (done()) return;
  fail(FrameError::from_stream(ec));
}

ReadFrameResult FrameDecoder::take_result() {
  ReadFrameResult result = std::move(*result_);
  reset();
  return result;
}

FrameReadBuffer::FrameReadBuffer(std::size_t capacity) : storage_(std::max<std::size_t>(capacity, 1)) {}

bool FrameReadBuffer::feed(FrameDecoder& decoder) {
  if (begin_ < end_) {
    begin_ += decoder.consume(std::span<const std::uint8_t>(storage_.data() + begin_, end_ - begin_));
    if (begin_ == end_) begin_ = end_ = 0;
  }
  return decoder.done();
}

std::span<std::uint8_t> FrameReadBuffer::read_target(FrameDecoder& decoder) {
  auto body = decoder.body_space();
  if (body.size() >= storage_.size()) return body;
  return {storage_.data(), storage_.size()};
}

void FrameReadBuffer::commit(FrameDecoder& decoder, std::span<std::uint8_t> target, std::size_t n) {
  if (n == 0) {
    decoder.end_of_stream();
  } else if (target.data() == storage_.data()) {
    begin_ = 0;
    end_ = n;
  } else {
    decoder.commit_body(n);
  }
}

}  // namespace scrivanta::protocol
