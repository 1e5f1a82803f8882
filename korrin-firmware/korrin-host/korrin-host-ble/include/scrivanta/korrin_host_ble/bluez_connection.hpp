#pragma once

// The process's connection to BlueZ on the system bus. libdbus does the I/O on a dispatch thread
// of the connection's own; method calls complete asynchronous waits on the runtime, and the
// signals of org.bluez (object-manager and property changes) are handed to the streams that
// asked for them. Every handle (adapter, device, characteristic) shares one connection.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "scrivanta/platform/os/dbus_connection.hpp"
#include "scrivanta/platform/os/dbus_error.hpp"
#include "scrivanta/platform/os/dbus_message.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace korrin::host::ble {

namespace asio = boost::asio;
using scrivanta::platform::DbusError;
using scrivanta::platform::DbusMessage;
using scrivanta::platform::DbusReader;

inline constexpr const char* kBluezService = "org.bluez";
inline constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kGattServiceInterface = "org.bluez.GattService1";
inline constexpr const char* kGattCharacteristicInterface = "org.bluez.GattCharacteristic1";
inline constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// Every BlueZ method call and property read waits at most this long for its reply.
inline constexpr std::chrono::milliseconds DBUS_REPLY_TIMEOUT{120'000};

// Signals waiting for a slow reader of one stream; the rest are dropped with a warning, and the
// reader is told where they went missing.
inline constexpr std::size_t kSignalStreamCapacity = 4096;

// One object of BlueZ's object-manager listing: its path and the interfaces it carries.
struct ManagedObject {
  std::string path;
  std::vector<std::string> interfaces;
  bool has(std::string_view interface) const;
};

class BluezConnection;

namespace detail {
struct SessionTable;
}

// The sessions several users of one connection share: the discovery of each adapter, the
// notifications of each characteristic.
enum class SharedSessionKind { Discovery, Notify };

// Where a stream lost signals: `missed` of them were dropped at this point because the stream
// was full. Whatever they reported (a property change, an object going away) is unknown.
struct SignalGap {
  std::uint64_t missed = 0;
};
using SignalEvent = std::variant<DbusMessage, SignalGap>;

namespace detail {
// The signals a full stream dropped and not yet reported to its reader.
struct StreamLoss {
  std::mutex mutex;
  std::uint64_t missed = 0;
};
}  // namespace detail

// The signals of one object (or of every object below a path) from the moment of subscribing.
class SignalStream {
 public:
  SignalStream(const SignalStream&) = delete;
  SignalStream& operator=(const SignalStream&) = delete;
  ~SignalStream();

  // The next signal, or a gap where signals were dropped (in stream order; a loss at the end
  // of the stream is reported once the reader has taken everything before it); none once the
  // connection is gone.
  asio::awaitable<std::optional<SignalEvent>> next_event();
  // The next signal, passing over gaps; none once the connection is gone.
  asio::awaitable<std::optional<DbusMessage>> next();

 private:
  friend class BluezConnection;
  SignalStream(std::weak_ptr<BluezConnection> owner, std::uint64_t id, scrivanta::runtime::Receiver<SignalEvent> rx,
               std::shared_ptr<detail::StreamLoss> loss)
      : owner_(std::move(owner)), id_(id), rx_(std::move(rx)), loss_(std::move(loss)) {}
  std::weak_ptr<BluezConnection> owner_;
  std::uint64_t id_;
  scrivanta::runtime::Receiver<SignalEvent> rx_;
  std::shared_ptr<detail::StreamLoss> loss_;
};

struct SignalRule {
  std::optional<std::string> path{};         // exactly this object
  std::optional<std::string> path_prefix{};  // or any object below this path (path + "/...")
  std::optional<std::string> interface {};
  std::optional<std::string> member{};
  // Or this object and every object below it, together with the object manager's
  // InterfacesAdded and InterfacesRemoved that name one of them.
  std::optional<std::string> subtree{};
  bool matches(const DbusMessage& message) const;
};

class BluezConnection : public std::enable_shared_from_this<BluezConnection> {
 public:
  // Opens the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), adds the match rules for the
  // signals of org.bluez and starts the dispatch thread.
  static std::expected<std::shared_ptr<BluezConnection>, DbusError> open_system();

  BluezConnection(const BluezConnection&) = delete;
  BluezConnection& operator=(const BluezConnection&) = delete;
  ~BluezConnection();

  // A method call to org.bluez; an error reply becomes the DbusError.
  asio::awaitable<std::expected<DbusMessage, DbusError>> call(DbusMessage message,
                                                              std::chrono::milliseconds timeout = DBUS_REPLY_TIMEOUT);
  DbusMessage method(std::string_view path, std::string_view interface, std::string_view member) const;

  // Properties.Get; the reply positioned inside the variant.
  struct Property {
    DbusMessage reply;
    DbusReader value;
  };
  asio::awaitable<std::expected<Property, DbusError>> get_property(std::string path, std::string interface,
                                                                   std::string name);
  asio::awaitable<std::expected<bool, DbusError>> get_bool(std::string path, std::string interface, std::string name);
  asio::awaitable<std::expected<std::string, DbusError>> get_string(std::string path, std::string interface,
                                                                    std::string name);
  asio::awaitable<std::expected<std::uint16_t, DbusError>> get_u16(std::string path, std::string interface,
                                                                   std::string name);
  asio::awaitable<std::expected<std::vector<std::string>, DbusError>> get_strings(std::string path,
                                                                                  std::string interface,
                                                                                  std::string name);

  // GetManagedObjects on the root object, in BlueZ's order.
  asio::awaitable<std::expected<std::vector<ManagedObject>, DbusError>> managed_objects();

  std::unique_ptr<SignalStream> subscribe(SignalRule rule);

  bool is_connected() const { return !closed_.load(); }

  std::shared_ptr<detail::SessionTable> sessions(SharedSessionKind kind) const;

 private:
  struct Subscriber {
    std::uint64_t id;
    SignalRule rule;
    scrivanta::runtime::Sender<SignalEvent> tx;
    std::shared_ptr<detail::StreamLoss> loss;
  };

  explicit BluezConnection(scrivanta::platform::DbusConnection connection);
  void run_dispatch();
  void deliver(const DbusMessage& message);
  void unsubscribe(std::uint64_t id);
  friend class SignalStream;
  friend struct BluezFilter;
  friend struct BluezWatchHooks;

  scrivanta::platform::DbusConnection connection_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::vector<Subscriber> subscribers_;
  std::uint64_t next_id_ = 1;
  // libdbus's watches and timeouts, polled by the dispatch thread; wake_fd_ interrupts the poll
  // when libdbus has something to send or the watches change.
  struct Watches;
  std::unique_ptr<Watches> watches_;
  std::shared_ptr<detail::SessionTable> discovery_sessions_;
  std::shared_ptr<detail::SessionTable> notify_sessions_;
  std::thread dispatch_;
};

// Parses the variant of a PropertiesChanged signal: interface name and changed properties; the
// reader positioned at the value of `name` when it changed.
struct ChangedProperties {
  std::string interface;
  DbusMessage message;
  std::optional<DbusReader> find(std::string_view name) const;
};
std::optional<ChangedProperties> properties_changed(const DbusMessage& signal);

}  // namespace korrin::host::ble
