#pragma once

// The keyboard's notification streams: arming a notification kind, decoding what the keyboard
// sends on its own and fanning it out into bounded queues.
//
// A keyboard's subscribe commands carry no identity of the stream that sent them, so the
// session counts, per kind, the streams that hold it armed: a stream that ends disarms its kind
// only when no other stream of the session still holds it. Arming and disarming one kind are
// serialised, so a disarm can never overtake a later arm on the link.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "scrivanta/device_driver/keyboard_records.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/korrin_host_core/host_error.hpp"
#include "scrivanta/korrin_host_core/inbound_frame.hpp"
#include "scrivanta/korrin_wire/notification.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/watch.hpp"

namespace scrivanta::korrin_driver {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;

inline constexpr std::size_t kStreamQueueDepth = 64;
inline constexpr auto kArmTick = std::chrono::milliseconds(250);
inline constexpr auto kArmRetry = std::chrono::seconds(5);
inline constexpr auto kMatrixPoll = std::chrono::milliseconds(200);

enum class NotificationKind : std::uint8_t { AuxButton, VendorSignal, DeviceState, KeyMatrix };
inline constexpr std::size_t kNotificationKinds = 4;

// Per kind: the streams of one session that hold it armed.
class ArmHolds {
 public:
  // Sends the kind's subscribe with enable true. The caller then holds the kind when the keyboard
  // answered and, unless `refusal_holds`, answered ok.
  asio::awaitable<std::expected<bool, korrin::host::HostError>> arm(const korrin::host::ActorHandle& host,
                                                                    NotificationKind kind, bool refusal_holds);
  // Gives up the caller's hold (when `held`) and sends the kind's subscribe with enable false when
  // no stream holds it any more. True when the disarm was sent.
  asio::awaitable<bool> release(const korrin::host::ActorHandle& host, NotificationKind kind, bool held);

  std::size_t holders(NotificationKind kind) const;

 private:
  std::array<runtime::AsyncMutex, kNotificationKinds> order_;
  mutable std::mutex mutex_;
  std::array<std::size_t, kNotificationKinds> holders_{};
};

// The keyboard's subscribe command of a kind, with its default timing (5 × 500 ms).
asio::awaitable<std::expected<bool, korrin::host::HostError>> subscribe_command(const korrin::host::ActorHandle& host,
                                                                                NotificationKind kind, bool enable);

// The vendor signal ids the host acts on: writer actions, cell chains and the older four-slot
// chains. None for an id it does not know.
std::optional<dd::VendorSignalEvent> vendor_signal_event(const korrin::wire::VendorSignalNotification& signal);
dd::AuxButtonEvent aux_button_event(const korrin::wire::AuxEvent& event);
// A KeyboardMatrix frame of the matrix test: row, column, a pressed byte of 0 or 1 and its CRC.
std::optional<dd::KeyMatrixEvent> keyboard_matrix_event(const korrin::host::InboundFrame& frame);

// Debug texts of stream events, for the drop reporter and the logs.
std::string event_text(const dd::AuxButtonEvent& event);
std::string event_text(const dd::VendorSignalEvent& event);

// The outputs of the session's long-lived notification task.
struct NotificationStreams {
  runtime::Receiver<dd::VendorSignalEvent> vendor_signals;
  runtime::Receiver<dd::AuxButtonEvent> aux_buttons;
  // The latest device-state record; empty until one came, closed when the task ends.
  runtime::BroadcastReceiver<korrin::wire::DeviceStateNotification> device_state;
};

// The receiving side of the device's arm flag: while its value is true the session's
// notification task keeps the vendor signals (writer actions, plexo-chain keys) armed, and it
// arms or disarms them as soon as the value changes. A receiver of no channel reads as false.
using ArmFlagReceiver = runtime::WatchReceiver<bool>;

}  // namespace scrivanta::korrin_driver
