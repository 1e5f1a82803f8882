#pragma once
// Exchanging one scope's document with the account: the pull (with its ETag, claiming a keyboard
// first when it has no account id yet) and the conditional push of the merged document.
//
//   SCRIVANTA_CO_TRY(auto pulled, co_await pull_scope(context, target, sections, state));
//   PushOutcome pushed = co_await push_scope(context, target, pulled.device_id,
//                                            pulled.received_document, merged, pulled.etag);
//
// Both run under the calling task's session generation; neither holds a lock across a request.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/parcelon_sync/sections.hpp"
#include "scrivanta/ipc_server/parcelon_sync/state_file.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

inline constexpr std::string_view kUserSettingsPath = "/api/v1/user-settings";
inline constexpr std::string_view kDeviceClaimPath = "/api/v1/devices/claim";

struct PulledScope {
  json::Value document;           // nulls removed, canonicalised strictly
  json::Value received_document;  // nulls removed, as received: what the patch is built from
  std::string etag;
  std::optional<std::string> device_id;  // device scopes only
};

namespace push_outcome {
struct Written {
  json::Value document;  // what the account now holds (nulls removed)
  bool operator==(const Written&) const = default;
};
struct LostRace {  // 412: the document changed since the pull
  bool operator==(const LostRace&) const = default;
};
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
}  // namespace push_outcome
using PushOutcome = std::variant<push_outcome::Written, push_outcome::LostRace, push_outcome::Failed>;

// The account's copy of the scope. A device scope without a device id is claimed first and the
// id saved at once under the sync lock (`state` is changed in place).
asio::awaitable<std::expected<PulledScope, std::string>> pull_scope(std::shared_ptr<const SyncContext> context,
                                                                    SyncTarget target, SectionList sections,
                                                                    SyncStateFile& state);

// Writes `merged` as a merge patch from `received` with If-Match; nothing is sent when they are
// equal. The stored answer must equal `merged`.
asio::awaitable<PushOutcome> push_scope(std::shared_ptr<const SyncContext> context, SyncTarget target,
                                        std::optional<std::string> device_id, json::Value received, json::Value merged,
                                        std::string etag);

}  // namespace scrivanta::ipc_server::parcelon_sync
