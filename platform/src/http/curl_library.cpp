#include "curl_library.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace scrivanta::platform::http {

namespace {

// The soname of libcurl's ABI, the one the headers above describe.
constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
  CurlLibrary library{};
  std::string error;  // empty once loaded and initialised
};

std::string dl_error_text() {
  const char* text = dlerror();
  return text ? std::string(text) : std::string("unknown error");
}

Loaded load() {
  Loaded out;
  // RTLD_LOCAL: its symbols are reached only through the table, never bound by anyone else.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    out.error = fmt::format("libcurl could not be loaded ({}): {}", kSoname, dl_error_text());
    return out;
  }
  bool missing = false;
  const auto bind = [&]<typename F>(F& slot, const char* name) {
    if (missing) return;
    slot = reinterpret_cast<F>(dlsym(handle, name));
    if (!slot) {
      missing = true;
      out.error = fmt::format("libcurl could not be loaded ({}): {} not found", kSoname, name);
    }
  };
  CurlLibrary& l = out.library;
  bind(l.global_init, "curl_global_init");
  bind(l.easy_strerror, "curl_easy_strerror");
  bind(l.easy_init, "curl_easy_init");
  bind(l.easy_cleanup, "curl_easy_cleanup");
  bind(l.easy_setopt, "curl_easy_setopt");
  bind(l.easy_getinfo, "curl_easy_getinfo");
  bind(l.easy_perform, "curl_easy_perform");
  bind(l.multi_init, "curl_multi_init");
  bind(l.multi_cleanup, "curl_multi_cleanup");
  bind(l.multi_add_handle, "curl_multi_add_handle");
  bind(l.multi_remove_handle, "curl_multi_remove_handle");
  bind(l.multi_perform, "curl_multi_perform");
  bind(l.multi_info_read, "curl_multi_info_read");
  bind(l.multi_poll, "curl_multi_poll");
  bind(l.slist_append, "curl_slist_append");
  bind(l.slist_free_all, "curl_slist_free_all");
  bind(l.url, "curl_url");
  bind(l.url_cleanup, "curl_url_cleanup");
  bind(l.url_set, "curl_url_set");
  bind(l.url_get, "curl_url_get");
  bind(l.url_strerror, "curl_url_strerror");
  bind(l.free, "curl_free");
  if (missing) {
    dlclose(handle);
    return out;
  }
  // The handle stays open for the life of the process: handles and threads of the library may
  // outlive any one client.
  if (const CURLcode init = l.global_init(CURL_GLOBAL_DEFAULT); init != CURLE_OK) {
    out.error = fmt::format("libcurl not initialised: {}", l.easy_strerror(init));
  }
  return out;
}

const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> curl_library() {
  const Loaded& l = loaded();
  if (!l.error.empty()) return std::unexpected(l.error);
  return &l.library;
}

const CurlLibrary& loaded_curl_library() {
  const Loaded& l = loaded();
  if (!l.error.empty()) std::abort();  // only asked for handles the library made
  return l.library;
}

}  // namespace scrivanta::platform::http
