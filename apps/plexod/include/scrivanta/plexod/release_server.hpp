#pragma once
// The release server the drafting devices' offline updates ask, as the service sets it up at
// start: one client shared by every update, with the built-in server table unless
// SCRIVANTA_TESWICK_BASE_URL names another base that the update URL policy admits, and plain
// http on the loopback addresses admitted only when SCRIVANTA_TESWICK_DEV_LOOPBACK is "true" or
// "1" (a local server, as development and the tests use).
//
//   auto settings = ReleaseServerSettings::from_environment();
//   auto client = build_release_client(settings);   // logs the refused override, never fails

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/update_orchestrator/drafting_offline/teswick_client.hpp"

namespace scrivanta::plexod {

inline constexpr std::string_view kReleaseBaseVariable = "SCRIVANTA_TESWICK_BASE_URL";
inline constexpr std::string_view kReleaseLoopbackVariable = "SCRIVANTA_TESWICK_DEV_LOOPBACK";

struct ReleaseServerSettings {
  std::optional<std::string> base_url;  // an empty variable counts as unset
  bool dev_loopback = false;

  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;
  static ReleaseServerSettings from_environment(const Lookup& lookup);
  static ReleaseServerSettings from_environment();
};

// The client for `settings` with the service's version. A base the URL policy refuses is logged
// (WARN "ignoring SCRIVANTA_TESWICK_BASE_URL: refused by the URL policy") and the built-in
// table used instead; a client that cannot be built even then stops the process.
std::shared_ptr<update_orchestrator::drafting_offline::TeswickClient> build_release_client(
    const ReleaseServerSettings& settings);

}  // namespace scrivanta::plexod
