#include "scrivanta/protocol/keymap/app_groups.hpp"

namespace scrivanta::protocol {

std::vector<AppGroup> default_app_groups() {
  return {
      {"Writing Apps",
       {"com.microsoft.Word", "com.apple.iWork.Pages", "com.literatureandlatte.scrivener3",
        "com.google.Chrome.app.docs", "notion.id", "md.obsidian", "abnerworks.Typora", "pro.writer.mac"}},
      {"Code Editors",
       {"com.microsoft.VSCode", "com.vscodium", "org.vim.MacVim", "com.sublimetext.4", "com.sublimetext.3",
        "com.jetbrains.toolbox", "com.jetbrains.intellij", "com.jetbrains.pycharm", "com.jetbrains.rust"}},
      {"Web Browsers",
       {"com.apple.Safari", "com.google.Chrome", "org.mozilla.firefox", "company.thebrowser.Browser",
        "com.microsoft.edgemac"}},
      {"Default", {}},
  };
}

}  // namespace scrivanta::protocol
