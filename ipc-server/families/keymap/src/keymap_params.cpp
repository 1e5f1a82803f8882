#include "scrivanta/ipc_server/keymap_params.hpp"

#include <fmt/format.h>

#include "scrivanta/ipc_server/client_device_id.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/protocol/echo.hpp"

namespace scrivanta::ipc_server::keymap {

namespace json = protocol::json;

const json::Type& json_type(json::TypeTag<KeymapGetRequest>) {
  static const json::RecordType type =
      json::record<KeymapGetRequest>("KeymapGetRequest").field("device_id", &KeymapGetRequest::device_id);
  return type;
}

const json::Type& json_type(json::TypeTag<KeymapSetRequest>) {
  static const json::RecordType type =
      json::record<KeymapSetRequest>("KeymapSetRequest")
          .field("device_id", &KeymapSetRequest::device_id)
          .field("keymap", &KeymapSetRequest::keymap)
          .field("expected_version", &KeymapSetRequest::expected_version, json::defaulted);
  return type;
}

const json::Type& json_type(json::TypeTag<KeymapImportReviewRequest>) {
  static const json::RecordType type = json::record<KeymapImportReviewRequest>("KeymapImportReviewRequest")
                                           .field("keymap", &KeymapImportReviewRequest::keymap);
  return type;
}

std::expected<void, protocol::JsonRpcError> check_keymap_device_id(std::string_view method,
                                                                   std::string_view device_id) {
  // The same validator keymap.subscribe and the stores use.
  return dispatcher::check_client_device_id(method, device_id, true);
}

protocol::JsonRpcError no_such_device(std::string_view device_id) {
  return dispatcher::rpc_error(dispatcher::kInvalidParams,
                               fmt::format("no such device: {}", protocol::echoed(device_id)));
}

}  // namespace scrivanta::ipc_server::keymap
