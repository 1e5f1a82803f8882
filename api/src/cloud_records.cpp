/*
 * Reads device lists and HTTP headers from JSON. Device lists come in two shapes, a bare array and
 * an object that wraps the array in "devices", and each shape has its own reader over the same
 * DeviceSummary description.
 */
#include "scrivanta/api/cloud_records.hpp"

#include "scrivanta/runtime/try.hpp"

namespace scrivanta::api {

const json::Type& json_type(json::TypeTag<DeviceSummary>) {
  using D = DeviceSummary;
  // Only id is not marked defaulted, so it is the one member an entry cannot do without.
  static const json::RecordType type = json::record<D>("DeviceSummary")
                                           .field("id", &D::id)
                                           .field("family", &D::family, json::defaulted)
                                           .field("serial", &D::serial, json::defaulted)
                                           .field("display_name", &D::display_name, json::defaulted)
                                           .field("last_seen", &D::last_seen, json::defaulted);
  return type;
}

const json::Type& json_type(json::TypeTag<DeviceListEnvelope>) {
  // The record is named "Envelope", shorter than the C++ type, so a search for one does not find
  // the other.
  static const json::RecordType type =
      json::record<DeviceListEnvelope>("Envelope").field("devices", &DeviceListEnvelope::devices, json::defaulted);
  return type;
}

std::expected<std::vector<DeviceSummary>, json::Error> device_summaries_from_text(std::string_view text) {
  return json::from_text<std::vector<DeviceSummary>>(text);
}

std::expected<std::vector<DeviceSummary>, json::Error> account_devices_from_body(std::string_view body) {
  // On a parse error SCRIVANTA_TRY returns that error from this function at once. The body
  // {"devices":[{"id":"a"}]} gives one summary with the id "a".
  auto envelope = SCRIVANTA_TRY(json::from_text<DeviceListEnvelope>(body));
  // A member of a local is not moved implicitly on return; without std::move the list would be
  // copied.
  return std::move(envelope.devices);
}

const json::Type& json_type(json::TypeTag<ParcelonHttpHeader>) {
  static const json::RecordType type = json::record<ParcelonHttpHeader>("ParcelonHttpHeader")
                                           .field("name", &ParcelonHttpHeader::name)
                                           .field("value", &ParcelonHttpHeader::value);
  return type;
}

// Headers are an array of name and value pairs, so their order is kept and a repeated name stays
// as separate entries.
std::expected<std::vector<ParcelonHttpHeader>, json::Error> headers_from_value(const json::Value& value) {
  return json::from_value<std::vector<ParcelonHttpHeader>>(value);
}

}  // namespace scrivanta::api
