#pragma once
// The method manifest: methods with their access class, kind, declared bound and unsubscribe
// partner, as two-space indented JSON. The service prints the manifest of what it registers
// (`--dump-methods`); the client library carries the manifest of the whole method table.
//
//   MethodManifest::from_table().to_pretty_json()
//   // {"_generated": "...", "margin_ms": 8000, "methods": [{"name": "apps.list", ...}, ...]}

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scrivanta/api/method_table.hpp"

namespace scrivanta::api {

// What a client adds to a declared bound before it gives up on an answer.
inline constexpr std::uint64_t kMarginMs = 8000;

// The _generated banner.
std::string generated_banner();

struct ManifestEntry {
  std::string name;
  std::string access;  // "public" or the capability's name
  std::string kind;
  std::optional<std::uint64_t> bound_ms;
  std::optional<std::string> unsubscribe;

  bool operator==(const ManifestEntry&) const = default;
};

// The manifest form of a table entry (no unsubscribe partner: that comes from the whole list).
ManifestEntry manifest_entry(const MethodEntry& entry);

struct MethodManifest {
  std::string generated;
  std::uint64_t margin_ms = kMarginMs;
  std::vector<ManifestEntry> methods;

  // Sorted by name byte by byte (a prefix first); each subscribe names its unsubscribe partner
  // when the list holds one. Name, access, kind and bound are taken as given.
  static MethodManifest from_entries(std::vector<ManifestEntry> entries);
  // Every method of the table.
  static MethodManifest from_table(std::span<const MethodEntry> table = kMethodTable);
  // Two-space indented JSON, members in declared order, no newline after the final brace.
  std::string to_pretty_json() const;
};

}  // namespace scrivanta::api
