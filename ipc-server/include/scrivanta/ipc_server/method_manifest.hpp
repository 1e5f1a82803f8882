#pragma once
// The manifest of a method router: every registered method with its access class, kind, declared
// bound and unsubscribe partner, printed by `--dump-methods` as indented JSON; and the check of
// each registration against the method table.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/api/method_manifest.hpp"
#include "scrivanta/api/method_table.hpp"
#include "scrivanta/ipc_server/method_router.hpp"

namespace scrivanta::ipc_server::method_manifest {

using api::generated_banner;
using api::kMarginMs;
using api::ManifestEntry;
using api::MethodEntry;
using api::MethodManifest;
using dispatcher::Access;
using dispatcher::Duration;
using dispatcher::MethodRouter;

// One route as the manifest reads it.
struct RouteSummary {
  std::string name;
  std::optional<Duration> bound;
  Access access = Access::Public;
};

// Every route, sorted by name byte by byte (a prefix first).
std::vector<RouteSummary> sorted_methods(const MethodRouter& router);

// "call", "subscribe" or "unsubscribe", from the name alone.
std::string_view method_kind(std::string_view name);
// Whole milliseconds, the nanoseconds rounded up; the largest 64-bit value when it does not fit.
std::uint64_t bound_millis(Duration bound);
// "public" or the capability's name.
std::string_view access_name(Access access);

// The manifest form of one route.
ManifestEntry route_entry(const RouteSummary& route);
MethodManifest from_routes(std::vector<RouteSummary> routes);
MethodManifest from_router(const MethodRouter& router);

// One line per registered method whose entry (access, kind, bound) is not the table's, or whose
// name the table lacks, sorted by name; empty when every registration agrees.
//   "keymap.set is registered as public call with no bound; the method table has DeviceWrite call
//    with bound_ms 95000"
std::vector<std::string> differences_from_table(const MethodRouter& router,
                                                std::span<const MethodEntry> table = api::kMethodTable);

// Stops the process, naming every difference, unless every registration agrees with the table:
// a method served otherwise than the manifest the clients carry says is a programming error.
void check_against_table(const MethodRouter& router);

}  // namespace scrivanta::ipc_server::method_manifest
