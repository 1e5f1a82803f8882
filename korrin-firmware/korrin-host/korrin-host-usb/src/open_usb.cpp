/*
 * Finds the Korrin keyboard to use among the attached USB devices, opens it and claims its vendor
 * interface, giving back an OpenedUsbDevice from which a link or an actor can be built. open_usb
 * copies device identities into a candidate list, lets the choice pick an index, then searches the
 * chosen device's active configuration for a bulk IN and OUT pair. Guards hold the device list,
 * the descriptor and the handle, so an early return gives back what was acquired so far. On
 * success the handle and the context pass to a LibusbBulkIo, which the result owns.
 */
#include "scrivanta/korrin_host_usb/open_usb.hpp"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <iterator>
#include <vector>

#include "libusb_bulk_io.hpp"
#include "scrivanta/korrin_host_core/host_log.hpp"
#include "scrivanta/korrin_host_usb/device_choice.hpp"
#include "scrivanta/korrin_host_usb/usb_access.hpp"
#include "scrivanta/korrin_host_usb/usb_identity.hpp"
#include "scrivanta/korrin_host_usb/vendor_interface.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/try.hpp"
#include "sysfs.hpp"

namespace korrin::host {

OpenedUsbDevice::OpenedUsbDevice(std::shared_ptr<LibusbBulkIo> io, std::uint8_t interface_number, OpenedEndpoint out,
                                 OpenedEndpoint in, std::uint16_t vendor_id, std::uint16_t product_id,
                                 std::optional<std::string> serial)
    : io_(std::move(io)),
      interface_number_(interface_number),
      out_(out),
      in_(in),
      vendor_id_(vendor_id),
      product_id_(product_id),
      serial_(std::move(serial)) {}
OpenedUsbDevice::OpenedUsbDevice(OpenedUsbDevice&&) noexcept = default;
OpenedUsbDevice& OpenedUsbDevice::operator=(OpenedUsbDevice&&) noexcept = default;
OpenedUsbDevice::~OpenedUsbDevice() = default;

// Moves the transport out, which is why it takes an rvalue: the device object has no io left
// afterwards, only its numbers and serial.
Link OpenedUsbDevice::into_link() && { return UsbLink{std::move(io_)}; }

ActorHandle start_actor(const boost::asio::any_io_executor& executor, OpenedUsbDevice device, ActorOptions options) {
  return start_actor(executor, std::move(device).into_link(), std::move(options));
}

namespace {

struct DeviceList {
  libusb_device** devices = nullptr;
  ssize_t count = 0;
  ~DeviceList() {
    // The 1 also drops the list's reference on each device, so the raw pointers in `devices` are
    // good only while this lives. An opened handle holds a reference of its own.
    if (devices != nullptr) libusb_free_device_list(devices, 1);
  }
};

struct ConfigDescriptor {
  libusb_config_descriptor* config = nullptr;
  ~ConfigDescriptor() {
    if (config != nullptr) libusb_free_config_descriptor(config);
  }
};

// Closes the handle unless the open got as far as handing it over.
struct HandleGuard {
  libusb_device_handle* handle = nullptr;
  int claimed = -1;
  ~HandleGuard() {
    if (handle == nullptr) return;
    // The interface goes back before the close, since the release needs an open handle. -1 stands
    // for nothing claimed because 0 is a valid interface number.
    if (claimed >= 0) libusb_release_interface(handle, claimed);
    libusb_close(handle);
  }
  libusb_device_handle* release() { return std::exchange(handle, nullptr); }
};

}  // namespace

// Flattens the configuration into one entry per alternate setting, in descriptor order, with the
// values copied so that the result outlives the descriptor. A position is therefore not an
// interface number: if interface 0 has two settings and interface 1 has one, interface 1 sits at
// index 2.
std::vector<InterfaceInfo> usb_interfaces_of(const libusb_config_descriptor& config) {
  std::vector<InterfaceInfo> out;
  for (int i = 0; i < config.bNumInterfaces; ++i) {
    const libusb_interface& interface = config.interface[i];
    for (int a = 0; a < interface.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = interface.altsetting[a];
      InterfaceInfo info{alt.bInterfaceNumber, alt.bAlternateSetting, alt.bInterfaceClass, {}};
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = alt.endpoint[e];
        info.endpoints.push_back({endpoint.bEndpointAddress, endpoint.bmAttributes, endpoint.wMaxPacketSize});
      }
      out.push_back(std::move(info));
    }
  }
  return out;
}

namespace {

// Takes the first endpoint with this address; 0 means none has it, which open_usb rules out by
// running endpoint_open_problem first.
std::size_t packet_size_of(const InterfaceInfo& interface, std::uint8_t address) {
  for (const auto& endpoint : interface.endpoints) {
    if (endpoint.address == address) return endpoint.max_packet_size;
  }
  return 0;
}

}  // namespace

boost::asio::awaitable<std::expected<OpenedUsbDevice, HostError>> open_usb(std::optional<std::string> serial) {
  auto context = LibusbContext::create();
  if (!context)
    co_return std::unexpected(error::usb_context(std::move(context.error()), "Failed to enumerate USB devices"));
  libusb_context* ctx = (*context)->get();

  DeviceList list;
  list.count = libusb_get_device_list(ctx, &list.devices);
  // A negative count is a libusb error code, and `devices` stays null then, so the guard has
  // nothing to free.
  if (list.count < 0) {
    co_return std::unexpected(
        error::usb_context(usb_error(static_cast<int>(list.count)), "Failed to enumerate USB devices"));
  }

  std::vector<UsbCandidate> candidates;
  for (ssize_t i = 0; i < list.count; ++i) {
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(list.devices[i], &descriptor);
    UsbCandidate candidate{descriptor.idVendor, descriptor.idProduct, std::nullopt};
    if (is_korrin_identity(candidate.vendor_id, candidate.product_id))
      candidate.serial = usb_sysfs_serial(list.devices[i]);
    // Devices that are no Korrin are added too, so that an index into `candidates` is also the
    // index of the same device in `list.devices`.
    candidates.push_back(std::move(candidate));
  }

  SCRIVANTA_CO_TRY(auto choice, choose_korrin_device(candidates, serial));
  if (!choice.ignored.empty()) {
    log::warn(log::kCore, "multiple Korrin USB devices attached; using the first one enumerated",
              // Each serial is quoted with its control characters escaped already.
              {log::LogField{"ignored", ignored_field(choice.ignored)}});
  }
  const UsbCandidate& chosen = candidates[choice.index];
  // Checked before libusb_open, so a keyboard in recovery mode is refused without being opened.
  if (is_recovery_mode(chosen.vendor_id, chosen.product_id)) {
    co_return std::unexpected(HostError(Message{recovery_mode_message(chosen.product_id)}));
  }

  libusb_device* device = list.devices[choice.index];
  HandleGuard handle;
  if (int rc = libusb_open(device, &handle.handle); rc != 0) {
    handle.handle = nullptr;
    co_return std::unexpected(error::usb_context(usb_error(rc), "Failed to open USB device"));
  }
  ConfigDescriptor config;
  if (int rc = libusb_get_active_config_descriptor(device, &config.config); rc != 0) {
    config.config = nullptr;
    co_return std::unexpected(error::active_configuration_error(usb_error(rc)));
  }
  const auto interfaces = usb_interfaces_of(*config.config);
  auto found = find_vendor_bulk_interface(interfaces);
  if (!found) {
    co_return std::unexpected(HostError(Message{
        "Korrin vendor-bulk interface (class 0xFF) with bulk IN+OUT endpoints not found \u2014 is the USB stack up?"}));
  }
  // `index` counts entries of `interfaces`, alternate settings included; the number to claim is
  // `found->number`.
  const InterfaceInfo& interface = interfaces[found->index];

  // The claim is a blocking ioctl; it stays off the runtime's workers.
  auto claim = [h = handle.handle, number = found->number] { return libusb_claim_interface(h, number); };
  int claimed = 0;
  // Outside a runtime there is no blocking pool to use, so the claim runs in place and holds up
  // the calling thread.
  if (auto* runtime = scrivanta::runtime::Runtime::current()) {
    claimed = co_await runtime->blocking(claim);
  } else {
    claimed = claim();
  }
  if (claimed != 0) {
    co_return std::unexpected(error::usb_context_formatted(
        usb_error(claimed), fmt::format("Failed to claim USB interface {} (vendor bulk)", found->number)));
  }
  // From here an early return releases the interface as well as closing the handle.
  handle.claimed = found->number;

  // The check looks at the first endpoint with the address, so an address listed twice, first as
  // interrupt and then as bulk, is refused here although the search accepted it.
  if (auto problem = endpoint_open_problem(interface, found->out_address, EndpointDirection::Out)) {
    co_return std::unexpected(
        error::usb_context_formatted(UsbError{LIBUSB_ERROR_INVALID_PARAM, *problem},
                                     fmt::format("Failed to open USB bulk OUT endpoint {:#04x}", found->out_address)));
  }
  if (auto problem = endpoint_open_problem(interface, found->in_address, EndpointDirection::In)) {
    co_return std::unexpected(
        error::usb_context_formatted(UsbError{LIBUSB_ERROR_INVALID_PARAM, *problem},
                                     fmt::format("Failed to open USB bulk IN endpoint {:#04x}", found->in_address)));
  }
  const OpenedEndpoint out{found->out_address, packet_size_of(interface, found->out_address)};
  const OpenedEndpoint in{found->in_address, packet_size_of(interface, found->in_address)};
  // The LibusbBulkIo takes over the claim and the handle; the emptied guard then does nothing,
  // where it would otherwise close a handle still in use.
  handle.claimed = -1;
  auto io = std::make_shared<LibusbBulkIo>(std::move(*context), handle.release(), found->number, out.address,
                                           out.max_packet_size, in.address, in.max_packet_size);
  // The same cleaned form the choice matched a requested serial against, so the caller can open
  // this keyboard again by it.
  co_return OpenedUsbDevice(std::move(io), found->number, out, in, chosen.vendor_id, chosen.product_id,
                            reported_serial(chosen));
}

}  // namespace korrin::host
