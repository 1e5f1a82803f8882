/*
 * Connects the shared DriveChoices object to the interfaces used by the drive watch and the
 * drafting driver, and turns a DriveHider into an ejector function. The adapter classes hold
 * nothing but a shared pointer, so adapters built from the same choices act on the same state.
 * Their methods forward calls and translate enums and errors from one side's types to the other's.
 */
#include "scrivanta/plexod/devices/usb_drive_port.hpp"

#include <utility>

namespace scrivanta::plexod::devices {
namespace {

namespace asio = boost::asio;
namespace ud = ipc_server::usb_drive;

class ChoicesWatchState final : public DriveWatchState {
 public:
  explicit ChoicesWatchState(std::shared_ptr<ud::DriveChoices> choices) : choices_(std::move(choices)) {}
  asio::awaitable<std::vector<std::string>> take_pending_choices() override {
    co_return choices_->take_pending_choices();
  }
  // An unreadable choice is reported as Unset and not as NotShown, so a failed read is never taken
  // for a wish to hide the drive.
  asio::awaitable<DriveChoice> read_drive_choice(std::string device_id) override {
    const ud::DriveChoice choice = co_await choices_->load_drive_choice(std::move(device_id));
    switch (choice) {
      case ud::DriveChoice::Shown: co_return DriveChoice::Shown;
      case ud::DriveChoice::Hidden: co_return DriveChoice::NotShown;
      case ud::DriveChoice::Unreadable: break;
    }
    co_return DriveChoice::Unset;  // unreadable: the drive stays
  }
  asio::awaitable<void> set_removal_failed(std::string device_id, bool failed) override {
    co_await choices_->note_drive_removal(std::move(device_id), failed);
  }
  void begin_drive_activity(const std::string& device_id) override { choices_->begin_removal(device_id); }
  void end_drive_activity(const std::string& device_id, bool ejected) override {
    choices_->end_removal(device_id, ejected);
  }
  asio::awaitable<void> changed() override { co_await choices_->wait_for_wake(); }

 private:
  std::shared_ptr<ud::DriveChoices> choices_;
};

class ChoiceProvider final : public drafting_driver::DriveChoiceProvider {
 public:
  explicit ChoiceProvider(std::shared_ptr<ud::DriveChoices> choices) : choices_(std::move(choices)) {}
  asio::awaitable<std::optional<bool>> drive_choice_for(std::string device_id) override {
    co_return co_await choices_->port_choice_for(std::move(device_id));
  }

 private:
  std::shared_ptr<ud::DriveChoices> choices_;
};

class ChoicesEjector final : public drafting_driver::VolumeEjector {
 public:
  explicit ChoicesEjector(std::shared_ptr<ud::DriveChoices> choices) : choices_(std::move(choices)) {}
  // The in_use flag alone separates InUse from Failed; both carry the error's text, while Ejected
  // has an empty one.
  asio::awaitable<drafting_driver::EjectOutcome> eject(std::string device_id) override {
    using Kind = drafting_driver::EjectOutcome::Kind;
    auto ejected = co_await choices_->port_eject(std::move(device_id));
    if (ejected) co_return drafting_driver::EjectOutcome{Kind::Ejected, {}};
    if (ejected.error().in_use) co_return drafting_driver::EjectOutcome{Kind::InUse, ejected.error().text};
    co_return drafting_driver::EjectOutcome{Kind::Failed, ejected.error().text};
  }

 private:
  std::shared_ptr<ud::DriveChoices> choices_;
};

}  // namespace

// The returned function shares ownership of the hider. Its coroutine reads hider from the closure
// and not from its own frame, so the function object must stay alive until the awaitable has
// finished.
ud::DriveEjector hider_ejector(std::shared_ptr<DriveHider> hider) {
  return [hider = std::move(hider)](std::string device_id) -> asio::awaitable<ud::EjectResult> {
    const HideOutcome outcome = co_await hider->hide_drive(std::move(device_id));
    if (std::holds_alternative<DriveHidden>(outcome)) co_return ud::EjectResult{};
    if (std::holds_alternative<DriveInUse>(outcome)) {
      // The flag true is what ChoicesEjector tests as in_use, which keeps a busy drive distinct
      // from a failed removal.
      co_return std::unexpected(ud::EjectFailure{true, "the computer is using the drive"});
    }
    // The other two outcomes have returned by now; std::get would throw if the variant held
    // anything but DriveHideFailed.
    co_return std::unexpected(ud::EjectFailure{false, std::get<DriveHideFailed>(outcome).text});
  };
}

std::shared_ptr<DriveWatchState> drive_watch_state(std::shared_ptr<ud::DriveChoices> choices) {
  return std::make_shared<ChoicesWatchState>(std::move(choices));
}

UsbDrivePort usb_drive_port(std::shared_ptr<ud::DriveChoices> choices) {
  // Both adapters get a copy of the pointer, so the provider's answers and the ejector's actions
  // concern the same choices.
  return UsbDrivePort{std::make_shared<ChoiceProvider>(choices), std::make_shared<ChoicesEjector>(choices)};
}

}  // namespace scrivanta::plexod::devices
