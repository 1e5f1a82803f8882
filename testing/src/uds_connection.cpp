/*
 * Test client for a Unix stream socket that carries messages framed by a Content-Length header,
 * with a helper for JSON-RPC requests. Sending puts the header before the body; receiving collects
 * bytes in a buffer until one whole body is there and keeps the rest for the next call. A
 * descriptor of -1 marks a closed or failed connection, and failures come back as false, an empty
 * optional or "<closed>".
 */
#include "scrivanta/testing/uds_connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

namespace scrivanta::testing {
namespace {

constexpr std::string_view kLengthHeader = "Content-Length: ";

// The body length the header block names; none when it names none or a malformed one.
std::optional<std::size_t> body_length(std::string_view headers) {
  std::size_t at = 0;
  while (at < headers.size()) {
    std::size_t end = headers.find("\r\n", at);
    // The caller cuts the block before its closing blank line, so the last header has no line
    // break and runs to the end.
    if (end == std::string_view::npos) end = headers.size();
    const std::string_view line = headers.substr(at, end - at);
    if (line.starts_with(kLengthHeader)) {
      const std::string_view digits = line.substr(kLengthHeader.size());
      std::size_t length = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
      // The number must fill the whole rest of the line: "12x", "-1", an empty value and one too
      // large for size_t are all refused.
      if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) return std::nullopt;
      return length;
    }
    at = end + 2;
  }
  return std::nullopt;
}

}  // namespace

UdsConnection::UdsConnection(const std::filesystem::path& socket_path, int receive_buffer) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  // The path needs room for its terminating zero. A longer one was cut by snprintf and is refused
  // here, as it would name another socket.
  if (socket_path.native().size() >= sizeof addr.sun_path ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
  }
}

UdsConnection::~UdsConnection() { close(); }

void UdsConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UdsConnection::send(std::string_view body) {
  std::string frame = std::string(kLengthHeader) + std::to_string(body.size()) + "\r\n\r\n";
  frame.append(body);
  return send_raw(frame);
}

bool UdsConnection::send_raw(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a vanished
    // peer an error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

std::optional<std::string> UdsConnection::next(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is checked before polling, since one read may have brought several messages.
    // These can still be fetched after close.
    const auto header_end = in_.find("\r\n\r\n");
    if (header_end != std::string::npos) {
      const auto length = body_length(std::string_view(in_).substr(0, header_end));
      if (!length) return std::nullopt;
      // For "Content-Length: 2", a blank line and "{}", header_end is 17, the body starts at 21
      // and 23 bytes are needed.
      if (in_.size() >= header_end + 4 + *length) {
        std::string body = in_.substr(header_end + 4, *length);
        in_.erase(0, header_end + 4 + *length);
        return body;
      }
    }
    // Recomputed on each pass, so the limit covers the whole message and not each read. On a
    // timeout the partial bytes stay buffered for a later call.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (fd_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    in_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string UdsConnection::call(std::string_view body, std::chrono::milliseconds limit) {
  if (!send(body)) return "<closed>";
  // Returns whichever message comes next, without matching its id to the request.
  return next(limit).value_or("<closed>");
}

bool UdsConnection::readable_within(std::chrono::milliseconds limit) {
  // Buffered bytes count even if they are only part of a message.
  if (!in_.empty()) return true;
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

std::string rpc_request(long long id, std::string_view method, std::string_view params) {
  // Both texts are pasted in unescaped, so params must already be JSON: 7, ping and {} give
  // {"jsonrpc":"2.0","id":7,"method":"ping","params":{}}.
  std::string text = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")";
  text.append(method);
  text += R"(","params":)";
  text.append(params);
  text += "}";
  return text;
}

std::optional<std::string> uds_call(const std::filesystem::path& socket_path, std::string_view body) {
  UdsConnection connection(socket_path);
  if (!connection.connected() || !connection.send(body)) return std::nullopt;
  return connection.next();
}

}  // namespace scrivanta::testing
