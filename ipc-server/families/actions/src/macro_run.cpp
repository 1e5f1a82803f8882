#include "scrivanta/ipc_server/macro_run.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::actions {

namespace macros {
const protocol::json::Type& json_type(protocol::json::TypeTag<Req>) {
  static const protocol::json::RecordType type =
      protocol::json::record<Req>("Req").field("device_id", &Req::device_id).field("macro_id", &Req::macro_id);
  return type;
}
}  // namespace macros

namespace {

using dispatcher::HandlerResult;
using protocol::JsonRpcError;
namespace json = protocol::json;

constexpr std::string_view kMethod = "macros.run";
constexpr std::string_view kTarget = "scrivanta_ipc_server::actions";

JsonRpcError invalid(std::string message) {
  return dispatcher::rpc_error(dispatcher::kInvalidParams, std::move(message));
}

JsonRpcError busy(std::string_view device_id, std::string_view why) {
  return dispatcher::rpc_error(
      kMacroRunBusy, fmt::format("macros.run for {}: {}; nothing was played", protocol::echoed(device_id), why));
}

const protocol::MacroDefinition* find_macro(const protocol::Keymap& keymap, std::string_view macro_id) {
  for (const protocol::MacroDefinition& macro : keymap.macros) {
    if (macro.id == macro_id) return &macro;
  }
  return nullptr;
}

HandlerResult started(const macros::Req& request) {
  platform::log_event(platform::LogLevel::Info, kTarget, "macros.run: playing",
                      {{"device_id", request.device_id}, {"macro_id", request.macro_id}});
  return json::Value::object({{"outcome", json::Value("started")}});
}

class RegistryPlayback final : public dispatcher::MacroPlayback {
 public:
  explicit RegistryPlayback(MacroRunParts parts) : parts_(std::move(parts)) {}
  boost::asio::awaitable<HandlerResult> run(json::Value params, const dispatcher::ConnectionInfo&) override {
    co_return co_await run_macro(parts_, std::move(params));
  }

 private:
  MacroRunParts parts_;
};

}  // namespace

boost::asio::awaitable<HandlerResult> run_macro(MacroRunParts parts, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<macros::Req>(params, kMethod));

  // The device id is used as given: no target resolution, no family check.
  std::string device_id = request.device_id;
  auto keymap = co_await parts.manager->keymap_cached(std::move(device_id));
  if (!keymap) co_return std::unexpected(dispatcher::device_error_to_rpc("macros.run keymap read", keymap.error()));
  if (!*keymap)
    co_return std::unexpected(invalid(fmt::format("unknown device: {}", protocol::echoed(request.device_id))));
  const protocol::MacroDefinition* macro = find_macro(**keymap, request.macro_id);
  if (!macro) co_return std::unexpected(invalid(fmt::format("unknown macro: {}", protocol::echoed(request.macro_id))));
  protocol::ActionChain chain{.pre = macro->to_chain(), .primary = std::nullopt, .post = {}};

  auto [ack, turn] = runtime::make_oneshot<bool>();
  switch (parts.registry->submit(request.device_id, std::move(chain), std::move(ack))) {
    case SubmitOutcome::NotAttached:
      co_return std::unexpected(
          invalid(fmt::format("macros.run: {} isn't attached", protocol::echoed(request.device_id))));
    case SubmitOutcome::Busy: co_return std::unexpected(busy(request.device_id, "the keyboard's key actions are busy"));
    case SubmitOutcome::Queued: break;
  }

  auto waited = co_await turn.receive_until(*parts.clock, parts.clock->now() + kMacroStartWait);
  if (waited) {
    if (*waited) co_return started(request);
    co_return std::unexpected(dispatcher::rpc_error(
        dispatcher::kInternalError,
        fmt::format("macros.run: {} went away before the macro's turn", protocol::echoed(request.device_id))));
  }
  // Closing first tells the worker to drop the job; a start sent just before still counts.
  turn.close();
  if (auto late = turn.try_receive(); late) co_return started(request);
  co_return std::unexpected(busy(request.device_id, "the keyboard's earlier key actions were still running"));
}

std::shared_ptr<dispatcher::MacroPlayback> macro_playback(MacroRunParts parts) {
  return std::make_shared<RegistryPlayback>(std::move(parts));
}

}  // namespace scrivanta::ipc_server::actions
