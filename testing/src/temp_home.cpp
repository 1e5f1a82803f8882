#include "scrivanta/testing/temp_home.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace scrivanta::testing {
namespace fs = std::filesystem;
namespace {

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "scrivanta-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::path(pattern);
}

}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders a test locked down (0000) must not keep their content from being removed.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

TempHome::TempHome() : root_(make_temp_dir()) {
  fs::create_directories(home());
  set_env("HOME", home().string());
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_BIN_HOME",
                           "XDG_RUNTIME_DIR", "XDG_DATA_DIRS", "SCRIVANTA_PLEXO_INSTANCE", "APPIMAGE", "APPDIR"}) {
    set_env(name, std::nullopt);
  }
}

TempHome::~TempHome() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->value) {
      ::setenv(it->name.c_str(), it->value->c_str(), 1);
    } else {
      ::unsetenv(it->name.c_str());
    }
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TempHome::remember(const std::string& name) {
  for (const Saved& s : saved_) {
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
