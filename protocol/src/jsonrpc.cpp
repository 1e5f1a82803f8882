#include "scrivanta/protocol/jsonrpc.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "json/lexer.hpp"
#include "json/number_text.hpp"
#include "json/value_parser.hpp"
#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/tree_budget.hpp"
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

namespace {

// A member name or a text value: taken in place when it is plain ASCII (nearly always), read
// by the lexer's full string reader (escapes, UTF-8) otherwise. `scratch` holds what the full
// reader made.
bool read_text(json::detail::Lexer& lx, std::string& scratch, std::string_view& out, json::Error& err) {
  if (lx.plain_ascii_string(out)) return true;
  if (!lx.parse_string(scratch, err)) return false;
  out = scratch;
  return true;
}

// A non-negative id of up to 18 digits that the JSON grammar allows (no leading zero), read in
// place; false, with the cursor unmoved, for anything else, which the number scanner decides.
bool read_small_id(json::detail::Lexer& lx, std::int64_t& out) {
  constexpr std::size_t kMostDigits = 18;  // below 2^63 whatever they are
  const char* p = lx.data() + lx.index();
  const std::size_t left = lx.size() - lx.index();
  std::size_t n = 0;
  std::uint64_t value = 0;  // nineteen digits fit, so the digit that makes one too many is safe
  while (n < left && n <= kMostDigits && p[n] >= '0' && p[n] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(p[n] - '0');
    ++n;
  }
  if (n == 0 || n > kMostDigits || (p[0] == '0' && n > 1)) return false;
  if (n < left && (p[n] == '.' || p[n] == 'e' || p[n] == 'E')) return false;
  lx.seek(lx.index() + n);
  out = static_cast<std::int64_t>(value);
  return true;
}

// The request as nearly every client sends it, read in one pass straight into its members: an
// object of the five known members, each at most once, with strings, an integer or null id and
// any params. Whatever else the text holds (the positional form, an unknown member, a value of
// another kind, a syntax fault anywhere) makes it give up, and the typed reader reads the text
// again: that reader alone gives every refusal and its text, so both roads answer alike.
bool read_plain_request(std::string_view text, JsonRpcRequest& out, std::optional<json::Error>& refused) {
  using json::detail::Lexer;
  enum Member : unsigned { kJsonrpc = 1, kId = 2, kMethod = 4, kParams = 8, kTrace = 16 };
  Lexer lx(text);
  if (lx.skip_ws() != '{') return false;
  lx.eat();
  // The envelope is one level of the nesting bound the params are read under.
  --lx.depth_left;
  json::Error err;
  std::string scratch;
  std::string_view found;
  unsigned seen = 0;
  auto read_string = [&](std::string& into) {
    if (lx.skip_ws() != '"') return false;
    lx.eat();
    if (!read_text(lx, scratch, found, err)) return false;
    into.assign(found);
    return true;
  };
  auto read_null = [&] {
    lx.eat();
    return lx.parse_ident("ull", err);
  };
  int c = lx.skip_ws();
  if (c != '}') {
    for (;;) {
      if (c != '"') return false;
      lx.eat();
      if (!read_text(lx, scratch, found, err)) return false;
      if (lx.skip_ws() != ':') return false;
      lx.eat();
      Member member;
      if (found == "jsonrpc") {
        member = kJsonrpc;
      } else if (found == "id") {
        member = kId;
      } else if (found == "method") {
        member = kMethod;
      } else if (found == "params") {
        member = kParams;
      } else if (found == "trace") {
        member = kTrace;
      } else {
        return false;
      }
      if ((seen & member) != 0) return false;
      seen |= member;
      c = lx.skip_ws();
      switch (member) {
        case kJsonrpc:
          if (!read_string(out.jsonrpc)) return false;
          break;
        case kMethod:
          if (!read_string(out.method)) return false;
          break;
        case kTrace:
          if (c == 'n') {
            if (!read_null()) return false;
          } else if (!read_string(out.trace.emplace())) {
            return false;
          }
          break;
        case kId:
          if (c == 'n') {
            if (!read_null()) return false;
          } else if (c == '"') {
            if (!read_string(out.id.emplace().emplace<std::string>())) return false;
          } else if (std::int64_t small = 0; c >= '0' && c <= '9' && read_small_id(lx, small)) {
            out.id.emplace(small);
          } else if (c == '-' || (c >= '0' && c <= '9')) {
            json::detail::NumberToken number;
            if (!lx.scan_number(number, err) || !number.integer_syntax) return false;
            if (number.text[0] == '-') {
              const auto value = json::detail::parse_i64_text(number.text);
              if (!value) return false;
              out.id.emplace(*value);
            } else {
              const auto value = json::detail::parse_u64_text(number.text);
              if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return false;
              }
              out.id.emplace(static_cast<std::int64_t>(*value));
            }
          } else {
            return false;
          }
          break;
        case kParams:
          if (c == 'n') {
            if (!read_null()) return false;
          } else if (!json::detail::parse_value_tree(lx, out.params.emplace(), err)) {
            // Too large a tree is too large whichever reader reads it: the text is not read again.
            if (lx.over_budget) refused = std::move(err);
            return false;
          }
          break;
      }
      c = lx.skip_ws();
      if (c == '}') break;
      if (c != ',') return false;
      lx.eat();
      c = lx.skip_ws();
    }
  }
  lx.eat();
  return lx.skip_ws() < 0 && (seen & kJsonrpc) != 0 && (seen & kMethod) != 0;
}

}  // namespace

std::expected<JsonRpcRequest, json::Error> read_request(std::string_view text) {
  const json::TreeBudgetScope budget(json::kMessageTreeBudget);
  std::expected<JsonRpcRequest, json::Error> request(std::in_place);
  std::optional<json::Error> refused;
  if (read_plain_request(text, *request, refused)) return request;
  if (refused) return std::unexpected(std::move(*refused));
  request = json::from_text<JsonRpcRequest>(text);
  return request;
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
  char digits[24];
  std::string_view id_text;
  if (const auto* n = std::get_if<std::int64_t>(&id)) {
    id_text = std::string_view(digits, std::to_chars(digits, digits + sizeof digits, *n).ptr);
  } else if (std::holds_alternative<std::monostate>(id)) {
    id_text = "null";
  } else {
    std::string out;
    begin_response(out, id);
    out += ",\"result\":";
    out += result_text;
    out += '}';
    return out;
  }
  // A number or null for the id (nearly every answer): the answer is put together in one step,
  // in one allocation of its own size.
  constexpr std::string_view kHead = "{\"jsonrpc\":\"2.0\",\"id\":";
  constexpr std::string_view kResult = ",\"result\":";
  const std::size_t size = kHead.size() + id_text.size() + kResult.size() + result_text.size() + 1;
  std::string out;
  // The size is worked out here: libstdc++ 12 hands the callback the grown capacity instead.
  out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    // The fixed parts are copies of a known size, which the compiler writes out in place.
    char* w = buf;
    std::memcpy(w, kHead.data(), kHead.size());
    w += kHead.size();
    std::memcpy(w, id_text.data(), id_text.size());
    w += id_text.size();
    std::memcpy(w, kResult.data(), kResult.size());
    w += kResult.size();
    if (!result_text.empty()) std::memcpy(w, result_text.data(), result_text.size());
    w[result_text.size()] = '}';
    return size;
  });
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
