#pragma once
// The service's hand on the desktop's own do-not-disturb. One toggle exists per service, shared by
// the focus manager (which switches it on and off with a focus session) and the stop clean-up
// (which gives a held do-not-disturb back). On GNOME and KDE it asks the notification server over
// the session bus; elsewhere it tells the user once that the desktop cannot be silenced; without
// a session bus it does nothing at all.
//
//   auto toggle = os_focus_toggle(toasts);                  // once, at start-up
//   auto on = co_await enable_off_worker(toggle);           // from a task
//   if (!on) log(on.error().display());                     // "OS Focus toggle backend failed: ..."

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/focus/profiles.hpp"
#include "scrivanta/focus/toast_sink.hpp"

namespace scrivanta::focus {

using OsToggleResult = std::expected<void, OsToggleError>;

class OsFocusToggle {
 public:
  virtual ~OsFocusToggle() = default;
  // Both block the calling thread for the desktop's round trip, which the toggle bounds by a
  // time-out of a few seconds. A task calls them through enable_off_worker / disable_off_worker;
  // only a thread of the blocking pool (the stop clean-up) calls them directly.
  virtual OsToggleResult enable() = 0;
  virtual OsToggleResult disable() = 0;
};

using SharedOsFocusToggle = std::shared_ptr<OsFocusToggle>;

// What takes the toggle's place when the session bus cannot be reached: do-not-disturb on the
// desktop is not available, and both operations succeed at once, silently.
class UnsupportedFocusToggle final : public OsFocusToggle {
 public:
  OsToggleResult enable() override { return {}; }
  OsToggleResult disable() override { return {}; }
};

// The service's toggle: the Linux toggle over the session bus, or, when that bus or its proxy
// cannot be had, an UnsupportedFocusToggle (the failure is neither logged nor handed on). Never
// fails. `toasts` is kept for the toggle's life only by the Linux toggle.
SharedOsFocusToggle os_focus_toggle(SharedToastSink toasts);

// The service's toggle made later: os_focus_toggle's answer, made when begin() is called or when
// enable() or disable() is first called, whichever comes first, and kept for the toggle's life. A
// service builds it while it starts and begins it once its listeners are up, so its clients are
// answered before libdbus is loaded and the session bus is reached.
class DeferredFocusToggle final : public OsFocusToggle {
 public:
  explicit DeferredFocusToggle(SharedToastSink toasts);
  // Makes the toggle on a thread of its own without waiting for it; nothing once it is made or
  // being made. A thread that cannot start leaves the making to the first call.
  void begin();
  OsToggleResult enable() override;
  OsToggleResult disable() override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// enable() / disable() on the runtime's blocking pool, so that a task never holds a worker thread
// for a desktop round trip. An abort of the waiting task does not stop the call: it finishes and
// leaves the toggle in the state its answer says. Outside a runtime the call is made directly.
// The toggle is taken by value: the coroutine may outlive the caller's expression.
boost::asio::awaitable<OsToggleResult> enable_off_worker(SharedOsFocusToggle toggle);
boost::asio::awaitable<OsToggleResult> disable_off_worker(SharedOsFocusToggle toggle);

}  // namespace scrivanta::focus
