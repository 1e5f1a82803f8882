#pragma once
// System-wide shortcuts on X11: libX11 loaded at run time, each accelerator grabbed on the root
// window of a connection of our own (with and without Caps Lock and Num Lock), key presses
// delivered on the main loop to one handler.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "scrivanta/plexo_ui/hotkeys.hpp"

namespace scrivanta::plexo_ui::shell {

class X11Hotkeys final : public hotkeys::HotkeyRegistrar {
 public:
  using Pressed = std::function<void(std::uint8_t action)>;
  // None when libX11 or the display is not there (logged once, with the reason).
  static std::unique_ptr<X11Hotkeys> open(Pressed pressed);
  ~X11Hotkeys() override;

  std::expected<void, std::string> register_shortcut(std::string_view accelerator, std::uint8_t action) override;
  std::expected<void, std::string> unregister_all() override;

 private:
  struct Impl;
  explicit X11Hotkeys(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace scrivanta::plexo_ui::shell
