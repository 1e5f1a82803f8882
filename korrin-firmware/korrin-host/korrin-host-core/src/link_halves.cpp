// The write and read halves of the three link kinds.
#include <algorithm>
#include <array>

#include "scrivanta/korrin_host_core/host_log.hpp"
#include "scrivanta/korrin_host_core/link_tasks.hpp"
#include "scrivanta/korrin_wire/cobs.hpp"
#include "scrivanta/runtime/select.hpp"

namespace korrin::host {

std::size_t usb_buffer_size(std::size_t max_packet_size) {
  if (max_packet_size == 0) return wire::kMaxLinkFrameSize;
  return (wire::kMaxLinkFrameSize + max_packet_size - 1) / max_packet_size * max_packet_size;
}

std::pair<ChannelLink, ChannelPeer> make_channel_link(std::size_t capacity) {
  auto [frames_tx, frames_rx] = scrivanta::runtime::make_queue<ChannelFrame>(capacity);
  auto [inbound_tx, inbound_rx] = scrivanta::runtime::make_queue<std::vector<std::uint8_t>>(capacity);
  return {ChannelLink{std::move(frames_tx), std::move(inbound_rx)},
          ChannelPeer{std::move(frames_rx), std::move(inbound_tx)}};
}

}  // namespace korrin::host

namespace korrin::host::actor {
namespace {

using SendResult = std::expected<void, HostError>;

// `op`, unless `stop` completes first (either may win when both are ready).
template <class T>
asio::awaitable<std::optional<T>> unless_stopped(const StopSignal& stop, asio::awaitable<T> op) {
  if (!stop) co_return co_await std::move(op);
  auto raced = co_await scrivanta::runtime::select(stop(), std::move(op));
  if (raced.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(raced));
}

// The 0x00, COBS encoding, 0x00 form of an encoded frame, built in a zero-filled buffer of the
// largest possible size and trimmed to the framed length.
std::vector<std::uint8_t> cobs_framed(std::span<const std::uint8_t> frame) {
  const std::size_t n = frame.size();
  const std::size_t bound = std::max(n + (n + 253) / 254 + 2, wire::cobs_max_encoded_size(n) + 2);
  std::vector<std::uint8_t> out(bound, 0);
  auto framed = wire::cobs_frame(frame, out);
  out.resize(framed ? framed->size() : 0);
  return out;
}

class UsbWriteSide final : public LinkWriteSide {
 public:
  UsbWriteSide(std::shared_ptr<UsbBulkIo> io, std::size_t buffer_size)
      : io_(std::move(io)), buffer_size_(buffer_size) {}

  asio::awaitable<SendResult> send(const wire::FrameHeader& frame) override {
    std::array<std::uint8_t, wire::kMaxLinkFrameSize> buffer{};
    auto encoded = frame.encode(buffer);
    if (!encoded)
      co_return std::unexpected(
          HostError(CodecError::serialization(encoded.error())).context("USB transport send failed"));
    const auto framed = cobs_framed(*encoded);
    std::size_t offset = 0;
    std::size_t last = 0;
    while (offset < framed.size()) {
      const std::size_t length = std::min(buffer_size_, framed.size() - offset);
      auto sent = co_await io_->bulk_out({framed.data() + offset, length});
      if (!sent)
        co_return std::unexpected(HostError(CodecError::of_io(sent.error())).context("USB transport send failed"));
      offset += length;
      last = length;
    }
    // A last transfer that fills whole packets does not tell the device the write ended.
    const std::size_t packet = io_->out_max_packet_size();
    if (packet != 0 && last % packet == 0) {
      auto sent = co_await io_->bulk_out({});
      if (!sent)
        co_return std::unexpected(HostError(CodecError::of_io(sent.error())).context("USB transport send failed"));
    }
    co_return SendResult();
  }

 private:
  std::shared_ptr<UsbBulkIo> io_;
  std::size_t buffer_size_;
};

class UsbReadSide final : public LinkReadSide {
 public:
  UsbReadSide(std::shared_ptr<UsbBulkIo> io, std::size_t buffer_size)
      : io_(std::move(io)), raw_(std::max<std::size_t>(buffer_size, 1)) {}

  asio::awaitable<std::optional<ReceiveResult>> receive_until(StopSignal stop) override {
    decoded_.length = 0;
    for (;;) {
      while (cursor_ < fill_) {
        const std::uint8_t byte = raw_[cursor_++];
        if (resync_) {
          if (byte == 0) {
            resync_ = false;
            in_frame_ = false;
          }
          continue;
        }
        if (!in_frame_) {
          if (byte == 0) continue;  // an empty frame between delimiters
          start_run(byte);
          continue;
        }
        if (byte == 0) {
          in_frame_ = false;
          if (run_left_ != 0) {
            // A delimiter inside a run: what was collected is no frame; the next byte begins one.
            const wire::CobsError error{wire::CobsError::Kind::InvalidFrame, 0};
            log::warn(log::kUsb, "COBS decode error; resyncing to next frame", {log::field("error", error.message())});
            decoded_.length = 0;
            continue;
          }
          auto slot = FramePool::global().alloc(decoded_);
          decoded_.length = 0;
          if (!slot)
            co_return std::unexpected(
                HostError(CodecError::allocation_failure()).context("USB transport receive failed"));
          co_return std::move(*slot);
        }
        if (run_left_ == 0) {
          if (pending_zero_ && !append(0)) continue;
          start_run(byte);
          continue;
        }
        if (!append(byte)) continue;
        --run_left_;
      }
      auto read = co_await unless_stopped(stop, io_->bulk_in(raw_));
      if (!read) co_return std::nullopt;
      auto& got = *read;
      if (!got)
        co_return std::unexpected(HostError(CodecError::of_io(got.error())).context("USB transport receive failed"));
      fill_ = std::min(*got, raw_.size());
      cursor_ = 0;
    }
  }

 private:
  void start_run(std::uint8_t code) {
    in_frame_ = true;
    run_left_ = static_cast<std::uint8_t>(code - 1);
    pending_zero_ = code != 0xFF;
  }
  // False when the frame outgrew a slot: it is dropped up to its closing delimiter.
  bool append(std::uint8_t byte) {
    if (decoded_.length == kFrameSlotBytes) {
      log::warn(log::kUsb, "COBS decode buffer overflow; discarding frame");
      decoded_.length = 0;
      resync_ = true;
      in_frame_ = false;
      return false;
    }
    decoded_.bytes[decoded_.length++] = byte;
    return true;
  }

  std::shared_ptr<UsbBulkIo> io_;
  std::vector<std::uint8_t> raw_;
  std::size_t fill_ = 0;
  std::size_t cursor_ = 0;
  bool in_frame_ = false;
  std::uint8_t run_left_ = 0;
  bool pending_zero_ = false;
  bool resync_ = false;
  FrameSlotContent decoded_;
};

class BleWriteSide final : public LinkWriteSide {
 public:
  BleWriteSide(std::shared_ptr<BleWriteTarget> target, std::size_t max_write_len, std::shared_ptr<void> guard)
      : target_(std::move(target)), max_write_len_(std::max<std::size_t>(max_write_len, 1)), guard_(std::move(guard)) {}

  asio::awaitable<SendResult> send(const wire::FrameHeader& frame) override {
    std::array<std::uint8_t, wire::kMaxLinkFrameSize> buffer{};
    auto encoded = frame.encode(buffer);
    if (!encoded) {
      co_return std::unexpected(
          HostError(TransportError::serialization(encoded.error())).context("BLE transport send failed"));
    }
    const auto framed = cobs_framed(*encoded);
    for (std::size_t offset = 0; offset < framed.size(); offset += max_write_len_) {
      const std::size_t length = std::min(max_write_len_, framed.size() - offset);
      auto written = co_await target_->write_without_response({framed.data() + offset, length});
      if (!written)
        co_return std::unexpected(
            HostError(TransportError::write(written.error())).context("BLE transport send failed"));
    }
    co_return SendResult();
  }

 private:
  std::shared_ptr<BleWriteTarget> target_;
  std::size_t max_write_len_;
  std::shared_ptr<void> guard_;
};

class BleReadSide final : public LinkReadSide {
 public:
  BleReadSide(scrivanta::runtime::Receiver<PooledFrame> frames, std::shared_ptr<void> guard)
      : frames_(std::move(frames)), guard_(std::move(guard)) {}

  asio::awaitable<std::optional<ReceiveResult>> receive_until(StopSignal stop) override {
    auto taken = co_await unless_stopped(stop, frames_.receive());
    if (!taken) co_return std::nullopt;
    auto& frame = *taken;
    if (!frame)
      co_return std::unexpected(HostError(TransportError::of(TransportError::Kind::ConnectionFailed))
                                    .context("BLE transport receive failed"));
    co_return std::move(*frame);
  }

 private:
  scrivanta::runtime::Receiver<PooledFrame> frames_;
  std::shared_ptr<void> guard_;
};

class ChannelWriteSide final : public LinkWriteSide {
 public:
  explicit ChannelWriteSide(scrivanta::runtime::Sender<ChannelFrame> frames) : frames_(std::move(frames)) {}

  asio::awaitable<SendResult> send(const wire::FrameHeader& frame) override {
    std::array<std::uint8_t, wire::kMaxLinkFrameSize> buffer{};
    auto encoded = frame.encode(buffer);
    if (!encoded)
      co_return std::unexpected(HostError(Message{"channel marshall: " + std::string(wire::message(encoded.error()))}));
    auto [done_tx, done_rx] = scrivanta::runtime::make_oneshot<ChannelOutcome>();
    ChannelFrame queued_frame{{encoded->begin(), encoded->end()}, std::move(done_tx)};
    auto queued = co_await frames_.send(std::move(queued_frame));
    if (!queued) co_return std::unexpected(HostError(Message{"channel transport send failed: link closed"}));
    auto outcome = co_await done_rx.receive();
    if (!outcome)
      co_return std::unexpected(
          HostError(Message{"channel transport send failed: the link dropped the frame unwritten"}));
    if (auto* failed = std::get_if<ChannelFailed>(&*outcome)) {
      co_return std::unexpected(HostError(Message{"channel transport send failed: " + failed->text}));
    }
    co_return SendResult();
  }

 private:
  scrivanta::runtime::Sender<ChannelFrame> frames_;
};

class ChannelReadSide final : public LinkReadSide {
 public:
  explicit ChannelReadSide(scrivanta::runtime::Receiver<std::vector<std::uint8_t>> inbound)
      : inbound_(std::move(inbound)) {}

  asio::awaitable<std::optional<ReceiveResult>> receive_until(StopSignal stop) override {
    auto taken = co_await unless_stopped(stop, inbound_.receive());
    if (!taken) co_return std::nullopt;
    auto& bytes = *taken;
    if (!bytes) co_return std::unexpected(HostError(Message{"channel transport closed"}));
    if (bytes->size() > kFrameSlotBytes)
      co_return std::unexpected(HostError(Message{"channel frame larger than a slab"}));
    auto slot = FramePool::global().alloc_frame(*bytes);
    if (!slot) co_return std::unexpected(HostError(Message{"channel frame: FramePoolError"}));
    co_return std::move(*slot);
  }

 private:
  scrivanta::runtime::Receiver<std::vector<std::uint8_t>> inbound_;
};

}  // namespace

std::unique_ptr<LinkReadSide> make_usb_read_side(std::shared_ptr<UsbBulkIo> io, std::size_t buffer_size) {
  return std::make_unique<UsbReadSide>(std::move(io), buffer_size);
}

std::unique_ptr<LinkWriteSide> make_usb_write_side(std::shared_ptr<UsbBulkIo> io, std::size_t buffer_size) {
  return std::make_unique<UsbWriteSide>(std::move(io), buffer_size);
}

SplitLink split_link(Link link) {
  SplitLink out;
  if (auto* usb = std::get_if<UsbLink>(&link)) {
    out.write = make_usb_write_side(usb->io, usb_buffer_size(usb->io->out_max_packet_size()));
    out.read = make_usb_read_side(usb->io, usb_buffer_size(usb->io->in_max_packet_size()));
  } else if (auto* ble = std::get_if<BlePort>(&link)) {
    out.write = std::make_unique<BleWriteSide>(std::move(ble->write_char), ble->max_write_len, ble->guard);
    out.read = std::make_unique<BleReadSide>(std::move(ble->frames), std::move(ble->guard));
    out.assigned_node = ble->assigned_node;
  } else {
    auto& channel = std::get<ChannelLink>(link);
    out.write = std::make_unique<ChannelWriteSide>(std::move(channel.frames));
    out.read = std::make_unique<ChannelReadSide>(std::move(channel.inbound));
  }
  return out;
}

}  // namespace korrin::host::actor
