#pragma once
// The JSON-RPC 2.0 envelope of the local API: requests, responses, errors and notifications,
// with the request id and their exact JSON forms.
//
//   auto request = read_request(text);          // -> JsonRpcRequest, or the reader's error
//   JsonRpcResponse answer{*request->id, json::Value::object({{"ok", true}})};
//   std::string out = write_response(answer);   // {"jsonrpc":"2.0","id":1,"result":{"ok":true}}
//
// Writing is compact with no white space; the envelope's own members keep their declared order,
// while objects inside result, error data and params come out in byte order of their keys (they
// are json::Value objects).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::protocol {

// A request id: a signed 64-bit number, a text, or null. Echoed in the form it came in.
struct RequestId : std::variant<std::int64_t, std::string, std::monostate> {
  using variant::variant;
  RequestId() : variant(std::monostate{}) {}

  static RequestId null() { return RequestId(std::monostate{}); }
  bool is_null() const { return std::holds_alternative<std::monostate>(*this); }
  friend bool operator==(const RequestId&, const RequestId&) = default;
};
const json::Type& json_type(json::TypeTag<RequestId>);

// Appends the id's written form: decimal digits, a JSON string, or null.
void append_request_id(std::string& out, const RequestId& id);

struct JsonRpcRequest {
  std::string jsonrpc;
  std::optional<RequestId> id;  // absent and null both mean "no id"
  std::string method;
  std::optional<json::Value> params;  // absent and null both mean "no params"
  std::optional<std::string> trace;   // absent and null both mean "no trace"
};
const json::Type& json_type(json::TypeTag<JsonRpcRequest>);

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<json::Value> data;  // left out of the written form when absent

  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};
const json::Type& json_type(json::TypeTag<JsonRpcError>);

// An answer: the id (null when the message yields none) and exactly one of a result or an error.
struct JsonRpcResponse {
  RequestId id;
  std::variant<json::Value, JsonRpcError> outcome;

  static JsonRpcResponse success(RequestId id, json::Value result) { return {std::move(id), std::move(result)}; }
  static JsonRpcResponse failure(RequestId id, JsonRpcError error) { return {std::move(id), std::move(error)}; }

  bool is_error() const { return std::holds_alternative<JsonRpcError>(outcome); }
  const json::Value* result() const { return std::get_if<json::Value>(&outcome); }
  const JsonRpcError* error() const { return std::get_if<JsonRpcError>(&outcome); }
};

// A server-to-client message without id: `<topic>.event` for a subscription, whose id travels as
// the member "subscription" after the params.
struct JsonRpcNotification {
  std::string method;
  std::optional<std::string> subscription;
  json::Value params;
};

// Reads one request from message text: an object (keys in any order, unknown keys skipped, a
// repeated key refused) or the positional array [jsonrpc, id, method, params, trace] of three to
// five elements. White space may surround the value; nothing else may follow it. The params'
// tree is held to the messages' budget (json/tree_budget.hpp): a text whose values would take
// more fails as it is read, before the rest of its tree is built.
std::expected<JsonRpcRequest, json::Error> read_request(std::string_view text);

// Reads a response as clients receive it: jsonrpc, id and exactly one of result and error.
std::expected<JsonRpcResponse, json::Error> read_response(std::string_view text);

// {"jsonrpc":"2.0","id":...,"result":...} or {"jsonrpc":"2.0","id":...,"error":{"code":..,
// "message":..[,"data":..]}}.
std::string write_response(const JsonRpcResponse& response);
// {"jsonrpc":"2.0","id":...,"result":<result_text>}: a success whose result is already written
// (compact JSON text, e.g. a record's members in their declared order), put in as it stands.
std::string write_result_text(const RequestId& id, std::string_view result_text);
void append_error_object(std::string& out, const JsonRpcError& error);

// {"jsonrpc":"2.0","id":..,"method":..,"params":..[,"trace":..]}; an absent id and absent params
// are written as null.
std::string write_request(const JsonRpcRequest& request);

// {"jsonrpc":"2.0","method":..,"params":..[,"subscription":..]}.
std::string write_notification(const JsonRpcNotification& notification);

}  // namespace scrivanta::protocol
