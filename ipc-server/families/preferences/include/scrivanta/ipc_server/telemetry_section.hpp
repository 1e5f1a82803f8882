#pragma once
// The telemetry consent as a section of the account's settings sync: the value is the consent as
// a JSON object {"crash_reports", "usage_telemetry"}. The sync takes its own snapshot through
// refresh_telemetry_consent; these are the section's other three operations.
//
//   auto value = normalize_telemetry_value(incoming);          // or the reader's message
//   auto keep_local = co_await apply_telemetry_value(service, account, base);
//   // false: the account's consent is now recorded here; true: the local one stands

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/preferences_service.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::ipc_server::preferences {

namespace json = protocol::json;

// The value read as a consent (an object, or a two-element array) and written back as the object
// with crash_reports then usage_telemetry; a value that does not read fails with the reader's
// message.
std::expected<json::Value, std::string> normalize_telemetry_value(const json::Value& value);

// Both off: nothing leaves the machine before the user says so.
json::Value default_telemetry_value();

// Records the account's consent only when the local one has not moved since the last agreement
// (`base`): both absent, or both present and equal. The answer is false when the account's consent
// replaced the local one, true when the local one stands (it changed since the base, or the file's
// consent changed while this ran). A value that does not read, or a failed update, is the error.
asio::awaitable<std::expected<bool, std::string>> apply_telemetry_value(std::shared_ptr<PreferencesService> service,
                                                                        json::Value account,
                                                                        std::optional<json::Value> base);

}  // namespace scrivanta::ipc_server::preferences
