/*
 * Puts LibusbContext and LibusbBulkIo behind public types: a caller can create a UsbContext, open
 * and claim a device through get(), and hand the handle to libusb_link.
 */
#include "scrivanta/korrin_host_usb/usb_access.hpp"

#include "libusb_bulk_io.hpp"

namespace korrin::host {

std::expected<std::shared_ptr<UsbContext>, UsbError> UsbContext::create() {
  auto inner = LibusbContext::create();
  if (!inner) return std::unexpected(std::move(inner.error()));
  return std::shared_ptr<UsbContext>(new UsbContext(std::move(*inner)));
}

libusb_context* UsbContext::get() const { return inner_->get(); }
void UsbContext::start_events() { inner_->start_events(); }

Link libusb_link(std::shared_ptr<UsbContext> context, libusb_device_handle* handle, int interface_number,
                 std::uint8_t out_address, std::size_t out_packet, std::uint8_t in_address, std::size_t in_packet) {
  // The link shares the inner context, so it keeps working after the caller drops `context`.
  auto io = std::make_shared<LibusbBulkIo>(context->inner_, handle, interface_number, out_address, out_packet,
                                           in_address, in_packet);
  return UsbLink{std::move(io)};
}

}  // namespace korrin::host
