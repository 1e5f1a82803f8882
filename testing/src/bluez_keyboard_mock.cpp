/*
 * Stands in for the Bluetooth service on a private D-Bus: a mocked org.bluez holds adapters and
 * keyboards, and the bytes clients write to a keyboard reach a simulated one whose answers go back
 * as notifications. A listener thread takes the mock's signals, records calls, cuts writes into
 * frames and sends the answers, while test threads steer the mock through a second connection. The
 * lock mutex_ guards the recorded calls and keyboards, control_mutex the second connection, and no
 * method here holds both at once. A keyboard has to be added before its traffic counts, since
 * signals for unknown paths are dropped.
 */
#include "scrivanta/testing/bluez_keyboard_mock.hpp"

#include <chrono>
#include <fstream>

#include "scrivanta/korrin_wire/cobs.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/platform/os/dbus_connection.hpp"
#include "scrivanta/platform/os/dbus_message.hpp"

namespace scrivanta::testing {

namespace platform = scrivanta::platform;
using platform::DbusConnection;
using platform::DbusMessage;

namespace {

constexpr const char* kMockIface = "org.bluez.Mock";

// The path is fixed when this is compiled, so the source folder has to exist where the tests run.
std::filesystem::path template_file() {
  return std::filesystem::path(SCRIVANTA_TESTING_SOURCE_DIR) / "templates" / "bluez_gatt_keyboard.py";
}

// The node goes in as a varint, seven bits a byte with the lowest first and the top bit set while
// more follow. Node 300 becomes 0xAC 0x02, so the payload is 01 AC 02 01 and then the checksum.
// The do loop makes node 0 still take one byte.
std::vector<std::uint8_t> slot_assignment_payload(std::uint32_t node) {
  std::vector<std::uint8_t> payload{0x01};
  std::uint32_t v = node;
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    payload.push_back(b);
  } while (v != 0);
  payload.push_back(0x01);
  // The checksum covers every byte before it, so it has to be appended last.
  payload.push_back(korrin::wire::crc8(payload));
  return payload;
}

// Gives an empty vector when the encoding fails, and send_frame then sends nothing.
std::vector<std::uint8_t> cobs_framed(const std::vector<std::uint8_t>& frame) {
  std::vector<std::uint8_t> out(korrin::wire::cobs_max_encoded_size(frame.size()) + 2);
  auto framed = korrin::wire::cobs_frame(frame, out);
  out.resize(framed ? framed->size() : 0);
  return out;
}

}  // namespace

// Once the listener thread runs, it alone uses the listener connection, without a lock. The
// control connection is shared by the callers' threads, each holding control_mutex for the length
// of its call.
struct BluezKeyboardMock::Connections {
  std::optional<DbusConnection> listener;
  std::optional<DbusConnection> control;
  std::mutex control_mutex;
};

// Each failing step returns nullptr with the reason in `why`, and the destructor clears up
// whatever was already started.
std::unique_ptr<BluezKeyboardMock> BluezKeyboardMock::start(const std::filesystem::path& folder,
                                                            const std::vector<std::string>& adapters,
                                                            const std::vector<std::string>& unpowered,
                                                            std::string* why) {
  auto mock = std::unique_ptr<BluezKeyboardMock>(new BluezKeyboardMock());
  mock->bus_ = PrivateBus::start(folder, why);
  if (!mock->bus_) return nullptr;
  mock->log_ = folder / "bluez-calls.log";
  mock->mock_ = DbusMock::start(*mock->bus_, "bluez5", "{}", "org.bluez", mock->log_, why);
  if (!mock->mock_) return nullptr;
  mock->connections_ = std::make_unique<Connections>();
  auto control = DbusConnection::open_address(mock->bus_->address());
  auto listener = DbusConnection::open_address(mock->bus_->address());
  if (!control || !listener) {
    if (why) *why = "cannot connect to the private bus";
    return nullptr;
  }
  mock->connections_->control.emplace(std::move(*control));
  mock->connections_->listener.emplace(std::move(*listener));

  // Used without control_mutex, as no other thread knows this object yet.
  auto& c = *mock->connections_->control;
  auto add_template = DbusMessage::method_call("org.bluez", "/", "org.freedesktop.DBus.Mock", "AddTemplate");
  auto w = add_template.writer();
  w.string(template_file().string()).open_array("{sv}").close();
  (void)w.finish();
  if (auto r = c.call(add_template); !r) {
    if (why) *why = "AddTemplate failed: " + r.error().display();
    return nullptr;
  }
  for (const auto& name : adapters) {
    auto add = DbusMessage::method_call("org.bluez", "/", kMockIface, "AddAdapter");
    auto aw = add.writer();
    aw.string(name).string("scrivanta-test");
    (void)aw.finish();
    if (auto r = c.call(add); !r) {
      if (why) *why = "AddAdapter failed: " + r.error().display();
      return nullptr;
    }
  }
  for (const auto& name : unpowered) mock->set_powered(name, false);

  // The match has to stand before the thread starts and before a keyboard is added, so that none
  // of their signals is missed. What the mock signalled during the setup above is not recorded.
  auto match = platform::DbusSignalMatch::add(*mock->connections_->listener,
                                              {std::nullopt, std::nullopt, std::string(kMockIface), std::nullopt});
  if (!match) {
    if (why) *why = "cannot watch the mock's signals";
    return nullptr;
  }
  auto* raw = mock.get();
  // The thread keeps a plain pointer to the mock, which stays valid when the unique_ptr is moved
  // to the caller; the destructor joins the thread before the members it uses go.
  raw->listener_ = std::thread([raw, m = std::make_shared<platform::DbusSignalMatch>(std::move(*match))] {
    while (!raw->stop_.load()) {
      // The short wait bounds how long an idle thread takes to notice stop_.
      auto got = raw->connections_->listener->wait_for_signal(*m, std::chrono::milliseconds(50));
      // A failed wait ends the thread for good: nothing is recorded or answered after it, and
      // wait_call runs into its limit.
      if (!got) return;
      if (!*got) continue;
      const DbusMessage& signal = **got;
      auto reader = signal.reader();
      if (signal.member() == "Written") {
        auto path = reader.read_string();
        auto bytes = reader.read_bytes();
        if (path && bytes) raw->on_written(*path, *bytes);
      } else if (signal.member() == "NotifyStarted") {
        if (auto path = reader.read_string()) raw->on_notify_started(*path);
      } else if (signal.member() == "Called") {
        auto member = reader.read_string();
        auto path = reader.read_string();
        if (member && path) {
          std::lock_guard lock(raw->mutex_);
          raw->calls_.push_back({*member, *path});
          raw->changed_.notify_all();
        }
      }
    }
  });
  // Set last, so a start that failed above has not pointed this process at a bus that is going
  // away.
  mock->env_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", mock->bus_->address());
  return mock;
}

BluezKeyboardMock::~BluezKeyboardMock() {
  stop_ = true;
  // Not joinable when start() gave up before the thread existed. The join comes first because the
  // thread uses connections_ until it ends.
  if (listener_.joinable()) listener_.join();
  connections_.reset();
  // The mock is a client of the bus, so it goes before it; the variable naming the bus's address
  // goes before it too.
  mock_.reset();
  env_.reset();
  bus_.reset();
}

// Returns the device path the mock answers with, or an empty string when the call fails, in which
// case nothing is registered. `keyboard` is not owned: it has to live as long as writes can
// arrive, and with nullptr writes are recorded but never answered.
std::string BluezKeyboardMock::add_keyboard(const BluezKeyboardSpec& spec, SimKeyboard* keyboard) {
  auto message = DbusMessage::method_call("org.bluez", "/", kMockIface, "AddKeyboard");
  auto w = message.writer();
  w.string(spec.adapter).string(spec.address).string(spec.alias);
  // This options array stays open until the last close() before finish(); each option is one entry
  // in it.
  w.open_array("{sv}");
  w.open_dict_entry().string("uuids").open_variant("as").open_array("s");
  for (const auto& uuid : spec.advertised) w.string(uuid);
  // Closes the string array, the variant and the dictionary entry, in that order.
  w.close().close().close();
  auto flag = [&](const char* key, bool value) {
    w.open_dict_entry().string(key).open_variant("b").boolean(value).close().close();
  };
  auto text = [&](const char* key, const std::string& value) {
    w.open_dict_entry().string(key).open_variant("s").string(value).close().close();
  };
  flag("paired", spec.paired);
  flag("bonded", spec.bonded);
  flag("connected", spec.os_connected);
  flag("resolve", spec.resolve_on_connect);
  flag("keyboard_service", spec.keyboard_service);
  flag("write_char", spec.write_char);
  flag("notify_char", spec.notify_char);
  flag("hid_service", spec.hid_service);
  flag("no_alias", !spec.has_alias);
  // Serial, MTU and the two error texts are left out when unset, so the template sees a missing
  // key rather than an empty value.
  if (spec.serial) w.open_dict_entry().string("serial").open_variant("ay").bytes(*spec.serial).close().close();
  if (spec.mtu) w.open_dict_entry().string("mtu").open_variant("u").uint32(*spec.mtu).close().close();
  if (!spec.connect_error.empty()) text("connect_error", spec.connect_error);
  if (!spec.notify_error.empty()) text("notify_error", spec.notify_error);
  flag("notify_hangs", spec.notify_hangs);
  w.close();
  (void)w.finish();
  std::string path;
  {
    std::lock_guard lock(connections_->control_mutex);
    auto reply = connections_->control->call(message);
    if (!reply) return {};
    path = reply->reader().read_string().value_or("");
  }
  Keyboard entry;
  entry.spec = spec;
  entry.sim = keyboard;
  entry.device_path = path;
  // The characteristic paths are worked out here, not read from the mock, so they have to match
  // those the template uses; otherwise writes find no keyboard.
  const std::string service = path + (spec.hid_service ? "/service0011" : "/service0001");
  entry.write_path = service + "/char0001";
  entry.notify_path = service + "/char0002";
  std::lock_guard lock(mutex_);
  // Adding a device under a path already known replaces its entry, with its recorded chunks and
  // any half-received frame.
  keyboards_[path] = std::move(entry);
  return path;
}

std::string BluezKeyboardMock::write_char_path(const std::string& device_path) const {
  std::lock_guard lock(mutex_);
  auto it = keyboards_.find(device_path);
  return it == keyboards_.end() ? std::string() : it->second.write_path;
}

std::string BluezKeyboardMock::notify_char_path(const std::string& device_path) const {
  std::lock_guard lock(mutex_);
  auto it = keyboards_.find(device_path);
  return it == keyboards_.end() ? std::string() : it->second.notify_path;
}

// Takes the bare adapter name, so "hci0" becomes /org/bluez/hci0, whereas the device methods below
// take a full object path. The call's outcome is ignored.
void BluezKeyboardMock::set_powered(const std::string& adapter, bool powered) {
  auto message = DbusMessage::method_call("org.bluez", "/", kMockIface, "SetPowered");
  auto w = message.writer();
  w.object_path("/org/bluez/" + adapter).boolean(powered);
  (void)w.finish();
  std::lock_guard lock(connections_->control_mutex);
  (void)connections_->control->call(message);
}

void BluezKeyboardMock::set_services_resolved(const std::string& device_path, bool resolved) {
  auto message = DbusMessage::method_call("org.bluez", "/", kMockIface, "SetServicesResolved");
  auto w = message.writer();
  w.object_path(device_path).boolean(resolved);
  (void)w.finish();
  std::lock_guard lock(connections_->control_mutex);
  (void)connections_->control->call(message);
}

void BluezKeyboardMock::flood_signals(const std::string& path, std::size_t count) {
  auto message = DbusMessage::method_call("org.bluez", "/", kMockIface, "Flood");
  auto w = message.writer();
  w.object_path(path).uint32(static_cast<std::uint32_t>(count));
  (void)w.finish();
  std::lock_guard lock(connections_->control_mutex);
  (void)connections_->control->call(message);
}

void BluezKeyboardMock::drop_connection(const std::string& device_path) {
  auto message = DbusMessage::method_call("org.bluez", "/", kMockIface, "DropConnection");
  auto w = message.writer();
  w.object_path(device_path);
  (void)w.finish();
  std::lock_guard lock(connections_->control_mutex);
  (void)connections_->control->call(message);
}

void BluezKeyboardMock::notify_frame(const std::string& device_path, const std::vector<std::uint8_t>& frame) {
  // Copies what sending needs, so that mutex_ is free during the bus call and the listener can go
  // on recording.
  Keyboard copy;
  {
    std::lock_guard lock(mutex_);
    auto it = keyboards_.find(device_path);
    if (it == keyboards_.end()) return;
    copy.spec = it->second.spec;
    copy.notify_path = it->second.notify_path;
  }
  send_frame(copy, frame, false);
}

// The bytes go out as one notification, with no COBS framing and no splitting by notify_chunk,
// which lets a test send broken or partial frames.
void BluezKeyboardMock::notify_raw(const std::string& device_path, const std::vector<std::uint8_t>& bytes) {
  send_notification(notify_char_path(device_path), bytes, false);
}

void BluezKeyboardMock::send_notification(const std::string& char_path, const std::vector<std::uint8_t>& bytes,
                                          bool from_listener) {
  auto message = DbusMessage::method_call("org.bluez", "/", kMockIface, "Notify");
  auto w = message.writer();
  w.object_path(char_path).bytes(bytes);
  (void)w.finish();
  // The listener thread answers on its own connection and so never waits for a control call
  // another thread has under way.
  if (from_listener) {
    (void)connections_->listener->call(message);
    return;
  }
  std::lock_guard lock(connections_->control_mutex);
  (void)connections_->control->call(message);
}

void BluezKeyboardMock::send_frame(const Keyboard& keyboard, const std::vector<std::uint8_t>& frame,
                                   bool from_listener) {
  const auto framed = cobs_framed(frame);
  // A chunk size of 0 means the whole frame at once. With notify_chunk 20, a framed length of 45
  // goes out as 20, 20 and 5 bytes. If framing failed both values may be 0, but the loop then does
  // not run.
  const std::size_t chunk = keyboard.spec.notify_chunk == 0 ? framed.size() : keyboard.spec.notify_chunk;
  for (std::size_t at = 0; at < framed.size(); at += chunk) {
    const std::size_t n = std::min(chunk, framed.size() - at);
    send_notification(
        keyboard.notify_path,
        {framed.begin() + static_cast<std::ptrdiff_t>(at), framed.begin() + static_cast<std::ptrdiff_t>(at + n)},
        from_listener);
  }
}

// Runs on the listener thread. A frame may be spread over several writes: bytes gather in
// `pending` until a zero byte ends the frame. Writing 03 11 and then 22 00 yields the single frame
// 11 22.
void BluezKeyboardMock::on_written(const std::string& char_path, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::vector<std::uint8_t>> frames;
  Keyboard copy;
  {
    std::lock_guard lock(mutex_);
    Keyboard* keyboard = nullptr;
    for (auto& [path, k] : keyboards_) {
      if (k.write_path == char_path) keyboard = &k;
    }
    if (keyboard == nullptr) return;
    // Kept exactly as written, one entry for each write, even when no valid frame comes of it.
    keyboard->chunks.push_back(bytes);
    for (std::uint8_t b : bytes) {
      if (b != 0) {
        keyboard->pending.push_back(b);
        continue;
      }
      // A zero with nothing before it, such as a leading or doubled delimiter, is no frame.
      if (keyboard->pending.empty()) continue;
      // COBS decoding never yields more bytes than it reads, so this size is enough.
      std::vector<std::uint8_t> decoded(keyboard->pending.size());
      auto frame = korrin::wire::cobs_decode(keyboard->pending, decoded);
      keyboard->pending.clear();
      // A frame that does not decode is dropped, and the next one starts with an empty `pending`.
      if (frame) frames.emplace_back(frame->begin(), frame->end());
    }
    copy.spec = keyboard->spec;
    copy.sim = keyboard->sim;
    copy.notify_path = keyboard->notify_path;
    changed_.notify_all();
  }
  // From here on mutex_ is free, as the simulated keyboard's handler runs and its answers go out
  // over the bus.
  if (copy.sim == nullptr) return;
  for (const auto& frame : frames) {
    for (const auto& answer : copy.sim->handle(frame)) send_frame(copy, answer, true);
  }
}

// Plays the keyboard's greeting each time notifications start: first the frames in before_slot, in
// order, then the slot assignment, unless slot_node is unset.
void BluezKeyboardMock::on_notify_started(const std::string& char_path) {
  Keyboard copy;
  {
    std::lock_guard lock(mutex_);
    bool found = false;
    for (auto& [path, k] : keyboards_) {
      if (k.notify_path == char_path) {
        copy.spec = k.spec;
        copy.notify_path = k.notify_path;
        found = true;
      }
    }
    if (!found) return;
  }
  for (const auto& frame : copy.spec.before_slot) send_frame(copy, frame, true);
  if (!copy.spec.slot_node) return;
  const auto payload = slot_assignment_payload(*copy.spec.slot_node);
  korrin::wire::FrameHeader header{korrin::wire::kHostNode,
                                   korrin::wire::kPrimaryNode,
                                   korrin::wire::kNotifySlotAssignment,
                                   0,
                                   korrin::wire::FrameKind::Request,
                                   payload};
  send_frame(copy, SimKeyboard::encode_frame(header), true);
}

std::vector<BluezCall> BluezKeyboardMock::calls() const {
  sync();
  std::lock_guard lock(mutex_);
  std::vector<BluezCall> out;
  for (const auto& call : calls_) {
    // The Pings come from sync() itself, not from the code under test.
    if (call.member != "Ping") out.push_back(call);
  }
  return out;
}

// Waits until the listener has caught up. D-Bus keeps one sender's messages in order, so once this
// new Ping is recorded, the signals the mock sent earlier have been handled. Never call it on the
// listener thread, for example from a simulated keyboard's handler: that thread would wait for a
// Ping only it can record.
void BluezKeyboardMock::sync() const {
  // Counted without syncing, since count_calls would come back here without end.
  const std::size_t pings = count_unsynced("Ping", "/") + 1;
  {
    std::lock_guard lock(connections_->control_mutex);
    (void)connections_->control->call(DbusMessage::method_call("org.bluez", "/", kMockIface, "Ping"));
  }
  (void)wait_call("Ping", "/", pings);
}

std::size_t BluezKeyboardMock::count_calls(const std::string& member, const std::string& path) const {
  sync();
  return count_unsynced(member, path);
}

// An empty `path` matches calls on every path.
std::size_t BluezKeyboardMock::count_unsynced(const std::string& member, const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& call : calls_) {
    if (call.member == member && (path.empty() || call.path == path)) ++n;
  }
  return n;
}

// Counts from the start of the recording, not from this call, so earlier calls fulfil it at once.
// To wait for one more, pass the present count plus one. False after ten seconds.
bool BluezKeyboardMock::wait_call(const std::string& member, const std::string& path, std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    std::size_t n = 0;
    for (const auto& call : calls_) {
      if (call.member == member && (path.empty() || call.path == path)) ++n;
    }
    return n >= count;
  });
}

std::vector<std::string> BluezKeyboardMock::log_lines() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Skips the line's first word and compares the next one whole: in "12.5 AddAdapter hci0",
// "AddAdapter" counts but "Add" does not, because a space or the line's end has to follow.
std::size_t BluezKeyboardMock::count_logged(const std::string& method) const {
  std::size_t n = 0;
  for (const auto& line : log_lines()) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string rest = line.substr(space + 1);
    if (rest == method || rest.compare(0, method.size() + 1, method + " ") == 0) ++n;
  }
  return n;
}

// Does not sync, so a write the listener has not handled yet is missing; calling calls() or
// count_calls() first lets it catch up. An unknown device gives an empty list.
std::vector<std::vector<std::uint8_t>> BluezKeyboardMock::written_chunks(const std::string& device_path) const {
  std::lock_guard lock(mutex_);
  auto it = keyboards_.find(device_path);
  return it == keyboards_.end() ? std::vector<std::vector<std::uint8_t>>{} : it->second.chunks;
}

}  // namespace scrivanta::testing
