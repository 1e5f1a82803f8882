#pragma once

// libusb behind the link's bulk-transfer interface: one libusb context per opened device, with a
// thread of its own that runs the context's event handling, and asynchronous bulk transfers that
// complete into the awaiting task.

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "scrivanta/korrin_host_core/link.hpp"
#include "scrivanta/korrin_host_core/typed_errors.hpp"

namespace korrin::host {

// The client's error with its own description.
UsbError usb_error(int code);
// The system error a failed libusb call or transfer stands for.
std::error_code usb_error_code(int libusb_error);

class LibusbContext {
 public:
  static std::expected<std::shared_ptr<LibusbContext>, UsbError> create();
  LibusbContext(const LibusbContext&) = delete;
  LibusbContext& operator=(const LibusbContext&) = delete;
  // Stops the event thread. One that does not come back within a second (stuck inside a call
  // that does not return) is left to end on its own and then closes what is left and the
  // context itself, so dropping the context never hangs.
  ~LibusbContext();

  libusb_context* get() const;
  // Starts the event thread (once); transfers complete only while it runs.
  void start_events();

  // Called by the event thread between two rounds of event handling; a test that blocks in it
  // plays an event thread stuck where no transfer can complete.
  void set_between_events_hook(std::function<void()> hook);

  struct Drain;
  struct Events;

 private:
  friend class LibusbBulkIo;
  explicit LibusbContext(std::shared_ptr<Events> events) : events_(std::move(events)) {}
  // Hands over a handle whose transfers have not all completed: the event thread gives back its
  // claim and closes it once they have (or the context's end does).
  void close_later(libusb_device_handle* handle, int interface_number, std::shared_ptr<Drain> drain);

  std::shared_ptr<Events> events_;
};

class LibusbBulkIo final : public UsbBulkIo {
 public:
  // Takes the opened handle whose interface `interface_number` is claimed.
  LibusbBulkIo(std::shared_ptr<LibusbContext> context, libusb_device_handle* handle, int interface_number,
               std::uint8_t out_address, std::size_t out_packet, std::uint8_t in_address, std::size_t in_packet);
  ~LibusbBulkIo() override;

  std::size_t out_max_packet_size() const override { return out_packet_; }
  std::size_t in_max_packet_size() const override { return in_packet_; }
  asio::awaitable<std::expected<void, std::error_code>> bulk_out(std::span<const std::uint8_t> data) override;
  asio::awaitable<std::expected<std::size_t, std::error_code>> bulk_in(std::span<std::uint8_t> buffer) override;

  struct Transfer;

  // How long a close waits for the callbacks of cancelled transfers before it hands the handle
  // over to the event thread.
  static constexpr std::chrono::milliseconds kDrainBound{1000};

 private:
  struct Outcome;
  asio::awaitable<std::expected<std::vector<std::uint8_t>, std::error_code>> transfer(std::uint8_t endpoint,
                                                                                      std::vector<std::uint8_t> data,
                                                                                      std::size_t length);

  std::shared_ptr<LibusbContext> context_;
  libusb_device_handle* handle_;
  int interface_number_;
  std::uint8_t out_address_;
  std::size_t out_packet_;
  std::uint8_t in_address_;
  std::size_t in_packet_;
  // Shared with every transfer's callback, so a callback that comes after the close still has
  // somewhere to report to.
  std::shared_ptr<LibusbContext::Drain> drain_;
};

}  // namespace korrin::host
