/*
 * Makes random version 4 UUIDs from the kernel's generator, as raw bytes, plain hex or hyphenated
 * hex. The pooled form fetches 256 bytes at a time per thread, enough for 16 ids, to save system
 * calls.
 */
#include "scrivanta/ipc_server/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "scrivanta/protocol/hex.hpp"

namespace scrivanta::ipc_server::detail {

namespace {
void fill_random(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // The call may deliver fewer bytes than asked, so the loop resumes at the first unfilled one.
    const ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's generator no token or trace id can be made safely.
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}
}  // namespace

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes.data(), bytes.size());
  // Sets the version and variant bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

std::string uuid_v4_simple() {
  const auto bytes = uuid_v4_bytes();
  return protocol::hex_lower(std::span<const std::uint8_t>(bytes));
}

std::string uuid_v4_simple_pooled() {
  struct Pool {
    std::array<std::uint8_t, 256> bytes{};
    // Starts as fully used, so a thread's first call fills the pool.
    std::size_t used = 256;
  };
  thread_local Pool pool;
  if (pool.used + 16 > pool.bytes.size()) {
    fill_random(pool.bytes.data(), pool.bytes.size());
    pool.used = 0;
  }
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), pool.bytes.data() + pool.used, bytes.size());
  // Wipes the bytes just taken, so an issued id does not linger in the pool.
  std::memset(pool.bytes.data() + pool.used, 0, bytes.size());
  pool.used += bytes.size();
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return protocol::hex_lower(std::span<const std::uint8_t>(bytes));
}

std::string uuid_v4_hyphenated() {
  const std::string hex = uuid_v4_simple();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace scrivanta::ipc_server::detail
