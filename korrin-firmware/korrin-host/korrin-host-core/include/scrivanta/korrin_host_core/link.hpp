#pragma once

// The opened link a request actor is started on. The USB and Bluetooth LE libraries build the
// first two variants from their opened devices; the channel link joins the actor to an in-process
// device (a simulated keyboard).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "scrivanta/korrin_host_core/frame_pool.hpp"
#include "scrivanta/korrin_host_core/typed_errors.hpp"
#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace korrin::host {

namespace asio = boost::asio;

// The two bulk endpoints of a claimed vendor interface. Both transfers may be aborted (the
// awaiting task aborted): the transfer is then cancelled and nothing of it is kept.
class UsbBulkIo {
 public:
  virtual ~UsbBulkIo() = default;
  virtual std::size_t out_max_packet_size() const = 0;
  virtual std::size_t in_max_packet_size() const = 0;
  // One bulk OUT transfer; an empty span sends a zero-length packet.
  virtual asio::awaitable<std::expected<void, std::error_code>> bulk_out(std::span<const std::uint8_t> data) = 0;
  // One bulk IN transfer into `buffer`; the number of bytes the device sent.
  virtual asio::awaitable<std::expected<std::size_t, std::error_code>> bulk_in(std::span<std::uint8_t> buffer) = 0;
};

struct UsbLink {
  std::shared_ptr<UsbBulkIo> io;
};

// The keyboard service's write characteristic of a Bluetooth LE link.
class BleWriteTarget {
 public:
  virtual ~BleWriteTarget() = default;
  // One GATT write without response of `chunk`.
  virtual asio::awaitable<std::expected<void, BleError>> write_without_response(
      std::span<const std::uint8_t> chunk) = 0;
};

// What the actor needs of a Bluetooth LE link.
struct BlePort {
  std::shared_ptr<BleWriteTarget> write_char;
  std::size_t max_write_len = 253;
  scrivanta::runtime::Receiver<PooledFrame> frames;  // complete frames from the notification pump
  std::optional<std::uint32_t> assigned_node;
  std::shared_ptr<void> guard;  // the held connection; lives as long as the link's tasks
};

// How the far end of a channel link settled one frame. Dropping the slot unsent means the far
// end dropped the frame unwritten.
struct ChannelSent {};
struct ChannelFailed {
  std::string text;
};
using ChannelOutcome = std::variant<ChannelSent, ChannelFailed>;

struct ChannelFrame {
  std::vector<std::uint8_t> bytes;  // the encoded frame, without COBS
  scrivanta::runtime::OneshotSender<ChannelOutcome> done;
};

struct ChannelLink {
  scrivanta::runtime::Sender<ChannelFrame> frames;                  // host to device
  scrivanta::runtime::Receiver<std::vector<std::uint8_t>> inbound;  // device to host, whole frames
};

// The device's end of a channel link.
struct ChannelPeer {
  scrivanta::runtime::Receiver<ChannelFrame> frames;
  scrivanta::runtime::Sender<std::vector<std::uint8_t>> inbound;
};

inline constexpr std::size_t kChannelQueueCapacity = 32;

std::pair<ChannelLink, ChannelPeer> make_channel_link(std::size_t capacity = kChannelQueueCapacity);

using Link = std::variant<UsbLink, BlePort, ChannelLink>;

// The transfer size of a USB endpoint: the smallest multiple of its maximum packet size that is
// at least 512 bytes.
std::size_t usb_buffer_size(std::size_t max_packet_size);

}  // namespace korrin::host
