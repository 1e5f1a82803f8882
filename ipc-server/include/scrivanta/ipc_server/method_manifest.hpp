#pragma once
// The method manifest: every registered method with its access class, kind, declared bound and
// unsubscribe partner, printed by `--dump-methods` as indented JSON; and the method list of the
// local API as data, the copy that clients carry.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/ipc_server/method_router.hpp"

namespace scrivanta::ipc_server::method_manifest {

using dispatcher::Access;
using dispatcher::Duration;
using dispatcher::MethodRouter;

inline constexpr std::uint64_t kMarginMs = 8000;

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

struct ManifestEntry {
  std::string name;
  std::string access;  // "public" or the capability's name
  std::string kind;
  std::optional<std::uint64_t> bound_ms;
  std::optional<std::string> unsubscribe;
};

struct MethodManifest {
  std::string generated;
  std::uint64_t margin_ms = kMarginMs;
  std::vector<ManifestEntry> methods;

  static MethodManifest from_router(const MethodRouter& router);
  // Built from a list of routes (the published list below, for instance).
  static MethodManifest from_routes(std::vector<RouteSummary> routes);
  // Two-space indented JSON, members in declared order, no newline after the final brace.
  std::string to_pretty_json() const;
};

// The _generated banner.
std::string generated_banner();

// The local API's method list: 224 methods, sorted by name, with their access classes and the
// bounds of the 40 that declare one. The 18 factory.* and 14 power.* entries are published for
// the clients but served by no handler of this service.
struct PublishedMethod {
  std::string_view name;
  Access access;
  std::uint64_t bound_ms;  // kNoBound when none
};
inline constexpr std::uint64_t kNoBound = 0;
std::span<const PublishedMethod> published_methods();

}  // namespace scrivanta::ipc_server::method_manifest
