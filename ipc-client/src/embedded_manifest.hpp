#pragma once
#include <string_view>

namespace scrivanta::ipc_client::detail {

std::string_view embedded_method_manifest();

}  // namespace scrivanta::ipc_client::detail
