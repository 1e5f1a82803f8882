#include "scrivanta/plexod/release_server.hpp"

#include <cstdlib>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/log/panic_hook.hpp"
#include "scrivanta/plexod/service.hpp"

namespace scrivanta::plexod {

namespace uo = update_orchestrator::drafting_offline;

ReleaseServerSettings ReleaseServerSettings::from_environment(const Lookup& lookup) {
  ReleaseServerSettings settings;
  if (auto base = lookup(kReleaseBaseVariable); base && !base->empty()) settings.base_url = std::move(*base);
  const auto loopback = lookup(kReleaseLoopbackVariable);
  settings.dev_loopback = loopback && (*loopback == "true" || *loopback == "1");
  return settings;
}

ReleaseServerSettings ReleaseServerSettings::from_environment() {
  return from_environment([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::shared_ptr<uo::TeswickClient> build_release_client(const ReleaseServerSettings& settings) {
  uo::TeswickConfig config{.service_version = std::string(kDaemonVersion),
                           .base_url = settings.base_url,
                           .dev_loopback = settings.dev_loopback};
  auto client = uo::TeswickClient::create(config);
  if (client) return std::move(*client);
  platform::log_event(platform::LogLevel::Warn, "scrivanta_plexod::offline_update",
                      "ignoring SCRIVANTA_TESWICK_BASE_URL: refused by the URL policy",
                      {{"error", client.error().display()}});
  config.base_url.reset();
  client = uo::TeswickClient::create(std::move(config));
  if (!client) platform::logs::panic("the family table's URLs pass the policy");
  return std::move(*client);
}

}  // namespace scrivanta::plexod
