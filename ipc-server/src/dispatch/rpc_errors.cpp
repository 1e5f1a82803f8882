/*
 * Turns failures of requests, device operations and restores into JSON-RPC errors, and builds a
 * few small results. A driver error is first converted to this layer's OperationError, whose type
 * then decides the RPC code and whether structured data goes with the message. Restore errors for
 * unsupported firmware or a busy keymap take that same last step, so they carry the same codes as
 * device errors.
 */
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/protocol/echo.hpp"

#include <array>

namespace scrivanta::ipc_server::dispatcher {

JsonRpcError rpc_error(std::int32_t code, std::string message, std::optional<json::Value> data) {
  return JsonRpcError{code, std::move(message), std::move(data)};
}

JsonRpcError params_error(std::string_view method, const json::Error& error) {
  return rpc_error(kInvalidParams, fmt::format("{} params: {}", method, error.text()));
}

JsonRpcError serialize_response_error(std::string_view text) {
  return rpc_error(kInternalError, fmt::format("serialize response: {}", text));
}

// These spellings go into the error's data. The enum value is the index, so the order must follow
// the enum; a value past the table reads as "failed".
std::string_view device_refusal_name(DeviceRefusal refusal) {
  static constexpr std::array<std::string_view, 7> kNames{"wire_locked", "device_locked", "open_in_editor", "not_found",
                                                          "busy",        "unreadable",    "failed"};
  const auto index = static_cast<std::size_t>(refusal);
  return index < kNames.size() ? kNames[index] : "failed";
}

// The spellings used in message text. This table must keep the same order as the one above: index
// 0 is "wire_locked" there and "WireLocked" here.
std::string_view device_refusal_text(DeviceRefusal refusal) {
  static constexpr std::array<std::string_view, 7> kTexts{"WireLocked", "DeviceLocked", "OpenInEditor", "NotFound",
                                                          "Busy",       "Unreadable",   "Failed"};
  const auto index = static_cast<std::size_t>(refusal);
  return index < kTexts.size() ? kTexts[index] : "Failed";
}

OperationError OperationError::unsupported(std::string text) {
  // The refusal is a filler for types other than DraftRefused; device_error_to_rpc does not read
  // it for them.
  return {Type::Unsupported, std::move(text), std::nullopt, DeviceRefusal::failed, {}};
}
OperationError OperationError::draft_changed(std::string slug) {
  // Built before the return statement moves the slug away.
  std::string display = "draft " + slug + " changed on the device while it was read";
  return {Type::DraftChanged, std::move(display), std::move(slug), DeviceRefusal::failed, {}};
}
OperationError OperationError::keymap_busy() {
  return {Type::KeymapBusy,
          "another change to this keyboard's keymap is still running; try again once it has ended",
          std::nullopt,
          DeviceRefusal::failed,
          {}};
}
// Kept apart from an ordinary failure because the draft may have been saved. The slug is optional,
// and the detail is stored as well as shown in the message.
OperationError OperationError::draft_put_unconfirmed(std::optional<std::string> slug, std::string detail) {
  std::string display =
      "the device did not confirm the draft write, so it may or may not have been saved (" + detail + ")";
  return {Type::DraftPutUnconfirmed, std::move(display), std::move(slug), DeviceRefusal::failed, std::move(detail)};
}
// Name "x", refusal busy and detail "retry" give "draft x refused (Busy): retry"; an empty detail
// drops the colon and what follows. The name appears in the text alone, and the slug stays unset.
OperationError OperationError::draft_refused(std::string name, DeviceRefusal refusal, std::string detail) {
  std::string display = "draft " + name + " refused (" + std::string(device_refusal_text(refusal)) + ")";
  if (!detail.empty()) display += ": " + detail;
  return {Type::DraftRefused, std::move(display), std::nullopt, refusal, std::move(detail)};
}
OperationError OperationError::other(std::string display) {
  return {Type::Other, std::move(display), std::nullopt, DeviceRefusal::failed, {}};
}

// Keeps the driver's own text as the display, so the wording built by the draft factories above is
// not used on this path.
OperationError OperationError::from_device(const device_driver::OperationError& error) {
  using Kind = device_driver::OperationErrorKind;
  switch (error.kind) {
    case Kind::Unsupported: return unsupported(error.text);
    case Kind::DraftChanged: return {Type::DraftChanged, error.text, error.draft.slug, DeviceRefusal::failed, {}};
    case Kind::DraftWriteUnconfirmed:
      return {Type::DraftPutUnconfirmed, error.text, error.draft.slug, DeviceRefusal::failed, error.draft.detail};
    case Kind::DraftRefused: {
      // The driver reports the refusal as a raw number. The range test relies on failed being the
      // highest enumerator: if that is 6, a 9 is turned into failed instead of an invalid enum
      // value.
      const auto refusal = error.draft.refusal <= static_cast<std::uint8_t>(DeviceRefusal::failed)
                               ? static_cast<DeviceRefusal>(error.draft.refusal)
                               : DeviceRefusal::failed;
      return {Type::DraftRefused, error.text, std::nullopt, refusal, error.draft.detail};
    }
    // These kinds keep their text but lose their identity, and reach the client as an internal
    // error. Listing them without a default lets a compiler that checks enum switches point out a
    // newly added kind.
    case Kind::UsbAccessDenied:
    case Kind::UsbDriveInUse:
    case Kind::Message:
    case Kind::Device: break;
  }
  return other(error.text);
}

JsonRpcError device_error_to_rpc(std::string_view context, const device_driver::OperationError& error) {
  return device_error_to_rpc(context, OperationError::from_device(error));
}

JsonRpcError no_such_device(std::string_view device_id) {
  // The id is passed through protocol::echoed before it enters the message, as in the other errors
  // here that quote a device id.
  return rpc_error(kInvalidParams, fmt::format("no such device: {}", protocol::echoed(device_id)));
}

JsonRpcError device_operation_failed(std::string_view method, std::string_view device_id,
                                     const device_driver::OperationError& error) {
  return device_error_to_rpc(fmt::format("{} for {}", method, protocol::echoed(device_id)), error);
}

// The last step for device errors: the context and the display text form the message, and the type
// picks the code. Context "m for d" with display "busy" gives "m for d: busy".
JsonRpcError device_error_to_rpc(std::string_view context, const OperationError& error) {
  std::string message = fmt::format("{}: {}", context, error.display);
  switch (error.type) {
    case OperationError::Type::Unsupported: return rpc_error(kUnsupported, std::move(message));
    case OperationError::Type::DraftChanged: return rpc_error(kDraftChanged, std::move(message));
    case OperationError::Type::KeymapBusy: return rpc_error(kKeymapBusy, std::move(message));
    case OperationError::Type::DraftPutUnconfirmed: {
      // An unknown slug is sent as an empty JSON value, so the client finds the key in either
      // case.
      json::Value data = json::Value::object({{"slug", error.slug ? json::Value(*error.slug) : json::Value()}});
      return rpc_error(kDraftPutUnconfirmed, std::move(message), std::move(data));
    }
    case OperationError::Type::DraftRefused: {
      // Gives the client the refusal and detail as separate fields, so it need not parse them out
      // of the message.
      json::Value data = json::Value::object(
          {{"refusal", json::Value(device_refusal_name(error.refusal))}, {"detail", json::Value(error.detail)}});
      return rpc_error(kDraftRefused, std::move(message), std::move(data));
    }
    case OperationError::Type::Other: break;
  }
  return rpc_error(kInternalError, std::move(message));
}

HandlerResult response_value_ok() { return json::Value::object({{"ok", true}}); }

// An outcome whose ok is false is still returned as a successful RPC result, so the caller has to
// look at the fields.
HandlerResult response_value_resolve(ResolveOutcome outcome) {
  return json::Value::object(
      {{"ok", outcome.ok}, {"pending", outcome.pending}, {"reconflicted", outcome.reconflicted}});
}

// The type is a function-local static, built on the first call, so the returned reference stays
// valid afterwards.
const json::Type& json_type(json::TypeTag<UsbDriveRequest>) {
  static const json::RecordType type =
      json::record<UsbDriveRequest>("UsbDriveRequest").field("device_id", &UsbDriveRequest::device_id);
  return type;
}

std::expected<UsbDriveRequest, JsonRpcError> parse_params_usb_drive(const json::Value& params,
                                                                    std::string_view method) {
  return parse_params<UsbDriveRequest>(params, method);
}

}  // namespace scrivanta::ipc_server::dispatcher

namespace scrivanta::ipc_server::subscription {

dispatcher::HandlerResult subscription_id_result(std::string subscription_id) {
  return protocol::json::Value::object({{"subscription_id", protocol::json::Value(std::move(subscription_id))}});
}

}  // namespace scrivanta::ipc_server::subscription

namespace scrivanta::ipc_server::rollback {

// Builds the same "method for device" context as device_operation_failed, so both kinds of failure
// read alike.
protocol::JsonRpcError restore_error_to_rpc(const RestoreError& error, std::string_view method,
                                            std::string_view device_id) {
  using dispatcher::OperationError;
  const std::string context = fmt::format("{} for {}", method, protocol::echoed(device_id));
  switch (error.kind) {
    case RestoreError::Kind::FirmwareUnsupported:
      return dispatcher::device_error_to_rpc(context, OperationError::unsupported(error.text));
    // The busy case replaces the restore error's own text with the fixed wording of keymap_busy;
    // the other cases keep error.text.
    case RestoreError::Kind::KeymapBusy: return dispatcher::device_error_to_rpc(context, OperationError::keymap_busy());
    case RestoreError::Kind::Other: break;
  }
  // Reached for Other and for a kind that matches no case.
  return dispatcher::rpc_error(dispatcher::kInternalError, fmt::format("{}: {}", context, error.text));
}

}  // namespace scrivanta::ipc_server::rollback
