#include "scrivanta/korrin_wire/wire_io.hpp"

#include <cstring>

namespace korrin::wire {

bool WireWriter::put_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(end_ - pos_)) return false;
  if (!bytes.empty()) std::memcpy(pos_, bytes.data(), bytes.size());
  pos_ += bytes.size();
  crc_ = crc8(bytes, crc_);
  return true;
}

bool WireWriter::put_varint(std::uint64_t value) {
  while (value >= 0x80) {
    if (!put(static_cast<std::uint8_t>(value | 0x80))) return false;
    value >>= 7;
  }
  return put(static_cast<std::uint8_t>(value));
}

bool WireWriter::put_zigzag(std::int64_t value, unsigned width_bits) {
  auto u = static_cast<std::uint64_t>(value);
  std::uint64_t mask = width_bits >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << width_bits) - 1);
  std::uint64_t z = ((u << 1) ^ static_cast<std::uint64_t>(value >> (width_bits - 1))) & mask;
  return put_varint(z);
}

std::expected<std::span<const std::uint8_t>, WireError> WireReader::bytes(std::uint64_t count) {
  if (count > remaining()) return std::unexpected(WireError::DeserializeUnexpectedEnd);
  std::span<const std::uint8_t> view{pos_, static_cast<std::size_t>(count)};
  pos_ += count;
  crc_ = crc8(view, crc_);
  return view;
}

std::expected<std::uint64_t, WireError> WireReader::varint(unsigned max_bytes, std::uint8_t last_max) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    auto b = byte();
    if (!b) return std::unexpected(b.error());
    if (i + 1 == max_bytes) {
      if (*b > last_max) return std::unexpected(WireError::DeserializeBadVarint);
      return value | (static_cast<std::uint64_t>(*b) << (7 * i));
    }
    value |= static_cast<std::uint64_t>(*b & 0x7F) << (7 * i);
    if ((*b & 0x80) == 0) return value;
  }
  return std::unexpected(WireError::DeserializeBadVarint);
}

std::expected<std::int16_t, WireError> WireReader::zigzag_i16() {
  auto z = varint_u16();
  if (!z) return std::unexpected(z.error());
  return static_cast<std::int16_t>((*z >> 1) ^ static_cast<std::uint16_t>(-(*z & 1)));
}

std::expected<std::int32_t, WireError> WireReader::zigzag_i32() {
  auto z = varint_u32();
  if (!z) return std::unexpected(z.error());
  return static_cast<std::int32_t>((*z >> 1) ^ static_cast<std::uint32_t>(-(*z & 1u)));
}

std::expected<void, WireError> WireReader::check_crc() {
  std::uint8_t expected = crc_;
  if (pos_ == end_) return std::unexpected(WireError::DeserializeUnexpectedEnd);
  std::uint8_t got = *pos_++;
  if (got != expected) return std::unexpected(WireError::DeserializeBadCrc);
  return {};
}

}  // namespace korrin::wire
