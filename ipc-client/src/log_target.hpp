/*
 * Holds the log target that the client's log events share.
 */
#pragma once
#include <string_view>

namespace scrivanta::ipc_client::detail {

inline constexpr std::string_view kLogTarget = "scrivanta_ipc_client";

}  // namespace scrivanta::ipc_client::detail
