#pragma once

// libusb behind the link's bulk-transfer interface: one libusb context per opened device, with a
// thread of its own that runs the context's event handling, and asynchronous bulk transfers that
// complete into the awaiting task.

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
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
  ~LibusbContext();

  libusb_context* get() const { return context_; }
  // Starts the event thread (once); transfers complete only while it runs.
  void start_events();

 private:
  explicit LibusbContext(libusb_context* context) : context_(context) {}

  libusb_context* context_;
  std::once_flag started_;
  int stop_ = 0;
  std::thread events_;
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

 private:
  struct Outcome;
  asio::awaitable<std::expected<std::vector<std::uint8_t>, std::error_code>> transfer(std::uint8_t endpoint,
                                                                                      std::vector<std::uint8_t> data,
                                                                                      std::size_t length);
  void finished();

  std::shared_ptr<LibusbContext> context_;
  libusb_device_handle* handle_;
  int interface_number_;
  std::uint8_t out_address_;
  std::size_t out_packet_;
  std::uint8_t in_address_;
  std::size_t in_packet_;

  std::mutex mutex_;
  std::condition_variable drained_;
  std::size_t in_flight_ = 0;
};

}  // namespace korrin::host
