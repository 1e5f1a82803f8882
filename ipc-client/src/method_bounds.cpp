/*
 * Answers how long a call may wait for its reply. The embedded manifest is parsed once, on first
 * use, into a table of bounds by method name plus one margin for all of them. A call's timeout is
 * its declared bound plus the margin, but at least kMinimumCallTimeout, which also serves methods
 * that declare no bound. method_bound() and call_timeout() both read that one table.
 */
#include "scrivanta/ipc_client/method_bounds.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "embedded_manifest.hpp"
#include "log_target.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::ipc_client {

namespace json = protocol::json;
using std::chrono::milliseconds;

namespace {

// The members of the manifest the client reads; the rest is skipped.
struct ManifestEntry {
  std::string name;
  std::optional<std::uint64_t> bound_ms;
};

struct ManifestDoc {
  std::uint64_t margin_ms = 0;
  std::vector<ManifestEntry> methods;
};

const json::Type& json_type(json::TypeTag<ManifestEntry>) {
  static const json::RecordType type = json::record<ManifestEntry>("Entry")
                                           .field("name", &ManifestEntry::name)
                                           .field("bound_ms", &ManifestEntry::bound_ms);
  return type;
}

const json::Type& json_type(json::TypeTag<ManifestDoc>) {
  static const json::RecordType type = json::record<ManifestDoc>("Manifest")
                                           .field("margin_ms", &ManifestDoc::margin_ms)
                                           .field("methods", &ManifestDoc::methods);
  return type;
}

// Milliseconds beyond what a duration holds are kept at its largest value.
milliseconds saturated_ms(std::uint64_t ms) {
  // The duration's count is signed, so casting a larger unsigned value directly could make it
  // negative and let a call time out at once.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max());
  return milliseconds(static_cast<milliseconds::rep>(ms > kMax ? kMax : ms));
}

// Values from saturated_ms() are never negative, so their sum can overflow only upwards: the
// largest duration plus 5000 ms stays the largest duration.
milliseconds saturated_sum(milliseconds a, milliseconds b) {
  milliseconds::rep out = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &out)) return milliseconds::max();
  return milliseconds(out);
}

}  // namespace

// An unreadable manifest gives an empty table and a warning, not an error, so calls still go out
// under the minimum timeout.
MethodBounds MethodBounds::from_manifest_text(std::string_view text) {
  MethodBounds table;
  auto doc = json::from_text<ManifestDoc>(text);
  if (!doc) {
    platform::log_event(platform::LogLevel::Warn, detail::kLogTarget,
                        "ipc: method manifest unreadable; no declared bounds", {{"error", doc.error().text()}});
    return table;
  }
  table.margin_ = saturated_ms(doc->margin_ms);
  for (auto& entry : doc->methods) {
    // An entry without a bound leaves a bound stored earlier under the same name in place.
    if (entry.bound_ms) table.bounds_[std::move(entry.name)] = saturated_ms(*entry.bound_ms);
  }
  return table;
}

std::optional<milliseconds> MethodBounds::bound(std::string_view method) const {
  if (bounds_.empty()) return std::nullopt;
  auto it = bounds_.find(std::string(method));
  if (it == bounds_.end()) return std::nullopt;
  return it->second;
}

milliseconds MethodBounds::call_timeout(std::string_view method) const {
  auto declared = bound(method);
  if (!declared) return kMinimumCallTimeout;
  // With a margin of 5000 ms, a bound of 60000 ms gives 65000 ms, unless the minimum is larger
  // still.
  return std::max(saturated_sum(*declared, margin_), kMinimumCallTimeout);
}

const MethodBounds& method_bounds() {
  // The language runs this initialisation once even when several threads arrive together, and the
  // table is const from then on, so readers need no lock.
  static const MethodBounds table = MethodBounds::from_manifest_text(detail::embedded_method_manifest());
  return table;
}

std::optional<milliseconds> method_bound(std::string_view method) { return method_bounds().bound(method); }

milliseconds call_timeout(std::string_view method) { return method_bounds().call_timeout(method); }

std::string_view embedded_method_manifest() { return detail::embedded_method_manifest(); }

}  // namespace scrivanta::ipc_client
