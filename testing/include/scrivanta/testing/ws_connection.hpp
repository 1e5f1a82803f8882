#pragma once
// A raw client of the service's WebSocket listener on loopback, written against the wire format
// alone (RFC 6455 frames by hand) so that it checks the server rather than sharing its code: an
// upgrade with a token in the query, then masked text frames out and the server's text frames
// in, in the order the server wrote them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace scrivanta::testing {

class WsConnection {
 public:
  // Connects to 127.0.0.1:`port` and upgrades with `token`; upgraded() tells whether the server
  // answered 101.
  WsConnection(unsigned short port, std::string_view token);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  bool upgraded() const { return fd_ >= 0; }
  // The head of the server's answer to the upgrade.
  const std::string& answer_head() const { return head_; }

  // One masked text frame; false when the connection took less than all of it.
  bool send(std::string_view text);
  // The next text message's payload; none once the connection ends (a close frame too), or
  // nothing comes within the limit (a guard against a hung server, not a measurement).
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(20));

  void close();

 private:
  bool fill(std::size_t bytes, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string head_;
  std::string in_;
};

}  // namespace scrivanta::testing
