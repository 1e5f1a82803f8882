#pragma once
#include <string_view>

namespace scrivanta::ipc_client::detail {

// The manifest of the whole method table, in the form `scrivanta-plexod --dump-methods=json`
// prints once every family is registered (a service that registers fewer prints a subset of these
// entries, each one the same). Its definition is written from the table when the client is built
// (tools/embed_method_manifest.cpp).
std::string_view embedded_method_manifest();

}  // namespace scrivanta::ipc_client::detail
