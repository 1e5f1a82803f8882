#pragma once
// The libcurl URL handle the client parses a URL into once and then connects with.

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "scrivanta/platform/http/url.hpp"

namespace scrivanta::platform::http {

struct UrlFree {
  void operator()(CURLU* handle) const;
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

std::expected<UrlHandle, std::string> parse_url_handle(std::string_view text);
ParsedUrl describe(CURLU* handle);

}  // namespace scrivanta::platform::http
