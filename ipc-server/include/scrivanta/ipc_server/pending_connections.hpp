#pragma once
// Connections a listener has accepted whose request has not been read yet: bounded, so that
// connections which never send anything cost a fixed amount however many arrive, and read a
// request line at a time as it comes in, so that one whose line carries what the listener waits
// for (a credential) is never closed to make room for one that does not.
//
//   PendingSets pending(16, kTarget, "…: per-uid accounting of pending connections is off");
//   auto ticket = pending.for_peer(socket).add();         // before the next accept
//   RequestStart start([](std::string_view line) { return admitted(line); });
//   select_biased(serve(read_request_line(socket, start, ticket), …),
//                 expire_when_crowded(socket, start, ticket, close_socket));

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "scrivanta/runtime/event.hpp"

namespace scrivanta::ipc_server::transport {

// The connections whose request is still pending, oldest first. When more than the limit wait,
// one is asked to make room: the oldest not yet known to carry a credential. A connection asked
// whose whole request head has come already stays, is known from then on, and the next is asked:
// it is being read and leaves the set as soon as it has been, so closing it would throw away a
// request that needs no more waiting. A connection asked that carries a credential (its request
// line shows it) stays too; one that does neither closes itself. Only when every connection that
// waits carries a credential is the oldest still sending its request closed, and only when every
// one's request has come is the oldest of them closed, one with the owner's discovery token only
// when all are: a connection without a credential never takes the place of one with, one still
// sending its request never that of one whose request is there, and a client token's whole
// requests never that of the owner's.
class PendingConnections : public std::enable_shared_from_this<PendingConnections> {
  struct Entry {
    runtime::Event asked;        // set when it is asked to make room; a new one when it stays
    bool credential = false;     // known to carry one
    bool answering = false;      // asked, no answer yet: not counted against the limit meanwhile
    bool must_go = false;        // asked though it carries a credential: all that wait carry one
    bool whole = false;          // known to have its request head whole
    bool must_go_whole = false;  // asked though its head is whole: every one that waits has its own
    bool owners = false;         // its credential is the owner's discovery token
  };

 public:
  // A connection's place among the pending ones, given up when this goes. Used on the
  // connection's strand only.
  class Ticket {
   public:
    Ticket(std::shared_ptr<PendingConnections> set, std::shared_ptr<Entry> entry)
        : set_(std::move(set)), entry_(std::move(entry)) {}
    Ticket(Ticket&& other) noexcept : set_(std::move(other.set_)), entry_(std::move(other.entry_)) {}
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() {
      if (set_) set_->remove(entry_);
    }

    // Set when the connection is asked to make room.
    runtime::Event asked() const;
    // The connection carries a credential (known before it is asked).
    void carries_credential();
    // The credential it carries is the owner's discovery token: its whole request is closed only
    // when every whole one that waits is the owner's too.
    void carries_owners_credential();
    // The answer of a connection asked that carries a credential: true when it stays (another
    // is asked in its place, and asked() is a new event), false when it must go all the same.
    bool stay() { return set_->stay(*entry_); }
    // The answer of a connection asked whose request head has come whole: true when it stays
    // (another is asked in its place, and asked() is a new event), false when it must go all
    // the same.
    bool read_first() { return set_->read_first(*entry_); }

   private:
    std::shared_ptr<PendingConnections> set_;
    std::shared_ptr<Entry> entry_;
  };

  explicit PendingConnections(std::size_t limit) : limit_(limit) {}

  Ticket add();

 private:
  void make_room(std::vector<runtime::Event>& ask);
  bool stay(Entry& entry);
  bool read_first(Entry& entry);
  void remove(const std::shared_ptr<Entry>& entry);

  std::size_t limit_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Entry>> entries_;
};

// The pending connections of the service's own user and those of everybody else, each set
// bounded on its own: other users on the machine can reach a loopback port too, and however many
// connections they keep open, they crowd out only each other, never the owner's.
class PendingSets {
 public:
  // `unaccounted` is the warning said once, with the error, when the socket table cannot be asked
  // (written with `target`).
  PendingSets(std::size_t limit, std::string_view target, std::string_view unaccounted);

  // A peer the kernel cannot name the user of waits among the others. Where the socket table
  // cannot be asked at all, every peer waits there, and only the credentials that connections
  // carry keep the owner's requests from being crowded out.
  PendingConnections& for_peer(const boost::asio::ip::tcp::socket& socket);

 private:
  std::shared_ptr<PendingConnections> own_;
  std::shared_ptr<PendingConnections> others_;
  std::string_view target_;
  std::string_view unaccounted_;
  std::once_flag said_;
};

// The most a request line may take.
inline constexpr std::size_t kRequestLineLimit = 8192;

// The start of a request as it comes in: what has been read of it, and once its request line is
// whole, whether that line carries a credential, as `line_carries_credential` tells from the line
// without its line end.
struct RequestStart {
  enum class Line { Reading, Credential, NoCredential };

  explicit RequestStart(std::function<bool(std::string_view)> check,
                        std::function<bool(std::string_view)> may_still_carry = nullptr)
      : line_carries_credential(std::move(check)), line_may_still_carry_credential(std::move(may_still_carry)) {}

  std::function<bool(std::string_view)> line_carries_credential;
  // Where set: whether the start of a request line that is not whole yet can still become one
  // that carries the credential. Such a connection stays when asked to make room, as one whose
  // line is whole and carries it does; the listener's deadline for the request still ends it.
  std::function<bool(std::string_view)> line_may_still_carry_credential;
  boost::beast::flat_buffer buffer;
  Line line = Line::Reading;
  // Set by a reader that has the request's whole head, once the buffer may no longer show it (a
  // parser that takes the head out of the buffer when it is whole).
  bool head_whole = false;
};

// Whether the connection carries a credential now, counting what the kernel holds for it but
// the request has not read yet (or, where the start says so, may still carry one). On the connection's strand, which is
// where read_request_line reads: until the request line is whole no read is in flight between its steps.
bool carries_credential(boost::asio::ip::tcp::socket& socket, const RequestStart& start);

// Reads into `start` until the request line is whole (or the stream ends, or the line would pass
// the limit), each read at once or after a wait for data, so that no read is in flight while the
// connection waits. A line that carries a credential is noted on the connection's ticket. Only a
// failure of the stream itself is returned; its end is not one.
boost::asio::awaitable<boost::system::error_code> read_request_line(boost::asio::ip::tcp::socket& socket,
                                                                    RequestStart& start,
                                                                    PendingConnections::Ticket& ticket);

// Whether the request's whole head (through the empty line that ends it) has come, counting what
// the kernel holds for the connection but the request has not read yet. On the connection's
// strand, as carries_credential.
bool head_has_come(boost::asio::ip::tcp::socket& socket, const RequestStart& start);

// Waits until the connection is asked to make room, then calls `expire` (which breaks its
// stream), unless its request head has come whole, or it carries a credential and may stay.
template <typename F>
boost::asio::awaitable<void> expire_when_crowded(boost::asio::ip::tcp::socket& socket, const RequestStart& start,
                                                 PendingConnections::Ticket& ticket, F& expire) {
  for (;;) {
    const runtime::Event asked = ticket.asked();
    co_await asked.wait();
    if (head_has_come(socket, start)) {
      if (ticket.read_first()) continue;
      break;
    }
    if (!carries_credential(socket, start) || !ticket.stay()) break;
  }
  expire();
}

}  // namespace scrivanta::ipc_server::transport
