#pragma once

// The Bluetooth LE link to a Korrin keyboard through BlueZ: connect to the first candidate that
// offers the keyboard's GATT service, read its serial number, size the writes, start the
// notification pump that turns notified bytes into frames, and wait for the keyboard to assign
// this connection its node id. The request actor is started on the result (into_link).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/korrin_host_ble/adapter.hpp"
#include "scrivanta/korrin_host_core/frame_pool.hpp"
#include "scrivanta/korrin_host_core/host_error.hpp"
#include "scrivanta/korrin_host_core/link.hpp"
#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/task.hpp"

namespace korrin::host::ble {

inline constexpr std::string_view KORRIN_WRITE_CHAR_UUID = "82d94d8a-2d88-45d6-9bb8-67f45740a8ca";
inline constexpr std::string_view KORRIN_NOTIFY_CHAR_UUID = "82d94d8a-2d88-45d6-9bb8-67f45740a8cb";
inline constexpr std::string_view DEVICE_INFORMATION_SERVICE_UUID = "0000180a-0000-1000-8000-00805f9b34fb";
inline constexpr std::string_view SERIAL_NUMBER_CHAR_UUID = "00002a25-0000-1000-8000-00805f9b34fb";
inline constexpr auto SERVICE_DISCOVERY_TIMEOUT = 15s;
inline constexpr auto SLOT_ASSIGNMENT_TIMEOUT = 2s;
inline constexpr std::size_t FRAME_QUEUE_CAPACITY = 10;
inline constexpr std::size_t kNotifyFrameBufferBytes = 512;
inline constexpr std::size_t BLE_WRITE_LEN_CAP = 253;

// A GATT characteristic object on the device's connection.
class GattCharacteristic final : public BleWriteTarget {
 public:
  GattCharacteristic(std::shared_ptr<BluezConnection> bus, std::string path)
      : bus_(std::move(bus)), path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  const std::shared_ptr<BluezConnection>& bus() const { return bus_; }
  // WriteValue without response: {"offset": 0, "type": "command", "prepare-authorize": false}.
  asio::awaitable<std::expected<void, BleError>> write_without_response(std::span<const std::uint8_t> chunk) override;

 private:
  std::shared_ptr<BluezConnection> bus_;
  std::string path_;
};

// The held connection. Dropping it aborts the pump and, unless the operating system holds the
// connection, disconnects the device from a detached task (never waiting for BlueZ).
class BleConnectionGuard {
 public:
  BleConnectionGuard(BleAdapter adapter, BleDevice device, scrivanta::runtime::AbortHandle pump, bool os_connected)
      : adapter_(std::move(adapter)), device_(std::move(device)), pump_(std::move(pump)), os_connected_(os_connected) {}
  BleConnectionGuard(const BleConnectionGuard&) = delete;
  BleConnectionGuard& operator=(const BleConnectionGuard&) = delete;
  ~BleConnectionGuard();

  const BleDevice& device() const { return device_; }
  bool os_connected() const { return os_connected_; }

 private:
  BleAdapter adapter_;
  BleDevice device_;
  scrivanta::runtime::AbortHandle pump_;
  bool os_connected_;
};

struct BleLink {
  std::shared_ptr<GattCharacteristic> write_char;
  std::unique_ptr<BleConnectionGuard> guard;
  std::optional<std::string> serial;           // trimmed and reduced to the safe serial alphabet
  std::optional<std::uint32_t> assigned_node;  // always present after a successful connect
  scrivanta::runtime::Receiver<PooledFrame> frames;
  std::size_t max_write_len = BLE_WRITE_LEN_CAP;
};

// The link the request actor is started on; the guard lives as long as its reader and writer.
Link into_link(BleLink link);

// Connects to the first candidate offering the keyboard service with both characteristics.
asio::awaitable<std::expected<BleLink, HostError>> connect(BleAdapter adapter, std::vector<BleCandidate> candidates);

// Sends Disconnect unless `os_connected`; the outcome is ignored.
asio::awaitable<void> disconnect_unless_os_connected(BleAdapter adapter, BleDevice device, bool os_connected);

// The Device Information service's serial number: UTF-8, white space trimmed, non-empty.
asio::awaitable<std::optional<std::string>> read_serial_number(const BleDevice& device);

// The notification pump of one link: subscribes to `notify_char`, reports the outcome through
// `subscribed` once, then queues every complete frame in a pool slot.
asio::awaitable<void> notification_pump(std::shared_ptr<GattCharacteristic> notify_char, std::string device_path,
                                        scrivanta::runtime::Sender<PooledFrame> frames,
                                        scrivanta::runtime::OneshotSender<bool> subscribed);

// ---- pieces of the link, exposed for their own tests ----

// `max_write_len` for a read of the write characteristic's MTU (none: unreadable).
std::size_t max_write_len_for_mtu(std::optional<std::uint16_t> mtu);

// The assigned node of a SLOT_ASSIGNMENT payload (u8, u32 varint, bool, CRC-8).
std::expected<std::uint32_t, wire::WireError> decode_slot_assignment(std::span<const std::uint8_t> payload);

// The serial number text of a Serial Number String value: none unless valid UTF-8 with something
// left after trimming Unicode white space.
std::optional<std::string> serial_from_value(std::span<const std::uint8_t> value);

// The pump's COBS decoder: state carries over from one notification to the next.
class NotificationAssembler {
 public:
  // Feeds one byte; true when it completed a frame, which frame() then holds.
  bool push(std::uint8_t byte);
  const FrameSlotContent& frame() const { return frame_; }
  // Bytes went missing before the next one: the frame being assembled is discarded, and so is
  // everything up to the next delimiter, since it is the rest of a frame whose start is lost.
  void resync();

 private:
  bool append(std::uint8_t byte);
  void start_run(std::uint8_t code);

  bool skipping_ = false;
  bool in_frame_ = false;
  std::size_t run_left_ = 0;
  bool implied_zero_ = false;
  FrameSlotContent frame_;
};

// The address as the keyboard driver keeps it: a JSON string "0A:1B:2C:3D:4E:5F".
std::string address_to_json(const BleAddress& address);
std::expected<BleAddress, scrivanta::protocol::json::Error> address_from_json(std::string_view text);

}  // namespace korrin::host::ble
