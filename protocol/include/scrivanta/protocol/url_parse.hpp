#pragma once
// The one URL parse every decision on a URL is taken on: a URI whose path, after an authority, is
// empty or starts with "/". Boost.URL 1.81 accepts "ws://127.0.0.1.example.com/" as host 127.0.0.1
// with the path ".example.com/"; such a text is refused here, so the host judged is the host every
// other reader of the URL would see.

#include <optional>
#include <string_view>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace scrivanta::protocol {

inline std::optional<boost::urls::url_view> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') return std::nullopt;
  return *parsed;
}

}  // namespace scrivanta::protocol
