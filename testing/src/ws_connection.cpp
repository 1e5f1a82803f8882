#include "scrivanta/testing/ws_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace scrivanta::testing {

WsConnection::WsConnection(unsigned short port, std::string_view token) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    return;
  }
  std::string upgrade = "GET /?token=";
  upgrade.append(token);
  upgrade += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n";
  const std::string_view rest(upgrade);
  if (::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(rest.size())) {
    close();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t end = std::string::npos;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(in_.size() + 1, deadline)) break;
  }
  if (end == std::string::npos) {
    head_ = in_;
    close();
    return;
  }
  head_ = in_.substr(0, end + 4);
  in_.erase(0, end + 4);
  if (!head_.starts_with("HTTP/1.1 101")) close();
}

WsConnection::~WsConnection() { close(); }

void WsConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool WsConnection::send(std::string_view text) {
  // FIN and text; the mask bit with an all-zero mask, so the payload goes as it is.
  std::string frame(1, '\x81');
  if (text.size() < 126) {
    frame += static_cast<char>(0x80 | text.size());
  } else if (text.size() <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((text.size() >> shift) & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>((static_cast<std::uint64_t>(text.size()) >> shift) & 0xff);
    }
  }
  frame.append(4, '\0');
  frame.append(text);
  std::string_view bytes(frame);
  while (fd_ >= 0 && !bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

bool WsConnection::fill(std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
  while (in_.size() < bytes) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (fd_ < 0 || left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[8192];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> WsConnection::next(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!fill(2, deadline)) return std::nullopt;
    const auto byte = [this](std::size_t at) { return static_cast<unsigned char>(in_[at]); };
    const unsigned opcode = byte(0) & 0x0f;
    std::uint64_t size = byte(1) & 0x7f;
    std::size_t at = 2;
    const std::size_t extended = size == 126 ? 2 : size == 127 ? 8 : 0;
    if (extended) {
      if (!fill(at + extended, deadline)) return std::nullopt;
      size = 0;
      for (std::size_t k = 0; k < extended; ++k) size = size << 8 | byte(at + k);
      at += extended;
    }
    if (byte(1) & 0x80) at += 4;  // a server does not mask, but a mask would not be payload
    if (!fill(at + size, deadline)) return std::nullopt;
    std::string payload = in_.substr(at, size);
    in_.erase(0, at + size);
    if (opcode == 0x8) {
      close();
      return std::nullopt;
    }
    if (opcode == 0x1 || opcode == 0x0 || opcode == 0x2) return payload;
    // A ping or pong: nothing the test reads.
  }
}

}  // namespace scrivanta::testing
