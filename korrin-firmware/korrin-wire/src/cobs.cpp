/*
 * Converts between raw frames and COBS, in which a zero byte appears only as a delimiter.
 * cobs_encode stuffs one frame, and cobs_frame puts a zero on each side of that result;
 * cobs_decode reverses one complete stuffed frame that carries no delimiters. CobsStreamDecoder
 * does the same one byte at a time, keeping its place in the current run between calls to push and
 * storing output in out_.
 */
#include "scrivanta/korrin_wire/cobs.hpp"

#include <cstring>

#include <fmt/format.h>

namespace korrin::wire {

std::string CobsError::message() const {
  switch (kind) {
    case Kind::EmptyFrame: return "empty input frame";
    case Kind::InvalidFrame:
      return fmt::format("frame with invalid format, written {} to decoded buffer", decoded_bytes);
    case Kind::DestBufTooSmall: return "target buffer too small";
  }
  return "target buffer too small";
}

std::expected<std::span<std::uint8_t>, std::monostate> cobs_encode(std::span<const std::uint8_t> frame,
                                                                   std::span<std::uint8_t> out) {
  const std::size_t n = frame.size();
  if (out.size() < cobs_max_encoded_size(n)) {
    // The worst case does not fit; the exact size might, so count it before refusing.
    std::size_t need = 1;
    std::size_t run = 0;
    for (std::size_t i = 0; i < n; ++i) {
      ++need;  // a data byte, or the code byte of the run a zero starts
      if (frame[i] == 0) {
        run = 0;
      } else if (++run == 254 && i + 1 < n) {
        // A full run takes another code byte only if data follows: 254 non-zero bytes need 255
        // bytes in total, 255 of them need 257. The encoding loop below must use the same
        // condition, or this count would be wrong.
        ++need;
        run = 0;
      }
    }
    if (need > out.size()) return std::unexpected(std::monostate{});
  }
  // Runs between zeros are short in keyboard messages, so a plain byte loop beats searching for
  // the next zero and copying each run.
  const std::uint8_t* in = frame.data();
  std::uint8_t* dst = out.data();
  // Reserves the place of the code byte, which is filled in once the run's length is known. An
  // empty frame therefore still yields one byte, 01.
  std::uint8_t* code_at = dst++;
  std::uint8_t code = 1;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b = in[i];
    if (b == 0) {
      *code_at = code;
      code_at = dst++;
      code = 1;
      continue;
    }
    *dst++ = b;
    if (++code == 0xFF && i + 1 < n) {
      *code_at = code;
      code_at = dst++;
      code = 1;
    }
  }
  *code_at = code;
  return out.first(static_cast<std::size_t>(dst - out.data()));
}

std::expected<std::span<std::uint8_t>, std::monostate> cobs_frame(std::span<const std::uint8_t> frame,
                                                                  std::span<std::uint8_t> out) {
  if (out.size() < 3) return std::unexpected(std::monostate{});
  out[0] = 0x00;
  // Holds back one byte at each end for the delimiters, so out[n] below is in range. An empty
  // frame gives 00 01 00.
  auto body = cobs_encode(frame, out.subspan(1, out.size() - 2));
  if (!body) return std::unexpected(body.error());
  std::size_t n = 1 + body->size();
  out[n] = 0x00;
  return out.first(n + 1);
}

std::expected<std::span<std::uint8_t>, CobsError> cobs_decode(std::span<const std::uint8_t> stuffed,
                                                              std::span<std::uint8_t> out) {
  if (stuffed.empty()) return std::unexpected(CobsError{CobsError::Kind::EmptyFrame, 0});
  std::size_t i = 0, w = 0;
  while (i < stuffed.size()) {
    std::uint8_t code = stuffed[i++];
    if (code == 0) return std::unexpected(CobsError{CobsError::Kind::InvalidFrame, w});
    std::size_t run = code - 1u;
    // Compared by subtraction because i never passes the size, so nothing can wrap.
    if (run > stuffed.size() - i) return std::unexpected(CobsError{CobsError::Kind::InvalidFrame, w});
    if (run > out.size() - w) return std::unexpected(CobsError{CobsError::Kind::DestBufTooSmall, w});
    const std::uint8_t* src = stuffed.data() + i;
    std::uint8_t* dst = out.data() + w;
    for (std::size_t k = 0; k < run; ++k) {
      if (src[k] == 0) return std::unexpected(CobsError{CobsError::Kind::InvalidFrame, w + k});
      dst[k] = src[k];
    }
    i += run;
    w += run;
    // A run shorter than 254 stands for its bytes plus a zero, except at the end of the input: 03
    // 11 22 02 33 decodes to 11 22 00 33, with no zero after 33.
    if (code != 0xFF && i < stuffed.size()) {
      if (w == out.size()) return std::unexpected(CobsError{CobsError::Kind::DestBufTooSmall, w});
      out[w++] = 0x00;
    }
  }
  return out.first(w);
}

void CobsStreamDecoder::reset() {
  written_ = 0;
  run_left_ = 0;
  pending_zero_ = false;
  in_frame_ = false;
  overflow_ = false;
}

CobsStreamDecoder::Step CobsStreamDecoder::push(std::uint8_t byte) {
  Step step;
  if (!in_frame_) {
    if (byte == 0) return step;  // delimiters between frames, including empty frames
    in_frame_ = true;
    run_left_ = static_cast<std::uint8_t>(byte - 1);
    pending_zero_ = byte != 0xFF;
    return step;
  }
  if (byte == 0) {
    // A delimiter inside a run means a truncated frame, and this is reported in preference to an
    // overflow.
    if (run_left_ != 0) {
      step.kind = Step::Kind::Error;
      step.error = CobsError{CobsError::Kind::InvalidFrame, written_};
    } else if (overflow_) {
      step.kind = Step::Kind::Error;
      step.error = CobsError{CobsError::Kind::DestBufTooSmall, written_};
    } else {
      step.kind = Step::Kind::Frame;
      step.frame_size = written_;
    }
    // The step has already copied written_, which this clears. The frame's bytes stay in out_
    // until the next frame overwrites them.
    reset();
    return step;
  }
  if (run_left_ == 0) {
    // A new code byte: the previous run's implied zero is real now that more bytes follow.
    if (pending_zero_) {
      if (written_ < out_.size())
        out_[written_++] = 0;
      else
        overflow_ = true;
    }
    run_left_ = static_cast<std::uint8_t>(byte - 1);
    pending_zero_ = byte != 0xFF;
    return step;
  }
  if (written_ < out_.size())
    out_[written_++] = byte;
  else
    overflow_ = true;
  // Counts dropped bytes too, so an oversized frame is followed to its delimiter and the next one
  // starts in step.
  --run_left_;
  return step;
}

// Stops right after the byte that completes a frame or an error, with that byte included in
// consumed. The caller uses the frame, then passes the remainder in again.
CobsStreamDecoder::Step CobsStreamDecoder::push_bytes(std::span<const std::uint8_t> bytes, std::size_t& consumed) {
  consumed = 0;
  for (std::uint8_t b : bytes) {
    ++consumed;
    Step s = push(b);
    if (s.kind != Step::Kind::NeedMore) return s;
  }
  return Step{};
}

}  // namespace korrin::wire
