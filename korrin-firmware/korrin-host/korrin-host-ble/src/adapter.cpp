/*
 * Finds a Bluetooth adapter and the keyboards reachable through it by reading BlueZ's object tree
 * over D-Bus. open_default_adapter picks an adapter and waits until it is powered, and
 * shared_adapter keeps the first one that opens for the rest of the process. With that adapter,
 * connected_keyboards lists devices that are already connected, while scan_keyboards runs
 * discovery for a limited window and leaves out the devices in `known`. The waits here share one
 * order: subscribe to the changes, read the current state, then follow the signals. Reading first
 * could lose a change that falls in between.
 */
#include "scrivanta/korrin_host_ble/adapter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include "scrivanta/korrin_host_core/host_log.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/try.hpp"
#include "shared_session.hpp"

namespace korrin::host::ble {

namespace rt = scrivanta::runtime;

namespace {

constexpr std::string_view kBluezRoot = "/org/bluez/";

// A null clock selects the steady clock. steady_clock() only lends a reference, so the shared_ptr
// around it gets a deleter that does nothing and never frees the clock.
std::shared_ptr<rt::Clock> clock_or_steady(std::shared_ptr<rt::Clock> clock) {
  if (clock) return clock;
  return std::shared_ptr<rt::Clock>(&rt::steady_clock(), [](rt::Clock*) {});
}

HostError adapter_unavailable(std::string text) {
  return HostError(TransportError::adapter_unavailable(std::move(text)));
}

// The address BlueZ encodes in a device object's name ("dev_0A_1B_2C_3D_4E_5F").
std::optional<BleAddress> address_from_path(std::string_view path) {
  // For "/org/bluez/hci0/dev_0A_1B_2C_3D_4E_5F" the leaf is "dev_0A_1B_2C_3D_4E_5F", and the text
  // handed to parse is "0A:1B:2C:3D:4E:5F". A leaf with another prefix, such as "service0001",
  // gives no address.
  const auto slash = path.rfind('/');
  std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (leaf.substr(0, 4) != "dev_") return std::nullopt;
  std::string text(leaf.substr(4));
  std::replace(text.begin(), text.end(), '_', ':');
  return BleAddress::parse(text);
}

// The device objects directly below the adapter.
std::vector<std::string> device_paths(const std::vector<ManagedObject>& objects, const std::string& adapter_path) {
  std::vector<std::string> out;
  for (const auto& object : objects) {
    if (!object.has(kDeviceInterface)) continue;
    // The size test comes first so that indexing at adapter_path.size() stays in range. The '/'
    // test keeps a similar name out: below "/org/bluez/hci0", the path "/org/bluez/hci01/dev_A"
    // has '1' at that position and is passed over.
    if (object.path.size() <= adapter_path.size() + 1 ||
        object.path.compare(0, adapter_path.size(), adapter_path) != 0 || object.path[adapter_path.size()] != '/')
      continue;
    // A second slash marks something deeper, such as a service under a device, which is not a
    // device of this adapter.
    if (object.path.find('/', adapter_path.size() + 1) != std::string::npos) continue;
    out.push_back(object.path);
  }
  return out;
}

BleDevice device_at(const BleAdapter& adapter, const std::string& path) {
  BleDevice device;
  device.path = path;
  device.adapter_name = adapter.name;
  device.bus = adapter.bus;
  // The address comes from the path alone, without a bus call. A path that does not parse leaves
  // the address at its default value.
  if (auto address = address_from_path(path)) device.address = *address;
  return device;
}

// BlueZ's Paired and Bonded; an unreadable or absent property counts as false.
asio::awaitable<void> read_pairing(BleCandidate& candidate) {
  auto& bus = *candidate.device.bus;
  candidate.paired = (co_await bus.get_bool(candidate.device.path, kDeviceInterface, "Paired")).value_or(false);
  candidate.bonded = (co_await bus.get_bool(candidate.device.path, kDeviceInterface, "Bonded")).value_or(false);
}

// A failed read becomes an absent name. Since name_matches_prefix lets an absent name through, a
// device whose Alias cannot be read still remains a candidate.
std::optional<std::string> optional_text(std::expected<std::string, DbusError> read) {
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

// ---- address ----

std::string BleAddress::text() const {
  // Two upper-case hex digits per byte, the spelling used in BlueZ's device paths. for_address
  // builds a path from this text, so a change of letter case or padding here would make it name a
  // different object.
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                     bytes[5]);
}

std::optional<BleAddress> BleAddress::parse(std::string_view text) {
  BleAddress address;
  std::size_t part = 0;
  std::size_t begin = 0;
  // Each turn takes one piece up to the next colon. "0A:1B" ends with part at 2 and is refused
  // after the loop, and a trailing colon gives an empty piece, which is refused as well.
  for (;;) {
    const std::size_t end = text.find(':', begin);
    const std::string_view piece =
        text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    // The test for a seventh piece comes before the store below, which keeps the index into the
    // six address bytes in range.
    if (part == 6 || piece.empty()) return std::nullopt;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value, 16);
    // The whole piece must be hex and fit a byte: "1G" stops before its end and "100" is 256, so
    // both fail. Either letter case is accepted, and so is a single digit.
    if (ec != std::errc() || ptr != piece.data() + piece.size() || value > 255) return std::nullopt;
    address.bytes[part++] = static_cast<std::uint8_t>(value);
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  if (part != 6) return std::nullopt;
  return address;
}

// The reverse of address_from_path: the device is described without asking BlueZ, so the returned
// path may name an object that BlueZ does not have at the moment.
BleDevice BleDevice::for_address(const BleAdapter& adapter, const BleAddress& address) {
  BleDevice device;
  std::string leaf = "dev_" + address.text();
  std::replace(leaf.begin(), leaf.end(), ':', '_');
  device.path = adapter.path + "/" + leaf;
  device.adapter_name = adapter.name;
  device.address = address;
  device.bus = adapter.bus;
  return device;
}

// ---- adapter ----

namespace {

// `filled` publishes `adapter`: the release store follows the write, and a reader that sees true
// through an acquire load may copy the adapter without the lock. `init` lets one coroutine at a
// time do the opening.
struct AdapterCell {
  rt::AsyncMutex init;
  std::atomic<bool> filled{false};
  BleAdapter adapter;  // written once, before `filled` is set
};

AdapterCell& adapter_cell() {
  static AdapterCell* cell = new AdapterCell();  // lives for the process
  return *cell;
}

}  // namespace

asio::awaitable<std::expected<BleAdapter, HostError>> shared_adapter() {
  auto& cell = adapter_cell();
  if (cell.filled.load(std::memory_order_acquire)) co_return cell.adapter;
  auto guard = co_await cell.init.lock();
  // Another caller may have filled the cell while this one waited for the lock; without the second
  // look the adapter would be opened again.
  if (cell.filled.load(std::memory_order_acquire)) co_return cell.adapter;
  // A failure returns before `filled` is set, so it is not remembered and the next caller tries
  // again. While an adapter is powered off this await goes on, and later callers queue on the lock
  // behind it.
  SCRIVANTA_CO_TRY(auto opened, co_await open_default_adapter());
  cell.adapter = opened;
  cell.filled.store(true, std::memory_order_release);
  co_return std::move(opened);
}

asio::awaitable<std::expected<BleAdapter, HostError>> open_default_adapter(std::shared_ptr<rt::Clock> clock) {
  auto bus = BluezConnection::open_system();
  if (!bus) co_return std::unexpected(adapter_unavailable("no default Bluetooth adapter on this host"));
  auto objects = co_await (*bus)->managed_objects();
  if (!objects) co_return std::unexpected(adapter_unavailable("no default Bluetooth adapter on this host"));
  std::vector<std::string> names;
  for (const auto& object : *objects) {
    if (!object.has(kAdapterInterface)) continue;
    // Only objects directly under the root count: "/org/bluez/hci0" gives "hci0", whereas a
    // remainder that is empty or holds another slash is passed over below.
    if (object.path.compare(0, kBluezRoot.size(), kBluezRoot) != 0) continue;
    std::string name = object.path.substr(kBluezRoot.size());
    if (name.empty() || name.find('/') != std::string::npos) continue;
    names.push_back(std::move(name));
  }
  if (names.empty()) co_return std::unexpected(adapter_unavailable("no default Bluetooth adapter on this host"));
  std::string chosen;
  // hci0 wins when it exists. Otherwise the smallest name is taken so that the choice does not
  // depend on listing order; the comparison is by text, so "hci10" comes before "hci2".
  if (std::find(names.begin(), names.end(), "hci0") != names.end())
    chosen = "hci0";
  else
    chosen = *std::min_element(names.begin(), names.end());

  BleAdapter adapter{std::string(kBluezRoot) + chosen, chosen, *bus, clock_or_steady(std::move(clock))};
  // The change stream is in place before the read, so a power-on between the two is not lost.
  auto changes =
      adapter.bus->subscribe(SignalRule{.path = adapter.path, .interface = kProperties, .member = "PropertiesChanged"});
  auto powered = co_await adapter.bus->get_bool(adapter.path, kAdapterInterface, "Powered");
  if (!powered) co_return std::unexpected(adapter_unavailable("radio not available: " + powered.error().display()));
  // A radio that is switched off is waited for, with no time limit, rather than reported as an
  // error. The wait ends with an error only if the signal stream closes.
  while (!*powered) {
    auto signal = co_await changes->next();
    if (!signal) {
      co_return std::unexpected(
          adapter_unavailable("radio not available: the adapter event stream closed unexpectedly"));
    }
    auto changed = properties_changed(*signal);
    if (!changed || changed->interface != kAdapterInterface) continue;
    // A signal without Powered leaves the state as it was, since PropertiesChanged carries just
    // what changed. A value that cannot be read counts as off and keeps the loop waiting.
    if (auto value = changed->find("Powered")) *powered = value->read_bool().value_or(false);
  }
  co_return adapter;
}

// ---- names ----

bool name_matches_prefix(std::string_view prefix, const std::optional<std::string>& name) {
  // With no prefix there is nothing to filter by, and a device without a known name is let through
  // rather than hidden from the user.
  if (prefix.empty() || !name) return true;
  const std::string_view n = *name;
  if (n.size() < prefix.size()) return false;
  if (n.size() > prefix.size()) {
    // The cut after prefix.size() bytes must not split a UTF-8 character. With the prefix "kor"
    // and the name "Koé", the fourth byte is the continuation byte 0xA9, so the name is refused
    // before the comparison.
    const auto next = static_cast<unsigned char>(n[prefix.size()]);
    if (next >= 0x80 && next <= 0xBF) return false;
  }
  // Letter case is ignored for ASCII only: "kor" matches "KORRIN", but an accented letter must be
  // spelled with the same bytes in both.
  return scrivanta::protocol::ascii_lower(n.substr(0, prefix.size())) == scrivanta::protocol::ascii_lower(prefix);
}

// ---- GATT services ----

asio::awaitable<std::expected<void, DbusError>> wait_services_resolved(const BleDevice& device, rt::Clock& clock,
                                                                       rt::Clock::time_point deadline) {
  // The subscription precedes the read for the same reason as in open_default_adapter: services
  // resolved between the two steps still arrive as a signal.
  auto changes =
      device.bus->subscribe(SignalRule{.path = device.path, .interface = kProperties, .member = "PropertiesChanged"});
  SCRIVANTA_CO_TRY(auto resolved, co_await device.bus->get_bool(device.path, kDeviceInterface, "ServicesResolved"));
  while (!resolved) {
    // The deadline is a fixed point in time, so unrelated property changes cannot stretch the wait
    // however many turns the loop takes. The outer result tells a timeout, the inner one the end
    // of the stream.
    auto signal = co_await rt::timeout_at(clock, deadline, changes->next());
    if (!signal) co_return std::unexpected(DbusError{"org.bluez.Error.Failed", "services were not resolved in time"});
    if (!*signal)
      co_return std::unexpected(DbusError{scrivanta::platform::kDbusErrorDisconnected, "the BlueZ connection closed"});
    auto changed = properties_changed(**signal);
    if (!changed || changed->interface != kDeviceInterface) continue;
    if (auto value = changed->find("ServicesResolved")) resolved = value->read_bool().value_or(false);
    // A disconnect ends the wait even if the same signal also reported ServicesResolved, because
    // this test returns before the loop condition is looked at again. An unreadable Connected
    // value is taken as still connected.
    if (auto connected = changed->find("Connected"); connected && !connected->read_bool().value_or(true)) {
      co_return std::unexpected(
          DbusError{"org.bluez.Error.NotConnected", "the device disconnected before its services were resolved"});
    }
  }
  co_return std::expected<void, DbusError>();
}

namespace {

// The GATT service objects directly below the device, in listing order.
asio::awaitable<std::expected<std::vector<std::string>, DbusError>> gatt_services(const BleDevice& device) {
  SCRIVANTA_CO_TRY(auto objects, co_await device.bus->managed_objects());
  std::vector<std::string> out;
  for (const auto& object : objects) {
    if (!object.has(kGattServiceInterface)) continue;
    // The prefix has to be followed by a slash, so the services of another device whose path
    // merely starts with the same text are not picked up.
    if (object.path.size() > device.path.size() + 1 && object.path.compare(0, device.path.size(), device.path) == 0 &&
        object.path[device.path.size()] == '/')
      out.push_back(object.path);
  }
  co_return out;
}

}  // namespace

asio::awaitable<std::expected<std::vector<std::string>, DbusError>> services_with_uuid(const BleDevice& device,
                                                                                       std::string_view uuid) {
  SCRIVANTA_CO_TRY(auto services, co_await gatt_services(device));
  std::vector<std::string> out;
  for (const auto& path : services) {
    // One UUID that cannot be read fails the whole lookup, so a returned list is complete. The
    // comparison is exact, letter case included, and `uuid` must therefore be spelled the way
    // BlueZ reports it.
    SCRIVANTA_CO_TRY(auto read, co_await device.bus->get_string(path, kGattServiceInterface, "UUID"));
    if (read == uuid) out.push_back(path);
  }
  co_return out;
}

// ---- connected devices ----

namespace {

// The bound starts anew for each connected device, so it limits the wait for one device's services
// and not the whole enumeration.
inline constexpr auto kResolveBound = 15s;

asio::awaitable<std::expected<std::vector<BleDevice>, DbusError>> connected_with_services(const BleAdapter& adapter) {
  SCRIVANTA_CO_TRY(auto objects, co_await adapter.bus->managed_objects());
  std::vector<BleDevice> out;
  for (const auto& path : device_paths(objects, adapter.path)) {
    auto connected = co_await adapter.bus->get_bool(path, kDeviceInterface, "Connected");
    if (!connected || !*connected) continue;  // unreadable counts as not connected
    BleDevice device = device_at(adapter, path);
    // The service objects are listed only once BlueZ has resolved them, as an earlier listing
    // could lack some. An error here ends the enumeration, which connected_keyboards turns into a
    // warning and an empty list.
    SCRIVANTA_CO_TRY_VOID(
        co_await wait_services_resolved(device, *adapter.clock, adapter.clock->now() + kResolveBound));
    SCRIVANTA_CO_TRY(auto services, co_await gatt_services(device));
    for (const auto& service : services) {
      SCRIVANTA_CO_TRY(auto uuid, co_await adapter.bus->get_string(service, kGattServiceInterface, "UUID"));
      // Either service is enough, and the first match leaves the loop. The break is needed because
      // `device` has just been moved from, and it also keeps a device with both services from
      // being listed twice.
      if (uuid == KORRIN_SERVICE_UUID || uuid == HID_SERVICE_UUID) {
        out.push_back(std::move(device));
        break;
      }
    }
  }
  co_return out;
}

}  // namespace

asio::awaitable<std::vector<BleCandidate>> connected_keyboards(const BleAdapter& adapter, std::string prefix) {
  auto devices = co_await connected_with_services(adapter);
  std::vector<BleCandidate> out;
  if (!devices) {
    log::warn(log::kBle,
              "connected-devices enumeration failed — an OS-connected keyboard will not be discovered this pass",
              {log::field("error", devices.error().display())});
    co_return out;
  }
  for (auto& device : *devices) {
    auto name = optional_text(co_await adapter.bus->get_string(device.path, kDeviceInterface, "Alias"));
    if (!name_matches_prefix(prefix, name)) continue;
    // The flag that is true here is false for a scanned device. read_pairing then replaces the
    // placeholder values for paired and bonded.
    BleCandidate candidate{std::move(device), true, false, false, std::move(name)};
    co_await read_pairing(candidate);
    out.push_back(std::move(candidate));
  }
  co_return out;
}

// ---- scan ----

namespace {

asio::awaitable<std::expected<void, DbusError>> start_discovery(std::shared_ptr<BluezConnection> bus,
                                                                std::string path) {
  DbusMessage filter = bus->method(path, kAdapterInterface, "SetDiscoveryFilter");
  auto w = filter.writer();
  w.open_array("{sv}");
  // The UUID list is left empty, so the filter does not narrow by service; consider() tests the
  // advertised UUIDs itself.
  w.open_dict_entry().string("UUIDs").open_variant("as").open_array("s").close().close().close();
  w.open_dict_entry().string("Transport").open_variant("s").string("auto").close().close();
  w.open_dict_entry().string("DuplicateData").open_variant("b").boolean(true).close().close();
  w.open_dict_entry().string("Discoverable").open_variant("b").boolean(false).close().close();
  w.close();
  SCRIVANTA_CO_TRY_VOID(w.finish());
  // The filter goes out before StartDiscovery so that discovery begins with it. If any step fails,
  // the error goes back to the caller and the later ones are not sent.
  SCRIVANTA_CO_TRY_VOID(co_await bus->call(std::move(filter)));
  SCRIVANTA_CO_TRY_VOID(co_await bus->call(bus->method(path, kAdapterInterface, "StartDiscovery")));
  co_return std::expected<void, DbusError>();
}

// The reply is awaited but its outcome is dropped, since stop() has no way to report an error.
asio::awaitable<void> stop_discovery(std::shared_ptr<BluezConnection> bus, std::string path) {
  (void)co_await bus->call(bus->method(path, kAdapterInterface, "StopDiscovery"));
}

class DiscoveryOps final : public detail::SessionOps {
 public:
  DiscoveryOps(std::shared_ptr<BluezConnection> bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}
  asio::awaitable<std::expected<void, DbusError>> start() override { return start_discovery(bus_, path_); }
  asio::awaitable<void> stop() override { return stop_discovery(bus_, path_); }

 private:
  std::shared_ptr<BluezConnection> bus_;
  std::string path_;
};

asio::awaitable<std::expected<std::unique_ptr<detail::SessionHold>, DbusError>> join_discovery(
    std::shared_ptr<BluezConnection> bus, std::string path) {
  // The operations keep their own reference to the bus and the path, so they can still stop
  // discovery after the scan that created them has returned.
  detail::SharedOps ops = std::make_shared<DiscoveryOps>(bus, path);
  auto table = bus->sessions(SharedSessionKind::Discovery);
  auto joined = co_await detail::join_session(table, path, ops);
  co_return joined;
}

// One device report of a scan: the object and, for an added one, the Alias it came with.
struct Report {
  std::string path;
  std::optional<std::string> local_name;
};

std::optional<Report> added_device(const DbusMessage& signal, const std::string& adapter_path) {
  auto reader = signal.reader();
  auto path = reader.read_string();
  if (!path) return std::nullopt;
  // The same direct-child test as in device_paths: the signal also announces services,
  // characteristics and other adapters' devices.
  if (path->size() <= adapter_path.size() + 1 || path->compare(0, adapter_path.size(), adapter_path) != 0 ||
      (*path)[adapter_path.size()] != '/' || path->find('/', adapter_path.size() + 1) != std::string::npos)
    return std::nullopt;
  auto interfaces = reader.recurse();
  if (!interfaces) return std::nullopt;
  while (!interfaces->at_end()) {
    auto entry = interfaces->recurse();
    if (!entry) return std::nullopt;
    auto name = entry->read_string();
    // One signal can announce several interfaces of the object, in any order. Entries other than
    // the device interface are skipped, and a signal without that interface gives no report.
    if (!name || *name != kDeviceInterface) continue;
    Report report{std::move(*path), std::nullopt};
    auto props = entry->recurse();
    while (props && !props->at_end()) {
      auto prop = props->recurse();
      // A malformed property ends the search for a name but not the report; consider() then asks
      // BlueZ for the Alias.
      if (!prop) break;
      auto key = prop->read_string();
      if (key && *key == "Alias") {
        if (auto value = prop->recurse()) {
          if (auto alias = value->read_string()) report.local_name = std::move(*alias);
        }
      }
    }
    return report;
  }
  return std::nullopt;
}

bool listed(const std::vector<BleCandidate>& list, const BleAddress& address) {
  return std::any_of(list.begin(), list.end(), [&](const BleCandidate& c) { return c.device.address == address; });
}

// The candidate a report gives, or none when the device is connected, does not advertise the
// keyboard service, is listed already or fails the name rule.
asio::awaitable<std::optional<BleCandidate>> consider(const BleAdapter& adapter, Report report,
                                                      const std::string& prefix, const std::vector<BleCandidate>& known,
                                                      const std::vector<BleCandidate>& found) {
  auto& bus = *adapter.bus;
  auto connected = co_await bus.get_bool(report.path, kDeviceInterface, "Connected");
  // Devices already connected are the business of connected_keyboards. A failed read does not
  // exclude the device here, unlike unreadable UUIDs below.
  if (connected && *connected) co_return std::nullopt;
  auto uuids = co_await bus.get_strings(report.path, kDeviceInterface, "UUIDs");
  if (!uuids || std::find(uuids->begin(), uuids->end(), KORRIN_SERVICE_UUID) == uuids->end()) co_return std::nullopt;
  BleDevice device = device_at(adapter, report.path);
  // One device can turn up both in the initial listing and in a signal, because the signal stream
  // is opened before the listing is read. Comparing addresses drops the second report.
  if (listed(known, device.address) || listed(found, device.address)) co_return std::nullopt;
  auto name = report.local_name;
  if (!name) name = optional_text(co_await bus.get_string(report.path, kDeviceInterface, "Alias"));
  if (!name_matches_prefix(prefix, name)) co_return std::nullopt;
  BleCandidate candidate{std::move(device), false, false, false, std::move(name)};
  co_await read_pairing(candidate);
  co_return candidate;
}

}  // namespace

asio::awaitable<std::expected<std::vector<BleCandidate>, HostError>> scan_keyboards(
    const BleAdapter& adapter, std::string prefix, const std::vector<BleCandidate>& known) {
  auto bus = adapter.bus;
  const std::string path = adapter.path;
  // The hold must stay in scope until the function returns, as it stands for this scan's share of
  // the discovery session. It is not used by name again.
  auto session = co_await join_discovery(bus, path);
  if (!session) co_return std::unexpected(adapter_unavailable("scan start failed: " + session.error().display()));
  auto added = bus->subscribe(SignalRule{.path = "/", .interface = kObjectManager, .member = "InterfacesAdded"});
  auto objects = co_await bus->managed_objects();
  if (!objects) co_return std::unexpected(adapter_unavailable("scan start failed: " + objects.error().display()));
  // The window starts after the setup calls, so a slow BlueZ does not shorten it.
  const auto deadline = adapter.clock->now() + SCAN_WINDOW;

  std::vector<Report> held;
  for (auto& device : device_paths(*objects, path)) held.push_back(Report{std::move(device), std::nullopt});
  std::size_t next_held = 0;
  std::vector<BleCandidate> found;
  for (;;) {
    Report report;
    // Objects BlueZ already knew are judged first and do not depend on the deadline. Signals that
    // arrive meanwhile wait in the stream.
    if (next_held < held.size()) {
      report = std::move(held[next_held++]);
    } else {
      auto signal = co_await rt::timeout_at(*adapter.clock, deadline, added->next());
      if (!signal || !*signal) break;  // the window ended, or the reports did
      auto device = added_device(**signal, path);
      if (!device) continue;
      report = std::move(*device);
    }
    auto candidate = co_await consider(adapter, std::move(report), prefix, known, found);
    if (!candidate) continue;
    found.push_back(std::move(*candidate));
    // Stops once both lists together reach CANDIDATE_LIMIT. Were the limit 8 with 2 known, the
    // sixth find would give 8 > 7 and end the scan early.
    if (found.size() + known.size() > CANDIDATE_LIMIT - 1) break;
  }
  co_return found;
}

}  // namespace korrin::host::ble
