#pragma once
// How long a call may wait for its answer: the method's declared bound from the method manifest
// plus the manifest's margin, never less than 120 seconds. The client carries the manifest text
// the service prints for `--dump-methods=json`.
//
//   call_timeout("device.drafts.list")   // 367000 ms + 8000 ms = 375 s
//   call_timeout("keymap.set")           // 95 s + 8 s is less than 120 s: 120 s

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace scrivanta::ipc_client {

inline constexpr std::chrono::milliseconds kMinimumCallTimeout{120'000};

class MethodBounds {
 public:
  // Reads a manifest text (margin_ms, and name and bound_ms of each entry). An unreadable text
  // logs "ipc: method manifest unreadable; no declared bounds" and gives no bounds and no margin.
  static MethodBounds from_manifest_text(std::string_view text);

  // The bound stored under exactly this name, if any.
  std::optional<std::chrono::milliseconds> bound(std::string_view method) const;
  // The larger of bound + margin and 120 s; 120 s without a bound.
  std::chrono::milliseconds call_timeout(std::string_view method) const;

  std::chrono::milliseconds margin() const { return margin_; }
  std::size_t size() const { return bounds_.size(); }

 private:
  std::unordered_map<std::string, std::chrono::milliseconds> bounds_;
  std::chrono::milliseconds margin_{0};
};

// The process-wide table, built from the embedded manifest on first use (concurrent first users
// wait for it).
const MethodBounds& method_bounds();
std::optional<std::chrono::milliseconds> method_bound(std::string_view method);
std::chrono::milliseconds call_timeout(std::string_view method);

// The embedded manifest text.
std::string_view embedded_method_manifest();

}  // namespace scrivanta::ipc_client
