#include "scrivanta/testing/x11_display.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

namespace scrivanta::testing {

std::string KeyEvent::text() const {
  return fmt::format("{} 0x{:x} state 0x{:x}", press ? "press" : "release", keysym, state);
}

struct KeyRecorder::X {
  Display* display = nullptr;
  Window window = 0;
};

KeyRecorder::KeyRecorder(const std::string& display_name) : x_(std::make_unique<X>()) {
  // The injector under test opens connections of its own from other threads.
  XInitThreads();
  x_->display = XOpenDisplay(display_name.c_str());
  if (!x_->display) {
    error_ = "cannot open display " + display_name;
    return;
  }
  Display* d = x_->display;
  const int screen = DefaultScreen(d);
  x_->window =
      XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, 200, 100, 0, BlackPixel(d, screen), WhitePixel(d, screen));
  XSelectInput(d, x_->window, KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);
  XMapWindow(d, x_->window);
  XEvent ev;
  do {
    XNextEvent(d, &ev);
  } while (ev.type != MapNotify);
  XSetInputFocus(d, x_->window, RevertToParent, CurrentTime);
  do {
    XNextEvent(d, &ev);
  } while (ev.type != FocusIn);
  if (pipe(wake_) != 0) {
    error_ = "pipe failed";
    return;
  }
  ok_ = true;
  thread_ = std::thread([this] { run(); });
}

KeyRecorder::~KeyRecorder() {
  if (thread_.joinable()) {
    const char byte = 'q';
    (void)!write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
  if (x_->display) XCloseDisplay(x_->display);
}

void KeyRecorder::run() {
  Display* d = x_->display;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == MappingNotify) {
        // The injector borrows a key code for characters the keymap lacks.
        XRefreshKeyboardMapping(&ev.xmapping);
        continue;
      }
      if (ev.type != KeyPress && ev.type != KeyRelease) continue;
      KeySym sym = NoSymbol;
      char buffer[16];
      XLookupString(&ev.xkey, buffer, sizeof buffer, &sym, nullptr);
      KeyEvent key{.press = ev.type == KeyPress,
                   .keycode = ev.xkey.keycode,
                   .keysym = sym,
                   .state = ev.xkey.state,
                   .received = std::chrono::steady_clock::now()};
      {
        std::lock_guard lock(mutex_);
        events_.push_back(key);
      }
      arrived_.notify_all();
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
  }
}

std::vector<KeyEvent> KeyRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void KeyRecorder::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

bool KeyRecorder::wait_for_events(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, limit, [&] { return events_.size() >= count; });
}

unsigned KeyRecorder::keycode_for(unsigned long keysym) const {
  // A connection of its own: this client's cached mapping follows the server only as its event
  // thread reads the change notices.
  Display* d = XOpenDisplay(DisplayString(x_->display));
  if (!d) return 0;
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  unsigned found = 0;
  for (int code = min; syms && code <= max && !found; ++code) {
    for (int i = 0; i < per; ++i) {
      if (syms[(code - min) * per + i] == keysym) found = static_cast<unsigned>(code);
    }
  }
  if (syms) XFree(syms);
  XCloseDisplay(d);
  return found;
}

std::vector<std::string> KeyRecorder::texts() const {
  std::vector<std::string> out;
  for (const KeyEvent& e : events()) out.push_back(e.text());
  return out;
}

}  // namespace scrivanta::testing
