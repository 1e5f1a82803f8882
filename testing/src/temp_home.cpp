/*
 * Points HOME at a directory of its own and unsets the listed variables while the object lives,
 * then restores the earlier environment.
 */
#include "scrivanta/testing/temp_home.hpp"

#include <cstdlib>
#include <system_error>

namespace scrivanta::testing {
namespace fs = std::filesystem;

TempHome::TempHome() {
  fs::create_directories(home());
  set_env("HOME", home().string());
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_BIN_HOME",
                           "XDG_RUNTIME_DIR", "XDG_DATA_DIRS", "SCRIVANTA_PLEXO_INSTANCE", "APPIMAGE", "APPDIR"}) {
    set_env(name, std::nullopt);
  }
}

TempHome::~TempHome() {
  // A variable that was absent before is unset again, not left as an empty string.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->value) {
      ::setenv(it->name.c_str(), it->value->c_str(), 1);
    } else {
      ::unsetenv(it->name.c_str());
    }
  }
}

void TempHome::remember(const std::string& name) {
  for (const Saved& s : saved_) {
    // Only the first value is kept, so setting HOME again still restores the one from before the
    // constructor.
    if (s.name == name) return;
  }
  const char* old = std::getenv(name.c_str());
  saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
}

void TempHome::set_env(const std::string& name, std::optional<std::string> value) {
  remember(name);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace scrivanta::testing
