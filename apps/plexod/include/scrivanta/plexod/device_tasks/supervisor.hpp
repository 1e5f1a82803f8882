#pragma once
// The per-device task supervisor: one task for the whole service that, every 2 s, compares the
// devices the manager lists with the devices it has set up. A new device gets its tasks: the
// key-action queue and worker, the signal listener, the aux-event relay, the state tracker and
// the key-press drain, over the device's notification streams. A device that is gone, or whose
// listener, worker or relay has ended, is torn down (its tasks aborted, its key-action queue's
// registry entry dropped) and set up afresh at the next pass while it is still listed. Keyboards
// that keep a keymap document hash get their keymap sync at attach from the same passes.
//
//   spawn(executor, supervise_device_tasks(SupervisorParts{...}));
//
// One pass: the arm flag (false only while the keystroke injector's accessibility status is
// "denied"), the listed ids, teardown of unlisted records, the attach-sync pass, then per listed
// id in list order the arm flag published or the device set up; then 2 s of sleep and teardown
// of the records whose essential task ended.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/focus/toast_sink.hpp"
#include "scrivanta/input_router/accessibility.hpp"
#include "scrivanta/ipc_server/input_activity.hpp"
#include "scrivanta/ipc_server/tallyglass_hub.hpp"
#include "scrivanta/plexod/device_tasks/attach_sync.hpp"
#include "scrivanta/plexod/device_tasks/state_tracking.hpp"
#include "scrivanta/plexod/key_action_queue.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/watch.hpp"

namespace scrivanta::plexod::device_tasks {

inline constexpr std::chrono::seconds kSupervisorPassPeriod{2};
inline constexpr std::size_t kNotificationDepth = 64;

// The receiving side of a device's arm flag: whether the keyboard may arm its vendor-signal
// notifications (writer actions and plexo-chain keys). The supervisor publishes the flag at
// every pass for as long as the device's notification start still holds a receiver.
using ArmFlag = runtime::WatchReceiver<bool>;
// The application in focus right now.
using FocusSource = input_router::key_actions::FocusSource;

// What a device's notifications are split into.
struct DeviceStreams {
  runtime::Receiver<device_driver::VendorSignalEvent> signals;
  runtime::Receiver<device_driver::AuxButtonEvent> aux;
  StatePushReceiver state;
  // The readers behind the streams, aborted with the device's tasks.
  std::vector<runtime::AbortHandle> readers;
};

// Starts a session's notifications. The default: a Korrin keyboard's typed streams armed by the
// flag; any other session's notifications ("vendor_signal", "aux_button", "device_state") decoded
// from their JSON form.
using StartNotifications =
    std::function<DeviceStreams(device_driver::SessionHandle, ArmFlag, boost::asio::any_io_executor)>;
DeviceStreams start_device_notifications(device_driver::SessionHandle session, ArmFlag armed,
                                         boost::asio::any_io_executor executor);

// A vendor signal or an aux event in the JSON form the sessions' notifications carry; none for
// a form this service does not know.
std::optional<device_driver::VendorSignalEvent> vendor_signal_from_json(const protocol::json::Value& value);
std::optional<device_driver::AuxButtonEvent> aux_event_from_json(const protocol::json::Value& value);

// What the supervisor has done, for diagnostics and tests. Counters only grow.
class SupervisorAccounting {
 public:
  std::vector<std::string> devices() const;  // ids with a record, in id order
  std::size_t setups() const;
  std::size_t teardowns() const;
  std::size_t passes() const;               // passes that reached their sleep
  std::size_t arm_flags_published() const;  // flags published on a record's channel

  void note_setup(const std::string& device_id);
  void note_teardown(const std::string& device_id);
  void note_pass();
  void note_arm_flag_published();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> devices_;
  std::size_t setups_ = 0;
  std::size_t teardowns_ = 0;
  std::size_t passes_ = 0;
  std::size_t arm_flags_published_ = 0;
};

struct SupervisorParts {
  std::shared_ptr<device_driver::DeviceManager> manager;
  boost::asio::any_io_executor executor;              // where the per-device tasks run
  key_action_queue::KeyActionQueueParts key_actions;  // registry, router, focused application
  AttachSyncParts attach_sync;                        // keymap context, the attach-sync set
  std::shared_ptr<input_router::accessibility::AccessibilityProbe> accessibility;  // none: armed
  focus::SharedToastSink toasts;                                                   // the declined-press notice
  std::shared_ptr<ipc_server::input_activity::InputActivityClock> activity;
  std::shared_ptr<ipc_server::tallyglass::TallyglassHub> word_counts;
  StartNotifications start_notifications;            // start_device_notifications when empty
  runtime::Clock* clock = nullptr;                   // the passes' sleep; the real clock when null
  runtime::Clock* poll_clock = nullptr;              // the trackers' word-count reads; `clock` when null
  std::shared_ptr<SupervisorAccounting> accounting;  // made when null
};

// Never ends by itself; aborting it tears down every device it had set up.
boost::asio::awaitable<void> supervise_device_tasks(SupervisorParts parts);

}  // namespace scrivanta::plexod::device_tasks
