#pragma once
// The USB-drive choice of the drafting devices: whether each device's mass-storage drive is
// shown on this computer. The choice is stored as `usb_drive_shown` of the device's identity.json
// (nothing stored: hidden), held in one state document per device that device.usbDrive.get and
// .subscribe read, and carried to the device: a device with "drive-mode-control" switches its
// drive itself; an Ostrel's drive is hidden by the mount watcher ejecting it; any other device
// cannot honour the choice.
//
//   auto choices = DriveChoices::create({.store = identity_choice_store(dirs.config),
//                                        .manager = manager, .ejector = ejector});
//   dispatcher::register_usb_drive(UsbDriveUnsubscribe::make(choices), router, limits);
//   // the mount watcher:
//   co_await choices->wait_for_wake();
//   for (auto& id : choices->take_pending_choices()) ...;
//   auto choice = co_await choices->load_drive_choice(id);       // hidden, shown or unreadable
//   co_await choices->note_drive_removal(id, /*failed=*/true);
//
// Per-device documents are made only for devices that are registered or have a folder here, and
// then kept for the life of the service. Every read-modify-publish of one document holds its
// write lock; the cache, the pending hides and the removal record have short mutexes of their
// own, never held across a wait.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/usb_drive_methods.hpp"
#include "scrivanta/platform/documents/document.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace scrivanta::ipc_server::usb_drive {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "scrivanta_ipc_server::usb_drive";
inline constexpr std::string_view kDocumentLogTarget = "scrivanta_platform::persistence::document";
// The one deadline of a set's whole write path.
inline constexpr std::chrono::seconds kSetDeadline{5};
// A removal this recent means an Ostrel's drive only comes back when it is plugged in again.
inline constexpr std::chrono::seconds kRecentRemoval{30};
inline constexpr std::string_view kDriveModeControl = "drive-mode-control";

// What carrying a choice to a device came to; the names are those of the log lines.
enum class DriveOutcome : std::uint8_t {
  Done,
  Pending,
  NoHost,
  PlexoEjects,
  Replug,
  NotAttached,
  Unsupported,
  Failed,
  InUse
};
std::string_view outcome_name(DriveOutcome outcome);

// The failure of a set.
class UsbDriveError {
 public:
  enum class Kind : std::uint8_t { StillBeingWritten, Stored, ReadTimeout };

  static UsbDriveError still_being_written();
  static UsbDriveError stored(std::string display);
  static UsbDriveError read_timeout(std::filesystem::path path, std::chrono::nanoseconds wait);
  // A slow document is the read timeout; anything else its own text.
  static UsbDriveError from_status(const platform::PersistenceStatus& status);

  Kind kind() const { return kind_; }
  // "the stored choice is still being written", the engine's text, or "the stored document at
  // <path> couldn't be read within <wait>".
  std::string display() const;

 private:
  Kind kind_ = Kind::Stored;
  std::string text_;
};

// The stored choices.
class UsbDriveStore {
 public:
  virtual ~UsbDriveStore() = default;
  // The stored choice (false when nothing is stored or the member is not a boolean), within 5 s.
  virtual asio::awaitable<std::expected<bool, UsbDriveError>> read(std::string device_id) = 0;
  // Sets the member and waits up to `wait` for the save's answer: an empty PendingSave when it
  // came, a followable one when it did not.
  virtual asio::awaitable<std::expected<platform::persistence::PendingSave, UsbDriveError>> write(
      std::string device_id, bool shown, std::chrono::nanoseconds wait) = 0;
  // Whether the device has a folder of its own here.
  virtual bool has_folder(const std::string& device_id) = 0;
};

// The store over <config>/devices/<folder>/identity.json, writing through the identity field save.
std::shared_ptr<UsbDriveStore> identity_choice_store(std::filesystem::path config);

// Ejecting a device's mounted drive from the computer.
struct EjectFailure {
  bool in_use = false;  // the computer is using the drive
  std::string text;
};
using EjectResult = std::expected<void, EjectFailure>;
using DriveEjector = std::function<asio::awaitable<EjectResult>(std::string device_id)>;

enum class DriveChoice : std::uint8_t { Hidden, Shown, Unreadable };

struct UsbDriveParts {
  std::shared_ptr<UsbDriveStore> store;
  std::shared_ptr<device_driver::DeviceManager> manager;
  DriveEjector ejector;  // none: nothing is ejected, every eject fails
  runtime::Clock* clock = &runtime::steady_clock();
};

// Why a device's document could not be had.
struct DocFailure {
  bool unknown_device = false;  // neither registered nor stored here: no document is made
  std::string text;
};

class DriveChoices final : public UsbDriveState, public std::enable_shared_from_this<DriveChoices> {
 public:
  static std::shared_ptr<DriveChoices> create(UsbDriveParts parts);

  // ---- The methods ----
  asio::awaitable<dispatcher::HandlerResult> get(dispatcher::json::Value params,
                                                 const dispatcher::ConnectionInfo& connection) override;
  asio::awaitable<dispatcher::HandlerResult> set(dispatcher::json::Value params,
                                                 const dispatcher::ConnectionInfo& connection) override;
  asio::awaitable<std::expected<std::shared_ptr<UsbDriveDoc>, protocol::JsonRpcError>> document(
      std::string device_id, std::string method) override;

  // ---- The bodies ----
  // The device's document: from the cache, else read from the store and cached.
  asio::awaitable<std::expected<std::shared_ptr<UsbDriveDoc>, DocFailure>> get_choice_doc(std::string device_id);
  // The write path of a set, on one 5 s deadline, and then the device told.
  asio::awaitable<std::expected<DriveOutcome, UsbDriveError>> set_choice_body(std::string device_id, bool shown);
  // Carries the choice to the device; never fails.
  asio::awaitable<DriveOutcome> apply_choice(std::string device_id, bool shown);
  bool recently_removed(const std::string& device_id);

  // ---- The mount watcher's side ----
  // The devices to hide since the last call; the set is left empty.
  std::vector<std::string> take_pending_choices();
  // Completes when the watcher was woken since its last wait (a wake before the wait counts).
  asio::awaitable<void> wait_for_wake();
  // The removal record: an eject of the device's drive begins, and ends (`ejected` when it worked).
  void begin_removal(const std::string& device_id);
  void end_removal(const std::string& device_id, bool ejected);
  asio::awaitable<DriveChoice> load_drive_choice(std::string device_id);
  // Whether the last removal of the device's drive failed; nothing for a device never loaded.
  asio::awaitable<void> note_drive_removal(std::string device_id, bool failed);

  // ---- The drafting driver's side ----
  // The device's choice; none when it cannot be read.
  asio::awaitable<std::optional<bool>> port_choice_for(std::string device_id);
  // The eject before a device hides its drive, as a task of its own in the caller's trace scope;
  // the failure "eject task: <reason>" when that task ends without an answer.
  asio::awaitable<EjectResult> port_eject(std::string device_id);
  asio::awaitable<EjectResult> eject_and_record(std::string device_id);

 private:
  explicit DriveChoices(UsbDriveParts parts);

  struct Removal {
    bool mark = false;
    std::optional<runtime::Clock::time_point> last;
  };

  asio::awaitable<std::expected<DriveOutcome, UsbDriveError>> write_and_read_back(std::string device_id, bool shown,
                                                                                  runtime::Clock::time_point deadline);
  asio::awaitable<bool> read_back(std::string device_id);
  void follow_pending_save(const std::string& device_id, platform::persistence::PendingSave pending);
  static asio::awaitable<void> announce_kept_choice(std::weak_ptr<DriveChoices> weak, std::string device_id);
  std::chrono::nanoseconds remaining(runtime::Clock::time_point deadline) const;
  void wake();

  UsbDriveParts parts_;
  state_doc::DeviceDocCache<api::UsbDriveStatus> docs_;
  std::mutex pending_mutex_;
  std::set<std::string> pending_hides_;
  std::mutex removal_mutex_;
  std::map<std::string, Removal> removals_;
  runtime::Sender<int> wake_sender_;
  runtime::Receiver<int> wake_receiver_;
};

}  // namespace scrivanta::ipc_server::usb_drive
