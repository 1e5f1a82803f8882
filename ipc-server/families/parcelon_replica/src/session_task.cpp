#include <algorithm>
#include <cctype>

#include "scrivanta/ipc_server/parcelon_replica/replica_service.hpp"
#include "scrivanta/parcelon_client/refresh.hpp"
#include "scrivanta/parcelon_client/requests.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::parcelon_replica {

namespace {

using platform::log_event;
using platform::LogLevel;
namespace http = platform::http;

constexpr std::string_view kDevicePrefix = "device:";
constexpr std::string_view kDevicesPath = "/api/v1/devices";

bool id_byte(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }

bool blank(std::string_view text) {
  for (unsigned char c : text) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

std::vector<ListedDevice> listed(std::vector<api::DeviceSummary> summaries) {
  std::vector<ListedDevice> devices;
  devices.reserve(summaries.size());
  for (auto& summary : summaries) devices.push_back({std::move(summary.id), std::move(summary.display_name)});
  return devices;
}

asio::awaitable<std::expected<http::Response, std::string>> send_listing(parcelon_client::ParcelonClient& cloud,
                                                                         std::string bearer) {
  auto request = cloud.request(http::Method::Get, kDevicesPath, parcelon_client::HttpUse::Api);
  request.headers.push_back({"Authorization", "Bearer " + bearer});
  auto answer = co_await cloud.send(std::move(request), parcelon_client::HttpUse::Api);
  if (!answer) co_return std::unexpected(parcelon_client::error::Network{answer.error().display()}.display());
  co_return std::move(*answer);
}

// Waits for the stop signal to read true (or its sender to go); a stop sent before the wait
// began counts at once.
asio::awaitable<void> stopped(transport::StopSignal& stop) {
  if (stop.sender_gone() || stop.borrow()) co_return;
  for (;;) {
    const bool changed = co_await stop.changed();
    if (!changed || stop.borrow()) co_return;
  }
}

}  // namespace

bool is_valid_scope(std::string_view scope) {
  if (scope == "user") return true;
  if (scope.size() < 8 || scope.size() > 71 || !scope.starts_with(kDevicePrefix)) return false;
  for (unsigned char c : scope.substr(kDevicePrefix.size())) {
    if (!id_byte(c)) return false;
  }
  return true;
}

std::expected<std::vector<ListedDevice>, std::string> devices_from_body(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(parsed.error().text());
  const json::Value* list = &*parsed;
  if (const auto* object = parsed->as_object()) {
    list = object->find("devices");
    if (!list) return std::unexpected(std::string("the device list has no \"devices\" member"));
  }
  auto summaries = json::from_value<std::vector<api::DeviceSummary>>(*list);
  if (!summaries) return std::unexpected(summaries.error().text());
  return listed(std::move(*summaries));
}

asio::awaitable<void> adopt_device_list(SharedEngine& shared, std::vector<ListedDevice> devices) {
  auto guard = co_await shared.lock.lock();
  auto& engine = shared.engine;
  auto names = engine.device_names();
  for (const ListedDevice& device : devices) {
    const std::string scope = std::string(kDevicePrefix) + device.id;
    if (!is_valid_scope(scope)) continue;
    const auto& followed = engine.subscriptions();
    if (std::find(followed.begin(), followed.end(), scope) == followed.end()) engine.subscribe(scope);
    if (!blank(device.display_name)) names[device.id] = device.display_name;
  }
  engine.set_device_names(std::move(names));
  engine.bump_version();
}

asio::awaitable<std::expected<std::vector<ListedDevice>, std::string>> fetch_device_list(
    std::shared_ptr<parcelon_client::ParcelonClient> cloud) {
  if (!cloud) co_return std::unexpected(std::string("not signed in"));
  auto session = co_await parcelon_client::bearer_for_request(*cloud);
  if (!session) co_return std::unexpected(session.error().display());
  SCRIVANTA_CO_TRY(auto answer, co_await send_listing(*cloud, session->bearer));
  if (answer.status == 401) {
    auto refreshed = co_await parcelon_client::refresh_session(*cloud, session->bearer);
    if (const auto* rotated = std::get_if<parcelon_client::refresh_outcome::Rotated>(&refreshed)) {
      SCRIVANTA_CO_TRY(answer, co_await send_listing(*cloud, rotated->bearer));
    }
  }
  if (answer.status == 404) parcelon_client::capabilities::forget_capabilities(*cloud);
  if (answer.status < 200 || answer.status > 299) {
    co_return std::unexpected(parcelon_client::error_from_response(answer).display());
  }
  // A list cut at the body cap is refused whole rather than read in part.
  if (answer.truncated || answer.body.size() > parcelon_client::kBodyCap) {
    co_return std::unexpected(std::string("the device list is larger than 1 MiB"));
  }
  co_return devices_from_body(parcelon_client::read_body_capped(answer));
}

asio::awaitable<ProbeOutcome> run_transport(TransportRun run) {
  if (!run.config) {
    // No HTTP client could be built for the replica: nothing can reach the route.
    run.status->modify([](TransportStatus& s) { s.probe = ProbeOutcome::failed("no HTTP client could be built"); });
    co_await stopped(run.stop);
    co_return run.status->borrow().probe;
  }
  co_return co_await transport::run(*run.config, *run.engine, *run.wake, std::move(run.stop), *run.status,
                                    std::move(run.on_change));
}

asio::awaitable<void> session_task(ReplicaServiceHandle service, transport::StopSignal stop,
                                   std::shared_ptr<transport::StatusSender> status,
                                   std::shared_ptr<const TransportConfig> config) {
  transport::StopSignal watch = stop;
  auto listing = service->parts().device_list();
  auto stop_branch = stopped(watch);
  auto raced = co_await runtime::select(std::move(stop_branch), std::move(listing));
  if (raced.index() == 1) {
    auto& devices = std::get<1>(raced);
    if (devices) {
      co_await adopt_device_list(*service->engine(), std::move(*devices));
      service->signal_changed();
    } else {
      log_event(LogLevel::Warn, kTarget, "parcelon.replica: device list unavailable — user scope only",
                {{"error", devices.error()}});
    }
  }
  TransportRun run;
  run.config = std::move(config);
  run.engine = service->engine();
  run.wake = std::shared_ptr<PersistNotifier>(service, &service->wake());
  run.stop = std::move(stop);
  run.status = std::move(status);
  std::weak_ptr<ReplicaService> weak = service;
  run.on_change = [weak] {
    if (auto held = weak.lock()) held->signal_changed();
  };
  TransportRunner runner = service->parts().transport ? service->parts().transport : TransportRunner(run_transport);
  (void)co_await runner(std::move(run));
}

}  // namespace scrivanta::ipc_server::parcelon_replica
