/*
 * Opens a BLE link to a keyboard through BlueZ over D-Bus and turns its raw GATT notifications
 * back into whole frames. connect takes the first candidate that connects and offers both keyboard
 * characteristics, then spawns notification_pump and waits for the frame that assigns the node.
 * The pump feeds notified bytes through NotificationAssembler and queues pooled frames, which the
 * handshake and later the link's owner read from the same queue. BleConnectionGuard ties the pump
 * and the connection to the link's lifetime, so dropping the link stops the one and, unless the OS
 * already held it, closes the other.
 */
#include "scrivanta/korrin_host_ble/link.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "scrivanta/korrin_host_core/host_log.hpp"
#include "scrivanta/korrin_host_core/serial_id.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/korrin_wire/wire_io.hpp"
#include "scrivanta/platform/os/dbus_library.hpp"
#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/try.hpp"
#include "shared_session.hpp"

namespace korrin::host::ble {

namespace rt = scrivanta::runtime;
namespace json = scrivanta::protocol::json;
using scrivanta::platform::libdbus;

// ---- writes ----

asio::awaitable<std::expected<void, BleError>> GattCharacteristic::write_without_response(
    std::span<const std::uint8_t> chunk) {
  // The chunk goes out as one WriteValue call with the signature ay followed by a{sv}; nothing
  // here splits it, so the caller keeps it within the length worked out by max_write_len_for_mtu.
  DbusMessage message = bus_->method(path_, kGattCharacteristicInterface, "WriteValue");
  // Built on libdbus directly: the options carry a uint16, which the platform writer lacks.
  DBusMessageIter args, bytes, options, entry, variant;
  // Once one append fails, the short circuit skips each later libdbus call, and the single check
  // before sending reports the failure.
  bool ok = true;
  libdbus().message_iter_init_append(message.raw(), &args);
  ok = ok && libdbus().message_iter_open_container(&args, DBUS_TYPE_ARRAY, "y", &bytes);
  // libdbus wants the address of a pointer to the array rather than the array itself, hence this
  // named local.
  const std::uint8_t* data = chunk.data();
  ok = ok && libdbus().message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data, static_cast<int>(chunk.size()));
  ok = ok && libdbus().message_iter_close_container(&args, &bytes);
  ok = ok && libdbus().message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options);
  // Appends one string-to-variant entry. The value must be the address of the C value, so a string
  // is passed as the address of its char pointer. Entry and variant are shared between calls
  // because each call closes both before returning.
  auto add = [&](const char* key, int type, const char* signature, const void* value) {
    ok = ok && libdbus().message_iter_open_container(&options, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    ok = ok && libdbus().message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    ok = ok && libdbus().message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
    ok = ok && libdbus().message_iter_append_basic(&variant, type, value);
    ok = ok && libdbus().message_iter_close_container(&entry, &variant);
    ok = ok && libdbus().message_iter_close_container(&options, &entry);
  };
  const dbus_uint16_t offset = 0;
  // BlueZ maps "command" to a write without response, so the keyboard never acknowledges it. The
  // reply awaited below comes from BlueZ and reports only on the D-Bus request.
  const char* type = "command";
  const dbus_bool_t prepare = FALSE;
  add("offset", DBUS_TYPE_UINT16, "q", &offset);
  add("type", DBUS_TYPE_STRING, "s", &type);
  add("prepare-authorize", DBUS_TYPE_BOOLEAN, "b", &prepare);
  ok = ok && libdbus().message_iter_close_container(&args, &options);
  if (!ok) co_return std::unexpected(BleError{"Failed", std::nullopt, "could not build the write"});
  auto reply = co_await bus_->call(std::move(message));
  if (!reply) co_return std::unexpected(BleError{reply.error().name, std::nullopt, reply.error().message});
  co_return std::expected<void, BleError>();
}

// ---- guard ----

BleConnectionGuard::~BleConnectionGuard() {
  // The pump is aborted first, whoever owns the connection. A destructor cannot co_await, so the
  // disconnect runs as a detached task; its coroutine takes adapter and device by value and can
  // therefore outlive this guard.
  pump_.abort();
  if (os_connected_) return;
  rt::Runtime* runtime = rt::Runtime::current();
  if (runtime == nullptr) return;  // outside the runtime nothing is sent
  std::move(rt::spawn(*runtime, disconnect_unless_os_connected(adapter_, device_, false))).detach();
}

// The guard moves from unique to shared ownership, so the connection lasts until the last holder
// of the port's guard lets go. The serial is not carried into the port; a caller who needs it
// takes it from the BleLink before handing that over.
Link into_link(BleLink link) {
  BlePort port;
  port.write_char = std::move(link.write_char);
  port.max_write_len = link.max_write_len;
  port.frames = std::move(link.frames);
  port.assigned_node = link.assigned_node;
  port.guard = std::shared_ptr<BleConnectionGuard>(std::move(link.guard));
  return Link{std::move(port)};
}

// ---- pieces ----

std::size_t max_write_len_for_mtu(std::optional<std::uint16_t> mtu) {
  // An unknown MTU gives the cap, and so does each one below 11. An MTU of 7 leaves 2, and 2 - 3
  // wraps to a huge value that the min cuts to the cap; an MTU of 10 leaves 5 - 3 = 2, which the
  // check for less than 3 catches. From 11 on the result is MTU - 8, again bounded by the cap, so
  // 11 gives 3. The arithmetic must stay unsigned for the wrap to work.
  if (!mtu) return BLE_WRITE_LEN_CAP;
  const std::uint64_t less_header = *mtu < 5 ? 0 : static_cast<std::uint64_t>(*mtu) - 5;
  const std::uint64_t raw = less_header - 3;  // wraps below zero, as the bound below expects
  if (raw < 3) return BLE_WRITE_LEN_CAP;
  return static_cast<std::size_t>(std::min<std::uint64_t>(raw, BLE_WRITE_LEN_CAP));
}

// Reads one leading byte that is discarded, the node as a varint, a flag byte that must be 0 or 1,
// and then the CRC. The flag's value is checked but not returned. A bad flag is reported before
// the CRC is looked at, so a payload wrong in both ways yields DeserializeBadBool.
std::expected<std::uint32_t, wire::WireError> decode_slot_assignment(std::span<const std::uint8_t> payload) {
  wire::WireReader reader(payload);
  SCRIVANTA_TRY(reader.byte());
  auto node = SCRIVANTA_TRY(reader.varint_u32());
  auto flag = SCRIVANTA_TRY(reader.byte());
  if (flag > 1) return std::unexpected(wire::WireError::DeserializeBadBool);
  SCRIVANTA_TRY(reader.check_crc());
  return node;
}

namespace {

// One code point of UTF-8 at `i` (advancing it); none for an invalid sequence.
std::optional<char32_t> next_code_point(std::span<const std::uint8_t> text, std::size_t& i) {
  // Needs i to be below text.size(). On failure i stays where it was, since it moves only once the
  // whole sequence has passed. Example: E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC,
  // with i advanced by 3.
  const std::uint8_t b = text[i];
  std::size_t length = 0;
  char32_t cp = 0;
  if (b < 0x80) {
    ++i;
    return b;
  } else if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    cp = b & 0x07;
  } else {
    return std::nullopt;
  }
  // Written as a subtraction from the size so that a sequence cut off at the end is refused before
  // any byte past the span is read.
  if (text.size() - i < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const std::uint8_t c = text[i + k];
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 would decode to 0), surrogates and values above 0x10FFFF.
  // Overlong two-byte forms never get here, because lead bytes C0 and C1 are excluded above.
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return std::nullopt;
  i += length;
  return cp;
}

// These are the code points with Unicode's White_Space property, so a no-break space is trimmed,
// while a zero-width space (U+200B) or a NUL counts as content.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

// Validates the value as UTF-8 and trims white space at both ends in one pass. For two spaces, "AB
// 12" and a newline, first is 2 and last_end is 7, giving the five bytes "AB 12" with the inner
// space kept. An invalid sequence anywhere rejects the whole value, and an empty or all-blank
// value gives none.
std::optional<std::string> serial_from_value(std::span<const std::uint8_t> value) {
  std::size_t first = std::string::npos;
  std::size_t last_end = 0;
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t at = i;
    auto cp = next_code_point(value, i);
    if (!cp) return std::nullopt;
    if (is_white_space(*cp)) continue;
    if (first == std::string::npos) first = at;
    last_end = i;
  }
  if (first == std::string::npos) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(value.data()) + first, last_end - first);
}

// Handles a COBS code byte, which is never zero here. A code n below 0xFF announces n - 1 data
// bytes followed by a zero that is implied if another run comes after; 0xFF announces 254 data
// bytes with no implied zero.
void NotificationAssembler::start_run(std::uint8_t code) {
  in_frame_ = true;
  if (code == 0xFF) {
    run_left_ = 254;
    implied_zero_ = false;
  } else {
    run_left_ = static_cast<std::size_t>(code) - 1;
    implied_zero_ = true;
  }
}

// Returns false when the buffer is already full, and the assembler is then outside any frame.
// Callers must stop working on the current byte in that case, or they would carry on a run that no
// longer exists.
bool NotificationAssembler::append(std::uint8_t byte) {
  if (frame_.length == kNotifyFrameBufferBytes) {
    // An overlong frame is dropped; the next byte is read as if it began a frame.
    frame_.length = 0;
    in_frame_ = false;
    return false;
  }
  frame_.bytes[frame_.length++] = byte;
  return true;
}

// For use after bytes were lost. Everything up to and including the next 0x00 is thrown away,
// since a run length read from the middle of a frame would be meaningless. If the loss fell
// exactly between two frames, the following intact frame is sacrificed too.
void NotificationAssembler::resync() {
  skipping_ = true;
  in_frame_ = false;
  frame_.length = 0;
}

// Takes one byte of the COBS stream and returns true when a delimiter completes a frame. Example:
// 03 11 22 02 33 00 yields 11 22 00 33, the zero coming from the end of the first run. The
// finished frame keeps its length only until the next nonzero byte starts another, so the caller
// copies it before pushing more.
bool NotificationAssembler::push(std::uint8_t byte) {
  if (skipping_) {
    skipping_ = byte != 0x00;
    return false;
  }
  if (!in_frame_) {
    // Delimiters between frames are skipped, so repeated zeros do not produce empty frames.
    if (byte == 0x00) return false;
    frame_.length = 0;
    start_run(byte);
    return false;
  }
  if (run_left_ > 0) {
    if (byte == 0x00) {
      in_frame_ = false;  // a delimiter inside a run: no frame
      frame_.length = 0;
      return false;
    }
    if (append(byte)) --run_left_;
    return false;
  }
  if (byte == 0x00) {
    in_frame_ = false;
    return true;
  }
  // The implied zero is added only now that another run is known to follow. Adding it when the run
  // ended would leave a stray zero at the end of the last run.
  if (implied_zero_ && !append(0x00)) return false;
  start_run(byte);
  return false;
}

// Formatted rather than `"\"" + text + "\""`: GCC 12 reports a false overlap (-Wrestrict) in the
// inlined insert of a literal before a temporary string.
std::string address_to_json(const BleAddress& address) { return fmt::format("\"{}\"", address.text()); }

// Accepts only a JSON string that parses as an address. Other JSON kinds give an invalid-type
// error naming what was found; a boolean returns from inside the switch because its message
// includes the value.
std::expected<BleAddress, json::Error> address_from_json(std::string_view text) {
  auto value = SCRIVANTA_TRY(json::parse(text));
  const std::string* content = value.as_string();
  if (content == nullptr) {
    // Numbers have no case of their own and keep this default.
    std::string_view found = "number";
    switch (value.kind()) {
      case json::Kind::null: found = json::messages::found_unit; break;
      case json::Kind::boolean:
        return std::unexpected(json::messages::invalid_type(json::messages::found_bool(*value.as_bool()), "a string"));
      case json::Kind::array: found = json::messages::found_seq; break;
      case json::Kind::object: found = "map"; break;
      default: break;
    }
    return std::unexpected(json::messages::invalid_type(found, "a string"));
  }
  auto address = BleAddress::parse(*content);
  if (!address) return std::unexpected(json::Error("invalid Bluetooth address: " + *content));
  return *address;
}

// ---- GATT lookups ----

namespace {

// The characteristic objects below a service, in listing order.
asio::awaitable<std::expected<std::vector<std::string>, DbusError>> characteristics_of(
    std::shared_ptr<BluezConnection> bus, std::string service) {
  SCRIVANTA_CO_TRY(auto objects, co_await bus->managed_objects());
  std::vector<std::string> out;
  for (const auto& object : objects) {
    if (!object.has(kGattCharacteristicInterface)) continue;
    // The slash check stops a service path that is merely a prefix from matching: for
    // .../service001, the object .../service0012/char1 has a 2 where the slash must be. The size
    // check demands at least one character after the slash.
    if (object.path.size() > service.size() + 1 && object.path.compare(0, service.size(), service) == 0 &&
        object.path[service.size()] == '/')
      out.push_back(object.path);
  }
  co_return out;
}

// Holds D-Bus object paths, not UUIDs.
struct ChosenCharacteristics {
  std::string write;
  std::string notify;
};

// The keyboard service's write and notify characteristics; none when either is missing or a
// step fails.
asio::awaitable<std::optional<ChosenCharacteristics>> keyboard_characteristics(const BleDevice& device,
                                                                               rt::Clock& clock) {
  // One deadline covers both waiting for BlueZ to resolve the services and searching them by UUID.
  // The characteristic reads further down run outside it.
  const auto deadline = clock.now() + SERVICE_DISCOVERY_TIMEOUT;
  auto lookup =
      [](BleDevice device, rt::Clock& clock,
         rt::Clock::time_point deadline) -> asio::awaitable<std::expected<std::vector<std::string>, DbusError>> {
    SCRIVANTA_CO_TRY_VOID(co_await wait_services_resolved(device, clock, deadline));
    co_return co_await services_with_uuid(device, KORRIN_SERVICE_UUID);
  };
  auto services = co_await rt::timeout_at(clock, deadline, lookup(device, clock, deadline));
  // The three tests are a timeout, a D-Bus error and no matching service. If several services
  // match, only the first is used.
  if (!services || !*services || (*services)->empty()) co_return std::nullopt;
  auto characteristics = co_await characteristics_of(device.bus, (*services)->front());
  if (!characteristics) co_return std::nullopt;
  std::optional<std::string> write, notify;
  for (const auto& path : *characteristics) {
    auto uuid = co_await device.bus->get_string(path, kGattCharacteristicInterface, "UUID");
    if (!uuid) continue;  // an unreadable UUID matches neither
    // The first match wins, so a duplicate UUID later in the listing is ignored.
    if (!write && *uuid == KORRIN_WRITE_CHAR_UUID) write = path;
    if (!notify && *uuid == KORRIN_NOTIFY_CHAR_UUID) notify = path;
  }
  if (!write || !notify) co_return std::nullopt;
  co_return ChosenCharacteristics{*write, *notify};
}

}  // namespace

// With os_connected set, the link existed before this host used it and is left up. Otherwise the
// disconnect is best effort, its reply ignored.
asio::awaitable<void> disconnect_unless_os_connected(BleAdapter adapter, BleDevice device, bool os_connected) {
  (void)adapter;
  if (os_connected) co_return;
  (void)co_await device.bus->call(device.bus->method(device.path, kDeviceInterface, "Disconnect"));
}

// The serial is optional, so each failure gives none rather than an error. The first
// characteristic with the serial number UUID decides the result; if reading it fails, no other is
// tried.
asio::awaitable<std::optional<std::string>> read_serial_number(const BleDevice& device) {
  auto services = co_await services_with_uuid(device, DEVICE_INFORMATION_SERVICE_UUID);
  if (!services || services->empty()) co_return std::nullopt;
  auto characteristics = co_await characteristics_of(device.bus, services->front());
  if (!characteristics) co_return std::nullopt;
  for (const auto& path : *characteristics) {
    auto uuid = co_await device.bus->get_string(path, kGattCharacteristicInterface, "UUID");
    if (!uuid || *uuid != SERIAL_NUMBER_CHAR_UUID) continue;
    DbusMessage read = device.bus->method(path, kGattCharacteristicInterface, "ReadValue");
    auto w = read.writer();
    // ReadValue requires an options dictionary even when there is nothing to put in it.
    w.open_array("{sv}").close();
    if (!w.finish()) co_return std::nullopt;
    auto reply = co_await device.bus->call(std::move(read));
    if (!reply) co_return std::nullopt;
    auto bytes = reply->reader().read_bytes();
    if (!bytes) co_return std::nullopt;
    co_return serial_from_value(*bytes);
  }
  co_return std::nullopt;
}

// ---- notification pump ----

namespace {

// Bus and path are taken by value so the suspended coroutine keeps its own copies, whatever
// happens to the caller's.
asio::awaitable<std::expected<void, DbusError>> start_notify(std::shared_ptr<BluezConnection> bus, std::string path) {
  SCRIVANTA_CO_TRY_VOID(co_await bus->call(bus->method(path, kGattCharacteristicInterface, "StartNotify")));
  co_return std::expected<void, DbusError>();
}

asio::awaitable<void> stop_notify(std::shared_ptr<BluezConnection> bus, std::string path) {
  (void)co_await bus->call(bus->method(path, kGattCharacteristicInterface, "StopNotify"));
}

// Gives the shared session table its start and stop actions for one characteristic. It shares
// ownership of the bus, which keeps the connection object alive for a later stop.
class NotifyOps final : public detail::SessionOps {
 public:
  NotifyOps(std::shared_ptr<BluezConnection> bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}
  asio::awaitable<std::expected<void, DbusError>> start() override { return start_notify(bus_, path_); }
  asio::awaitable<void> stop() override { return stop_notify(bus_, path_); }

 private:
  std::shared_ptr<BluezConnection> bus_;
  std::string path_;
};

// InterfacesRemoved is emitted by the object manager, so the affected object is the first
// argument, not the signal's own path. The list of removed interfaces is not consulted.
bool removes(const DbusMessage& signal, const std::string& path) {
  if (signal.interface() != kObjectManager || signal.member() != "InterfacesRemoved") return false;
  auto removed = signal.reader().read_string();
  return removed && *removed == path;
}

// After the signal stream lost signals: why the notifications have ended (the device no longer
// connected, or the characteristic gone), read from BlueZ since the signals that said so may be
// among the lost ones; none while both still stand.
asio::awaitable<std::optional<std::string>> ended_while_signals_were_lost(std::shared_ptr<BluezConnection> bus,
                                                                          std::string device_path,
                                                                          std::string char_path) {
  auto connected = co_await bus->get_bool(device_path, kDeviceInterface, "Connected");
  if (!connected) co_return "device state unreadable: " + connected.error().display();
  if (!*connected) co_return std::string("the device is no longer connected");
  // Only whether the property can be read matters here, as proof that the characteristic still
  // exists; its value is not examined.
  auto notifying = co_await bus->get_bool(char_path, kGattCharacteristicInterface, "Notifying");
  if (!notifying) co_return "characteristic unreadable: " + notifying.error().display();
  co_return std::nullopt;
}

}  // namespace

// Runs until the device or characteristic goes away, the bus closes or the guard aborts it. It
// sends one answer on subscribed, then forwards frames in the order they arrive. Returning
// destroys the sender, which is how the reader of the queue learns that the link has ended.
asio::awaitable<void> notification_pump(std::shared_ptr<GattCharacteristic> notify_char, std::string device_path,
                                        rt::Sender<PooledFrame> frames, rt::OneshotSender<bool> subscribed) {
  auto bus = notify_char->bus();
  const std::string path = notify_char->path();
  // The signals of the device and of the objects below it: the characteristic's values, and the
  // device or the characteristic going away, which ends the notification stream. Nothing of
  // other devices, so their traffic never crowds out this stream.
  auto stream = bus->subscribe(SignalRule{.subtree = device_path});
  detail::SharedOps ops = std::make_shared<NotifyOps>(bus, path);
  auto table = bus->sessions(SharedSessionKind::Notify);
  // The signal stream is opened before joining, so values notified right after StartNotify are not
  // missed. The session is keyed by characteristic path.
  auto session = co_await detail::join_session(table, path, ops);
  if (!session) {
    log::debug(log::kBle, "BLE notify subscribe failed", {log::field("error", session.error().display())});
    (void)subscribed.send(false);
    co_return;
  }
  (void)subscribed.send(true);

  // Lives outside the loop because one frame can span several notifications and one notification
  // can hold several frames.
  NotificationAssembler assembler;
  for (;;) {
    auto event = co_await stream->next_event();
    if (!event) {
      log::debug(log::kBle, "BLE notification stream error; ending pump",
                 {log::field("error", "the BlueZ connection closed")});
      co_return;
    }
    if (auto* gap = std::get_if<SignalGap>(&*event)) {
      // The lost signals may have carried notified bytes, or the disconnect itself.
      assembler.resync();
      auto ended = co_await ended_while_signals_were_lost(bus, device_path, path);
      if (ended) {
        log::debug(log::kBle, "BLE notification stream error; ending pump",
                   {log::field("error", fmt::format("{} signals lost; {}", gap->missed, *ended))});
        co_return;
      }
      continue;
    }
    auto* signal = &std::get<DbusMessage>(*event);
    if (removes(*signal, path) || removes(*signal, device_path)) co_return;  // the stream ended
    auto changed = properties_changed(*signal);
    if (!changed) continue;
    if (signal->path() == device_path && changed->interface == kDeviceInterface) {
      // An unreadable Connected value counts as still connected, so only an explicit false ends
      // the pump.
      if (auto connected = changed->find("Connected"); connected && !connected->read_bool().value_or(true)) co_return;
      continue;
    }
    if (signal->path() != path || changed->interface != kGattCharacteristicInterface) continue;
    auto value = changed->find("Value");
    // Changes to other properties of the characteristic arrive through the same signal and carry
    // no Value.
    if (!value) continue;
    auto bytes = value->read_bytes();
    if (!bytes) {
      log::debug(log::kBle, "BLE notification stream error; ending pump",
                 {log::field("error", bytes.error().display())});
      co_return;
    }
    for (std::uint8_t byte : *bytes) {
      if (!assembler.push(byte)) continue;
      auto slot = FramePool::global().alloc(assembler.frame());
      // Only this frame is lost; the assembler is already ready for the next byte, and the pump
      // goes on.
      if (!slot) {
        log::warn(log::kBle, "BLE frame pool exhausted; dropping inbound frame");
        continue;
      }
      // A queue whose reader is gone hands the slot back, which releases it.
      (void)co_await frames.send(std::move(*slot));
    }
  }
}

// ---- connect ----

asio::awaitable<std::expected<BleLink, HostError>> connect(BleAdapter adapter, std::vector<BleCandidate> candidates) {
  rt::Clock& clock = *adapter.clock;
  // Both are set for the same candidate: the loop stops as soon as characteristics is filled, so
  // past the check on chosen it can be dereferenced.
  std::optional<BleCandidate> chosen;
  std::optional<ChosenCharacteristics> characteristics;
  for (auto& candidate : candidates) {
    auto& device = candidate.device;
    auto connected = co_await device.bus->call(device.bus->method(device.path, kDeviceInterface, "Connect"));
    if (!connected) continue;  // not connected by us: nothing to undo
    characteristics = co_await keyboard_characteristics(device, clock);
    if (!characteristics) {
      // A device that connects but lacks the service or either characteristic is released before
      // the next candidate is tried.
      co_await disconnect_unless_os_connected(adapter, device, candidate.os_connected);
      continue;
    }
    chosen = std::move(candidate);
    break;
  }
  if (!chosen) co_return std::unexpected(HostError(TransportError::of(TransportError::Kind::DeviceNotFound)));

  BleLink link;
  link.serial = co_await read_serial_number(chosen->device);
  if (link.serial) link.serial = sanitize_serial(*link.serial);
  auto mtu = co_await chosen->device.bus->get_u16(characteristics->write, kGattCharacteristicInterface, "MTU");
  // A failed MTU read is not fatal; it becomes an unknown MTU, which selects the cap.
  link.max_write_len = max_write_len_for_mtu(mtu ? std::optional<std::uint16_t>(*mtu) : std::nullopt);
  link.write_char = std::make_shared<GattCharacteristic>(chosen->device.bus, characteristics->write);

  auto [frames_tx, frames_rx] = rt::make_queue<PooledFrame>(FRAME_QUEUE_CAPACITY);
  auto [subscribed_tx, subscribed_rx] = rt::make_oneshot<bool>();
  auto notify_char = std::make_shared<GattCharacteristic>(chosen->device.bus, characteristics->notify);
  auto executor = co_await asio::this_coro::executor;
  auto pump = rt::spawn(
      executor, notification_pump(notify_char, chosen->device.path, std::move(frames_tx), std::move(subscribed_tx)));
  // The guard must exist before the waits below. Each error return from here on destroys link, and
  // with it the guard, which aborts the pump and disconnects if the connection is ours. The abort
  // handle is taken before the task is detached, since detaching gives up the task object.
  link.guard = std::make_unique<BleConnectionGuard>(adapter, chosen->device, pump.abort_handle(), chosen->os_connected);
  std::move(pump).detach();

  // An empty result means the pump ended without answering; false means it could not subscribe.
  auto subscribed = co_await subscribed_rx.receive();
  if (!subscribed || !*subscribed) {
    co_return std::unexpected(HostError(TransportError::of(TransportError::Kind::SubscriptionFailed)));
  }

  // Fixed once for the whole loop, so a stream of unrelated frames cannot extend the wait.
  const auto deadline = clock.now() + SLOT_ASSIGNMENT_TIMEOUT;
  for (;;) {
    auto next = co_await rt::timeout_at(clock, deadline, frames_rx.receive());
    if (!next) co_return std::unexpected(HostError(TransportError::of(TransportError::Kind::SlotAssignmentTimeout)));
    // The queue closed, meaning the pump ended before an assignment arrived.
    if (!*next) co_return std::unexpected(HostError(TransportError::of(TransportError::Kind::ConnectionFailed)));
    PooledFrame frame = std::move(**next);
    auto header = wire::FrameHeader::decode(frame.bytes());
    if (!header) {
      log::warn(log::kBle, "skipping unparseable frame during slot-assignment handshake");
      continue;
    }
    // Frames skipped here are consumed and will not show up later in link.frames.
    if (header->endpoint != wire::kNotifySlotAssignment) {
      log::debug(log::kBle, "skipping non-slot-assignment frame during handshake",
                 {log::LogField{"endpoint", header->endpoint}});
      continue;
    }
    auto node = decode_slot_assignment(header->payload);
    // Unlike an unparseable header, a malformed assignment payload ends the attempt.
    if (!node) co_return std::unexpected(HostError(TransportError::serialization(node.error())));
    link.assigned_node = *node;
    break;
  }
  // The receiver is handed over as it stands, so frames queued behind the assignment stay
  // available to the link's owner.
  link.frames = std::move(frames_rx);
  co_return link;
}

}  // namespace korrin::host::ble
