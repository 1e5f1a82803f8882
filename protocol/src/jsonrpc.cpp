#include "scrivanta/protocol/jsonrpc.hpp"

#include <charconv>

#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::protocol {

namespace {

const json::Type& request_id_type() {
  static const auto type = json::untagged<RequestId>("RequestId")
                               .variant<std::int64_t>("Number")
                               .variant<std::string>("Text")
                               .variant<std::monostate>("Null");
  return type;
}

constexpr std::size_t kAnswerReserve = 128;

}  // namespace

const json::Type& json_type(json::TypeTag<RequestId>) { return request_id_type(); }

void append_request_id(std::string& out, const RequestId& id) {
  if (const auto* n = std::get_if<std::int64_t>(&id)) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *n);
    (void)ec;
    out.append(digits, end);
  } else if (const auto* s = std::get_if<std::string>(&id)) {
    json::append_quoted(out, *s);
  } else {
    out += "null";
  }
}

const json::Type& json_type(json::TypeTag<JsonRpcRequest>) {
  // id, params and trace may be left off: missing or null is "none", and in the positional form
  // they may be left off the end.
  static const json::RecordType type = json::record<JsonRpcRequest>("JsonRpcRequest")
                                           .field("jsonrpc", &JsonRpcRequest::jsonrpc)
                                           .field("id", &JsonRpcRequest::id, json::defaulted)
                                           .field("method", &JsonRpcRequest::method)
                                           .field("params", &JsonRpcRequest::params, json::defaulted)
                                           .field("trace", &JsonRpcRequest::trace, json::defaulted);
  return type;
}

const json::Type& json_type(json::TypeTag<JsonRpcError>) {
  static const json::RecordType type =
      json::record<JsonRpcError>("JsonRpcError")
          .field("code", &JsonRpcError::code)
          .field("message", &JsonRpcError::message)
          .field("data", &JsonRpcError::data, {.presence = json::Presence::defaulted, .omit = json::Omit::when_absent});
  return type;
}

std::expected<JsonRpcRequest, json::Error> read_request(std::string_view text) {
  return json::from_text<JsonRpcRequest>(text);
}

std::expected<JsonRpcResponse, json::Error> read_response(std::string_view text) {
  const json::Value parsed = SCRIVANTA_TRY(json::parse(text));
  const json::Object* object = parsed.as_object();
  if (!object) return std::unexpected(json::messages::custom("a response must be a JSON object"));
  const json::Value* version = object->find("jsonrpc");
  if (!version) return std::unexpected(json::messages::missing_field("jsonrpc"));
  if (!version->is_string() || *version->as_string() != "2.0") {
    return std::unexpected(json::messages::custom("jsonrpc field must be \"2.0\""));
  }
  JsonRpcResponse response;
  if (const json::Value* id = object->find("id")) {
    response.id = SCRIVANTA_TRY(json::from_value<RequestId>(*id));
  }
  const json::Value* result = object->find("result");
  const json::Value* error = object->find("error");
  if ((result != nullptr) == (error != nullptr)) {
    return std::unexpected(json::messages::custom("a response must hold exactly one of `result` and `error`"));
  }
  if (result) {
    response.outcome = *result;
  } else {
    response.outcome = SCRIVANTA_TRY(json::from_value<JsonRpcError>(*error));
  }
  return response;
}

void append_error_object(std::string& out, const JsonRpcError& error) {
  out += "{\"code\":";
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, error.code);
  (void)ec;
  out.append(digits, end);
  out += ",\"message\":";
  json::append_quoted(out, error.message);
  if (error.data) {
    out += ",\"data\":";
    json::append_text(out, *error.data);
  }
  out += '}';
}

namespace {
void begin_response(std::string& out, const RequestId& id) {
  out.reserve(kAnswerReserve);
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  append_request_id(out, id);
}
}  // namespace

std::string write_result_text(const RequestId& id, std::string_view result_text) {
  std::string out;
  begin_response(out, id);
  out += ",\"result\":";
  out += result_text;
  out += '}';
  return out;
}

std::string write_response(const JsonRpcResponse& response) {
  std::string out;
  begin_response(out, response.id);
  if (const auto* result = response.result()) {
    out += ",\"result\":";
    json::append_text(out, *result);
  } else {
    out += ",\"error\":";
    append_error_object(out, *response.error());
  }
  out += '}';
  return out;
}

std::string write_request(const JsonRpcRequest& request) {
  std::string out;
  out.reserve(kAnswerReserve);
  out += "{\"jsonrpc\":";
  json::append_quoted(out, request.jsonrpc.empty() ? std::string_view("2.0") : std::string_view(request.jsonrpc));
  out += ",\"id\":";
  if (request.id) {
    append_request_id(out, *request.id);
  } else {
    out += "null";
  }
  out += ",\"method\":";
  json::append_quoted(out, request.method);
  out += ",\"params\":";
  if (request.params) {
    json::append_text(out, *request.params);
  } else {
    out += "null";
  }
  if (request.trace) {
    out += ",\"trace\":";
    json::append_quoted(out, *request.trace);
  }
  out += '}';
  return out;
}

std::string write_notification(const JsonRpcNotification& notification) {
  std::string out;
  out.reserve(kAnswerReserve);
  out += "{\"jsonrpc\":\"2.0\",\"method\":";
  json::append_quoted(out, notification.method);
  out += ",\"params\":";
  json::append_text(out, notification.params);
  if (notification.subscription) {
    out += ",\"subscription\":";
    json::append_quoted(out, *notification.subscription);
  }
  out += '}';
  return out;
}

}  // namespace scrivanta::protocol
