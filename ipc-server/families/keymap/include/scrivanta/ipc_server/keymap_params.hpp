#pragma once
// The params of keymap.get, keymap.set and keymap.reviewImport, and the device-id check the keymap
// methods run before anything reaches a lock, a cache or a path.
//
//   auto request = dispatcher::parse_params<KeymapSetRequest>(params, "keymap.set");
//   if (auto ok = check_keymap_device_id("keymap.set", request->device_id); !ok) ...
//
// Each record reads from an object by member name (other members ignored) or from an array of the
// members' values in order; the keymap member goes through the Keymap reader (an object, or an
// array of schema_version, version, device_id, keycap_profile, layers, macros, factory_revision).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::ipc_server::keymap {

struct KeymapGetRequest {
  std::string device_id;
};

struct KeymapSetRequest {
  std::string device_id;
  protocol::Keymap keymap;
  std::optional<std::uint32_t> expected_version;  // absent or null: no version expected
};

struct KeymapImportReviewRequest {
  protocol::Keymap keymap;
};

const protocol::json::Type& json_type(protocol::json::TypeTag<KeymapGetRequest>);
const protocol::json::Type& json_type(protocol::json::TypeTag<KeymapSetRequest>);
const protocol::json::Type& json_type(protocol::json::TypeTag<KeymapImportReviewRequest>);

// The empty id passes (it names no keyboard, and the methods answer "no such device: " for it);
// any other id must be one the device stores could hold, else -32602 "<method>: invalid device id:
// <reason>". An id refused here never reaches the lock table, the manager or a store.
std::expected<void, protocol::JsonRpcError> check_keymap_device_id(std::string_view method, std::string_view device_id);

// -32602 "no such device: <device_id>".
protocol::JsonRpcError no_such_device(std::string_view device_id);

}  // namespace scrivanta::ipc_server::keymap
