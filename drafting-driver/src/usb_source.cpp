#include "scrivanta/drafting_driver/usb_source.hpp"

#include <fmt/format.h>

#include <map>

#include "scrivanta/korrin_host_usb/usb_access.hpp"
#include "scrivanta/korrin_host_usb/vendor_interface.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::drafting_driver {

namespace host = korrin::host;

std::optional<DraftingProduct> drafting_product(std::uint16_t vendor_id, std::uint16_t product_id) {
  if (vendor_id != kDraftingVendorId) return std::nullopt;
  const std::uint8_t generation = product_id & 0x0F;
  switch (product_id) {
    case 0x0013: return DraftingProduct{dd::DeviceFamily::sarnetor, generation};
    case 0x0021: return DraftingProduct{dd::DeviceFamily::wendal, generation};
    case 0x0031: return DraftingProduct{dd::DeviceFamily::ostrel, generation};
    default: return std::nullopt;
  }
}

std::string drafting_locator(const UsbPresence& device) {
  return fmt::format("{:04x}:{:04x}:{}", device.vendor_id, device.product_id,
                     device.serial ? *device.serial : device.identity);
}

asio::awaitable<void> usb_hotplug_watch(std::vector<UsbPresence> present, runtime::Receiver<UsbRawHotplug> events,
                                        runtime::Sender<UsbHotplugEvent> out) {
  std::map<std::string, std::string> known;  // identity -> locator
  for (const auto& device : present) {
    if (is_drafting_tool(device.vendor_id, device.product_id)) known[device.identity] = drafting_locator(device);
  }
  for (;;) {
    auto event = co_await events.receive();
    if (!event) co_return;
    UsbHotplugEvent forwarded;
    if (event->arrived) {
      if (!is_drafting_tool(event->device.vendor_id, event->device.product_id)) continue;
      forwarded = UsbHotplugEvent{UsbHotplugEvent::Kind::Attached, drafting_locator(event->device)};
      known[event->device.identity] = forwarded.locator;
    } else {
      auto it = known.find(event->device.identity);
      if (it == known.end()) continue;
      forwarded = UsbHotplugEvent{UsbHotplugEvent::Kind::Detached, it->second};
      known.erase(it);
    }
    if (!co_await out.send(std::move(forwarded))) co_return;
  }
}

namespace {

struct DeviceList {
  libusb_device** devices = nullptr;
  ssize_t count = 0;
  ~DeviceList() {
    if (devices != nullptr) libusb_free_device_list(devices, 1);
  }
};

struct ConfigDescriptor {
  libusb_config_descriptor* config = nullptr;
  ~ConfigDescriptor() {
    if (config != nullptr) libusb_free_config_descriptor(config);
  }
};

std::string identity_of(libusb_device* device) {
  return fmt::format("bus-{:03}-addr-{:03}", libusb_get_bus_number(device), libusb_get_device_address(device));
}

UsbPresence presence_of(libusb_device* device, bool read_serial) {
  libusb_device_descriptor descriptor{};
  libusb_get_device_descriptor(device, &descriptor);
  UsbPresence presence{descriptor.idVendor, descriptor.idProduct, std::nullopt, identity_of(device)};
  if (read_serial && is_drafting_tool(presence.vendor_id, presence.product_id)) {
    presence.serial = host::usb_sysfs_serial(device);
  }
  return presence;
}

SourceError layer_error(std::string_view call, int code) {
  return SourceError{fmt::format("{}: {}", call, host::HostError(host::usb_error(code)).full_display()), false};
}

struct Listing {
  std::shared_ptr<host::UsbContext> context;
  DeviceList list;
  std::vector<std::pair<libusb_device*, UsbPresence>> drafting;
  std::vector<UsbPresence> all;
};

std::expected<std::unique_ptr<Listing>, SourceError> list_devices() {
  auto listing = std::make_unique<Listing>();
  auto context = host::UsbContext::create();
  if (!context) return std::unexpected(layer_error("libusb_init", context.error().code));
  listing->context = std::move(*context);
  listing->list.count = libusb_get_device_list(listing->context->get(), &listing->list.devices);
  if (listing->list.count < 0) {
    return std::unexpected(layer_error("libusb_get_device_list", static_cast<int>(listing->list.count)));
  }
  for (ssize_t i = 0; i < listing->list.count; ++i) {
    libusb_device* device = listing->list.devices[i];
    UsbPresence presence = presence_of(device, true);
    listing->all.push_back(presence);
    if (is_drafting_tool(presence.vendor_id, presence.product_id)) listing->drafting.emplace_back(device, presence);
  }
  return listing;
}

// Keeps the hot-plug registration (and its context) for as long as the forwarding task runs.
struct HotplugGuard {
  std::shared_ptr<host::UsbContext> context;
  libusb_hotplug_callback_handle handle = 0;
  runtime::Sender<UsbRawHotplug>* raw = nullptr;
  ~HotplugGuard() {
    if (context) {
      libusb_hotplug_deregister_callback(context->get(), handle);
      // libusb runs a hot-plug callback without its lock, so one may still be inside `on_hotplug`
      // on the event thread after the deregistration: the sender goes only once that thread has
      // ended with the context, which nothing else holds. Should another owner keep the context
      // (and its thread) alive, the sender is left to it rather than freed under a callback.
      std::weak_ptr<host::UsbContext> ended = context;
      context.reset();
      if (!ended.expired()) return;
    }
    delete raw;
  }
};

int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* user) {
  auto* raw = static_cast<runtime::Sender<UsbRawHotplug>*>(user);
  const bool arrived = event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
  // The callback runs on the context's event thread; it never waits. Events beyond the raw
  // queue's room while the forwarder is held up are lost.
  (void)raw->try_send(UsbRawHotplug{arrived, presence_of(device, arrived)});
  return 0;
}

constexpr std::size_t kRawHotplugCapacity = 256;

// The runtime's own executor, so the tasks started here do not share the caller's strand.
asio::awaitable<asio::any_io_executor> task_executor() {
  if (auto* rt = runtime::Runtime::current()) co_return rt->executor();
  co_return co_await asio::this_coro::executor;
}

asio::awaitable<std::expected<libusb_device_handle*, AttemptFailure>> open_attempt(libusb_device* device) {
  // The open is a blocking ioctl; it stays off the runtime's workers.
  auto [rc, handle] = co_await runtime::spawn_blocking([device] {
    libusb_device_handle* opened = nullptr;
    const int code = libusb_open(device, &opened);
    return std::pair{code, opened};
  });
  if (rc == 0) co_return handle;
  co_return std::unexpected(AttemptFailure{host::usb_error(rc).display(), rc == LIBUSB_ERROR_ACCESS});
}

asio::awaitable<std::expected<bool, AttemptFailure>> claim_attempt(libusb_device_handle* handle, int number) {
  const int rc = co_await runtime::spawn_blocking([handle, number] { return libusb_claim_interface(handle, number); });
  if (rc == 0) co_return true;
  co_return std::unexpected(AttemptFailure{host::usb_error(rc).display(), rc == LIBUSB_ERROR_ACCESS});
}

struct CloseHandle {
  void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};

struct VendorInterface {
  std::unique_ptr<libusb_device_handle, CloseHandle> handle;
  host::InterfaceInfo interface;
  host::VendorBulkInterface found;
};

// The opened device's vendor-bulk interface: the first class-0xFF interface with a bulk IN and a
// bulk OUT endpoint.
std::expected<VendorInterface, SourceError> vendor_interface_of(libusb_device* device, libusb_device_handle* opened) {
  VendorInterface out{std::unique_ptr<libusb_device_handle, CloseHandle>(opened), {}, {}};
  ConfigDescriptor config;
  if (int rc = libusb_get_active_config_descriptor(device, &config.config); rc != 0) {
    config.config = nullptr;
    return std::unexpected(SourceError{fmt::format("active_configuration: {}", host::usb_error(rc).display()), false});
  }
  const auto interfaces = host::usb_interfaces_of(*config.config);
  auto found = host::find_vendor_bulk_interface(interfaces);
  if (!found) {
    return std::unexpected(SourceError{
        "vendor-bulk interface (class 0xFF) not found \u2014 is the device's plexo-link agent running?", false});
  }
  out.interface = interfaces[found->index];
  out.found = *found;
  return out;
}

// Opens the bulk IN and OUT endpoints of the claimed interface into the link.
std::expected<host::Link, SourceError> bulk_link(std::shared_ptr<host::UsbContext> context, VendorInterface vendor) {
  const auto& found = vendor.found;
  for (auto [address, direction] : {std::pair{found.in_address, host::EndpointDirection::In},
                                    std::pair{found.out_address, host::EndpointDirection::Out}}) {
    if (auto problem = host::endpoint_open_problem(vendor.interface, address, direction)) {
      libusb_release_interface(vendor.handle.get(), found.number);
      return std::unexpected(
          SourceError{fmt::format("open bulk {} endpoint {:#04x}: {}",
                                  direction == host::EndpointDirection::In ? "IN" : "OUT", address, *problem),
                      false});
    }
  }
  auto packet_of = [&](std::uint8_t address) -> std::size_t {
    for (const auto& e : vendor.interface.endpoints) {
      if (e.address == address) return e.max_packet_size;
    }
    return 0;
  };
  return host::libusb_link(std::move(context), vendor.handle.release(), found.number, found.out_address,
                           packet_of(found.out_address), found.in_address, packet_of(found.in_address));
}

}  // namespace

struct DraftingUsbSource::Impl {
  DraftingUsbSourceOptions options;
};

DraftingUsbSource::DraftingUsbSource(DraftingUsbSourceOptions options)
    : impl_(std::make_shared<Impl>(Impl{std::move(options)})) {}
DraftingUsbSource::~DraftingUsbSource() = default;

asio::awaitable<std::expected<std::vector<std::string>, SourceError>> DraftingUsbSource::list_attached() {
  SCRIVANTA_CO_TRY(auto listing, list_devices());
  std::vector<std::string> locators;
  for (const auto& [device, presence] : listing->drafting) locators.push_back(drafting_locator(presence));
  co_return locators;
}

asio::awaitable<std::expected<runtime::Receiver<UsbHotplugEvent>, SourceError>> DraftingUsbSource::watch() {
  auto context = host::UsbContext::create();
  if (!context) co_return std::unexpected(layer_error("libusb_init", context.error().code));
  auto guard = std::make_shared<HotplugGuard>();
  auto [raw_tx, raw_rx] = runtime::make_queue<UsbRawHotplug>(kRawHotplugCapacity);
  guard->raw = new runtime::Sender<UsbRawHotplug>(std::move(raw_tx));
  const int rc = libusb_hotplug_register_callback(
      (*context)->get(),
      static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
      static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
      on_hotplug, guard->raw, &guard->handle);
  if (rc != LIBUSB_SUCCESS) co_return std::unexpected(layer_error("libusb_hotplug_register_callback", rc));
  guard->context = *context;
  guard->context->start_events();

  // The devices present now are recorded without events; the device loop lists them itself.
  std::vector<UsbPresence> present;
  if (auto listing = list_devices()) present = std::move((*listing)->all);

  auto [tx, rx] = runtime::make_queue<UsbHotplugEvent>(kHotplugQueueCapacity);
  auto forward = [](std::shared_ptr<HotplugGuard> guard, std::vector<UsbPresence> present,
                    runtime::Receiver<UsbRawHotplug> events,
                    runtime::Sender<UsbHotplugEvent> out) -> asio::awaitable<void> {
    co_await usb_hotplug_watch(std::move(present), std::move(events), std::move(out));
    guard.reset();
  };
  auto executor = co_await task_executor();
  std::move(runtime::spawn(executor, forward(std::move(guard), std::move(present), std::move(raw_rx), std::move(tx))))
      .detach();
  co_return std::move(rx);
}

asio::awaitable<std::expected<std::shared_ptr<DraftingSession>, SourceError>> DraftingUsbSource::open(
    std::string locator) {
  SCRIVANTA_CO_TRY(auto listing_result, list_devices());
  auto& listing = *listing_result;

  libusb_device* device = nullptr;
  UsbPresence chosen;
  for (const auto& [candidate, presence] : listing.drafting) {
    if (drafting_locator(presence) == locator) {
      device = candidate;
      chosen = presence;
      break;
    }
  }
  // Only an exact match is opened, so no device is ever opened under another's name.
  if (device == nullptr) {
    co_return std::unexpected(SourceError{
        fmt::format("drafting tool '{}' not found among {} attached", locator, listing.drafting.size()), false});
  }
  const DraftingProduct product = *drafting_product(chosen.vendor_id, chosen.product_id);

  runtime::Clock& clock = impl_->options.actor.clock ? *impl_->options.actor.clock : runtime::steady_clock();
  const auto pause = [&clock] { return runtime::sleep_for(clock, kOpenPause); };
  const auto open_once = [device] { return open_attempt(device); };
  auto opened = co_await attempt_repeatedly<libusb_device_handle*>(kOpenAttempts, open_once, pause);
  if (!opened) {
    co_return std::unexpected(
        SourceError{fmt::format("open drafting tool after {} attempts: {}", kOpenAttempts, opened.error().text),
                    opened.error().access_denied});
  }
  SCRIVANTA_CO_TRY(auto vendor, vendor_interface_of(device, *opened));
  const int number = vendor.found.number;
  libusb_device_handle* handle = vendor.handle.get();
  const auto claim_once = [handle, number] { return claim_attempt(handle, number); };
  auto claimed = co_await attempt_repeatedly<bool>(kOpenAttempts, claim_once, pause);
  if (!claimed) {
    co_return std::unexpected(
        SourceError{fmt::format("claim drafting-tool vendor interface (itf {}) after {} attempts: {}", number,
                                kOpenAttempts, claimed.error().text),
                    false});
  }
  SCRIVANTA_CO_TRY(auto link, bulk_link(listing.context, std::move(vendor)));
  auto executor = co_await task_executor();
  auto actor = host::start_actor(executor, std::move(link), impl_->options.actor);

  auto session = new_drafting_session(
      DraftingSessionOptions{fmt::format("{}:usb:{}", family_word(product.family), locator), product.family,
                             std::move(actor), chosen.serial, impl_->options.bonds, dd::Transport::Usb});
  session->set_hardware_generation(product.generation);
  if (impl_->options.drive_choice) session->set_drive_choice_provider(impl_->options.drive_choice);
  if (impl_->options.ejector) session->set_volume_ejector(impl_->options.ejector);
  co_return session;
}

}  // namespace scrivanta::drafting_driver
