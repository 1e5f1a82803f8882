#pragma once
// The register catalogue: the fixed list of keys this build lets the replica write, each with
// the kind of scope it lives in and who owns it. Code, not data: it never changes at run time.

#include <cstdint>
#include <optional>
#include <string_view>

namespace scrivanta::replica_client::catalogue {

enum class ScopeClass : std::uint8_t { user = 0, device = 1, account = 2, fleet = 3 };
// "user", "device", "account", "fleet".
std::string_view scope_class_word(ScopeClass c);

// 0 and 1 are written through this service alike; 2 belongs to an administrator, 3 to the server.
enum class OwnerClass : std::uint8_t { writable = 0, writable_device = 1, admin = 2, server = 3 };
// "admin" and "server"; empty for the writable classes.
std::string_view owner_class_word(OwnerClass c);

struct CatalogueEntry {
  std::string_view key_pattern;  // the key itself, or "job.<id>", "plexo.<key>", "applied.<surface>"
  ScopeClass scope_class;
  OwnerClass owner_class;
  friend bool operator==(const CatalogueEntry&, const CatalogueEntry&) = default;
};

// The entry for a key, or none when the key is not a register. Case-sensitive.
std::optional<CatalogueEntry> lookup(std::string_view key);

// 26 characters of the upper-case Crockford base-32 set (digits and A-Z without I, L, O, U).
bool is_ulid_text(std::string_view text);

}  // namespace scrivanta::replica_client::catalogue
