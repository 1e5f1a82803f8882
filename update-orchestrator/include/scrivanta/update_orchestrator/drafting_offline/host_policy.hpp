#pragma once
// The one policy every URL of the offline update passes before it is contacted: https on one of
// the maker's two update domains, no credentials. A developer switch also admits plain http on
// the literal loopback addresses. Refusals are DownloadError::Fetch values whose texts quote
// the URL in its loggable form (no credentials, query or fragment; file tokens masked).

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "scrivanta/update_orchestrator/download.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

// The two update domains. A host is inside when it equals one of them or ends with "." and one
// of them, compared on the parsed, lower-cased host text; an IP address never is.
struct UpdateHosts {
  std::array<std::string, 2> domains;
};
// The maker's domains; the built-in release-server bases lie under the first.
const UpdateHosts& builtin_update_hosts();

bool host_inside(std::string_view host, const UpdateHosts& hosts);

// With `dev_loopback`, plain http on "127.0.0.1" or "[::1]" (any port and path, no credentials)
// passes; everything else goes through check_update_host_url.
std::expected<void, download::DownloadError> check_url_policy(bool dev_loopback, std::string_view url,
                                                              const UpdateHosts& hosts = builtin_update_hosts());

// "invalid URL: {}", "refusing non-HTTPS URL: {}", "refusing URL outside the update hosts: {}",
// "refusing URL with credentials".
std::expected<void, download::DownloadError> check_update_host_url(std::string_view url,
                                                                   const UpdateHosts& hosts = builtin_update_hosts());

// scheme://host[:port]/path, the path pieces after a "files" piece written as "<token>".
std::string loggable_url(const boost::urls::url_view& url);

// The redirect rule of the download client: with five URLs of the chain requested already, "too
// many redirects"; a target the URL policy refuses, "redirect outside the update hosts".
// `requested` holds the URLs requested in this chain, the first request's first.
std::expected<void, std::string> redirect_decision(bool dev_loopback, std::span<const std::string> requested,
                                                   std::string_view next,
                                                   const UpdateHosts& hosts = builtin_update_hosts());

}  // namespace scrivanta::update_orchestrator::drafting_offline
