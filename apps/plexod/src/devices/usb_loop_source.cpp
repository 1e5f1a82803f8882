/*
 * Puts the two USB drivers and a plain event queue behind the UsbDeviceSource and UsbHotplugStream
 * interfaces, so the loops can treat them alike. A source adapter shares ownership of its driver
 * and forwards listing, watching and opening to it. Watching wraps the driver's receiver in a
 * stream that translates each event as it is read. Errors from the drafting driver are converted
 * on the way out, while korrin results need no conversion.
 */
#include "scrivanta/plexod/devices/usb_loop_source.hpp"

#include "scrivanta/drafting_driver/usb_source.hpp"
#include "scrivanta/korrin_driver/korrin_usb_source.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::plexod::devices {
namespace {

namespace dd = device_driver;

// The drivers' own event types carry the same two kinds under the name `locator`.
template <typename DriverEvent>
class DriverHotplugStream final : public UsbHotplugStream {
 public:
  explicit DriverHotplugStream(runtime::Receiver<DriverEvent> events) : events_(std::move(events)) {}

  // A receive that yields nothing becomes nullopt, which the discovery loop takes as the end of
  // the stream and answers by setting up a new watch. The locator becomes the device key
  // unchanged.
  asio::awaitable<std::optional<UsbHotplugEvent>> next() override {
    auto event = co_await events_.receive();
    if (!event) co_return std::nullopt;
    const bool attached = event->kind == DriverEvent::Kind::Attached;
    co_return UsbHotplugEvent{attached ? UsbHotplugEvent::Kind::Attached : UsbHotplugEvent::Kind::Detached,
                              std::move(event->locator)};
  }

 private:
  runtime::Receiver<DriverEvent> events_;
};

// Serves events that already have the loops' own type, so they pass through untranslated.
class QueueHotplugStream final : public UsbHotplugStream {
 public:
  explicit QueueHotplugStream(runtime::Receiver<UsbHotplugEvent> events) : events_(std::move(events)) {}
  asio::awaitable<std::optional<UsbHotplugEvent>> next() override { co_return co_await events_.receive(); }

 private:
  runtime::Receiver<UsbHotplugEvent> events_;
};

class KorrinSource final : public UsbDeviceSource {
 public:
  explicit KorrinSource(std::shared_ptr<korrin_driver::KorrinUsbSource> source) : source_(std::move(source)) {}

  std::string_view display_name() const override { return source_->display_name(); }
  // Besides logging, this string marks the source's entries in the access tracker.
  // prune_usb_access compares it, so two sources with the same target would prune each other's
  // refusals.
  std::string_view log_target() const override { return source_->loop_target(); }

  asio::awaitable<UsbSourceResult<std::vector<std::string>>> list_attached() override {
    // The result is returned without unpacking, success and error alike, unlike in DraftingSource,
    // where the error has to be converted first.
    co_return co_await source_->list_attached();
  }
  asio::awaitable<UsbSourceResult<std::unique_ptr<UsbHotplugStream>>> watch() override {
    SCRIVANTA_CO_TRY(auto events, co_await source_->watch());
    co_return std::make_unique<DriverHotplugStream<korrin_driver::UsbHotplugEvent>>(std::move(events));
  }
  asio::awaitable<UsbSourceResult<dd::SessionHandle>> open(std::string device_key) override {
    co_return co_await source_->open(std::move(device_key));
  }

 private:
  std::shared_ptr<korrin_driver::KorrinUsbSource> source_;
};

class DraftingSource final : public UsbDeviceSource {
 public:
  explicit DraftingSource(std::shared_ptr<drafting_driver::DraftingUsbSource> source) : source_(std::move(source)) {}

  std::string_view display_name() const override { return source_->display_name(); }
  std::string_view log_target() const override { return source_->task_name(); }

  asio::awaitable<UsbSourceResult<std::vector<std::string>>> list_attached() override {
    auto listed = co_await source_->list_attached();
    // The driver reports its own error type; operation_error() supplies the one that
    // UsbSourceResult carries.
    if (!listed) co_return std::unexpected(listed.error().operation_error());
    co_return std::move(*listed);
  }
  asio::awaitable<UsbSourceResult<std::unique_ptr<UsbHotplugStream>>> watch() override {
    auto events = co_await source_->watch();
    if (!events) co_return std::unexpected(events.error().operation_error());
    // The stream takes over the receiver, so dropping the stream also drops the receiver it reads
    // from.
    co_return std::make_unique<DriverHotplugStream<drafting_driver::UsbHotplugEvent>>(std::move(*events));
  }
  asio::awaitable<UsbSourceResult<dd::SessionHandle>> open(std::string device_key) override {
    auto opened = co_await source_->open(std::move(device_key));
    // The error's kind matters beyond logging: open_and_register compares it with UsbAccessDenied
    // to decide whether to note a refusal.
    if (!opened) co_return std::unexpected(opened.error().operation_error());
    // Converts the driver's session pointer to the common handle type, which the manager and the
    // transport watch work with.
    co_return dd::SessionHandle(std::move(*opened));
  }

 private:
  std::shared_ptr<drafting_driver::DraftingUsbSource> source_;
};

}  // namespace

// Takes over the receiving end; the stream ends for its reader once receive yields nothing.
std::unique_ptr<UsbHotplugStream> hotplug_stream(runtime::Receiver<UsbHotplugEvent> events) {
  return std::make_unique<QueueHotplugStream>(std::move(events));
}

UsbSourceHandle korrin_usb_device_source(std::shared_ptr<korrin_driver::KorrinUsbSource> source) {
  return std::make_shared<KorrinSource>(std::move(source));
}

// The returned handle keeps the driver alive for as long as a loop holds it.
UsbSourceHandle drafting_usb_device_source(std::shared_ptr<drafting_driver::DraftingUsbSource> source) {
  return std::make_shared<DraftingSource>(std::move(source));
}

}  // namespace scrivanta::plexod::devices
