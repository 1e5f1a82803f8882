#pragma once
// The request layer: the stored session read for an authorised request (under the session pin),
// answers read under the body cap and turned into the cloud client error, the settings documents
// (GET with its ETag, PATCH with If-Match) with one refresh-and-retry after a 401, and the
// capability list.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/parcelon_client/capability_cache.hpp"
#include "scrivanta/parcelon_client/client.hpp"
#include "scrivanta/parcelon_client/error.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::parcelon_client {

// The session pair for a request: NotSignedIn without a session, SessionChanged when the task's
// pin names another generation, Credential when the keychain cannot be read.
boost::asio::awaitable<std::expected<token_store::SessionPair, Error>> bearer_for_request(ParcelonClient& client);

// The body as text, invalid UTF-8 replaced; a body cut at the cap is logged once.
std::string read_body_capped(const platform::http::Response& answer);
// A non-success answer as Conflict (412) or Http, with 200 characters of the body.
Error error_from_response(const platform::http::Response& answer);

struct Document {
  std::optional<std::string> etag;
  protocol::json::Value body;
};
std::expected<Document, Error> read_document_response(const platform::http::Response& answer);

boost::asio::awaitable<std::expected<Document, Error>> get_settings_document(ParcelonClient& client, std::string path);
boost::asio::awaitable<std::expected<Document, Error>> patch_settings_document(ParcelonClient& client, std::string path,
                                                                               std::string etag,
                                                                               protocol::json::Value body);

namespace capabilities {
boost::asio::awaitable<std::expected<CapabilitySet, Error>> fetch_capabilities(ParcelonClient& client);
std::optional<CapabilitySet> cached_capabilities(ParcelonClient& client);
void forget_capabilities(ParcelonClient& client);
}  // namespace capabilities

}  // namespace scrivanta::parcelon_client
