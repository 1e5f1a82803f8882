#include "scrivanta/plexod/devices/outdated_watch.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "scrivanta/drafting_driver/outdated.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::plexod::devices {
namespace {

namespace asio = boost::asio;
namespace kh = korrin::host;
namespace sd = ipc_server::state_doc;
using platform::LogLevel;

constexpr std::uint16_t kOstrelVendor = 0x303A;
constexpr std::uint16_t kOstrelProduct = 0x4002;
constexpr std::uint16_t kSarnetorVendor = 0x0525;
constexpr std::uint16_t kSarnetorProduct = 0xA4A5;

// A device's place on USB: bus number and address.
using Place = std::pair<std::uint8_t, std::uint8_t>;
Place place_of(const kh::UsbDeviceId& id) { return {id.bus, id.address}; }

struct Rescan {};

class SystemUsb final : public OutdatedUsb {
 public:
  std::expected<std::vector<kh::ListedUsbDevice>, std::string> list() override {
    auto listed = kh::list_usb_devices();
    if (!listed) return std::unexpected(listed.error().full_display());
    return std::move(*listed);
  }
  std::expected<std::unique_ptr<kh::UsbHotplugWatch>, std::string> watch() override {
    auto started = kh::watch_usb_hotplug();
    if (!started) return std::unexpected(started.error().full_display());
    return std::move(*started);
  }
};

void log_listing_failed(const std::string& error) {
  platform::log_event(LogLevel::Debug, kOutdatedTarget, "couldn't list USB devices for outdated Scrivantas",
                      {{"error", error}});
}

// The listing runs on the blocking pool and may outlive this task (a start that fails aborts the
// task while the listing still runs), so it holds its own share of the facility. The job is a named
// local: a temporary that owns something must not sit in a co_await expression, where this
// compiler may destroy it twice.
asio::awaitable<std::expected<std::vector<kh::ListedUsbDevice>, std::string>> list_on_pool(
    const std::shared_ptr<OutdatedUsb>& usb) {
  auto job = [usb] { return usb->list(); };
  auto listed = co_await runtime::spawn_blocking(std::move(job));
  co_return listed;
}

// One scan; a failed listing keeps the document as it is.
asio::awaitable<void> scan_and_publish(OutdatedDoc& doc, const std::shared_ptr<OutdatedUsb>& usb) {
  auto listed = co_await list_on_pool(usb);
  if (!listed) {
    log_listing_failed(listed.error());
    co_return;
  }
  doc.publish(sd::OutdatedDevices{outdated_units(*listed)});
}

// Signals a rescan for arrivals with a legacy pair and for departures of places it saw; ends
// with the stream, or when the watcher is gone.
asio::awaitable<void> hotplug_listener(std::unique_ptr<kh::UsbHotplugWatch> watch, std::set<Place> candidates,
                                       runtime::Sender<Rescan> rescan) {
  for (;;) {
    auto notice = co_await watch->notices().receive();
    if (!notice) co_return;
    bool matters = false;
    if (const auto* arrived = std::get_if<kh::UsbArrived>(&*notice)) {
      const auto& device = arrived->device;
      if (is_legacy_usb_pair(device.vendor_id, device.product_id)) {
        candidates.insert(place_of(device.id));
        matters = true;
      }
    } else {
      const auto& left = std::get<kh::UsbLeft>(*notice);
      matters = candidates.erase(place_of(left.id)) > 0;
    }
    if (!matters) continue;
    // A full channel already holds a pending rescan.
    if (rescan.try_send(Rescan{}).outcome == runtime::TrySendOutcome::Closed) co_return;
  }
}

}  // namespace

std::shared_ptr<OutdatedUsb> system_outdated_usb() { return std::make_shared<SystemUsb>(); }

bool is_legacy_usb_pair(std::uint16_t vendor_id, std::uint16_t product_id) {
  return (vendor_id == kOstrelVendor && product_id == kOstrelProduct) ||
         (vendor_id == kSarnetorVendor && product_id == kSarnetorProduct);
}

std::vector<sd::OutdatedUnit> outdated_units(const std::vector<kh::ListedUsbDevice>& devices) {
  std::vector<sd::OutdatedUnit> units;
  for (const auto& device : devices) {
    auto model = drafting_driver::outdated::classify_outdated_usb(
        device.vendor_id, device.product_id,
        device.manufacturer ? std::optional<std::string_view>(*device.manufacturer) : std::nullopt,
        device.product ? std::optional<std::string_view>(*device.product) : std::nullopt);
    if (!model) continue;
    units.push_back(*model == drafting_driver::outdated::LegacyModel::Ostrel ? sd::OutdatedUnit::ostrel
                                                                             : sd::OutdatedUnit::sarnetor);
  }
  std::stable_sort(units.begin(), units.end());
  return units;
}

asio::awaitable<void> run_outdated_watcher(std::shared_ptr<OutdatedDoc> doc, std::shared_ptr<OutdatedUsb> usb,
                                           runtime::Clock& clock) {
  auto watch = usb->watch();
  if (!watch) {
    platform::log_event(LogLevel::Warn, kOutdatedTarget, "can't watch USB for outdated Scrivantas",
                        {{"error", watch.error()}});
    co_await scan_and_publish(*doc, usb);
    co_return;
  }
  std::set<Place> candidates;
  if (auto listed = co_await list_on_pool(usb)) {
    for (const auto& device : *listed) {
      if (is_legacy_usb_pair(device.vendor_id, device.product_id)) candidates.insert(place_of(device.id));
    }
  } else {
    log_listing_failed(listed.error());
  }
  auto channel = runtime::make_queue<Rescan>(1);
  runtime::Receiver<Rescan> receiver = std::move(channel.second);
  auto executor = co_await asio::this_coro::executor;
  std::move(
      runtime::spawn(executor, hotplug_listener(std::move(*watch), std::move(candidates), std::move(channel.first))))
      .detach();
  co_await scan_and_publish(*doc, usb);
  for (;;) {
    if (!co_await receiver.receive()) co_return;  // the listener has ended
    co_await runtime::sleep_for(clock, kOutdatedCoalesce);
    while (receiver.try_receive()) {}
    co_await scan_and_publish(*doc, usb);
  }
}

void spawn_outdated_watcher(const asio::any_io_executor& executor, std::shared_ptr<OutdatedDoc> doc,
                            std::shared_ptr<OutdatedUsb> usb, runtime::Clock& clock) {
  std::move(runtime::spawn(executor, run_outdated_watcher(std::move(doc), std::move(usb), clock))).detach();
}

}  // namespace scrivanta::plexod::devices
