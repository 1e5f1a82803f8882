#include "scrivanta/drafting_driver/drafting_session.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "scrivanta/device_driver/capability_names.hpp"
#include "scrivanta/drafting_driver/bond.hpp"

namespace scrivanta::drafting_driver {

WakeSignal::WakeSignal() {
  auto [tx, rx] = runtime::make_queue<bool>(1);
  sender_ = std::move(tx);
  receiver_ = std::make_shared<runtime::Receiver<bool>>(std::move(rx));
  receiving_ = std::make_shared<runtime::AsyncMutex>();
}

void WakeSignal::raise() { (void)sender_.try_send(true); }

asio::awaitable<void> WakeSignal::wait() {
  auto receiving = receiving_;
  auto receiver = receiver_;
  auto guard = co_await receiving->lock();
  (void)co_await receiver->receive();
}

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
  std::ifstream in("/etc/timezone");
  std::getline(in, reading.timezone);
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
      clock_source_(system_host_clock) {}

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
  std::lock_guard lock(mutex_);
  drive_choice_ = std::move(provider);
}

std::shared_ptr<DriveChoiceProvider> DraftingSession::drive_choice_provider() const {
  std::lock_guard lock(mutex_);
  return drive_choice_;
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

dd::AsyncOp<dd::DeviceInfo> DraftingSession::snapshot() {
  dd::DeviceInfo info;
  info.serial = serial_;
  co_return info;
}

runtime::AbortHandle DraftingSession::start_notifications(runtime::Sender<dd::DeviceNotification>) { return {}; }

dd::EventStream<dd::KeycodeEvent> DraftingSession::subscribe_keycodes() {
  return dd::closed_stream<dd::KeycodeEvent>();
}

dd::AsyncOp<dd::PairingStatus> DraftingSession::pair_begin() {
  co_return std::unexpected(dd::unsupported_operation("pair_begin"));
}
dd::AsyncOp<dd::PairingStatus> DraftingSession::pair_poll() {
  co_return std::unexpected(dd::unsupported_operation("pair_poll"));
}
dd::AsyncOp<dd::PairingStatus> DraftingSession::pair_cancel() {
  co_return std::unexpected(dd::unsupported_operation("pair_cancel"));
}

void DraftingSession::start_drive_choice_task() {
  // The drive choice is told by the USB-drive operations; the connect-time task joins them.
}

std::shared_ptr<DraftingSession> new_drafting_session(DraftingSessionOptions options) {
  return std::make_shared<DraftingSession>(std::move(options));
}

}  // namespace scrivanta::drafting_driver
