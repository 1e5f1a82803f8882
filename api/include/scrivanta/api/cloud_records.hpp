#pragma once
// Two small records of the cloud service: one entry of the account's device list
// (GET /api/v1/devices, read from the answer's text) and one header of a request that
// parcelon.http.request sends on a client's behalf (read from the params' value).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::api {

namespace json = protocol::json;

// The texts are kept as the cloud sends them.
struct DeviceSummary {
  std::string id;
  std::string family;
  std::string serial;
  std::string display_name;
  std::string last_seen;
  bool operator==(const DeviceSummary&) const = default;
};
const json::Type& json_type(json::TypeTag<DeviceSummary>);

// The answer body: {"devices": [...]}, an empty list when the member is absent.
struct DeviceListEnvelope {
  std::vector<DeviceSummary> devices;
};
const json::Type& json_type(json::TypeTag<DeviceListEnvelope>);

// The list from the text of the "devices" value; errors carry the position.
std::expected<std::vector<DeviceSummary>, json::Error> device_summaries_from_text(std::string_view text);
// The list from the whole answer body.
std::expected<std::vector<DeviceSummary>, json::Error> account_devices_from_body(std::string_view body);

struct ParcelonHttpHeader {
  std::string name;
  std::string value;
  bool operator==(const ParcelonHttpHeader&) const = default;
};
const json::Type& json_type(json::TypeTag<ParcelonHttpHeader>);

std::expected<std::vector<ParcelonHttpHeader>, json::Error> headers_from_value(const json::Value& value);

}  // namespace scrivanta::api
