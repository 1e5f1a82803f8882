#pragma once

// COBS byte stuffing of frames on the link: 0x00, the stuffed frame, 0x00.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

namespace korrin::wire {

// Largest COBS encoding of `n` bytes (without the two delimiters).
constexpr std::size_t cobs_max_encoded_size(std::size_t n) { return n + (n + 253) / 254 + (n == 0 ? 1 : 0); }

// Writes 0x00, the COBS encoding of `frame`, 0x00 into `out`; returns the used prefix, or nothing
// when `out` is too small.
std::expected<std::span<std::uint8_t>, std::monostate> cobs_frame(std::span<const std::uint8_t> frame,
                                                                  std::span<std::uint8_t> out);
// COBS encoding alone (no delimiters).
std::expected<std::span<std::uint8_t>, std::monostate> cobs_encode(std::span<const std::uint8_t> frame,
                                                                   std::span<std::uint8_t> out);

// Why a stuffed frame could not be decoded.
struct CobsError {
  enum class Kind : std::uint8_t { EmptyFrame, InvalidFrame, DestBufTooSmall };
  Kind kind = Kind::EmptyFrame;
  std::size_t decoded_bytes = 0;  // for InvalidFrame: bytes already written to the decoded buffer

  // "empty input frame", "frame with invalid format, written N to decoded buffer",
  // "target buffer too small".
  std::string message() const;
  bool operator==(const CobsError&) const = default;
};

// Decodes one stuffed frame (the bytes between two delimiters, which must contain no 0x00).
std::expected<std::span<std::uint8_t>, CobsError> cobs_decode(std::span<const std::uint8_t> stuffed,
                                                              std::span<std::uint8_t> out);

// Byte-by-byte receiver for a link's stream: 0x00 bytes outside a frame are skipped, a 0x00 ends
// the frame being decoded, and a 0x00 in the middle of a run is an error. The decoded bytes land in
// the caller's buffer.
class CobsStreamDecoder {
 public:
  explicit CobsStreamDecoder(std::span<std::uint8_t> out) : out_(out) {}

  struct Step {
    enum class Kind : std::uint8_t { NeedMore, Frame, Error };
    Kind kind = Kind::NeedMore;
    std::size_t frame_size = 0;  // for Frame: decoded bytes at the start of the buffer
    CobsError error{};           // for Error; the decoder is back at the start of a frame
  };

  Step push(std::uint8_t byte);
  // Feeds bytes until a frame completes or an error occurs; `consumed` tells how many were used.
  Step push_bytes(std::span<const std::uint8_t> bytes, std::size_t& consumed);
  void reset();

 private:
  std::span<std::uint8_t> out_;
  std::size_t written_ = 0;
  std::uint8_t run_left_ = 0;  // data bytes still due in the current run
  bool pending_zero_ = false;  // the current run ends with an implied zero
  bool in_frame_ = false;
  bool overflow_ = false;
};

}  // namespace korrin::wire
