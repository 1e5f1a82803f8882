#include "scrivanta/drafting_driver/drafting_session.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include "scrivanta/device_driver/capability_names.hpp"
#include "scrivanta/drafting_driver/bond.hpp"
#include "scrivanta/drafting_driver/device_checks.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/drafting_driver/state_push.hpp"
#include "scrivanta/korrin_host_core/command.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/runtime.hpp"

namespace scrivanta::drafting_driver {

WakeSignal::WakeSignal() {
  auto [tx, rx] = runtime::make_queue<bool>(1);
  sender_ = std::move(tx);
  receiver_ = std::move(rx);
}

void WakeSignal::raise() { (void)sender_.try_send(true); }

std::string_view family_word(dd::DeviceFamily family) { return dd::family_slug(family); }

HostClockReading system_host_clock() {
  HostClockReading reading;
  reading.utc_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0' && *tz != ':') {
    reading.timezone = tz;
    return reading;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    const std::string text = target.string();
    if (auto at = text.find("zoneinfo/"); at != std::string::npos) {
      reading.timezone = text.substr(at + 9);
      return reading;
    }
  }
  // Its first line names the zone; a missing or unreadable file leaves the zone unknown.
  if (auto text = platform::read_whole_file("/etc/timezone")) reading.timezone = text->substr(0, text->find('\n'));
  return reading;
}

namespace {

DraftingSessionParts base_parts(const DraftingSessionOptions& options, const std::shared_ptr<DraftingShared>& shared) {
  std::weak_ptr<DraftingShared> weak = shared;
  return DraftingSessionParts{options.family, options.link, std::nullopt, [weak](std::uint64_t bits) {
                                auto held = weak.lock();
                                return held ? bond_status(*held, bits) : dd::PairingState::NotApplicable;
                              }};
}

std::shared_ptr<DraftingShared> make_shared_record(const DraftingSessionOptions& options) {
  auto shared = std::make_shared<DraftingShared>();
  if (options.serial) shared->device_id = std::string(family_word(options.family)) + ":" + *options.serial;
  shared->bonds = options.bonds;
  return shared;
}

}  // namespace

DraftingSession::DraftingSession(DraftingSessionOptions options)
    : DraftingSession(std::move(options), make_shared_record(options)) {}

DraftingSession::DraftingSession(DraftingSessionOptions&& options, std::shared_ptr<DraftingShared> shared)
    : DraftingSessionBase(base_parts(options, shared)),
      attach_key_(std::move(options.label)),
      serial_(std::move(options.serial)),
      transport_(options.transport),
      shared_(std::move(shared)),
      clock_source_(system_host_clock),
      lane_(drafts_lane::DraftsLane::create(host().clock())) {}

DraftingSession::~DraftingSession() = default;

std::vector<std::uint8_t> DraftingSession::capabilities() const {
  std::lock_guard lock(mutex_);
  if (features_) return *features_;
  return {kIdentityTag};
}

std::vector<std::string> DraftingSession::firmware_capabilities() const {
  return dd::firmware_names(family(), capability_set().names);
}

std::optional<std::uint8_t> DraftingSession::hardware_generation() const {
  std::lock_guard lock(mutex_);
  return hardware_generation_;
}

void DraftingSession::set_hardware_generation(std::uint8_t generation) {
  std::lock_guard lock(mutex_);
  if (!hardware_generation_) hardware_generation_ = generation;
}

void DraftingSession::set_drive_choice_provider(std::shared_ptr<DriveChoiceProvider> provider) {
  std::lock_guard lock(drive_->mutex);
  drive_->provider = std::move(provider);
}

std::shared_ptr<DriveChoiceProvider> DraftingSession::drive_choice_provider() const {
  std::lock_guard lock(drive_->mutex);
  return drive_->provider;
}

void DraftingSession::set_volume_ejector(std::shared_ptr<VolumeEjector> ejector) {
  std::lock_guard lock(drive_->mutex);
  drive_->ejector = std::move(ejector);
}

void DraftingSession::set_clock_source(HostClockSource source) {
  std::lock_guard lock(mutex_);
  clock_source_ = std::move(source);
}

bool DraftingSession::features_set() const {
  std::lock_guard lock(mutex_);
  return features_.has_value();
}

std::shared_ptr<dd::DraftingClassSurface> DraftingSession::as_drafting_class() {
  return std::dynamic_pointer_cast<dd::DraftingClassSurface>(shared_from_this());
}

namespace {

// What a text query answered, as the checks take it: the text, or the request's error text.
TextAnswer text_answer(std::expected<std::string, dd::OperationError> answer) {
  if (!answer) return std::unexpected(std::move(answer.error().text));
  return std::move(*answer);
}

asio::awaitable<std::optional<std::string>> read_device_name(ActorHandle link) {
  const BodyEncoder body = zero_byte_body();
  auto answer = co_await proc_request(link, proc::kDeviceName, body, read_text_answer);
  co_return lib::parse_device_name(text_answer(std::move(answer)));
}

asio::awaitable<std::optional<std::string>> read_version_text(ActorHandle link) {
  const BodyEncoder body = zero_byte_body();
  auto answer = co_await proc_request(link, proc::kFirmwareVersion, body, read_text_answer);
  co_return lib::parse_firmware_version(text_answer(std::move(answer)));
}

asio::awaitable<std::optional<std::string>> read_version_command(ActorHandle link) {
  auto version = co_await korrin::host::version(link);
  if (!version) co_return lib::parse_version(std::unexpected(version.error().full_display()));
  co_return lib::parse_version(VersionNumbers{version->major, version->minor, version->patch});
}

asio::awaitable<dd::BatteryReading> read_battery(ActorHandle link) {
  const BodyEncoder body = zero_byte_body();
  auto state = co_await proc_request(link, proc::kDeviceState, body, read_device_state_answer);
  if (!state) co_return dd::BatteryReading{};
  co_return battery_from(state_view(*state));
}

dd::DeviceInfo make_info(std::optional<std::string> serial, std::optional<std::string> version,
                         dd::BatteryReading battery) {
  dd::DeviceInfo info;
  info.serial = std::move(serial);
  info.firmware_version = std::move(version);
  info.battery = battery;
  return info;
}

}  // namespace

dd::AsyncOp<dd::DeviceInfo> DraftingSession::snapshot() {
  const ActorHandle link = host();
  const std::uint64_t bits = capability_bits();
  const bool names_device = dd::list_contains(capability_set().names, "device-name");
  const bool version_text = dd::list_contains(capability_set().names, "firmware-version-text");
  const std::uint64_t changes = name_changes();
  // A name pushed while this snapshot asked wins over the one read here.
  std::optional<std::string> name;
  if (names_device) name = co_await read_device_name(link);
  store_read_name(std::move(name), changes);
  std::optional<std::string> version;
  if (version_text) {
    version = co_await read_version_text(link);
  } else {
    version = co_await read_version_command(link);
  }
  dd::BatteryReading battery;
  if ((bits & (std::uint64_t{1} << 3)) != 0) battery = co_await read_battery(link);
  co_return make_info(serial_, std::move(version), battery);
}

runtime::AbortHandle DraftingSession::start_notifications(runtime::Sender<dd::DeviceNotification> sink) {
  auto* rt = runtime::Runtime::current();
  if (rt == nullptr) return {};
  auto self = std::dynamic_pointer_cast<DraftingSession>(shared_from_this());
  auto task = runtime::spawn(rt->executor(), forward_live_state(start_state_push(self), std::move(sink)));
  auto handle = task.abort_handle();
  std::move(task).detach();
  return handle;
}

std::string DraftingSession::display_name() const {
  if (auto name = device_name()) return *name;
  return DraftingSessionBase::display_name();
}

void DraftingSession::store_pushed_name(std::string_view text) {
  auto checked = lib::parse_device_name(TextAnswer(std::string(text)));
  std::lock_guard lock(name_mutex_);
  device_name_ = std::move(checked);
  ++name_changes_;
}

void DraftingSession::store_read_name(std::optional<std::string> name, std::uint64_t changes) {
  std::lock_guard lock(name_mutex_);
  if (name_changes_ == changes) device_name_ = std::move(name);
}

std::uint64_t DraftingSession::name_changes() const {
  std::lock_guard lock(name_mutex_);
  return name_changes_;
}

std::optional<std::string> DraftingSession::device_name() const {
  std::lock_guard lock(name_mutex_);
  return device_name_;
}

std::shared_ptr<DraftingSession> new_drafting_session(DraftingSessionOptions options) {
  return std::make_shared<DraftingSession>(std::move(options));
}

}  // namespace scrivanta::drafting_driver
