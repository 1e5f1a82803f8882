#pragma once
// Korrin keyboards on a mocked BlueZ: a private system bus, python3-dbusmock's bluez5 template
// with our GATT keyboard template (templates/bluez_gatt_keyboard.py) on top, and a simulated
// keyboard behind each keyboard's characteristics. A listener thread takes the bytes the host
// writes (WriteValue), cuts them into frames at the COBS delimiters, lets the simulated keyboard
// answer and sends the answers back as notifications; when the host subscribes it sends the
// SLOT_ASSIGNMENT notification. DBUS_SYSTEM_BUS_ADDRESS points at the private bus while the
// mock lives.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scrivanta/testing/dbusmock.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"

namespace scrivanta::testing {

inline constexpr const char* kBluezKorrinServiceUuid = "82d94d8a-2d88-45d6-9bb8-67f45740a8c9";
inline constexpr const char* kBluezHidServiceUuid = "00001812-0000-1000-8000-00805f9b34fb";

struct BluezKeyboardSpec {
  std::string adapter = "hci0";
  std::string address = "0A:1B:2C:3D:4E:5F";
  std::string alias = "Korrin K1";
  bool has_alias = true;
  std::vector<std::string> advertised = {kBluezKorrinServiceUuid};
  bool paired = false;
  bool bonded = false;
  bool os_connected = false;       // connected (and resolved) before the test starts
  bool resolve_on_connect = true;  // ServicesResolved turns true with Connect
  bool keyboard_service = true;
  bool write_char = true;
  bool notify_char = true;
  bool hid_service = false;
  std::optional<std::vector<std::uint8_t>> serial;  // the Serial Number String value
  std::optional<std::uint16_t> mtu = 247;
  std::string connect_error;  // non-empty: Connect fails
  std::string notify_error;   // non-empty: StartNotify fails
  bool notify_hangs = false;  // StartNotify is taken and never answered
  // The node the SLOT_ASSIGNMENT names when the host subscribes; none: no assignment at all.
  std::optional<std::uint32_t> slot_node = 4;
  // Frames (encoded, without COBS) notified before the SLOT_ASSIGNMENT.
  std::vector<std::vector<std::uint8_t>> before_slot;
  // Bytes per notification for answers (0: one notification per frame).
  std::size_t notify_chunk = 0;
};

// One call that reached a mocked object.
struct BluezCall {
  std::string member;  // "Connect", "Disconnect", "StartNotify", "StopNotify"
  std::string path;
};

class BluezKeyboardMock {
 public:
  // Adapters by name (each must end in a digit, "hci0"), all powered unless listed in
  // `unpowered`. nullptr (with `why`) when the bus or the mock cannot be started.
  static std::unique_ptr<BluezKeyboardMock> start(const std::filesystem::path& folder,
                                                  const std::vector<std::string>& adapters = {"hci0"},
                                                  const std::vector<std::string>& unpowered = {},
                                                  std::string* why = nullptr);
  ~BluezKeyboardMock();

  const std::string& bus_address() const { return bus_->address(); }

  // Adds a keyboard; `keyboard` answers behind its characteristics (it must outlive the mock).
  // Returns the device's object path.
  std::string add_keyboard(const BluezKeyboardSpec& spec, SimKeyboard* keyboard = nullptr);
  void set_powered(const std::string& adapter, bool powered);
  void set_services_resolved(const std::string& device_path, bool resolved);
  // The keyboard goes away: disconnected, its GATT objects removed.
  void drop_connection(const std::string& device_path);
  // Sends `frame` (encoded, without COBS) from the keyboard as notifications.
  void notify_frame(const std::string& device_path, const std::vector<std::uint8_t>& frame);
  // Raw notification bytes, as they are.
  void notify_raw(const std::string& device_path, const std::vector<std::uint8_t>& bytes);
  // `count` signals (RSSI changes) from the object at `path`, emitted back to back.
  void flood_signals(const std::string& path, std::size_t count);

  // Calls seen so far; both first wait until every call made before them has been seen.
  std::vector<BluezCall> calls() const;
  std::size_t count_calls(const std::string& member, const std::string& path = {}) const;
  // Blocks until a call of `member` (on `path` when given) has come, or about 10 s passed.
  bool wait_call(const std::string& member, const std::string& path = {}, std::size_t count = 1) const;
  // Lines of the mock's log (every method call with its arguments).
  std::vector<std::string> log_lines() const;
  std::size_t count_logged(const std::string& method) const;
  // The WriteValue chunks the host wrote to the keyboard's write characteristic.
  std::vector<std::vector<std::uint8_t>> written_chunks(const std::string& device_path) const;

  std::string write_char_path(const std::string& device_path) const;
  std::string notify_char_path(const std::string& device_path) const;

 private:
  struct Keyboard {
    BluezKeyboardSpec spec;
    SimKeyboard* sim = nullptr;
    std::string device_path;
    std::string write_path;
    std::string notify_path;
    std::vector<std::uint8_t> pending;  // written bytes not yet closed by a delimiter
    std::vector<std::vector<std::uint8_t>> chunks;
  };

  void sync() const;
  std::size_t count_unsynced(const std::string& member, const std::string& path) const;
  void on_written(const std::string& char_path, const std::vector<std::uint8_t>& bytes);
  void on_notify_started(const std::string& char_path);
  // Notifications from the listener thread go out on its connection, the test's on the other.
  void send_notification(const std::string& char_path, const std::vector<std::uint8_t>& bytes, bool from_listener);
  void send_frame(const Keyboard& keyboard, const std::vector<std::uint8_t>& frame, bool from_listener);

  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<DbusMock> mock_;
  std::filesystem::path log_;
  struct Connections;
  std::unique_ptr<Connections> connections_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Keyboard> keyboards_;  // by device path
  std::vector<BluezCall> calls_;
  std::atomic<bool> stop_{false};
  std::thread listener_;
};

}  // namespace scrivanta::testing
