#pragma once
// `--prepare-lifecycle=<operation>`: asks the running instance to prepare for a lifecycle
// operation (it stops when it agrees) and reports whether it agreed.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/platform/stores/discovery.hpp"
#include "scrivanta/plexod/command_line.hpp"
#include "scrivanta/plexod/error.hpp"

namespace scrivanta::plexod {

struct LifecycleOutcome {
  bool prepared = true;
  std::uint32_t active = 0;  // refused: firmware installs plus offline updates at the time
};

// The answer's result object: {accepted: bool, activeFirmwareInstalls: u32, activeOfflineUpdates:
// u32}; other members are ignored, a missing, repeated or mistyped member is an error.
Result<LifecycleOutcome> read_prepare_result(std::string_view response_text, std::uint64_t expected_id);

// The request text: {"jsonrpc":"2.0","id":<id>,"method":"system.prepareForLifecycle",
// "params":{"operation":"<op>"}}.
std::string prepare_request_text(LifecycleOperation operation, std::uint64_t id);

// With no discovery record, prepared unless the instance's lock is held (then a running service
// cannot be reached, which is an error). Otherwise the Unix socket, then the WebSocket with the
// token (loopback addresses only), one call within 120 s, then close.
boost::asio::awaitable<Result<LifecycleOutcome>> request_lifecycle_preparation(LifecycleOperation operation);

// The same against a given record (none: no record).
boost::asio::awaitable<Result<LifecycleOutcome>> request_lifecycle_preparation_with(
    LifecycleOperation operation, std::optional<platform::logs::DiscoveryFile> record,
    std::optional<std::filesystem::path> socket_path);

}  // namespace scrivanta::plexod
