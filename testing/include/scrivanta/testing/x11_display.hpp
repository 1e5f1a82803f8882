#pragma once
// A small X client for desktop tests (on a private XvfbDisplay) that owns the focused window and
// records every key event it receives.
//
//   scrivanta::testing::XvfbDisplay display;               // Xvfb on a free display number
//   scrivanta::testing::KeyRecorder client(display.name());
//   ... inject keys with DISPLAY=display.name() ...
//   ASSERT_TRUE(client.wait_for_events(6));
//   auto events = client.events();  // press Control_L, press Shift_L, press a, ...

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/xvfb.hpp"

namespace scrivanta::testing {

struct KeyEvent {
  bool press = false;
  unsigned keycode = 0;
  unsigned long keysym = 0;  // the keysym the event types under its own modifier state
  unsigned state = 0;        // the modifier mask at the event (ShiftMask 1, ControlMask 4, Mod1 8, Mod4 64)
  std::chrono::steady_clock::time_point received;

  // "press 0xffe3 state 0x0".
  std::string text() const;
};

// An X client with one mapped window that holds the input focus; a thread of its own reads its
// events. Only key events are recorded.
class KeyRecorder {
 public:
  explicit KeyRecorder(const std::string& display_name);
  ~KeyRecorder();
  KeyRecorder(const KeyRecorder&) = delete;
  KeyRecorder& operator=(const KeyRecorder&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  std::vector<KeyEvent> events() const;
  void clear();
  // Waits until at least `count` key events arrived; false once the limit passed.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // "press 0x61 state 0x4" for each event, in arrival order.
  std::vector<std::string> texts() const;

  // The key code the server's keyboard mapping gives the keysym now (0: none), read afresh from
  // the server, so a mapping changed by another client counts at once.
  unsigned keycode_for(unsigned long keysym) const;

 private:
  struct X;
  void run();

  std::unique_ptr<X> x_;
  bool ok_ = false;
  std::string error_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<KeyEvent> events_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace scrivanta::testing
