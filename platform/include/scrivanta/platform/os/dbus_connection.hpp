#pragma once
// A private libdbus connection owned by one user at a time (not shared between threads while in
// use). The bus addresses come from the standard environment variables, so tests can point them at
// a private bus.

#include <chrono>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/platform/os/dbus_error.hpp"
#include "scrivanta/platform/os/dbus_message.hpp"

struct DBusConnection;

namespace scrivanta::platform {

class DbusSignalMatch;

enum class DbusBus { Session, System };

class DbusConnection {
 public:
  // The session or system bus (DBUS_SESSION_BUS_ADDRESS / DBUS_SYSTEM_BUS_ADDRESS), registered.
  static std::expected<DbusConnection, DbusError> open(DbusBus bus);
  // A bus at an explicit address, registered with it.
  static std::expected<DbusConnection, DbusError> open_address(std::string_view address);

  DbusConnection(DbusConnection&& other) noexcept;
  DbusConnection& operator=(DbusConnection&& other) noexcept;
  DbusConnection(const DbusConnection&) = delete;
  DbusConnection& operator=(const DbusConnection&) = delete;
  ~DbusConnection();

  static constexpr std::chrono::milliseconds kDefaultTimeout{-1};  // libdbus default (25 s)
  static constexpr std::chrono::milliseconds kNoTimeout{0x7fffffff};

  // Sends a method call and waits for the reply. An error reply becomes the DbusError.
  std::expected<DbusMessage, DbusError> call(const DbusMessage& message,
                                             std::chrono::milliseconds timeout = kDefaultTimeout);
  std::expected<void, DbusError> send(const DbusMessage& message);

  // The next signal accepted by `match`, waiting at most `timeout` (kNoTimeout: for ever); signals
  // for other matches stay queued for their own waits. Nothing when the time ran out.
  std::expected<std::optional<DbusMessage>, DbusError> wait_for_signal(const DbusSignalMatch& match,
                                                                       std::chrono::milliseconds timeout);

  std::string unique_name() const;
  bool name_has_owner(std::string_view name);
  DBusConnection* raw() const { return raw_; }

 private:
  explicit DbusConnection(DBusConnection* raw) : raw_(raw) {}
  DBusConnection* raw_ = nullptr;
  std::deque<DbusMessage> queued_;
};

// A match rule on the bus for the life of the object, plus the same test on received messages.
class DbusSignalMatch {
 public:
  struct Rule {
    std::optional<std::string> sender{};
    std::optional<std::string> path{};
    std::optional<std::string> interface {};
    std::optional<std::string> member{};
  };

  static std::expected<DbusSignalMatch, DbusError> add(DbusConnection& connection, Rule rule);
  DbusSignalMatch(DbusSignalMatch&& other) noexcept;
  DbusSignalMatch& operator=(DbusSignalMatch&&) = delete;
  DbusSignalMatch(const DbusSignalMatch&) = delete;
  ~DbusSignalMatch();

  bool matches(const DbusMessage& message) const;
  const std::string& rule_text() const { return text_; }

 private:
  DbusSignalMatch(DBusConnection* connection, Rule rule, std::string text)
      : connection_(connection), rule_(std::move(rule)), text_(std::move(text)) {}
  DBusConnection* connection_;
  Rule rule_;
  std::string text_;
};

}  // namespace scrivanta::platform
