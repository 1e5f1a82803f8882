/*
 * Describes the registered routes as a manifest and compares them with the method table. Routes
 * are reduced to summaries sorted by name, then turned into entries that hold access, kind and
 * bound in printable form. Building the manifest and checking the table share that conversion, so
 * a route is described the same way in both.
 */
#include "scrivanta/ipc_server/method_manifest.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace scrivanta::ipc_server::method_manifest {

namespace {

std::string entry_text(const ManifestEntry& entry) {
  if (!entry.bound_ms) return fmt::format("{} {} with no bound", entry.access, entry.kind);
  return fmt::format("{} {} with bound_ms {}", entry.access, entry.kind, *entry.bound_ms);
}

}  // namespace

// Sorting by name makes the manifest and the difference messages independent of the order in which
// the router visits its routes.
std::vector<RouteSummary> sorted_methods(const MethodRouter& router) {
  std::vector<RouteSummary> out;
  out.reserve(router.size());
  router.for_each_route([&](const std::string& name, const dispatcher::MethodRoute& route) {
    out.push_back(RouteSummary{name, route.declared_bound(), route.access()});
  });
  std::sort(out.begin(), out.end(), [](const RouteSummary& a, const RouteSummary& b) { return a.name < b.name; });
  return out;
}

std::string_view method_kind(std::string_view name) { return api::kind_name(api::kind_of(name)); }

// Rounds up to whole milliseconds, so a bound shorter than one millisecond does not become zero.
// For example 1,500,000,001 ns splits into 1 s and 500,000,001 ns; the rest rounds up to 501,
// giving 1501.
std::uint64_t bound_millis(Duration bound) {
  const auto count = static_cast<std::uint64_t>(bound.count());
  const std::uint64_t seconds = count / 1'000'000'000u;
  const std::uint64_t nanos = count % 1'000'000'000u;
  const std::uint64_t millis = (nanos + 999'999u) / 1'000'000u;
  std::uint64_t out = 0;
  // A result that does not fit becomes the largest value, not a small wrapped one.
  if (__builtin_mul_overflow(seconds, std::uint64_t{1000}, &out) || __builtin_add_overflow(out, millis, &out)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return out;
}

std::string_view access_name(Access access) {
  // Must come first: the dereference below relies on a non-public access carrying a capability.
  if (access.is_public()) return "public";
  return dispatcher::capability_name(*access.capability());
}

ManifestEntry route_entry(const RouteSummary& route) {
  ManifestEntry entry;
  entry.name = route.name;
  entry.access = std::string(access_name(route.access));
  entry.kind = std::string(method_kind(route.name));
  if (route.bound) entry.bound_ms = bound_millis(*route.bound);
  return entry;
}

MethodManifest from_routes(std::vector<RouteSummary> routes) {
  std::vector<ManifestEntry> entries;
  entries.reserve(routes.size());
  for (const auto& route : routes) entries.push_back(route_entry(route));
  return MethodManifest::from_entries(std::move(entries));
}

MethodManifest from_router(const MethodRouter& router) { return from_routes(sorted_methods(router)); }

// Walks the registered routes, so a table row without a route adds no message. An empty result
// means that each registered route has a matching row.
std::vector<std::string> differences_from_table(const MethodRouter& router, std::span<const MethodEntry> table) {
  std::vector<std::string> out;
  for (const RouteSummary& route : sorted_methods(router)) {
    const auto it =
        std::find_if(table.begin(), table.end(), [&](const MethodEntry& e) { return e.name == route.name; });
    if (it == table.end()) {
      out.push_back(fmt::format("{} is registered but not in the method table", route.name));
      continue;
    }
    // The route's bound is compared after rounding, so 1.5 ms agrees with a listed bound_ms of 2.
    const ManifestEntry registered = route_entry(route);
    const ManifestEntry listed = api::manifest_entry(*it);
    if (registered != listed) {
      out.push_back(fmt::format("{} is registered as {}; the method table has {}", route.name, entry_text(registered),
                                entry_text(listed)));
    }
  }
  return out;
}

// Joins the differences into one message before registration_failure ends the process, so a single
// run shows them together.
void check_against_table(const MethodRouter& router) {
  const std::vector<std::string> differences = differences_from_table(router);
  if (differences.empty()) return;
  dispatcher::registration_failure(
      fmt::format("registered methods differ from the method table:\n{}", fmt::join(differences, "\n")));
}

}  // namespace scrivanta::ipc_server::method_manifest
