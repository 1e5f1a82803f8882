#pragma once
// The tray icon through libayatana-appindicator3, loaded at run time: a StatusNotifierItem with
// the application's menu, registered with the desktop's StatusNotifierWatcher.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace scrivanta::plexo_ui::shell {

class Tray {
 public:
  using MenuHandler = std::function<void(std::string_view id)>;
  // Fails with the reason when the library, the watcher or the icon is not there.
  static std::expected<std::unique_ptr<Tray>, std::string> build(const std::filesystem::path& icon_folder,
                                                                 MenuHandler on_menu);
  ~Tray();

  // Replaces the menu wholesale.
  std::expected<void, std::string> set_menu(bool keyboard_known);
  // The text beside the icon ("72 wpm"), or none to remove it. Main thread only.
  void set_title(const std::optional<std::string>& title);

 private:
  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace scrivanta::plexo_ui::shell
