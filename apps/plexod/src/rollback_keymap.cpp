#include "scrivanta/plexod/rollback_keymap.hpp"

#include <string>
#include <utility>

namespace scrivanta::plexod::rollback {

namespace km = ipc_server::keymap;
using ipc_server::rollback::RestoreError;

boost::asio::awaitable<km::RollbackResult> apply_keymap_snapshot(km::KeymapSnapshot snapshot, km::KeymapContext context,
                                                                 boost::asio::any_io_executor executor) {
  std::string device_id = "korrin:" + snapshot.serial;
  co_return co_await apply_settings_snapshot(std::move(device_id), std::move(snapshot), std::move(context),
                                             std::move(executor));
}

boost::asio::awaitable<km::RollbackResult> apply_settings_snapshot(std::string device_id, km::KeymapSnapshot snapshot,
                                                                   km::KeymapContext context,
                                                                   boost::asio::any_io_executor executor) {
  bool registered = false;
  if (snapshot.keymap) registered = co_await context.manager->is_registered(device_id);
  if (!registered || !snapshot.keymap) {
    if (!snapshot.slot_profiles) co_return km::RollbackResult();
    co_return co_await km::restore_snapshot_slot_profiles(context, device_id, std::move(*snapshot.slot_profiles));
  }
  km::KeymapBody<km::RollbackResult> body = [context, device_id, snapshot = std::move(snapshot)](auto reply) mutable {
    return km::rollback_write_transaction(context, device_id, std::move(snapshot), std::move(reply));
  };
  auto answered = co_await km::run_keymap_transaction<km::RollbackResult>(std::move(executor), std::move(body));
  if (!answered) co_return std::unexpected(RestoreError{RestoreError::Kind::Other, answered.error().display()});
  co_return std::move(*answered);
}

}  // namespace scrivanta::plexod::rollback
