#pragma once
// libcurl, loaded on the first outbound request or URL parse instead of at process start: the
// library and what it pulls in (TLS, Kerberos, LDAP, ...) cost a service that never goes online
// some tens of shared objects, their relocations and their pages. Only the functions below are
// used; each keeps the exact type its header declares.

#include <curl/curl.h>

#include <expected>
#include <string>

namespace scrivanta::platform::http {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// The library, loaded and initialised on the first call (once per process, whichever thread
// asks); every later call answers the same. The error is a sentence naming what failed and why.
std::expected<const CurlLibrary*, std::string> curl_library();

// The library once curl_library() has answered it: for callbacks and handle deleters, which run
// only for handles the library made.
const CurlLibrary& loaded_curl_library();

}  // namespace scrivanta::platform::http
