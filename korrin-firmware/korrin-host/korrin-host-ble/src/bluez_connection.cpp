/*
 * Runs a D-Bus connection to BlueZ on a thread of its own and offers it to coroutines as method
 * calls and signal streams. run_dispatch polls the descriptors and timers that libdbus registers
 * through the hooks. Dispatching completes pending calls through on_reply and passes signals
 * through the filter to deliver, which puts them into the bounded queue of each matching
 * subscriber. The connection's mutex_ guards the subscribers, and the mutex in Watches guards the
 * watches and timers. When the bus goes away the subscribers are dropped, which ends their
 * streams.
 */
#include "scrivanta/korrin_host_ble/bluez_connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "scrivanta/korrin_host_core/host_log.hpp"
#include "scrivanta/platform/os/dbus_library.hpp"
#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/runtime/try.hpp"
#include "shared_session.hpp"

namespace korrin::host::ble {

namespace platform = scrivanta::platform;
namespace rt = scrivanta::runtime;
using platform::libdbus;

namespace {

using CallResult = std::expected<DbusMessage, DbusError>;

// Shared between call() and the notify function of one pending call. Both may try to deliver the
// reply, from different threads, and `done` lets the first one win. libdbus frees it through
// free_pending once the notify function has been set.
struct PendingReply {
  rt::OneshotSender<CallResult> tx;
  std::atomic<bool> done{false};
};

CallResult reply_result(DBusMessage* raw) {
  // Turns both ways of failing, no reply and an error reply, into DbusError, so that callers have
  // one error path.
  if (raw == nullptr) return std::unexpected(DbusError{platform::kDbusErrorDisconnected, "no reply"});
  DbusMessage reply = DbusMessage::adopt(raw);
  if (reply.type() == platform::DbusMessageType::Error) {
    std::string text;
    auto reader = reply.reader();
    // The message text is optional in a D-Bus error, so the first argument is read only if it is a
    // string; otherwise the text stays empty.
    if (reader.current_type() == DBUS_TYPE_STRING) text = reader.read_string().value_or("");
    return std::unexpected(DbusError{reply.error_name(), text});
  }
  return reply;
}

void on_reply(DBusPendingCall* pending, void* data) {
  auto* state = static_cast<PendingReply*>(data);
  // Stealing the reply takes it out of the pending call, so a second run would find nothing and
  // must stop here.
  if (state->done.exchange(true)) return;
  (void)state->tx.send(reply_result(libdbus().pending_call_steal_reply(pending)));
}

void free_pending(void* data) { delete static_cast<PendingReply*>(data); }

bool path_below(const std::string& path, const std::string& prefix) {
  // Strictly below, with a slash at the boundary: "/org/bluez/hci0/dev_A" is below
  // "/org/bluez/hci0", but neither "/org/bluez/hci0" itself nor "/org/bluez/hci01/dev_A" is.
  return path.size() > prefix.size() + 1 && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/';
}

}  // namespace

struct BluezFilter {
  static DBusHandlerResult filter(DBusConnection*, DBusMessage* raw, void* data) {
    if (libdbus().message_get_type(raw) == DBUS_MESSAGE_TYPE_SIGNAL) {
      // libdbus only lends the message to a filter, whereas adopt takes over a reference, so one
      // is added first. Without it the message would be released once too often.
      libdbus().message_ref(raw);
      static_cast<BluezConnection*>(data)->deliver(DbusMessage::adopt(raw));
    }
    // Reporting the message as not handled lets libdbus go on with its own processing, which
    // method replies depend on.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
};

// What the dispatch thread has to poll. libdbus may call the hooks from whichever thread uses the
// connection, hence the mutex. The eventfd interrupts a poll that is already under way so that it
// picks up a change.
struct BluezConnection::Watches {
  struct Timer {
    DBusTimeout* timeout;
    std::chrono::steady_clock::time_point due;
  };
  std::mutex mutex;
  std::vector<DBusWatch*> watches;
  std::vector<Timer> timers;
  int wake_fd = -1;

  void wake() const {
    const std::uint64_t one = 1;
    // Writes add up in the eventfd's counter, so several wakes before the next read cost one extra
    // turn of the loop. The result can be ignored: the write fails only when the counter is full,
    // and then the descriptor is readable anyway.
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }
  // The caller holds the mutex. The old entry goes first, so toggling a timeout never leaves two
  // timers for it; a disabled timeout ends up with none, and an enabled one counts its full
  // interval from now.
  void arm(DBusTimeout* timeout) {
    std::erase_if(timers, [timeout](const Timer& t) { return t.timeout == timeout; });
    if (libdbus().timeout_get_enabled(timeout)) {
      timers.push_back({timeout, std::chrono::steady_clock::now() +
                                     std::chrono::milliseconds(libdbus().timeout_get_interval(timeout))});
    }
  }
};

struct BluezWatchHooks {
  using W = BluezConnection::Watches;
  static dbus_bool_t add_watch(DBusWatch* watch, void* data) {
    auto* w = static_cast<W*>(data);
    std::lock_guard lock(w->mutex);
    w->watches.push_back(watch);
    w->wake();
    return TRUE;
  }
  static void remove_watch(DBusWatch* watch, void* data) {
    auto* w = static_cast<W*>(data);
    std::lock_guard lock(w->mutex);
    std::erase(w->watches, watch);
    w->wake();
  }
  // Nothing is stored here: run_dispatch asks each watch whether it is enabled before every poll,
  // so waking it is enough.
  static void toggle_watch(DBusWatch*, void* data) { static_cast<W*>(data)->wake(); }
  static dbus_bool_t add_timeout(DBusTimeout* timeout, void* data) {
    auto* w = static_cast<W*>(data);
    std::lock_guard lock(w->mutex);
    w->arm(timeout);
    w->wake();
    return TRUE;
  }
  static void remove_timeout(DBusTimeout* timeout, void* data) {
    auto* w = static_cast<W*>(data);
    std::lock_guard lock(w->mutex);
    std::erase_if(w->timers, [timeout](const W::Timer& t) { return t.timeout == timeout; });
    w->wake();
  }
  static void toggle_timeout(DBusTimeout* timeout, void* data) {
    auto* w = static_cast<W*>(data);
    std::lock_guard lock(w->mutex);
    w->arm(timeout);
    w->wake();
  }
  static void wakeup(void* data) { static_cast<W*>(data)->wake(); }
  static void dispatch_status(DBusConnection*, DBusDispatchStatus status, void* data) {
    // Messages can be queued by another thread's use of the connection. Their bytes have already
    // left the socket, so poll would not report them, and the thread must be woken to dispatch
    // them.
    if (status == DBUS_DISPATCH_DATA_REMAINS) static_cast<W*>(data)->wake();
  }
};

bool ManagedObject::has(std::string_view interface) const {
  return std::find(interfaces.begin(), interfaces.end(), interface) != interfaces.end();
}

bool SignalRule::matches(const DbusMessage& message) const {
  // Each field that is set must hold, and an unset one accepts anything, so an empty rule matches
  // every signal.
  if (interface && message.interface() != *interface) return false;
  if (member && message.member() != *member) return false;
  const std::string p = message.path();
  if (path && p != *path) return false;
  if (path_prefix && !path_below(p, *path_prefix)) return false;
  if (subtree) {
    auto inside = [this](const std::string& object) { return object == *subtree || path_below(object, *subtree); };
    // ObjectManager signals are sent from the manager's own path, not from the object they
    // concern. For those two the object is read from the first argument, so a subtree rule also
    // sees objects come and go.
    if (inside(p)) return true;
    if (message.interface() != kObjectManager) return false;
    if (message.member() != "InterfacesAdded" && message.member() != "InterfacesRemoved") return false;
    auto named = message.reader().read_string();
    return named && inside(*named);
  }
  return true;
}

SignalStream::~SignalStream() {
  // The stream holds a weak reference and does not keep the connection alive. If the connection is
  // already gone, its subscriber list went with it and nothing is left to remove.
  if (auto owner = owner_.lock()) owner->unsubscribe(id_);
}

asio::awaitable<std::optional<SignalEvent>> SignalStream::next_event() {
  auto queued = rx_.try_receive();
  if (queued) co_return std::move(*queued);
  if (queued.error() == rt::TryReceiveError::Closed) co_return std::nullopt;
  {
    // Everything queued was taken: a loss not yet reported in the stream happened after it.
    std::lock_guard lock(loss_->mutex);
    // Taking the count also resets it, so a loss is reported once, either here or by deliver,
    // which does the same under the same lock.
    if (loss_->missed > 0) co_return SignalEvent(SignalGap{std::exchange(loss_->missed, 0)});
  }
  co_return co_await rx_.receive();
}

asio::awaitable<std::optional<DbusMessage>> SignalStream::next() {
  for (;;) {
    auto event = co_await next_event();
    if (!event) co_return std::nullopt;
    // A SignalGap is passed over without notice. A reader that must know about lost signals has to
    // use next_event instead.
    if (auto* signal = std::get_if<DbusMessage>(&*event)) co_return std::move(*signal);
  }
}

std::expected<std::shared_ptr<BluezConnection>, DbusError> BluezConnection::open_system() {
  auto connection = platform::DbusConnection::open(platform::DbusBus::System);
  if (!connection) return std::unexpected(connection.error());
  // The match rules are in place before any change stream is read.
  for (const char* rule :
       {"type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'"}) {
    DBusError error;
    libdbus().error_init(&error);
    // With an error argument the call waits for the bus to answer, so a refused rule is noticed
    // here and opening fails.
    libdbus().bus_add_match(connection->raw(), rule, &error);
    if (libdbus().error_is_set(&error)) {
      DbusError failed{error.name ? error.name : "org.freedesktop.DBus.Error.Failed",
                       error.message ? error.message : ""};
      // Frees the name and message inside `error`, which is why they are read into `failed` first.
      libdbus().error_free(&error);
      return std::unexpected(failed);
    }
  }
  std::shared_ptr<BluezConnection> bluez(new BluezConnection(std::move(*connection)));
  libdbus().connection_add_filter(bluez->connection_.raw(), &BluezFilter::filter, bluez.get(), nullptr);
  auto* w = bluez->watches_.get();
  // Made before the hooks are installed, since libdbus calls add_watch for its existing watches
  // during installation, and that wakes the descriptor. Non-blocking, so neither a wake nor the
  // drain can stall.
  w->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->wake_fd < 0) return std::unexpected(DbusError{platform::kDbusErrorNoMemory, "no wake-up descriptor"});
  DBusConnection* raw = bluez->connection_.raw();
  if (!libdbus().connection_set_watch_functions(raw, &BluezWatchHooks::add_watch, &BluezWatchHooks::remove_watch,
                                                &BluezWatchHooks::toggle_watch, w, nullptr) ||
      !libdbus().connection_set_timeout_functions(raw, &BluezWatchHooks::add_timeout, &BluezWatchHooks::remove_timeout,
                                                  &BluezWatchHooks::toggle_timeout, w, nullptr)) {
    return std::unexpected(DbusError{platform::kDbusErrorNoMemory, "could not watch the bus connection"});
  }
  libdbus().connection_set_wakeup_main_function(raw, &BluezWatchHooks::wakeup, w, nullptr);
  libdbus().connection_set_dispatch_status_function(raw, &BluezWatchHooks::dispatch_status, w, nullptr);
  // The thread gets a plain pointer. A shared_ptr would keep the connection alive for as long as
  // the thread runs, and the destructor that stops the thread would never be reached. It starts
  // last, when filter and hooks are in place.
  bluez->dispatch_ = std::thread([raw = bluez.get()] { raw->run_dispatch(); });
  return bluez;
}

BluezConnection::BluezConnection(platform::DbusConnection connection)
    : connection_(std::move(connection)),
      watches_(std::make_unique<Watches>()),
      discovery_sessions_(std::make_shared<detail::SessionTable>()),
      notify_sessions_(std::make_shared<detail::SessionTable>()) {}

std::shared_ptr<detail::SessionTable> BluezConnection::sessions(SharedSessionKind kind) const {
  return kind == SharedSessionKind::Discovery ? discovery_sessions_ : notify_sessions_;
}

BluezConnection::~BluezConnection() {
  // The flag is set before the wake, so the thread sees it when poll returns. run_dispatch also
  // reads it afterwards to tell this shutdown from a lost bus.
  stop_ = true;
  watches_->wake();
  if (dispatch_.joinable()) {
    if (dispatch_.get_id() == std::this_thread::get_id())
      dispatch_.detach();
    else
      dispatch_.join();
  }
  if (DBusConnection* raw = connection_.raw()) {
    libdbus().connection_remove_filter(raw, &BluezFilter::filter, this);
    // The hooks point into watches_, which goes before the connection does.
    libdbus().connection_set_dispatch_status_function(raw, nullptr, nullptr, nullptr);
    libdbus().connection_set_wakeup_main_function(raw, nullptr, nullptr, nullptr);
    libdbus().connection_set_watch_functions(raw, nullptr, nullptr, nullptr, nullptr, nullptr);
    libdbus().connection_set_timeout_functions(raw, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  if (watches_->wake_fd >= 0) ::close(watches_->wake_fd);
}

void BluezConnection::run_dispatch() {
  DBusConnection* raw = connection_.raw();
  auto& w = *watches_;
  std::vector<pollfd> fds;
  std::vector<DBusWatch*> polled;
  while (!stop_.load()) {
    // Empties the queue before sleeping, because messages already read from the socket do not make
    // poll return. The filter and the reply notifications run inside this call, on this thread.
    while (libdbus().connection_dispatch(raw) == DBUS_DISPATCH_DATA_REMAINS) {}
    if (!libdbus().connection_get_is_connected(raw)) break;
    // Slot 0 is the wake-up descriptor and has no watch. From there on fds[i] belongs to
    // polled[i], so the two vectors must grow together.
    fds.assign(1, pollfd{w.wake_fd, POLLIN, 0});
    polled.assign(1, nullptr);
    // The longest sleep, in milliseconds, when no timer is due earlier.
    int wait_ms = 1000;
    {
      std::lock_guard lock(w.mutex);
      for (DBusWatch* watch : w.watches) {
        if (!libdbus().watch_get_enabled(watch)) continue;
        const unsigned flags = libdbus().watch_get_flags(watch);
        short events = 0;
        if (flags & DBUS_WATCH_READABLE) events |= POLLIN;
        if (flags & DBUS_WATCH_WRITABLE) events |= POLLOUT;
        fds.push_back(pollfd{libdbus().watch_get_unix_fd(watch), events, 0});
        polled.push_back(watch);
      }
      const auto now = std::chrono::steady_clock::now();
      for (const auto& timer : w.timers) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timer.due - now).count();
        // The current wait is the upper bound, so the earliest timer wins: 250 ms left lowers 1000
        // to 250, a timer with 5000 left changes nothing, and an overdue one gives 0 and poll
        // returns at once.
        wait_ms = std::clamp<int>(static_cast<int>(std::max<long long>(left, 0)), 0, wait_ms);
      }
    }
    // An interrupted poll is no failure; the entries then still hold the zero revents they were
    // filled with, and the loop goes on.
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      // One read takes the whole counter back to zero. Without it the descriptor would stay
      // readable and the loop would never sleep.
      std::uint64_t drained;
      (void)!::read(w.wake_fd, &drained, sizeof drained);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      unsigned flags = 0;
      if (fds[i].revents & POLLIN) flags |= DBUS_WATCH_READABLE;
      if (fds[i].revents & POLLOUT) flags |= DBUS_WATCH_WRITABLE;
      if (fds[i].revents & POLLERR) flags |= DBUS_WATCH_ERROR;
      if (fds[i].revents & POLLHUP) flags |= DBUS_WATCH_HANGUP;
      DBusWatch* watch = nullptr;
      {
        std::lock_guard lock(w.mutex);  // it may have gone meanwhile
        if (std::find(w.watches.begin(), w.watches.end(), polled[i]) != w.watches.end()) watch = polled[i];
      }
      // Called without the lock: handling a watch can make libdbus add, remove or toggle watches,
      // and those hooks take the same mutex, which is not recursive.
      if (watch != nullptr) libdbus().watch_handle(watch, flags);
    }
    std::vector<DBusTimeout*> due;
    {
      std::lock_guard lock(w.mutex);
      const auto now = std::chrono::steady_clock::now();
      for (auto& timer : w.timers) {
        if (timer.due > now) continue;
        due.push_back(timer.timeout);
        // The next due time counts from now, not from the missed one. With a 100 ms interval, a
        // timer handled 30 ms late is next due 100 ms after this moment, and delays never pile up
        // into a burst.
        timer.due = now + std::chrono::milliseconds(libdbus().timeout_get_interval(timer.timeout));
      }
    }
    for (DBusTimeout* timeout : due) {
      bool still = false;
      {
        std::lock_guard lock(w.mutex);
        // Handling an earlier timeout in the list may have removed this one, so it is looked up
        // again just before use. The handler itself runs unlocked, as with the watches.
        still =
            std::any_of(w.timers.begin(), w.timers.end(), [timeout](const auto& t) { return t.timeout == timeout; });
      }
      if (still) libdbus().timeout_handle(timeout);
    }
  }
  if (!stop_.load()) {
    // Set before the lock is taken, so no subscriber slips past the clearing: one added earlier is
    // cleared below, and a later subscribe sees the flag.
    closed_ = true;
    // The bus went away: every stream ends.
    std::lock_guard lock(mutex_);
    subscribers_.clear();
  }
}

void BluezConnection::deliver(const DbusMessage& message) {
  // Held for the whole round, with each subscriber's loss lock taken inside it. Other code must
  // keep that order and never take mutex_ while holding a loss lock.
  std::lock_guard lock(mutex_);
  for (auto& subscriber : subscribers_) {
    if (!subscriber.rule.matches(message)) continue;
    auto& loss = *subscriber.loss;
    std::lock_guard loss_lock(loss.mutex);
    // A loss goes into the stream where it happened, ahead of the next signal that fits.
    if (loss.missed > 0) {
      // try_send does not wait, so a slow reader cannot hold up the dispatch thread. Suppose 3
      // signals were dropped and one slot is free now: the gap of 3 takes the slot, the signal
      // itself no longer fits, and a new loss starts at 1.
      if (subscriber.tx.try_send(SignalEvent(SignalGap{loss.missed})).outcome == rt::TrySendOutcome::Full) {
        ++loss.missed;
        continue;
      }
      loss.missed = 0;
    }
    if (subscriber.tx.try_send(SignalEvent(DbusMessage(message))).outcome == rt::TrySendOutcome::Full) {
      // Once per loss, not per signal: a flood would otherwise flood the log as well.
      if (loss.missed++ == 0) {
        log::warn(log::kBle, "BlueZ signal stream full; dropping signal", {log::field("member", message.member())});
      }
    }
  }
}

std::unique_ptr<SignalStream> BluezConnection::subscribe(SignalRule rule) {
  auto [tx, rx] = rt::make_queue<SignalEvent>(kSignalStreamCapacity);
  auto loss = std::make_shared<detail::StreamLoss>();
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  // On a closed connection the sender is not stored and is destroyed on return, so the new stream
  // ends at once instead of waiting for signals that cannot come.
  if (!closed_.load()) subscribers_.push_back(Subscriber{id, std::move(rule), std::move(tx), loss});
  return std::unique_ptr<SignalStream>(new SignalStream(weak_from_this(), id, std::move(rx), std::move(loss)));
}

void BluezConnection::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [id](const Subscriber& s) { return s.id == id; });
}

DbusMessage BluezConnection::method(std::string_view path, std::string_view interface, std::string_view member) const {
  return DbusMessage::method_call(kBluezService, path, interface, member);
}

asio::awaitable<CallResult> BluezConnection::call(DbusMessage message, std::chrono::milliseconds timeout) {
  // Keeps the connection and its dispatch thread, which completes the reply, from being destroyed
  // in mid-call.
  auto self = shared_from_this();  // alive while the reply is awaited
  if (message.raw() == nullptr) co_return std::unexpected(DbusError{platform::kDbusErrorNoMemory, "no message"});
  DBusPendingCall* pending = nullptr;
  if (!libdbus().connection_send_with_reply(connection_.raw(), message.raw(), &pending,
                                            static_cast<int>(timeout.count()))) {
    co_return std::unexpected(DbusError{platform::kDbusErrorNoMemory, "could not queue the call"});
  }
  // libdbus reports success but leaves the pending call null when the connection is already
  // closed, so this needs a test of its own.
  if (pending == nullptr) {
    co_return std::unexpected(DbusError{platform::kDbusErrorDisconnected, "the bus connection was closed"});
  }
  auto [tx, rx] = rt::make_oneshot<CallResult>();
  auto* state = new PendingReply{std::move(tx)};
  if (!libdbus().pending_call_set_notify(pending, &on_reply, state, &free_pending)) {
    // Ownership of the state passes to libdbus only when the notify function is accepted, so on
    // this path it is deleted by hand.
    delete state;
    libdbus().pending_call_cancel(pending);
    libdbus().pending_call_unref(pending);
    co_return std::unexpected(DbusError{platform::kDbusErrorNoMemory, "could not watch the reply"});
  }
  // A reply that came before the notify function was set is taken here.
  if (libdbus().pending_call_get_completed(pending)) on_reply(pending, state);
  // Gives up this function's reference only after the check above, which still uses the state the
  // pending call owns. Until the reply or the timeout, libdbus holds a reference of its own.
  libdbus().pending_call_unref(pending);
  auto got = co_await rx.receive();
  // The sender was destroyed without a result, as happens when the pending call is released before
  // any reply arrives.
  if (!got) co_return std::unexpected(DbusError{platform::kDbusErrorDisconnected, "the call was dropped unanswered"});
  co_return std::move(*got);
}

asio::awaitable<std::expected<BluezConnection::Property, DbusError>> BluezConnection::get_property(
    std::string path, std::string interface, std::string name) {
  DbusMessage message = method(path, kProperties, "Get");
  auto writer = message.writer();
  writer.string(interface).string(name);
  SCRIVANTA_CO_TRY_VOID(writer.finish());
  SCRIVANTA_CO_TRY(auto reply, co_await call(std::move(message)));
  auto reader = reply.reader();
  // Get answers with a variant. `inner` is placed inside it, and the reply is returned along with
  // it because the reader walks that message.
  SCRIVANTA_CO_TRY(auto inner, reader.recurse());
  co_return Property{std::move(reply), std::move(inner)};
}

asio::awaitable<std::expected<bool, DbusError>> BluezConnection::get_bool(std::string path, std::string interface,
                                                                          std::string name) {
  SCRIVANTA_CO_TRY(auto p, co_await get_property(std::move(path), std::move(interface), std::move(name)));
  co_return p.value.read_bool();
}

asio::awaitable<std::expected<std::string, DbusError>> BluezConnection::get_string(std::string path,
                                                                                   std::string interface,
                                                                                   std::string name) {
  SCRIVANTA_CO_TRY(auto p, co_await get_property(std::move(path), std::move(interface), std::move(name)));
  co_return p.value.read_string();
}

asio::awaitable<std::expected<std::uint16_t, DbusError>> BluezConnection::get_u16(std::string path,
                                                                                  std::string interface,
                                                                                  std::string name) {
  SCRIVANTA_CO_TRY(auto p, co_await get_property(std::move(path), std::move(interface), std::move(name)));
  // message_iter_get_basic writes whatever type it finds, so the type has to be checked before the
  // u16 member is read.
  if (p.value.current_type() != DBUS_TYPE_UINT16) {
    co_return std::unexpected(DbusError{platform::kDbusErrorWrongType, "expected argument type 'q'"});
  }
  // The platform reader has no u16 accessor; the variant holds exactly one.
  DBusMessageIter iter;
  DBusMessageIter variant;
  DBusBasicValue value{};
  libdbus().message_iter_init(p.reply.raw(), &iter);
  libdbus().message_iter_recurse(&iter, &variant);
  libdbus().message_iter_get_basic(&variant, &value);
  co_return value.u16;
}

asio::awaitable<std::expected<std::vector<std::string>, DbusError>> BluezConnection::get_strings(std::string path,
                                                                                                 std::string interface,
                                                                                                 std::string name) {
  SCRIVANTA_CO_TRY(auto p, co_await get_property(std::move(path), std::move(interface), std::move(name)));
  co_return p.value.read_string_array();
}

asio::awaitable<std::expected<std::vector<ManagedObject>, DbusError>> BluezConnection::managed_objects() {
  SCRIVANTA_CO_TRY(auto reply, co_await call(method("/", kObjectManager, "GetManagedObjects")));
  std::vector<ManagedObject> out;
  auto reader = reply.reader();
  SCRIVANTA_CO_TRY(auto objects, reader.recurse());  // a{oa{sa{sv}}}
  // The loops have no step of their own: recurse and read_string move the reader past what they
  // open or read. One malformed entry fails the whole call, so a caller never gets a partial list.
  while (!objects.at_end()) {
    SCRIVANTA_CO_TRY(auto entry, objects.recurse());
    ManagedObject object;
    SCRIVANTA_CO_TRY(auto path, entry.read_string());
    object.path = std::move(path);
    SCRIVANTA_CO_TRY(auto interfaces, entry.recurse());
    while (!interfaces.at_end()) {
      SCRIVANTA_CO_TRY(auto iface, interfaces.recurse());
      SCRIVANTA_CO_TRY(auto name, iface.read_string());
      // Just the interface name is kept. The properties that follow it in the entry are left
      // unread, so their values have to be fetched separately, for example with get_string.
      object.interfaces.push_back(std::move(name));
    }
    out.push_back(std::move(object));
  }
  co_return out;
}

std::optional<DbusReader> ChangedProperties::find(std::string_view name) const {
  auto reader = message.reader();
  // Skips the interface name, which stands before the dictionary of changes. Each call starts a
  // new reader, so properties can be looked up repeatedly and in any order.
  if (!reader.read_string()) return std::nullopt;
  auto changed = reader.recurse();
  if (!changed) return std::nullopt;
  while (!changed->at_end()) {
    auto entry = changed->recurse();
    if (!entry) return std::nullopt;
    auto key = entry->read_string();
    if (!key) return std::nullopt;
    // Where the key differs the value is left unread, as the outer reader has already moved past
    // this entry. Properties that the signal merely lists as invalidated carry no value and are
    // not found.
    if (*key == name) {
      auto value = entry->recurse();
      if (!value) return std::nullopt;
      return std::move(*value);
    }
  }
  return std::nullopt;
}

std::optional<ChangedProperties> properties_changed(const DbusMessage& signal) {
  // Streams may carry other signals too, depending on their rule, so both names are checked before
  // the body is read as a property change. Callers still have to compare the interface, since one
  // object can have several.
  if (signal.interface() != kProperties || signal.member() != "PropertiesChanged") return std::nullopt;
  auto reader = signal.reader();
  auto iface = reader.read_string();
  if (!iface) return std::nullopt;
  return ChangedProperties{std::move(*iface), signal};
}

}  // namespace korrin::host::ble
