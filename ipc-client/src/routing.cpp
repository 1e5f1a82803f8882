/*
 * Sorts one inbound message text by its shape and delivers it. A frame with a non-null id is
 * treated as a response, read by read_response() and handed to the waiting call through Shared. A
 * frame without one must name a method and becomes a Notification in the queue. What fits neither
 * shape is logged and dropped, and the reader task goes on with the next message.
 */
#include "routing.hpp"

#include <string>

#include "log_target.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_client::detail {

namespace json = protocol::json;
using platform::LogLevel;

namespace {

void warn(std::string_view message, std::initializer_list<platform::LogField> fields) {
  platform::log_event(LogLevel::Warn, kLogTarget, message, fields);
}

// Lets a response spell out both members: a null `result` beside a filled `error` reads as a plain
// failure.
const json::Value* present(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace

std::expected<protocol::JsonRpcResponse, json::Error> read_response(const json::Value& frame) {
  const json::Object* object = frame.as_object();
  if (!object)
    return std::unexpected(json::messages::invalid_type(json::messages::found_seq, "struct JsonRpcResponse"));
  const json::Value* version = object->find("jsonrpc");
  if (!version) return std::unexpected(json::messages::missing_field("jsonrpc"));
  // Checks only that the member is text; the value itself is not kept or compared.
  SCRIVANTA_TRY(json::from_value<std::string>(*version));
  const json::Value* id = object->find("id");
  if (!id) return std::unexpected(json::messages::missing_field("id"));
  auto request_id = SCRIVANTA_TRY(json::from_value<protocol::RequestId>(*id));
  const json::Value* result = present(*object, "result");
  const json::Value* error = present(*object, "error");
  // Since null counts as absent, a response whose only outcome is a null `result` is refused here
  // too.
  if (!result && !error) {
    return std::unexpected(
        json::messages::custom("JSON-RPC response carries neither `result` nor `error`; exactly one is required"));
  }
  if (result && error) {
    return std::unexpected(
        json::messages::custom("JSON-RPC response carries both `result` and `error`; exactly one is required"));
  }
  if (result) return protocol::JsonRpcResponse::success(std::move(request_id), *result);
  auto read = SCRIVANTA_TRY(json::from_value<protocol::JsonRpcError>(*error));
  return protocol::JsonRpcResponse::failure(std::move(request_id), std::move(read));
}

void route_inbound(std::string_view text, Shared& shared, runtime::Sender<Notification>& notifications) {
  auto frame = json::parse(text);
  if (!frame) {
    warn("ipc: discarding unparseable inbound frame", {{"error", frame.error().text()}});
    return;
  }
  const json::Object* object = frame->as_object();
  const json::Value* id = object ? object->find("id") : nullptr;
  auto neither = [&] {
    warn("ipc: discarding frame that is neither a response to our request nor a notification",
         {{"id", id ? json::to_text(*id) : std::string("null")}});
  };
  // An array or a bare scalar leaves object null, and {} has nothing to route by.
  if (!object || object->empty()) return neither();

  // A null id counts as no id, so such a frame is still tried as a notification below.
  if (id && !id->is_null()) {
    // call_value() numbers its requests with integers from 1 up, so an id that is text, or a
    // number as_i64() has no value for, cannot belong to one of them.
    const auto number = id->is_number() ? id->as_i64() : std::nullopt;
    if (!number) return neither();
    auto response = read_response(*frame);
    if (!response) {
      warn("ipc: discarding malformed response frame", {{"id", *number}, {"error", response.error().text()}});
      // The call under this id wakes without an answer.
      shared.forget_pending(*number);
      // Nothing more to deliver: call_value() turns a slot that ended without a reply into "daemon
      // closed" instead of waiting out its timeout.
      return;
    }
    // False means that the id has no slot, because the call gave up or was answered before, or
    // that its receiver has gone.
    if (!shared.complete_pending(*number, std::move(*response))) {
      warn("ipc: discarding response nobody is waiting for (timed-out call?)", {{"id", *number}});
    }
    return;
  }

  if (!object->contains("method")) return neither();
  std::optional<std::string> subscription;
  // Taken from the raw frame. A subscription that is not text is treated as absent and does not
  // spoil the notification.
  if (const json::Value* member = object->find("subscription"); member && member->is_string()) {
    subscription = *member->as_string();
  }
  auto request = json::from_value<protocol::JsonRpcRequest>(*frame);
  if (!request) {
    warn("ipc: discarding malformed notification", {{"error", request.error().text()}});
    return;
  }
  // Absent params reach the consumer as JSON null.
  Notification notification{std::move(request->method), std::move(subscription),
                            request->params ? std::move(*request->params) : json::Value()};
  // A consumer that has gone loses what arrives after it; nobody is told.
  (void)notifications.try_send(std::move(notification));
}

}  // namespace scrivanta::ipc_client::detail
