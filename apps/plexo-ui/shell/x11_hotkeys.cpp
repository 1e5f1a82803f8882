#include "x11_hotkeys.hpp"

#include <dlfcn.h>
#include <glib-unix.h>
#include <glib.h>

#include <vector>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/plexo_ui/accelerator.hpp"
#include "shell.hpp"

namespace scrivanta::plexo_ui::shell {

namespace {
constexpr std::string_view kTarget = "plexo_ui_lib::hotkeys";

// The few Xlib types and calls used, declared here so that the program does not link libX11.
using Display = struct _XDisplay;
using Window = unsigned long;
using KeySym = unsigned long;
using KeyCode = unsigned char;
using Bool = int;
constexpr int KeyPress = 2;
constexpr int GrabModeAsync = 1;
constexpr long KeyPressMask = 1L << 0;
constexpr unsigned LockMask = 1u << 1;
constexpr unsigned Mod2Mask = 1u << 4;  // Num Lock on most layouts
constexpr unsigned char BadAccess = 10;

struct XErrorEvent {
  int type;
  Display* display;
  unsigned long resourceid;
  unsigned long serial;
  unsigned char error_code;
  unsigned char request_code;
  unsigned char minor_code;
};
struct XKeyEvent {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Window window, root, subwindow;
  unsigned long time;
  int x, y, x_root, y_root;
  unsigned int state;
  unsigned int keycode;
  Bool same_screen;
};
union XEvent {
  int type;
  XKeyEvent xkey;
  long pad[24];
};
using XErrorHandler = int (*)(Display*, XErrorEvent*);

struct Xlib {
  void* handle = nullptr;
  Display* (*XOpenDisplay)(const char*) = nullptr;
  int (*XCloseDisplay)(Display*) = nullptr;
  Window (*XDefaultRootWindow)(Display*) = nullptr;
  KeySym (*XStringToKeysym)(const char*) = nullptr;
  KeyCode (*XKeysymToKeycode)(Display*, KeySym) = nullptr;
  int (*XGrabKey)(Display*, int, unsigned, Window, Bool, int, int) = nullptr;
  int (*XUngrabKey)(Display*, int, unsigned, Window) = nullptr;
  int (*XSync)(Display*, Bool) = nullptr;
  XErrorHandler (*XSetErrorHandler)(XErrorHandler) = nullptr;
  int (*XPending)(Display*) = nullptr;
  int (*XNextEvent)(Display*, XEvent*) = nullptr;
  int (*XConnectionNumber)(Display*) = nullptr;
  int (*XSelectInput)(Display*, Window, long) = nullptr;

  bool load(std::string* why) {
    handle = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      *why = ::dlerror();
      return false;
    }
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      return fn != nullptr;
    };
    if (get(XOpenDisplay, "XOpenDisplay") && get(XCloseDisplay, "XCloseDisplay") &&
        get(XDefaultRootWindow, "XDefaultRootWindow") && get(XStringToKeysym, "XStringToKeysym") &&
        get(XKeysymToKeycode, "XKeysymToKeycode") && get(XGrabKey, "XGrabKey") && get(XUngrabKey, "XUngrabKey") &&
        get(XSync, "XSync") && get(XSetErrorHandler, "XSetErrorHandler") && get(XPending, "XPending") &&
        get(XNextEvent, "XNextEvent") && get(XConnectionNumber, "XConnectionNumber") &&
        get(XSelectInput, "XSelectInput"))
      return true;
    *why = "libX11.so.6 lacks a needed function";
    return false;
  }
};

// Grab refusals arrive as asynchronous errors; the handler notes them for the XSync that follows.
int g_grab_errors = 0;
int note_error(Display*, XErrorEvent* event) {
  if (event->error_code == BadAccess) ++g_grab_errors;
  return 0;
}

struct Grab {
  KeyCode code;
  unsigned modifiers;
  std::uint8_t action;
};
}  // namespace

struct X11Hotkeys::Impl {
  Xlib x;
  Display* display = nullptr;
  Window root = 0;
  guint watch = 0;
  Pressed pressed;
  std::vector<Grab> grabs;

  static constexpr unsigned kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

  void drain() {
    while (x.XPending(display) > 0) {
      XEvent event{};
      x.XNextEvent(display, &event);
      if (event.type != KeyPress) continue;  // releases do nothing
      const unsigned state = event.xkey.state & ~(LockMask | Mod2Mask);
      for (const auto& grab : grabs)
        if (grab.code == event.xkey.keycode && grab.modifiers == state) {
          pressed(grab.action);
          break;
        }
    }
  }
};

std::unique_ptr<X11Hotkeys> X11Hotkeys::open(Pressed pressed) {
  auto impl = std::make_unique<Impl>();
  std::string why;
  if (!impl->x.load(&why)) {
    platform::log_event(platform::LogLevel::Warn, kTarget, "global hotkeys unavailable: libX11 could not be loaded",
                        {{"error", why}});
    return nullptr;
  }
  impl->display = impl->x.XOpenDisplay(nullptr);
  if (!impl->display) {
    platform::log_event(platform::LogLevel::Warn, kTarget, "global hotkeys unavailable: no X display");
    return nullptr;
  }
  impl->root = impl->x.XDefaultRootWindow(impl->display);
  impl->x.XSelectInput(impl->display, impl->root, KeyPressMask);
  impl->pressed = std::move(pressed);
  Impl* raw = impl.get();
  impl->watch = g_unix_fd_add(
      impl->x.XConnectionNumber(impl->display), G_IO_IN,
      [](int, GIOCondition, gpointer data) -> gboolean {
        static_cast<Impl*>(data)->drain();
        return G_SOURCE_CONTINUE;
      },
      raw);
  return std::unique_ptr<X11Hotkeys>(new X11Hotkeys(std::move(impl)));
}

X11Hotkeys::X11Hotkeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Hotkeys::~X11Hotkeys() {
  if (impl_->watch) g_source_remove(impl_->watch);
  if (impl_->display) impl_->x.XCloseDisplay(impl_->display);
}

std::expected<void, std::string> X11Hotkeys::register_shortcut(std::string_view accelerator, std::uint8_t action) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return std::unexpected(parsed.error());
  std::expected<void, std::string> result;
  // Grabs are made on the main thread, where the connection's events are read; the caller waits.
  run_on_main([&] {
    Impl& i = *impl_;
    KeySym sym = i.x.XStringToKeysym(parsed->keysym.c_str());
    KeyCode code = sym ? i.x.XKeysymToKeycode(i.display, sym) : 0;
    if (code == 0) {
      result = std::unexpected("no key on this keyboard for " + std::string(accelerator));
      return;
    }
    auto previous = i.x.XSetErrorHandler(note_error);
    g_grab_errors = 0;
    for (unsigned extra : Impl::kIgnored)
      i.x.XGrabKey(i.display, code, parsed->modifiers | extra, i.root, 0, GrabModeAsync, GrabModeAsync);
    i.x.XSync(i.display, 0);
    const bool refused = g_grab_errors > 0;
    if (refused) {
      for (unsigned extra : Impl::kIgnored) i.x.XUngrabKey(i.display, code, parsed->modifiers | extra, i.root);
      i.x.XSync(i.display, 0);
    }
    i.x.XSetErrorHandler(previous);
    if (refused) {
      result = std::unexpected("the shortcut " + std::string(accelerator) + " is grabbed by another client");
      return;
    }
    i.grabs.push_back({code, parsed->modifiers, action});
  });
  return result;
}

std::expected<void, std::string> X11Hotkeys::unregister_all() {
  run_on_main([&] {
    Impl& i = *impl_;
    auto previous = i.x.XSetErrorHandler(note_error);
    for (const auto& grab : i.grabs)
      for (unsigned extra : Impl::kIgnored) i.x.XUngrabKey(i.display, grab.code, grab.modifiers | extra, i.root);
    i.x.XSync(i.display, 0);
    i.x.XSetErrorHandler(previous);
    i.grabs.clear();
  });
  return {};
}

}  // namespace scrivanta::plexo_ui::shell
