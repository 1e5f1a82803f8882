#include "scrivanta/ipc_server/stream_draft_progress.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "scrivanta/ipc_server/client_device_id.hpp"
#include "scrivanta/ipc_server/device_streams.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::devices {

namespace json = protocol::json;
namespace asio = boost::asio;

namespace {

json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

subscription::Encoded encode_draft_progress(const DraftProgressEvent& event) {
  return json::Value::object(
      {{"bytes_received", static_cast<std::uint64_t>(event.bytes_received)},
       {"bytes_total", static_cast<std::uint64_t>(event.bytes_total)},
       {"chunk_count", event.chunk_count ? json::Value(static_cast<std::uint64_t>(*event.chunk_count)) : json::Value()},
       {"chunk_index", static_cast<std::uint64_t>(event.chunk_index)},
       {"device_id", event.device_id},
       {"folder", text_or_null(event.folder)},
       {"slug", event.slug},
       {"text", event.text},
       {"title", text_or_null(event.title)}});
}

asio::awaitable<void> bridge_draft_progress(std::string device_id,
                                            runtime::BroadcastReceiver<DraftProgressItem> reports,
                                            runtime::Sender<DraftProgressItem> channel, std::string method) {
  for (;;) {
    // The forwarder's end first, so a gone subscriber never keeps the bridge reading.
    if (channel.is_closed()) co_return;
    auto next = co_await runtime::select(channel.closed(), reports.receive());
    if (next.index() == 0) co_return;
    auto& report = std::get<1>(next);
    if (!report) {
      if (report.error().status == runtime::BroadcastStatus::Lagged) {
        // Reports were overwritten before this subscriber took them: it loses the stream
        // instead of seeing a transfer with a hole in it.
        platform::log_event(platform::LogLevel::Warn, kDevicesTarget,
                            "subscriber lagged the broadcast; ending stream rather than splicing",
                            {{"method", method}, {"skipped", report.error().missed}});
      }
      co_return;
    }
    if (!*report || (*report)->device_id != device_id) continue;
    // Waits for room: a burst stays in the broadcast until this subscriber lags it.
    if (!co_await channel.send(std::move(*report))) co_return;
  }
}

const json::Type& json_type(json::TypeTag<DraftProgressSubscribeRequest>) {
  static const json::RecordType type = json::record<DraftProgressSubscribeRequest>("DraftProgressSubscribeRequest")
                                           .field("device_id", &DraftProgressSubscribeRequest::device_id);
  return type;
}

asio::awaitable<dispatcher::HandlerResult> subscribe_draft_progress(const DeviceMethods& methods, json::Value params,
                                                                    const dispatcher::ConnectionInfo& connection) {
  static constexpr std::string_view kMethod = "device.drafts.progress.subscribe";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<DraftProgressSubscribeRequest>(params, kMethod));
  SCRIVANTA_CO_TRY_VOID(dispatcher::check_client_device_id(kMethod, request.device_id, false));
  bool registered = false;
  if (methods.manager) registered = co_await methods.manager->is_registered(request.device_id);
  if (!registered) {
    co_return std::unexpected(dispatcher::no_such_device(request.device_id));
  }
  if (!methods.draft_progress) {
    co_return std::unexpected(dispatcher::rpc_error(dispatcher::kInternalError,
                                                    fmt::format("{}: draft progress channel not wired", kMethod)));
  }
  // Taken only now, so a refused request leaves the broadcast as it was.
  auto reports = methods.draft_progress->subscribe();
  auto [sender, receiver] = runtime::make_queue<DraftProgressItem>(kDraftProgressChannelDepth);
  auto executor = co_await asio::this_coro::executor;
  std::move(runtime::spawn(executor, bridge_draft_progress(request.device_id, std::move(reports), std::move(sender),
                                                           std::string(kDraftProgressEvent))))
      .detach();
  std::function<subscription::Encoded(const DraftProgressItem&)> encoder = [](const DraftProgressItem& item) {
    return encode_draft_progress(*item);
  };
  SCRIVANTA_CO_TRY(std::string id, co_await subscription::start_device_stream<DraftProgressItem>(
                                       methods.registry, std::string(kDraftProgressEvent), connection,
                                       std::move(receiver), std::move(encoder)));
  co_return subscription::subscription_answer(std::move(id), "serialize draft progress subscribe response: {}");
}

}  // namespace scrivanta::ipc_server::devices
