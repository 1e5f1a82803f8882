#pragma once
// The shared ways a handler ends: JSON-RPC error codes, params readers, the mapping of a failed
// device operation to an error with its application code, and small answer builders.
//
//   // -32602 "<method> params: <error>"
//   SCRIVANTA_CO_TRY(auto request, parse_params<UsbDriveRequest>(params, "device.usbDrive.get"));
//   co_return std::unexpected(device_error_to_rpc_fmt(error, "{} for {}", method, device_id));
//   co_return response_value_ok();                              // {"ok":true}

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "scrivanta/device_driver/operation_error.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::ipc_server::dispatcher {

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
inline constexpr std::int32_t kClientOutsideRange = -32001;
inline constexpr std::int32_t kDeveloperModeOff = -32003;
inline constexpr std::int32_t kMissingCapability = -32004;
inline constexpr std::int32_t kKeymapBusy = -32013;
inline constexpr std::int32_t kDraftPutUnconfirmed = -32030;
inline constexpr std::int32_t kDraftRefused = -32031;
inline constexpr std::int32_t kUnsupported = -32032;
inline constexpr std::int32_t kDraftChanged = -32033;

JsonRpcError rpc_error(std::int32_t code, std::string message, std::optional<json::Value> data = std::nullopt);

// -32602 "<method> params: <reader's error text>".
JsonRpcError params_error(std::string_view method, const json::Error& error);

// Reads the params as T (an object by member name, unknown members ignored, or an array by
// position, as T's JSON form declares). Null params fail like any other mismatch.
template <typename T>
std::expected<T, JsonRpcError> parse_params(const json::Value& params, std::string_view method) {
  auto read = json::from_value<T>(params);
  if (!read) return std::unexpected(params_error(method, read.error()));
  return std::move(*read);
}

// -32603 "serialize response: <text>".
JsonRpcError serialize_response_error(std::string_view text);

// ---- Failed device operations ----

// The kinds of refusal a drafting device reports, in the order of their index.
enum class DeviceRefusal : std::uint8_t {
  wire_locked,
  device_locked,
  open_in_editor,
  not_found,
  busy,
  unreadable,
  failed
};
std::string_view device_refusal_name(DeviceRefusal refusal);
// The name messages print: "WireLocked", "NotFound", ...
std::string_view device_refusal_text(DeviceRefusal refusal);

// A failed operation as the error mapping sees it: its concrete type, its display text and the
// members the data object needs. The device and drafting drivers build these from their errors.
struct OperationError {
  enum class Type : std::uint8_t { Unsupported, DraftChanged, KeymapBusy, DraftPutUnconfirmed, DraftRefused, Other };

  Type type = Type::Other;
  std::string display;                            // the error's own display text
  std::optional<std::string> slug;                // DraftChanged, DraftPutUnconfirmed
  DeviceRefusal refusal = DeviceRefusal::failed;  // DraftRefused
  std::string detail;                             // DraftPutUnconfirmed, DraftRefused

  static OperationError unsupported(std::string text);
  static OperationError draft_changed(std::string slug);
  static OperationError keymap_busy();
  static OperationError draft_put_unconfirmed(std::optional<std::string> slug, std::string detail);
  static OperationError draft_refused(std::string name, DeviceRefusal refusal, std::string detail);
  static OperationError other(std::string display);
  // A session operation's error as the drivers give it: its kind picks the type, its text is the
  // display text unchanged and its draft fields fill the members.
  static OperationError from_device(const device_driver::OperationError& error);
};

// {code by type, "<context>: <display>", data for the two draft types}.
JsonRpcError device_error_to_rpc(std::string_view context, const OperationError& error);
JsonRpcError device_error_to_rpc(std::string_view context, const device_driver::OperationError& error);

// -32602 "no such device: <device_id>", the answer for an id the device manager does not hold.
JsonRpcError no_such_device(std::string_view device_id);
// The device-error mapping with the context "<method> for <device_id>".
JsonRpcError device_operation_failed(std::string_view method, std::string_view device_id,
                                     const device_driver::OperationError& error);

template <typename... Args>
JsonRpcError device_error_to_rpc_fmt(const OperationError& error, fmt::format_string<Args...> context, Args&&... args) {
  return device_error_to_rpc(fmt::format(context, std::forward<Args>(args)...), error);
}

// ---- Answer builders ----

// {"ok":true}
HandlerResult response_value_ok();

struct ResolveOutcome {
  bool ok = false;
  bool pending = false;
  bool reconflicted = false;
};
// {"ok":..,"pending":..,"reconflicted":..}
HandlerResult response_value_resolve(ResolveOutcome outcome);

// ---- Params records read here ----

struct UsbDriveRequest {
  std::string device_id;
};
const json::Type& json_type(json::TypeTag<UsbDriveRequest>);
std::expected<UsbDriveRequest, JsonRpcError> parse_params_usb_drive(const json::Value& params, std::string_view method);

}  // namespace scrivanta::ipc_server::dispatcher

namespace scrivanta::ipc_server::subscription {

// {"subscription_id": id}
dispatcher::HandlerResult subscription_id_result(std::string subscription_id);

}  // namespace scrivanta::ipc_server::subscription

namespace scrivanta::ipc_server::rollback {

// A failed rollback restore, by kind.
struct RestoreError {
  enum class Kind : std::uint8_t {
    FirmwareUnsupported,  // the firmware refused the settings; `text` is the device's text
    KeymapBusy,
    Other,  // `text` is the rollback error's display text
  };
  Kind kind = Kind::Other;
  std::string text;
};

protocol::JsonRpcError restore_error_to_rpc(const RestoreError& error, std::string_view method,
                                            std::string_view device_id);

}  // namespace scrivanta::ipc_server::rollback
