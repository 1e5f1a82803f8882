#pragma once
// The device time limits every device-method registration builds its bounds from, the keymap
// transaction bound, and the registration of macros.run.
//
//   dispatcher::register_macros(MacroMethodsState{playback}, router, DeviceTimeLimits{});
//
// The body of macros.run belongs to the key-action family: it implements MacroPlayback over the
// device manager and the shared key-action queues.

#include <array>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/method_router.hpp"

namespace scrivanta::ipc_server::dispatcher {

// Seven durations set once by the start-up: 5 s, 30 s, 30 s, 30 s, 367 s, 140.15 s, 30 s.
struct DeviceTimeLimits {
  std::array<Duration, 7> limits{
      std::chrono::seconds(5),   std::chrono::seconds(30),
      std::chrono::seconds(30),  std::chrono::seconds(30),
      std::chrono::seconds(367), std::chrono::seconds(140) + std::chrono::nanoseconds(150000000),
      std::chrono::seconds(30)};
  // The n-th limit, counted from 1 as the registrations name them.
  Duration nth(std::size_t n) const { return limits.at(n - 1); }
};

// The body of macros.run (params and answer are the key-action family's).
class MacroPlayback {
 public:
  virtual ~MacroPlayback() = default;
  virtual boost::asio::awaitable<HandlerResult> run(json::Value params, const ConnectionInfo& connection) = 0;
};

struct MacroMethodsState {
  std::shared_ptr<MacroPlayback> playback;
};

// macros.run: Requires(DeviceWrite), bound = second limit + 10 s (40000 ms with the defaults).
void register_macros(MacroMethodsState state, MethodRouter& router, const DeviceTimeLimits& limits);

}  // namespace scrivanta::ipc_server::dispatcher

namespace scrivanta::ipc_server::keymap {

// (A + 5 s + B + 5 s) + (B + C + 5 s) for the first three limits A, B, C: 110 s with the defaults.
// An overflow stops the process with "overflow when adding durations".
dispatcher::Duration keymap_bound(const dispatcher::DeviceTimeLimits& limits);

}  // namespace scrivanta::ipc_server::keymap
