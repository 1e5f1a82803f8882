#pragma once
// A temporary home folder for one test: HOME points into a fresh folder, the XDG base-folder
// variables and the instance variable are unset (so every path derives from HOME), and all of it
// is restored and removed when the guard goes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/testing/files.hpp"

namespace scrivanta::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // The temporary root; the home folder is root()/home.
  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path home() const { return root_.path() / "home"; }

  // Sets (or with nullopt unsets) a variable until the guard goes.
  void set_env(const std::string& name, std::optional<std::string> value);

 private:
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  void remember(const std::string& name);
  TempDir root_;
  std::vector<Saved> saved_;
};

}  // namespace scrivanta::testing
