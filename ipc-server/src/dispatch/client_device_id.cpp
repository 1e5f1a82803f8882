/*
 * Checks a device id against the rule for device directory names and turns a refusal into an
 * invalid-params error that names the calling method.
 */
#include "scrivanta/ipc_server/client_device_id.hpp"

#include <fmt/format.h>

#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"

namespace scrivanta::ipc_server::dispatcher {

std::expected<void, JsonRpcError> check_client_device_id(std::string_view method, std::string_view device_id,
                                                         bool allow_empty) {
  // Without `allow_empty`, an empty id goes through the directory-name check like other text.
  if (device_id.empty() && allow_empty) return {};
  auto checked = platform::device_storage::checked_device_dir_name(device_id);
  if (checked) return {};
  return std::unexpected(
      rpc_error(kInvalidParams, fmt::format("{}: invalid device id: {}", method, checked.error().display())));
}

}  // namespace scrivanta::ipc_server::dispatcher
