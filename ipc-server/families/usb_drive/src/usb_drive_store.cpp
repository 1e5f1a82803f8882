// The stored USB-drive choice: `usb_drive_shown` of the device's identity.json.

#include <system_error>
#include <utility>

#include "scrivanta/ipc_server/keycap_store.hpp"
#include "scrivanta/ipc_server/usb_drive_state.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"

namespace scrivanta::ipc_server::usb_drive {

namespace fs = std::filesystem;
namespace persistence = platform::persistence;

namespace {

// Unwraps a status from the store, so that a slow document keeps its ReadTimeout kind; any other
// error survives as text.
UsbDriveError store_error(const platform::DeviceStoreError& error) {
  if (const auto* store = std::get_if<platform::DeviceStoreError::Store>(&error.variant())) {
    return UsbDriveError::from_status(store->status);
  }
  return UsbDriveError::stored(error.display());
}

// Keeps nothing but the configuration folder; the file's path is worked out anew for each call.
class IdentityChoiceStore final : public UsbDriveStore {
 public:
  explicit IdentityChoiceStore(fs::path config) : config_(std::move(config)) {}

  asio::awaitable<std::expected<bool, UsbDriveError>> read(std::string device_id) override {
    auto path = keycaps::identity_file(config_, device_id);
    if (!path) co_return std::unexpected(store_error(path.error()));
    auto document = platform::device_storage::identity_document(*path);
    auto loaded = co_await document->load_within(persistence::kDocumentWait);
    if (!loaded) co_return std::unexpected(UsbDriveError::from_status(loaded.error()));
    // No file and no member both mean that no choice was stored, which reads as hidden and not as
    // an error.
    if (!*loaded) co_return false;
    auto member = (*loaded)->find(std::string(keycaps::kUsbDriveMember));
    if (member == (*loaded)->end()) co_return false;
    // Only a JSON true shows the drive; any other value reads as hidden.
    co_return member->second.as_bool().value_or(false);
  }

  asio::awaitable<std::expected<persistence::PendingSave, UsbDriveError>> write(
      std::string device_id, bool shown, std::chrono::nanoseconds wait) override {
    auto saved = co_await keycaps::save_usb_drive_shown(config_, std::move(device_id), shown, wait);
    if (!saved) co_return std::unexpected(store_error(saved.error()));
    // A save that hasn't finished is passed on for the caller to follow. Otherwise the default
    // PendingSave, which isn't pending, says there is nothing to follow.
    if (auto* pending = std::get_if<persistence::PendingSave>(&*saved)) co_return std::move(*pending);
    co_return persistence::PendingSave{};
  }

  // Looks for the folder and not for identity.json itself, so a device with a folder but no file
  // still counts as known.
  bool has_folder(const std::string& device_id) override {
    auto path = keycaps::identity_file(config_, device_id);
    if (!path) return false;
    // With an error code, is_directory doesn't throw; a folder that can't be examined counts as
    // absent.
    std::error_code ec;
    return fs::is_directory(path->parent_path(), ec);
  }

 private:
  fs::path config_;
};

}  // namespace

std::shared_ptr<UsbDriveStore> identity_choice_store(fs::path config) {
  return std::make_shared<IdentityChoiceStore>(std::move(config));
}

}  // namespace scrivanta::ipc_server::usb_drive
