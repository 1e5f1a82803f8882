/*
 * Caps how many pending connections are counted at once. Each has an entry, kept in order of
 * arrival, and when the count passes the limit the oldest of the least proven ones are marked and
 * asked to give way. A marked entry is counted again if stay or read_first accepts it, which may
 * in turn push out another. One mutex per set guards the entries, and the events are set after it
 * is released. The free functions below read or peek at a request's first bytes to learn what
 * make_room ranks by: a credential in the line, or a whole head.
 */
#include "scrivanta/ipc_server/pending_connections.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#include "peer_owner.hpp"
#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::ipc_server::transport {

namespace asio = boost::asio;

PendingConnections::Ticket& PendingConnections::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The place held so far is given up first, or its entry would stay in the set with no ticket
    // to remove it.
    if (set_) set_->remove(entry_);
    set_ = std::move(other.set_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

// stay and read_first put a new event in the entry, so an event fetched before either call no
// longer tells of later requests to make room.
runtime::Event PendingConnections::Ticket::asked() const {
  std::lock_guard lock(set_->mutex_);
  return entry_->asked;
}

void PendingConnections::Ticket::carries_credential() {
  std::lock_guard lock(set_->mutex_);
  entry_->credential = true;
}

void PendingConnections::Ticket::carries_owners_credential() {
  std::lock_guard lock(set_->mutex_);
  entry_->credential = true;
  // Counts in make_room's third pass; until the head is whole, the second pass can still pick this
  // entry.
  entry_->owners = true;
}

PendingConnections::Ticket PendingConnections::add() {
  auto entry = std::make_shared<Entry>();
  std::vector<runtime::Event> ask;
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    // The new entry is already in the list, so it can be the one asked: with a limit of 2 and two
    // older entries that carry credentials, the newcomer is the victim.
    make_room(ask);
  }
  for (auto& event : ask) event.set();
  return Ticket(shared_from_this(), std::move(entry));
}

// Under the lock: asks connections to make room until no more than the limit are counted.
void PendingConnections::make_room(std::vector<runtime::Event>& ask) {
  const auto counts = [](const auto& e) { return !e->answering; };
  auto counted = static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), counts));
  while (counted > limit_) {
    const auto oldest = [&](auto also) {
      return std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return counts(e) && also(*e); });
    };
    // Each pass widens the choice: no credential and no whole head, then no whole head, then not
    // the owner's, then the oldest counted one. The pass that finds the victim sets how firmly it
    // is asked: the first leaves both flags false, the second sets must_go, and the later ones set
    // must_go_whole as well.
    auto victim = oldest([](const Entry& e) { return !e.credential && !e.whole; });
    const bool must_go = victim == entries_.end();
    if (must_go) victim = oldest([](const Entry& e) { return !e.whole; });
    const bool must_go_whole = victim == entries_.end();
    if (must_go_whole) victim = oldest([](const Entry& e) { return !e.owners; });
    if (victim == entries_.end()) victim = oldest([](const Entry&) { return true; });
    (*victim)->answering = true;
    (*victim)->must_go = must_go;
    (*victim)->must_go_whole = must_go_whole;
    ask.push_back((*victim)->asked);
    --counted;
  }
}

// Counts an asked connection again as one with a credential, unless it was picked when no entry
// without one was left to pick.
bool PendingConnections::stay(Entry& entry) {
  std::vector<runtime::Event> ask;
  {
    std::lock_guard lock(mutex_);
    if (entry.must_go) return false;
    entry.credential = true;
    entry.answering = false;
    // The old event may already be set; a new one lets the connection be asked again, even by the
    // make_room call below.
    entry.asked = runtime::Event();
    make_room(ask);
  }
  for (auto& event : ask) event.set();
  return true;
}

bool PendingConnections::read_first(Entry& entry) {
  std::vector<runtime::Event> ask;
  {
    std::lock_guard lock(mutex_);
    // Looks at must_go_whole alone, so an entry picked in the second pass, which stay refuses, is
    // still accepted here.
    if (entry.must_go_whole) return false;
    entry.whole = true;
    entry.answering = false;
    entry.asked = runtime::Event();
    make_room(ask);
  }
  for (auto& event : ask) event.set();
  return true;
}

void PendingConnections::remove(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  auto it = std::find(entries_.begin(), entries_.end(), entry);
  // An entry that is no longer listed is left at that, so removing twice does no harm.
  if (it != entries_.end()) entries_.erase(it);
}

PendingSets::PendingSets(std::size_t limit, std::string_view target, std::string_view unaccounted)
    : own_(std::make_shared<PendingConnections>(limit)),
      others_(std::make_shared<PendingConnections>(limit)),
      target_(target),
      unaccounted_(unaccounted) {}

// The two sets have a limit each, so connections of other users cannot crowd out those of the
// service's own user. A peer whose uid cannot be told, by error or for want of an answer, goes
// with the others.
PendingConnections& PendingSets::for_peer(const asio::ip::tcp::socket& socket) {
  boost::system::error_code lec, pec;
  const auto local = socket.local_endpoint(lec);
  const auto peer = socket.remote_endpoint(pec);
  if (lec || pec) return *others_;
  const auto uid = detail::loopback_peer_uid(local, peer);
  if (!uid) {
    std::call_once(said_, [&] {
      platform::log_event(platform::LogLevel::Warn, target_, unaccounted_, {{"error", uid.error().message()}});
    });
    return *others_;
  }
  return *uid && **uid == ::geteuid() ? *own_ : *others_;
}

namespace {

std::optional<std::string_view> first_line(std::string_view text) {
  const auto end = text.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(0, end);
}

// What the request has read, and after it what the kernel holds for the connection, up to `most`
// bytes in all; `judge` is given them, and they are wiped afterwards: they may hold the
// credential itself.
template <std::size_t most, typename F>
bool judge_start(asio::ip::tcp::socket& socket, const RequestStart& start, F judge) {
  const auto read = start.buffer.cdata();
  std::string seen(static_cast<const char*>(read.data()), read.size());
  std::array<char, most> waiting;
  // Stays at 0 when the request has already read `most` bytes or more, where the subtraction would
  // wrap round.
  const std::size_t room = seen.size() < waiting.size() ? waiting.size() - seen.size() : 0;
  // Peeking leaves the bytes in the kernel for the request's own read, and the call does not
  // block. With nothing waiting, or on an error, the verdict rests on what was already read.
  const ssize_t n = ::recv(socket.native_handle(), waiting.data(), room, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) seen.append(waiting.data(), static_cast<std::size_t>(n));
  const bool verdict = judge(std::string_view(seen));
  ::explicit_bzero(waiting.data(), waiting.size());
  ::explicit_bzero(seen.data(), seen.size());
  return verdict;
}

}  // namespace

bool carries_credential(asio::ip::tcp::socket& socket, const RequestStart& start) {
  // Once read_request_line has settled the line, its result stands and the socket is not touched.
  if (start.line != RequestStart::Line::Reading) return start.line == RequestStart::Line::Credential;
  return judge_start<kRequestLineLimit>(socket, start, [&](std::string_view seen) {
    const auto line = first_line(seen);
    return line ? start.line_carries_credential(*line)
                : start.line_may_still_carry_credential && start.line_may_still_carry_credential(seen);
  });
}

bool head_has_come(asio::ip::tcp::socket& socket, const RequestStart& start) {
  if (start.head_whole) return true;
  // A head the listeners take whole is at most a request line and as much again of fields.
  return judge_start<2 * kRequestLineLimit>(
      socket, start, [](std::string_view seen) { return seen.find("\r\n\r\n") != std::string_view::npos; });
}

asio::awaitable<boost::system::error_code> read_request_line(asio::ip::tcp::socket& socket, RequestStart& start,
                                                             PendingConnections::Ticket& ticket) {
  boost::system::error_code ec;
  // With the socket non-blocking, read_some reports would_block instead of holding up the thread,
  // and the coroutine waits below.
  socket.non_blocking(true, ec);
  boost::system::error_code failed;
  for (;;) {
    const auto read = start.buffer.cdata();
    // Checked before each read, as the buffer may already hold the whole line.
    if (auto line = first_line(std::string_view(static_cast<const char*>(read.data()), read.size()))) {
      const bool credential = start.line_carries_credential(*line);
      start.line = credential ? RequestStart::Line::Credential : RequestStart::Line::NoCredential;
      if (credential) ticket.carries_credential();
      break;
    }
    if (start.buffer.size() >= kRequestLineLimit) break;
    // Never reads past the limit: with 100 bytes left below it, at most 100 are asked for.
    const std::size_t n = socket.read_some(
        start.buffer.prepare(std::min<std::size_t>(4096, kRequestLineLimit - start.buffer.size())), ec);
    start.buffer.commit(n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      // A failed wait falls through to the checks below with its own error.
      if (!ec) continue;
    }
    if (ec == asio::error::eof) break;
    if (ec) {
      failed = ec;
      break;
    }
  }
  // The limit, the end of the stream or an error came before a whole line; settling it here stops
  // carries_credential from peeking again.
  if (start.line == RequestStart::Line::Reading) start.line = RequestStart::Line::NoCredential;
  // This overwrites ec, which is why the read's error was kept in `failed`.
  socket.non_blocking(false, ec);
  co_return failed;
}

}  // namespace scrivanta::ipc_server::transport
