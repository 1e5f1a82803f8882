#include "scrivanta/ipc_server/lifecycle.hpp"

#include <algorithm>

#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::lifecycle {

const json::Type& json_type(json::TypeTag<PrepareForLifecycleRequest>) {
  static const json::RecordType type = json::record<PrepareForLifecycleRequest>("PrepareForLifecycleRequest")
                                           .field("operation", &PrepareForLifecycleRequest::operation);
  return type;
}

boost::asio::awaitable<void> reopen_update_coordinators(const std::shared_ptr<UpdateCoordinator>& firmware,
                                                        const std::shared_ptr<UpdateCoordinator>& offline_hub) {
  if (firmware) co_await firmware->reopen();
  if (offline_hub) co_await offline_hub->reopen();
}

}  // namespace scrivanta::ipc_server::lifecycle

namespace scrivanta::ipc_server::dispatcher {

namespace {

namespace asio = boost::asio;

std::uint32_t clamp_u32(std::uint64_t n) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 4294967295u)); }

json::Value lifecycle_answer(bool accepted, std::uint64_t firmware, std::uint64_t offline) {
  return json::Value::object({{"accepted", accepted},
                              {"activeFirmwareInstalls", clamp_u32(firmware)},
                              {"activeOfflineUpdates", clamp_u32(offline)}});
}

class PrepareHandler final : public MethodHandler {
 public:
  explicit PrepareHandler(LifecycleContext context) : context_(std::move(context)) {}
  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo&) override {
    SCRIVANTA_CO_TRY(auto request,
                     parse_params<lifecycle::PrepareForLifecycleRequest>(params, "system.prepareForLifecycle"));
    // One lock after the other, never both: firmware first, then the offline updates.
    const std::uint64_t firmware = context_.firmware ? co_await context_.firmware->count_active_and_close_if_idle() : 0;
    const std::uint64_t offline =
        context_.offline_hub ? co_await context_.offline_hub->count_active_and_close_if_idle() : 0;
    if (firmware != 0 || offline != 0) {
      co_await lifecycle::reopen_update_coordinators(context_.firmware, context_.offline_hub);
      co_return lifecycle_answer(false, firmware, offline);
    }
    // Both coordinators now refuse new work. A request already waiting in the channel is enough.
    const auto sent = context_.stop_requests.try_send(lifecycle::StopRequest{request.operation});
    if (sent.outcome == runtime::TrySendOutcome::Closed) {
      co_await lifecycle::reopen_update_coordinators(context_.firmware, context_.offline_hub);
      co_return std::unexpected(rpc_error(kInternalError, "daemon shutdown coordinator is unavailable"));
    }
    co_return lifecycle_answer(true, 0, 0);
  }

 private:
  LifecycleContext context_;
};

}  // namespace

void register_lifecycle(MethodRouter& router, LifecycleContext context) {
  router.register_method("system.prepareForLifecycle", Access::Requires(Capability::Lifecycle),
                         PrepareHandler(std::move(context)));
}

}  // namespace scrivanta::ipc_server::dispatcher
