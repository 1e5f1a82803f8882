#include "scrivanta/platform/os/dbus_library.hpp"

#include <dlfcn.h>

#include <cstdlib>

#include <fmt/format.h>

namespace scrivanta::platform {
namespace {

std::string dl_error_text() {
  const char* text = dlerror();
  return text ? std::string(text) : std::string("unknown error");
}

struct Loaded {
  DbusLibrary library{};
  std::string error;  // empty once loaded
};

Loaded load_once() {
  Loaded out;
  auto library = load_dbus_library(kDbusSoname);
  if (!library) {
    out.error = std::move(library.error());
    return out;
  }
  out.library = *library;
  // Connections are used from more than one thread (a dispatch thread beside the callers).
  if (!out.library.threads_init_default()) out.error = "libdbus could not set up its locks";
  return out;
}

const Loaded& loaded() {
  static const Loaded once = load_once();
  return once;
}

}  // namespace

std::expected<DbusLibrary, std::string> load_dbus_library(const char* soname) {
  // RTLD_LOCAL: its symbols are reached only through the table, never bound by anyone else.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(fmt::format("libdbus could not be loaded ({}): {}", soname, dl_error_text()));
  DbusLibrary library{};
  const char* missing = nullptr;
  const auto bind = [&]<typename F>(F& slot, const char* name) {
    if (missing) return;
    slot = reinterpret_cast<F>(dlsym(handle, name));
    if (!slot) missing = name;
  };
#define SCRIVANTA_DBUS_BIND(name) bind(library.name, "dbus_" #name);
  SCRIVANTA_DBUS_FUNCTIONS(SCRIVANTA_DBUS_BIND)
#undef SCRIVANTA_DBUS_BIND
  if (missing) {
    dlclose(handle);
    return std::unexpected(fmt::format("libdbus could not be loaded ({}): {} not found", soname, missing));
  }
  // The handle stays open for the life of the process: connections and their threads may
  // outlive any one user.
  return library;
}

std::expected<const DbusLibrary*, std::string> dbus_library() {
  const Loaded& l = loaded();
  if (!l.error.empty()) return std::unexpected(l.error);
  return &l.library;
}

const DbusLibrary& libdbus() {
  const Loaded& l = loaded();
  if (!l.error.empty()) std::abort();  // only asked for by holders of what the library made
  return l.library;
}

}  // namespace scrivanta::platform
