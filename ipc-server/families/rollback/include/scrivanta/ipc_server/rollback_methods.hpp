#pragma once
// Keymap rollback: device.rollback.list shows a keyboard's backup snapshots (newest first, without
// their payloads) and device.rollback.restore puts one back, after keeping the keyboard's current
// settings as a "pre-restore" snapshot. That snapshot stays in the history whether or not the
// restore then succeeds, so the user can always return to the state before the attempt.
//
//   auto backups = std::make_shared<BackupStore>(device_storage);
//   register_methods(router, RollbackParts{backups, live_settings, manager});
//
// The backup history is addressed by the device's storage key (its folder name); the live
// settings by the registered device id itself, never by an id rebuilt from a storage key (two
// ids may share one folder name). The history's file work runs on the blocking pool, one task
// per operation. The handlers take no lock of their own: the live settings serialise their
// keyboard work under the keyboard's keymap lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/backup_store.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/stores/stored_codecs.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::ipc_server::rollback {

namespace asio = boost::asio;
namespace json = protocol::json;

inline constexpr std::string_view kTarget = "scrivanta_ipc_server::rollback";
inline constexpr std::string_view kListMethod = "device.rollback.list";
inline constexpr std::string_view kRestoreMethod = "device.rollback.restore";
// The restore's declared bound: the live read's lock wait and its apply's, with room for the files.
inline constexpr std::chrono::milliseconds kRestoreBound{165000};

// ---- Params ------------------------------------------------------------------------------------

// {"device_id"} or ["<device_id>"]; other members ignored.
struct RollbackListRequest {
  std::string device_id;
};
// {"device_id", "timestamp_ms"} or [device_id, timestamp_ms]; the timestamp is any JSON number.
struct RollbackRestoreRequest {
  std::string device_id;
  double timestamp_ms = 0;
};
const json::Type& json_type(json::TypeTag<RollbackListRequest>);
const json::Type& json_type(json::TypeTag<RollbackRestoreRequest>);

// The restore's timestamp as whole milliseconds (the fraction dropped; -0 is 0), or the -32602
// "timestamp_ms must be a non-negative millisecond value, got <value>" for NaN, the infinities,
// a negative value and anything from 2^64 on, which no millisecond count can hold.
std::expected<std::uint64_t, protocol::JsonRpcError> restore_timestamp(double timestamp_ms);

// ---- The live settings -------------------------------------------------------------------------

// What a keyboard and this computer hold for it now, and the way back to a snapshot. The service
// implements it over the device manager, the keymap transactions and the slot profiles.
class LiveSettings {
 public:
  virtual ~LiveSettings() = default;
  // The device's current settings.
  virtual asio::awaitable<std::expected<FullDeviceSettings, RestoreError>> current(std::string device_id) = 0;
  // Writes the snapshot's settings to the device and this computer's documents.
  virtual asio::awaitable<std::expected<void, RestoreError>> apply(std::string device_id,
                                                                   FullDeviceSettings snapshot) = 0;
};

// The answer of a failed live-settings step: the generic -32603 "<step> for <device_id>: <text>",
// the firmware's refusal as the Unsupported device error with the same context, and a busy keymap
// as -32013 "device.rollback.restore for <device_id>: <busy text>".
protocol::JsonRpcError live_step_error(const RestoreError& error, std::string_view step, std::string_view device_id);

// ---- The methods -------------------------------------------------------------------------------

struct RollbackParts {
  std::shared_ptr<BackupStore> backups;
  std::shared_ptr<LiveSettings> live;
  std::shared_ptr<device_driver::DeviceManager> manager;
  // The wall clock the pre-restore snapshot is stamped with; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
};

asio::awaitable<dispatcher::HandlerResult> list_snapshots(const RollbackParts& parts, json::Value params);
asio::awaitable<dispatcher::HandlerResult> restore_snapshot(const RollbackParts& parts, json::Value params);

// device.rollback.list (Public, no bound) and device.rollback.restore (Requires(DeviceWrite),
// bound 165 s).
void register_methods(dispatcher::MethodRouter& router, RollbackParts parts);

}  // namespace scrivanta::ipc_server::rollback
