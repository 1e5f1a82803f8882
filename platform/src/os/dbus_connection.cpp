#include "scrivanta/platform/os/dbus_connection.hpp"

#include <cstdlib>

#include "scrivanta/platform/os/dbus_library.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform {
namespace {

struct ErrorHolder {
  DBusError error;
  ErrorHolder() { libdbus().error_init(&error); }
  ~ErrorHolder() { libdbus().error_free(&error); }
  bool set() const { return libdbus().error_is_set(&error) != 0; }
  DbusError take() const {
    return DbusError{error.name ? error.name : "org.freedesktop.DBus.Error.Failed", error.message ? error.message : ""};
  }
};

// A program without libdbus has no bus to reach: the callers' "no bus" roads take it.
std::expected<void, DbusError> need_library() {
  if (auto library = dbus_library(); !library) return std::unexpected(DbusError{kDbusErrorNoServer, library.error()});
  return {};
}

int timeout_ms(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) return DBUS_TIMEOUT_USE_DEFAULT;
  if (timeout >= DbusConnection::kNoTimeout) return DBUS_TIMEOUT_INFINITE;
  return static_cast<int>(timeout.count());
}

std::string quoted_rule_value(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace

std::expected<DbusConnection, DbusError> DbusConnection::open(DbusBus bus) {
  SCRIVANTA_TRY(need_library());
  // The address is read at every open: libdbus would remember the first one for the life of the
  // process, and a process may be pointed at another bus later (tests are).
  const char* address = std::getenv(bus == DbusBus::Session ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return open_address(address);
  if (bus == DbusBus::System) return open_address("unix:path=/var/run/dbus/system_bus_socket");
  ErrorHolder error;
  DBusConnection* raw =
      libdbus().bus_get_private(bus == DbusBus::Session ? DBUS_BUS_SESSION : DBUS_BUS_SYSTEM, &error.error);
  if (raw == nullptr) return std::unexpected(error.take());
  libdbus().connection_set_exit_on_disconnect(raw, FALSE);
  return DbusConnection(raw);
}

std::expected<DbusConnection, DbusError> DbusConnection::open_address(std::string_view address) {
  SCRIVANTA_TRY(need_library());
  ErrorHolder error;
  const std::string a(address);
  DBusConnection* raw = libdbus().connection_open_private(a.c_str(), &error.error);
  if (raw == nullptr) return std::unexpected(error.take());
  libdbus().connection_set_exit_on_disconnect(raw, FALSE);
  DbusConnection connection(raw);
  if (!libdbus().bus_register(raw, &error.error)) return std::unexpected(error.take());
  return connection;
}

DbusConnection::DbusConnection(DbusConnection&& other) noexcept : raw_(other.raw_), queued_(std::move(other.queued_)) {
  other.raw_ = nullptr;
}

DbusConnection& DbusConnection::operator=(DbusConnection&& other) noexcept {
  if (this != &other) {
    this->~DbusConnection();
    raw_ = other.raw_;
    queued_ = std::move(other.queued_);
    other.raw_ = nullptr;
  }
  return *this;
}

DbusConnection::~DbusConnection() {
  queued_.clear();
  if (raw_ != nullptr) {
    libdbus().connection_close(raw_);
    libdbus().connection_unref(raw_);
    raw_ = nullptr;
  }
}

std::expected<DbusMessage, DbusError> DbusConnection::call(const DbusMessage& message,
                                                           std::chrono::milliseconds timeout) {
  if (message.raw() == nullptr) return std::unexpected(DbusError{kDbusErrorNoMemory, "no message to send"});
  ErrorHolder error;
  DBusMessage* reply =
      libdbus().connection_send_with_reply_and_block(raw_, message.raw(), timeout_ms(timeout), &error.error);
  if (reply == nullptr) return std::unexpected(error.take());
  return DbusMessage::adopt(reply);
}

std::expected<void, DbusError> DbusConnection::send(const DbusMessage& message) {
  if (message.raw() == nullptr || !libdbus().connection_send(raw_, message.raw(), nullptr)) {
    return std::unexpected(DbusError{kDbusErrorNoMemory, "could not queue the message"});
  }
  libdbus().connection_flush(raw_);
  return {};
}

std::expected<std::optional<DbusMessage>, DbusError> DbusConnection::wait_for_signal(
    const DbusSignalMatch& match, std::chrono::milliseconds timeout) {
  for (auto it = queued_.begin(); it != queued_.end(); ++it) {
    if (match.matches(*it)) {
      DbusMessage found = std::move(*it);
      queued_.erase(it);
      return std::optional<DbusMessage>(std::move(found));
    }
  }
  const bool forever = timeout >= kNoTimeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    while (DBusMessage* raw = libdbus().connection_pop_message(raw_)) {
      DbusMessage message = DbusMessage::adopt(raw);
      if (message.type() == DbusMessageType::Signal && match.matches(message)) {
        return std::optional<DbusMessage>(std::move(message));
      }
      if (message.type() == DbusMessageType::Signal) queued_.push_back(std::move(message));
    }
    int wait = -1;
    if (!forever) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::optional<DbusMessage>();
      wait = static_cast<int>(left.count());
    }
    if (!libdbus().connection_read_write(raw_, wait)) {
      return std::unexpected(DbusError{kDbusErrorDisconnected, "the bus connection was closed"});
    }
  }
}

std::string DbusConnection::unique_name() const {
  const char* name = raw_ ? libdbus().bus_get_unique_name(raw_) : nullptr;
  return name == nullptr ? std::string() : std::string(name);
}

bool DbusConnection::name_has_owner(std::string_view name) {
  ErrorHolder error;
  const std::string n(name);
  return libdbus().bus_name_has_owner(raw_, n.c_str(), &error.error) != 0 && !error.set();
}

// ---- DbusSignalMatch ----

std::expected<DbusSignalMatch, DbusError> DbusSignalMatch::add(DbusConnection& connection, Rule rule) {
  std::string text = "type='signal'";
  if (rule.sender) text += ",sender=" + quoted_rule_value(*rule.sender);
  if (rule.path) text += ",path=" + quoted_rule_value(*rule.path);
  if (rule.interface) text += ",interface=" + quoted_rule_value(*rule.interface);
  if (rule.member) text += ",member=" + quoted_rule_value(*rule.member);
  ErrorHolder error;
  libdbus().bus_add_match(connection.raw(), text.c_str(), &error.error);
  if (error.set()) return std::unexpected(error.take());
  return DbusSignalMatch(connection.raw(), std::move(rule), std::move(text));
}

DbusSignalMatch::DbusSignalMatch(DbusSignalMatch&& other) noexcept
    : connection_(other.connection_), rule_(std::move(other.rule_)), text_(std::move(other.text_)) {
  other.connection_ = nullptr;
}

DbusSignalMatch::~DbusSignalMatch() {
  if (connection_ == nullptr) return;
  // Without an error argument the call does not wait for the bus's answer.
  libdbus().bus_remove_match(connection_, text_.c_str(), nullptr);
}

bool DbusSignalMatch::matches(const DbusMessage& message) const {
  if (message.type() != DbusMessageType::Signal) return false;
  // The sender of a received signal is a unique name; the bus already filtered on the rule's
  // (possibly well-known) sender.
  if (rule_.path && message.path() != *rule_.path) return false;
  if (rule_.interface && message.interface() != *rule_.interface) return false;
  if (rule_.member && message.member() != *rule_.member) return false;
  return true;
}

}  // namespace scrivanta::platform
