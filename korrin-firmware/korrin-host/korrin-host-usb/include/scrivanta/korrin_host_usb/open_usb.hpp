#pragma once

// The USB link to a Korrin keyboard: `open_usb` finds the keyboard, claims its vendor bulk
// interface and opens both bulk endpoints; the request actor is started on the result.
//
//   auto opened = co_await open_usb(serial);
//   if (!opened) return std::unexpected(std::move(opened.error()));
//   ActorHandle host = start_actor(executor, std::move(*opened));

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/korrin_host_core/host_error.hpp"
#include "scrivanta/korrin_host_core/link.hpp"

namespace korrin::host {

struct OpenedEndpoint {
  std::uint8_t address = 0;
  std::size_t max_packet_size = 0;
};

class LibusbBulkIo;

// The opened device with its claimed interface and its two bulk endpoints. Dropping it (or the
// actor it was moved into) gives back the claim and closes the device.
class OpenedUsbDevice {
 public:
  OpenedUsbDevice(std::shared_ptr<LibusbBulkIo> io, std::uint8_t interface_number, OpenedEndpoint out,
                  OpenedEndpoint in, std::uint16_t vendor_id, std::uint16_t product_id,
                  std::optional<std::string> serial);
  OpenedUsbDevice(OpenedUsbDevice&&) noexcept;
  OpenedUsbDevice& operator=(OpenedUsbDevice&&) noexcept;
  ~OpenedUsbDevice();

  std::uint8_t interface_number() const { return interface_number_; }
  const OpenedEndpoint& bulk_out() const { return out_; }
  const OpenedEndpoint& bulk_in() const { return in_; }
  std::uint16_t vendor_id() const { return vendor_id_; }
  std::uint16_t product_id() const { return product_id_; }
  // The device's serial reduced to a safe alphabet and length (none without a serial string).
  const std::optional<std::string>& serial() const { return serial_; }

  // The link the actor runs on; the device now lives as long as the link's tasks.
  Link into_link() &&;

 private:
  std::shared_ptr<LibusbBulkIo> io_;
  std::uint8_t interface_number_ = 0;
  OpenedEndpoint out_;
  OpenedEndpoint in_;
  std::uint16_t vendor_id_ = 0;
  std::uint16_t product_id_ = 0;
  std::optional<std::string> serial_;
};

// Finds the keyboard (the one whose serial equals `serial` when given, both compared in the cleaned
// form `serial()` reports), refuses one in recovery mode, opens it, claims its vendor bulk
// interface and opens both bulk endpoints.
boost::asio::awaitable<std::expected<OpenedUsbDevice, HostError>> open_usb(std::optional<std::string> serial);

// The request actor on an opened USB device.
ActorHandle start_actor(const boost::asio::any_io_executor& executor, OpenedUsbDevice device,
                        ActorOptions options = {});

}  // namespace korrin::host
