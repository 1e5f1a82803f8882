#include "scrivanta/ipc_server/device_action_params.hpp"

#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/protocol/json/messages.hpp"

namespace scrivanta::ipc_server::actions {

namespace {

namespace json = protocol::json;
namespace messages = json::messages;

constexpr std::string_view kRecord = "struct DeviceActionParams";

// The offending value in the reader's words; a number shows its value, as the text reader does.
std::string found_text(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null: return std::string(messages::found_unit);
    case json::Kind::boolean: return messages::found_bool(*value.as_bool());
    case json::Kind::number: {
      const json::Number& number = *value.as_number();
      if (auto u = number.as_u64()) return messages::found_unsigned(*u);
      if (auto i = number.as_i64()) return messages::found_signed(*i);
      return messages::found_float(number.as_f64());
    }
    case json::Kind::string: return messages::found_string(*value.as_string());
    case json::Kind::array: return std::string(messages::found_seq);
    case json::Kind::object: return std::string(messages::found_map);
  }
  return std::string(messages::found_unit);
}

protocol::JsonRpcError refusal(const json::Error& error) { return dispatcher::params_error("device-action", error); }

// The device id member: text or null.
std::expected<DeviceActionParams, protocol::JsonRpcError> from_member(const json::Value& member) {
  if (member.is_null()) return DeviceActionParams{};
  if (const std::string* text = member.as_string()) return DeviceActionParams{*text};
  return std::unexpected(refusal(messages::invalid_type(found_text(member), "a string")));
}

}  // namespace

std::expected<DeviceActionParams, protocol::JsonRpcError> DeviceActionParams::deserialize(const json::Value& params) {
  switch (params.kind()) {
    case json::Kind::null: return DeviceActionParams{};
    case json::Kind::object: {
      const json::Value* member = params.as_object()->find("device_id");
      if (member == nullptr) return DeviceActionParams{};
      return from_member(*member);
    }
    case json::Kind::array: {
      const json::Array& items = *params.as_array();
      if (items.empty()) return DeviceActionParams{};
      if (items.size() > 1) {
        return std::unexpected(refusal(messages::invalid_length(items.size(), "fewer elements in array")));
      }
      return from_member(items.front());
    }
    default: return std::unexpected(refusal(messages::invalid_type(found_text(params), kRecord)));
  }
}

}  // namespace scrivanta::ipc_server::actions
