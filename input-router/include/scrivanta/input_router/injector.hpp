#pragma once
// Typing one keystroke into the desktop as if it came from a keyboard. Injection blocks (it pauses
// between key events), so callers run it on the runtime's blocking pool.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "scrivanta/input_router/errors.hpp"
#include "scrivanta/protocol/keymap/keystroke.hpp"

namespace scrivanta::input_router::injector {

class KeystrokeInjector {
 public:
  virtual ~KeystrokeInjector() = default;
  virtual std::expected<void, InjectError> inject(const protocol::Keystroke& keystroke) = 0;
  // A short fixed text naming the back end, written into logs.
  virtual std::string_view name() const = 0;
};

// Wraps a back end and shows the administrator-window notice when the back end reports that the
// window in focus runs with higher rights, at most once per interval. Results pass unchanged.
class NotifyingInjector final : public KeystrokeInjector {
 public:
  using Notifier = std::function<void()>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kInterval{60};

  // `now` is the monotonic clock the throttle reads (a test hands its own).
  NotifyingInjector(std::shared_ptr<KeystrokeInjector> inner, Notifier notifier, Now now = {});

  std::expected<void, InjectError> inject(const protocol::Keystroke& keystroke) override;
  std::string_view name() const override { return inner_->name(); }

 private:
  std::shared_ptr<KeystrokeInjector> inner_;
  Notifier notifier_;
  Now now_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_notified_;
};

namespace x11_backend {

// The key a key text resolves to: the text one character types, or an X keysym for keys that
// type nothing (Return, F5, arrows, modifiers).
struct ResolvedKey {
  unsigned long keysym = 0;
  bool operator==(const ResolvedKey&) const = default;
};

// Key resolution alone, without touching the display: the key table by name or alias, else a
// single character (ASCII capitals lowered). UnknownKey for an empty or unknown longer text.
std::expected<ResolvedKey, InjectError> resolve_key(std::string_view key_text);

// Types the keystroke through the XTEST extension of the display named by DISPLAY. libX11 and
// libXtst are loaded on first use; when they are absent every call fails at the initialisation
// stage (and one log line says why).
std::expected<void, InjectError> inject_keystroke(const protocol::Keystroke& keystroke);

// "x11 xtest".
std::string_view name();

}  // namespace x11_backend

// The X11 back end as a KeystrokeInjector.
class X11Injector final : public KeystrokeInjector {
 public:
  std::expected<void, InjectError> inject(const protocol::Keystroke& keystroke) override {
    return x11_backend::inject_keystroke(keystroke);
  }
  std::string_view name() const override { return x11_backend::name(); }
};

// A new shared handle to the X11 back end.
std::shared_ptr<KeystrokeInjector> shared_injector();

}  // namespace scrivanta::input_router::injector
