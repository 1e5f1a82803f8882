#pragma once
// device.drafts.progress.subscribe: the progress of the drafts read from one drafting device.
//
// The reads publish every report once, service-wide, on the 128-slot draft-progress broadcast.
// Each subscription has a bridge that picks its device's reports out of that broadcast (by
// reference, never copied) and feeds the subscription's 64-slot channel, waiting for room there;
// the channel's forwarder sends them as "device.drafts.progress.event" notifications. A
// subscriber that falls more than 128 reports behind the broadcast loses the whole subscription:
// its notifications stop rather than resume with a gap. A subscription outlives its device's
// detach (it then receives nothing) and ends with its connection or an unsubscribe.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/device_methods.hpp"
#include "scrivanta/ipc_server/relay_common.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace scrivanta::ipc_server::devices {

using DraftProgressItem = std::shared_ptr<const DraftProgressEvent>;
inline constexpr std::string_view kDraftProgressEvent = "device.drafts.progress.event";
inline constexpr std::size_t kDraftProgressChannelDepth = 64;

// {"bytes_received", "bytes_total", "chunk_count" (or null), "chunk_index", "device_id",
// "folder" (or null), "slug", "text", "title" (or null)}, the report's values unchanged.
subscription::Encoded encode_draft_progress(const DraftProgressEvent& event);

// Moves the reports of `device_id` (exact bytes) from `reports` into `channel` until the channel
// closes (its forwarder ended; checked before each wait), the broadcast closes, or the receiver
// lagged the broadcast (logged as a warning with the `skipped` count). Ending releases the
// channel's only sender, which ends the forwarder. Nobody keeps this task's handle.
boost::asio::awaitable<void> bridge_draft_progress(std::string device_id,
                                                   runtime::BroadcastReceiver<DraftProgressItem> reports,
                                                   runtime::Sender<DraftProgressItem> channel, std::string method);

struct DraftProgressSubscribeRequest {
  std::string device_id;
};
const protocol::json::Type& json_type(protocol::json::TypeTag<DraftProgressSubscribeRequest>);

// {"subscription_id"}; -32602 for refused params or a device that is not registered (the
// broadcast then gets no new receiver).
boost::asio::awaitable<dispatcher::HandlerResult> subscribe_draft_progress(
    const DeviceMethods& methods, protocol::json::Value params, const dispatcher::ConnectionInfo& connection);

}  // namespace scrivanta::ipc_server::devices
