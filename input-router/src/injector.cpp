#include "scrivanta/input_router/injector.hpp"

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/keymap/key_table.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::input_router::injector {

NotifyingInjector::NotifyingInjector(std::shared_ptr<KeystrokeInjector> inner, Notifier notifier, Now now)
    : inner_(std::move(inner)), notifier_(std::move(notifier)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

std::expected<void, InjectError> NotifyingInjector::inject(const protocol::Keystroke& keystroke) {
  auto result = inner_->inject(keystroke);
  if (result || result.error().kind != InjectError::Kind::ElevatedTarget) return result;
  {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    if (last_notified_ && now - *last_notified_ < kInterval) return result;
    last_notified_ = now;
  }
  if (notifier_) notifier_();
  return result;
}

std::shared_ptr<KeystrokeInjector> shared_injector() { return std::make_shared<X11Injector>(); }

namespace x11_backend {
namespace {

using platform::log_event;
using platform::LogLevel;
constexpr std::string_view kTarget = "scrivanta_input_router::injector";
constexpr auto kPause = std::chrono::milliseconds(5);

// The few Xlib and XTEST entry points the injector needs, resolved at run time so that a desktop
// without the libraries still runs the service (writer actions then fail at initialisation).
struct Display;
using KeySym = unsigned long;
using KeyCode = unsigned char;
struct XErrorEvent;
using ErrorHandler = int (*)(Display*, XErrorEvent*);

struct XLibrary {
  void* x11 = nullptr;
  void* xtst = nullptr;
  std::string missing;  // why it could not be loaded; empty when it could

  Display* (*open_display)(const char*) = nullptr;
  int (*close_display)(Display*) = nullptr;
  KeyCode (*keysym_to_keycode)(Display*, KeySym) = nullptr;
  int (*display_keycodes)(Display*, int*, int*) = nullptr;
  KeySym* (*get_keyboard_mapping)(Display*, KeyCode, int, int*) = nullptr;
  int (*change_keyboard_mapping)(Display*, int, int, KeySym*, int) = nullptr;
  int (*free)(void*) = nullptr;
  int (*sync)(Display*, int) = nullptr;
  int (*flush)(Display*) = nullptr;
  ErrorHandler (*set_error_handler)(ErrorHandler) = nullptr;
  int (*query_extension)(Display*, int*, int*, int*, int*) = nullptr;
  int (*fake_key_event)(Display*, unsigned int, int, unsigned long) = nullptr;
};

template <class F>
bool bind(void* library, const char* symbol, F& out, std::string& missing) {
  out = reinterpret_cast<F>(dlsym(library, symbol));
  if (!out && missing.empty()) missing = fmt::format("symbol {} not found", symbol);
  return out != nullptr;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

const XLibrary& x_library() {
  static const XLibrary library = [] {
    XLibrary lib;
    lib.x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib.x11) {
      lib.missing = fmt::format("libX11.so.6 could not be loaded: {}", dlerror());
    } else {
      lib.xtst = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
      if (!lib.xtst) lib.missing = fmt::format("libXtst.so.6 could not be loaded: {}", dlerror());
    }
    if (lib.missing.empty()) {
      std::string& m = lib.missing;
      bind(lib.x11, "XOpenDisplay", lib.open_display, m);
      bind(lib.x11, "XCloseDisplay", lib.close_display, m);
      bind(lib.x11, "XKeysymToKeycode", lib.keysym_to_keycode, m);
      bind(lib.x11, "XDisplayKeycodes", lib.display_keycodes, m);
      bind(lib.x11, "XGetKeyboardMapping", lib.get_keyboard_mapping, m);
      bind(lib.x11, "XChangeKeyboardMapping", lib.change_keyboard_mapping, m);
      bind(lib.x11, "XFree", lib.free, m);
      bind(lib.x11, "XSync", lib.sync, m);
      bind(lib.x11, "XFlush", lib.flush, m);
      bind(lib.x11, "XSetErrorHandler", lib.set_error_handler, m);
      bind(lib.xtst, "XTestQueryExtension", lib.query_extension, m);
      bind(lib.xtst, "XTestFakeKeyEvent", lib.fake_key_event, m);
    }
    if (!lib.missing.empty()) {
      log_event(LogLevel::Warn, kTarget, "keystroke injection unavailable: libX11 or libXtst is missing",
                {{"error", lib.missing}});
    } else {
      // Xlib's own handler ends the process on any protocol error; a failed injection must not.
      lib.set_error_handler(&ignore_x_errors);
    }
    return lib;
  }();
  return library;
}

// Every injection of the process holds this, so keystrokes of different keyboards never interleave.
std::mutex& injection_lock() {
  static std::mutex lock;
  return lock;
}

void pause() { std::this_thread::sleep_for(kPause); }

// X keysyms of the keys that type nothing, by HID usage.
std::optional<KeySym> keysym_for_usage(std::uint8_t usage) {
  if (usage >= 0x3A && usage <= 0x45) return 0xFFBEu + (usage - 0x3A);  // F1..F12
  if (usage >= 0x68 && usage <= 0x6B) return 0xFFCAu + (usage - 0x68);  // F13..F16
  switch (usage) {
    case 0x28: return 0xFF0D;  // Return
    case 0x29: return 0xFF1B;  // Escape
    case 0x2A: return 0xFF08;  // BackSpace
    case 0x2B: return 0xFF09;  // Tab
    case 0x2C: return 0x0020;  // space
    case 0x39: return 0xFFE5;  // Caps_Lock
    case 0x49: return 0xFF63;  // Insert
    case 0x4A: return 0xFF50;  // Home
    case 0x4B: return 0xFF55;  // Prior
    case 0x4C: return 0xFFFF;  // Delete
    case 0x4D: return 0xFF57;  // End
    case 0x4E: return 0xFF56;  // Next
    case 0x4F: return 0xFF53;  // Right
    case 0x50: return 0xFF51;  // Left
    case 0x51: return 0xFF54;  // Down
    case 0x52: return 0xFF52;  // Up
    case 0xE0: return 0xFFE3;  // Control_L
    case 0xE1: return 0xFFE1;  // Shift_L
    case 0xE2: return 0xFFE9;  // Alt_L
    case 0xE3: return 0xFFEB;  // Super_L
    case 0xE4: return 0xFFE4;  // Control_R
    case 0xE5: return 0xFFE2;  // Shift_R
    case 0xE6: return 0xFFEA;  // Alt_R
    case 0xE7: return 0xFFEC;  // Super_R
    default: return std::nullopt;
  }
}

// The keysym a character types: Latin-1 keysyms are the code point, a few control characters
// have keys of their own, everything else is the Unicode keysym range.
KeySym keysym_for_char(char32_t c) {
  switch (c) {
    case U'\b': return 0xFF08;
    case U'\t': return 0xFF09;
    case U'\n':
    case U'\r': return 0xFF0D;
    case 0x1B: return 0xFF1B;
    case 0x7F: return 0xFFFF;
    default: break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000u + c;
}

constexpr KeySym kShiftL = 0xFFE1;

std::optional<KeySym> modifier_keysym(protocol::Modifier m) {
  switch (m) {
    case protocol::Modifier::Cmd:
    case protocol::Modifier::Meta: return 0xFFEB;  // Super_L
    case protocol::Modifier::Ctrl: return 0xFFE3;  // Control_L
    case protocol::Modifier::Alt: return 0xFFE9;   // Alt_L
    case protocol::Modifier::Shift: return kShiftL;
  }
  return std::nullopt;
}

// One connection for one injection; closed, and any borrowed key code given back, on every path.
class Session {
 public:
  explicit Session(const XLibrary& lib) : lib_(lib) {}
  ~Session() {
    if (!display_) return;
    restore_borrowed();
    lib_.sync(display_, 0);
    lib_.close_display(display_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::expected<void, std::string> open() {
    display_ = lib_.open_display(nullptr);
    if (!display_) {
      const char* name = std::getenv("DISPLAY");
      return std::unexpected(fmt::format("cannot open display `{}`", name ? name : ""));
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!lib_.query_extension(display_, &event, &error, &major, &minor)) {
      return std::unexpected(std::string("the X server has no XTEST extension"));
    }
    return {};
  }

  struct Code {
    KeyCode code = 0;
    bool needs_shift = false;  // the keysym sits on the shifted level of its key
  };

  // The key code typing the keysym; a key code with no symbols is borrowed for one that the
  // keyboard mapping lacks.
  std::optional<Code> code_for(KeySym keysym) {
    KeyCode code = lib_.keysym_to_keycode(display_, keysym);
    if (code == 0) return borrow(keysym);
    int per = 0;
    KeySym* syms = lib_.get_keyboard_mapping(display_, code, 1, &per);
    Code found{code, false};
    if (syms) {
      if (per > 1 && syms[0] != keysym && syms[1] == keysym) found.needs_shift = true;
      lib_.free(syms);
    }
    return found;
  }

  bool key(KeyCode code, bool press) {
    const int ok = lib_.fake_key_event(display_, code, press ? 1 : 0, 0);
    lib_.flush(display_);
    return ok != 0;
  }

 private:
  std::optional<Code> borrow(KeySym keysym) {
    int min = 0, max = 0;
    lib_.display_keycodes(display_, &min, &max);
    int per = 0;
    KeySym* syms = lib_.get_keyboard_mapping(display_, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!syms || per <= 0) return std::nullopt;
    std::optional<KeyCode> spare;
    for (int code = max; code >= min && !spare; --code) {
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && syms[(code - min) * per + i] == 0;
      if (empty) spare = static_cast<KeyCode>(code);
    }
    lib_.free(syms);
    if (!spare) return std::nullopt;
    std::array<KeySym, 2> pair{keysym, keysym};
    lib_.change_keyboard_mapping(display_, *spare, 2, pair.data(), 1);
    lib_.sync(display_, 0);
    borrowed_ = *spare;
    return Code{*spare, false};
  }

  void restore_borrowed() {
    if (!borrowed_) return;
    std::array<KeySym, 2> none{0, 0};
    lib_.change_keyboard_mapping(display_, *borrowed_, 2, none.data(), 1);
    borrowed_.reset();
  }

  const XLibrary& lib_;
  Display* display_ = nullptr;
  std::optional<KeyCode> borrowed_;
};

}  // namespace

std::expected<ResolvedKey, InjectError> resolve_key(std::string_view key_text) {
  if (const protocol::KeyDef* def = protocol::lookup_key(key_text)) {
    if (auto c = def->printable_char()) return ResolvedKey{keysym_for_char(static_cast<unsigned char>(*c))};
    if (auto sym = keysym_for_usage(def->usage)) return ResolvedKey{*sym};
    return std::unexpected(InjectError::unknown_key(std::string(key_text)));
  }
  auto decoded = protocol::decode_utf8_char(key_text);
  if (!decoded || decoded->second != key_text.size())
    return std::unexpected(InjectError::unknown_key(std::string(key_text)));
  char32_t c = decoded->first;
  if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  return ResolvedKey{keysym_for_char(c)};
}

std::string_view name() { return "x11 xtest"; }

std::expected<void, InjectError> inject_keystroke(const protocol::Keystroke& keystroke) {
  auto key = resolve_key(keystroke.key);
  if (!key) return std::unexpected(key.error());

  std::lock_guard hold(injection_lock());
  const XLibrary& lib = x_library();
  if (!lib.missing.empty())
    return std::unexpected(InjectError::backend(fmt::format("X11 initialisation failed: {}", lib.missing)));
  Session session(lib);
  if (auto opened = session.open(); !opened) {
    return std::unexpected(InjectError::backend(fmt::format("X11 initialisation failed: {}", opened.error())));
  }

  std::vector<KeySym> modifiers;
  for (protocol::Modifier m : keystroke.modifiers) {
    if (m == protocol::Modifier::Cmd) {
      log_event(LogLevel::Warn, kTarget,
                "injecting `Cmd` modifier on a non-macOS host; mapping to Meta/Super. A writer-action binding likely "
                "wasn't resolved against the host OS (expected Ctrl on Windows/Linux) — this is a misconfigured "
                "binding.");
    }
    modifiers.push_back(*modifier_keysym(m));
  }
  auto code = session.code_for(key->keysym);
  if (!code) {
    return std::unexpected(
        InjectError::backend(fmt::format("X11 key click failed: no key code can type keysym 0x{:x}", key->keysym)));
  }
  // A character on the shifted level of its key needs Shift, unless the keystroke holds it already.
  if (code->needs_shift && std::find(modifiers.begin(), modifiers.end(), kShiftL) == modifiers.end()) {
    modifiers.push_back(kShiftL);
  }

  std::vector<KeyCode> pressed;
  for (KeySym sym : modifiers) {
    auto mod = session.code_for(sym);
    if (!mod || !session.key(mod->code, true)) {
      for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) session.key(*it, false);
      return std::unexpected(
          InjectError::backend(fmt::format("X11 modifier press failed: keysym 0x{:x} could not be pressed", sym)));
    }
    pressed.push_back(mod->code);
  }
  if (!pressed.empty()) pause();

  bool clicked = session.key(code->code, true);
  if (clicked) {
    pause();
    clicked = session.key(code->code, false);
  }
  pause();
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) session.key(*it, false);
  if (!pressed.empty()) pause();
  if (!clicked) {
    return std::unexpected(InjectError::backend(
        fmt::format("X11 key click failed: the XTEST key event for keysym 0x{:x} was refused", key->keysym)));
  }
  return {};
}

}  // namespace x11_backend
}  // namespace scrivanta::input_router::injector
