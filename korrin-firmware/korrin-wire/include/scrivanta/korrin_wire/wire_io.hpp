#pragma once

// Byte writer and reader shared by the frame codec and the payload codec. Both keep a running
// CRC-8 over every byte they pass, so a frame or payload is checked in the same single pass.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/korrin_wire/wire_error.hpp"

namespace korrin::wire {

// Writes into a caller-provided buffer; every byte is tested against the end before it is written.
class WireWriter {
 public:
  explicit WireWriter(std::span<std::uint8_t> out)
      : begin_(out.data()), pos_(out.data()), end_(out.data() + out.size()) {}

  [[nodiscard]] bool put(std::uint8_t byte) {
    if (pos_ == end_) return false;
    *pos_++ = byte;
    crc_ = crc8_update(crc_, byte);
    return true;
  }
  [[nodiscard]] bool put_bytes(std::span<const std::uint8_t> bytes);
  // Shortest LEB128 form.
  [[nodiscard]] bool put_varint(std::uint64_t value);
  [[nodiscard]] bool put_zigzag(std::int64_t value, unsigned width_bits);

  std::uint8_t crc() const { return crc_; }
  // Marks that encoding stopped on a value that has no encoding, not on a full buffer.
  void set_invalid() { invalid_ = true; }
  bool invalid() const { return invalid_; }
  std::size_t size() const { return static_cast<std::size_t>(pos_ - begin_); }
  std::span<std::uint8_t> written() const { return {begin_, size()}; }

 private:
  std::uint8_t* begin_;
  std::uint8_t* pos_;
  std::uint8_t* end_;
  std::uint8_t crc_ = 0;
  bool invalid_ = false;
};

// Reads from a byte view in place; every length is checked against what remains before use.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> in) : pos_(in.data()), end_(in.data() + in.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
  std::uint8_t crc() const { return crc_; }

  std::expected<std::uint8_t, WireError> byte() {
    if (pos_ == end_) return std::unexpected(WireError::DeserializeUnexpectedEnd);
    std::uint8_t b = *pos_++;
    crc_ = crc8_update(crc_, b);
    return b;
  }
  // A view of the next `count` bytes (fed into the CRC); `count` comes from the input, so it is
  // compared with what remains, never added to a position first.
  std::expected<std::span<const std::uint8_t>, WireError> bytes(std::uint64_t count);

  std::expected<std::uint16_t, WireError> varint_u16() { return varint(3, 0x03); }
  std::expected<std::uint32_t, WireError> varint_u32() { return varint(5, 0x0F); }
  std::expected<std::uint64_t, WireError> varint_u64() { return varint(10, 0x01); }
  std::expected<std::int16_t, WireError> zigzag_i16();
  std::expected<std::int32_t, WireError> zigzag_i32();

  // Reads the CRC byte that closes a frame or payload and checks it against the running CRC.
  std::expected<void, WireError> check_crc();

 private:
  // LEB128 of at most `max_bytes` bytes whose last allowed byte is at most `last_max`.
  std::expected<std::uint64_t, WireError> varint(unsigned max_bytes, std::uint8_t last_max);

  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  std::uint8_t crc_ = 0;
};

}  // namespace korrin::wire
