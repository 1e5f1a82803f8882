#pragma once
// Turning an attached USB device into a registered device session, and keeping it so: the attach
// attempt (claim, open, greet, register, confirm the claim), the short retry after a failed
// open, and the watch over a registered session's transport, which re-opens the device when its
// link dies while it stays on the bus.
//
// The claim and its token decide which task may register a device: only the task whose token the
// key's Opening claim carries registers it; every other task backs off when it finds the claim
// changed. A session that was registered while its claim went away (the device was unplugged
// during the open) is detached again and dropped, so no device stays half registered.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/plexod/devices/usb_loop_source.hpp"
#include "scrivanta/plexod/devices/usb_loop_state.hpp"

namespace scrivanta::plexod::devices {

namespace dd = device_driver;

inline constexpr std::string_view kDevicesTarget = "scrivanta_plexod::devices";

inline constexpr std::chrono::seconds kRetryWindow{3};
inline constexpr std::chrono::milliseconds kRetryPause{250};
inline constexpr std::chrono::milliseconds kTransportCheckPeriod{250};
inline constexpr std::chrono::milliseconds kReopenBackoffFirst{250};
inline constexpr std::chrono::seconds kReopenBackoffMax{5};
// A session watched at least this long before its link died starts its re-opens at the first pause.
inline constexpr std::chrono::seconds kBackoffReset{30};

// What one source's USB tasks work on; every task holds its own copy of the handles.
struct UsbLoopParts {
  UsbLoopStateHandle state;
  UsbSourceHandle source;
  std::shared_ptr<dd::DeviceManager> manager;
};

// Whether a failed attach attempt leaves a retry task behind.
enum class AttachRetry { No, Yes };

struct OpenOutcome {
  enum class Kind {
    Ready,       // registered; the key's claim reads Registered with `wire_id`
    OpenFailed,  // the source could not open the device; the claim is as it was
    Discarded,   // registered, but the claim was gone or replaced, so detached again and dropped
  };
  Kind kind = Kind::OpenFailed;
  std::string wire_id;
  dd::SessionHandle session;
};

// One attach attempt for `device_key`; leaves at most one spawned task behind (a retry task, or
// the transport watch of the registered session).
asio::awaitable<void> attach_usb_device(UsbLoopParts parts, std::string device_key, AttachRetry retry);

// Opens, greets and registers the device under the claim `token` holds.
asio::awaitable<OpenOutcome> open_and_register(ClaimToken token, std::string device_key, UsbLoopParts parts);

// Tries again every 250 ms for 3 s: with a token it holds the claim (and releases it at the end
// of its window); without one it claims the device once whoever holds it lets go. When it
// registers the device it becomes the device's transport watch.
asio::awaitable<void> retry_usb_attach(std::string device_key, std::optional<ClaimToken> token, UsbLoopParts parts);

// Checks every 250 ms that the claim still reads Registered with `wire_id` and that the session
// is alive; when the link dies, detaches the session and re-opens the device with pauses from
// 250 ms doubling up to 5 s for as long as it stays on the bus.
asio::awaitable<void> watch_usb_transport(std::string device_key, std::string wire_id, dd::SessionHandle session,
                                          UsbLoopParts parts);

}  // namespace scrivanta::plexod::devices
