#pragma once

// Reading a wire request from the JSON text a developer writes in the endpoint explorer, in the
// same representation the answers are shown in (json_response.hpp): structs as objects named by
// their fields or as arrays in field order, unit variants as names, other variants as objects of
// one member named by the variant. The readers walk the type descriptions, so every described
// type is readable without code of its own; the text is read in one pass by the protocol's
// streaming JSON source.
//
//   auto req = deserialize_request_json<BleEnterPairingRequest>(R"({"slot_index": 2})");
//   auto bad = deserialize_request_json<BleEnterPairingRequest>("{}");
//   bad.error().text() == "missing field `slot_index` at line 1 column 2"
//
// Members a type does not have are passed over without building anything and without counting
// their nesting, iteratively, so no nesting depth reaches the call stack. Objects and arrays the
// reader does read are bounded to 128 levels ("recursion limit exceeded").

#include <expected>
#include <string_view>

#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/type_desc.hpp"
#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/json/source.hpp"

namespace korrin::wire {

using JsonError = scrivanta::protocol::json::Error;
using JsonStatus = scrivanta::protocol::json::Status;

// Reads the whole payload text as one value of `type` into `out` (a value of that type). On
// failure `out` may hold a partly read value, which callers discard.
JsonStatus read_request_json(const TypeDesc& type, std::string_view text, void* out);

// Reads the whole payload text as a new value of `type` (a named, described type).
std::expected<ErasedValue, JsonError> read_request_json(const TypeDesc& type, std::string_view text);

// Reads one value of `type` at the source's cursor and leaves the cursor behind it.
JsonStatus read_json(const TypeDesc& type, scrivanta::protocol::json::Source& in, void* out);

template <class T>
std::expected<T, JsonError> deserialize_request_json(std::string_view text) {
  T value{};
  if (auto s = read_request_json(describe_type<T>(), text, &value); !s) return std::unexpected(s.error());
  return value;
}

// The same for the request types without fields; the result carries no data.
template <class T>
std::expected<T, JsonError> deserialize_empty_request_json(std::string_view text) {
  return deserialize_request_json<T>(text);
}

template <class T>
std::expected<T, JsonError> deserialize_json(scrivanta::protocol::json::Source& in) {
  T value{};
  if (auto s = read_json(describe_type<T>(), in, &value); !s) return std::unexpected(s.error());
  return value;
}

// The request type the explorer reads from JSON for an endpoint; null for the endpoints whose
// requests are not written as JSON (Echo, Dfu, SerialNumber, the motor's Power, ...).
const TypeDesc* json_request_type(PrimaryEndpoint endpoint);
const TypeDesc* json_request_type(MotorEndpoint endpoint);

}  // namespace korrin::wire
