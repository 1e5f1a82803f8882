#include "scrivanta/ipc_server/firmware/firmware_methods.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "scrivanta/api/device_params.hpp"
#include "scrivanta/api/firmware_results.hpp"
#include "scrivanta/ipc_server/firmware/install_launch.hpp"
#include "scrivanta/ipc_server/firmware/install_task.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/protocol/diagnostic.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/try.hpp"
#include "scrivanta/update_orchestrator/preflight.hpp"

namespace scrivanta::ipc_server::firmware {

namespace asio = boost::asio;
namespace json = protocol::json;
namespace fs = std::filesystem;
namespace manifest = update_orchestrator::manifest;
namespace download = update_orchestrator::download;
using dispatcher::ConnectionInfo;
using dispatcher::HandlerResult;
using dispatcher::kInternalError;
using dispatcher::kInvalidParams;
using dispatcher::rpc_error;
using platform::log_event;
using platform::LogLevel;
using protocol::JsonRpcError;

std::expected<std::string, std::string> peek_bundle_version(std::string_view bundle) {
  auto peek = json::from_text<api::VersionPeek>(bundle);
  if (!peek) return std::unexpected(peek.error().text());
  return std::move(peek->manifest.version);
}

namespace {

// ---- Params ----

struct FirmwareUpdateRequest {
  std::string device_id;
  std::string bundle_base64;  // empty: the bundle published on the device's channel
  bool force = false;
  bool allow_active = false;
};
const json::Type& json_type(json::TypeTag<FirmwareUpdateRequest>) {
  using R = FirmwareUpdateRequest;
  static const json::RecordType type = json::record<R>("FirmwareUpdateRequest")
                                           .field("device_id", &R::device_id)
                                           .field("bundle_base64", &R::bundle_base64, json::defaulted)
                                           .field("force", &R::force, json::defaulted)
                                           .field("allow_active", &R::allow_active, json::defaulted);
  return type;
}

// The requests that name only a device, one record name each (the reader's errors quote it).
template <std::size_t N>
struct DeviceRequest {
  std::string device_id;
};
constexpr std::string_view kDeviceRequestNames[] = {"FirmwareChannelGetRequest", "FirmwareCheckForUpdateRequest",
                                                    "FirmwarePreflightStatusRequest", "FirmwareActiveInstallRequest"};
template <std::size_t N>
const json::Type& json_type(json::TypeTag<DeviceRequest<N>>) {
  static const json::RecordType type =
      json::record<DeviceRequest<N>>(kDeviceRequestNames[N]).field("device_id", &DeviceRequest<N>::device_id);
  return type;
}
using ChannelGetRequest = DeviceRequest<0>;
using CheckForUpdateRequest = DeviceRequest<1>;
using PreflightStatusRequest = DeviceRequest<2>;
using ActiveInstallRequest = DeviceRequest<3>;

struct ChannelSetRequest {
  std::string device_id;
  protocol::UpdateChannel channel = protocol::UpdateChannel::release;
};
const json::Type& json_type(json::TypeTag<ChannelSetRequest>) {
  static const json::RecordType type = json::record<ChannelSetRequest>("FirmwareChannelSetRequest")
                                           .field("device_id", &ChannelSetRequest::device_id)
                                           .field("channel", &ChannelSetRequest::channel);
  return type;
}

// ---- Small pieces ----

JsonRpcError cannot_now(std::string message) { return rpc_error(kCannotUpdateNow, std::move(message)); }

std::optional<api::UpdateManifest> public_manifest(const std::optional<manifest::UpdateManifest>& m) {
  if (!m) return std::nullopt;
  return api::UpdateManifest{m->device_family, m->channel,       m->latest_version,
                             m->bundle_sha256, m->release_notes, m->min_compatible_plexo_version,
                             m->min_required};
}

// The device's channel; `release` when it cannot be read.
asio::awaitable<protocol::UpdateChannel> channel_or_release(fs::path root, std::string key) {
  auto channel = co_await api::read_update_channel(std::move(root), std::move(key));
  co_return channel.value_or(protocol::UpdateChannel::release);
}

// The bundle's bytes; the failure is the system's text for it.
std::expected<std::vector<std::uint8_t>, std::string> read_bundle(const fs::path& path) {
  auto text = platform::read_whole_file(path);
  if (!text) return std::unexpected(std::string(std::strerror(text.error().os_error)));
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

std::string_view bundle_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// How a blocking worker ended: its answer, or the text of what it threw. An abort of the waiter
// (a time limit) is not a failure of the worker, so it goes through to the limit. A download
// runs among the network transfers, so that a server that never answers holds no thread of the
// file work.
template <typename T, typename Work>
asio::awaitable<std::expected<T, std::string>> on_worker(Work work,
                                                         runtime::BlockingPool pool = runtime::BlockingPool::General) {
  std::string failure;
  try {
    T answer = co_await runtime::spawn_blocking(std::move(work), pool);
    co_return std::expected<T, std::string>(std::move(answer));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(std::move(failure));
}

using DownloadOutcome = std::expected<std::expected<fs::path, download::DownloadError>, std::string>;

asio::awaitable<DownloadOutcome> run_download(std::shared_ptr<const download::WholeBodyFetcher> source,
                                              manifest::UpdateManifest channel_manifest, fs::path cache_dir,
                                              std::string domain) {
  auto work = [source, channel_manifest = std::move(channel_manifest), cache_dir = std::move(cache_dir),
               domain = std::move(domain)] {
    return download::fetch_bundle_to_cache(*source, channel_manifest, cache_dir, domain);
  };
  co_return co_await on_worker<std::expected<fs::path, download::DownloadError>>(std::move(work),
                                                                                 runtime::BlockingPool::Network);
}

using ReadOutcome = std::expected<std::expected<std::vector<std::uint8_t>, std::string>, std::string>;

asio::awaitable<ReadOutcome> read_on_worker(fs::path path) {
  auto work = [path = std::move(path)] { return read_bundle(path); };
  co_return co_await on_worker<std::expected<std::vector<std::uint8_t>, std::string>>(std::move(work));
}

// ---- firmware.update ----

struct Bundle {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> min_service_version;
};

asio::awaitable<HandlerResult> firmware_update(FirmwareMethods m, json::Value params, ConnectionInfo connection) {
  constexpr std::string_view kMethod = "firmware.update";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<FirmwareUpdateRequest>(params, kMethod));
  const std::string device_id = request.device_id;
  if (device_id.empty())
    co_return std::unexpected(rpc_error(kInvalidParams, "firmware.update: device_id must not be empty"));

  if (!m.keyring || m.keyring->is_placeholder()) {
    co_return std::unexpected(cannot_now(
        "firmware updates are disabled: no trusted firmware-signing key is configured (bundle signature cannot be "
        "verified host-side yet)"));
  }
  if (!request.allow_active && m.typing && m.typing->actively_typing()) {
    co_return std::unexpected(api::typing_refusal_error());
  }

  Bundle bundle;
  if (!request.bundle_base64.empty()) {
    const std::size_t length = request.bundle_base64.size();
    if (length > kMaxBundleBase64) {
      co_return std::unexpected(
          rpc_error(kInvalidParams, fmt::format("firmware.update: bundle_base64 is {} bytes; exceeds the {}-byte cap",
                                                length, kMaxBundleBase64)));
    }
    auto decoded = protocol::base64_decode(request.bundle_base64);
    if (!decoded) {
      co_return std::unexpected(
          rpc_error(kInvalidParams, "firmware.update: bundle base64 decode: " + decoded.error().display()));
    }
    // The text is no longer needed: only the decoded bundle stays in memory.
    std::string().swap(request.bundle_base64);
    bundle.bytes = std::move(*decoded);
  } else {
    SCRIVANTA_CO_TRY(auto snapshot, co_await fresh_device_summary(m.device_manager, device_id));
    const protocol::UpdateChannel channel = co_await channel_or_release(m.data_root, device_key(snapshot));
    SCRIVANTA_CO_TRY(auto fetched,
                     co_await fetch_channel_manifest(m.manifest_source, m.keyring, snapshot.family, channel, *m.clock));
    if (!fetched) {
      co_return std::unexpected(cannot_now(fmt::format(
          "firmware.update: no firmware has been published on the {} channel", protocol::name_of(channel))));
    }
    const manifest::UpdateManifest channel_manifest = std::move(*fetched);
    auto download_task = run_download(m.bundle_source, channel_manifest, m.cache_dir, m.update_domain);
    auto downloaded = co_await runtime::timeout(*m.clock, m.download_limit, std::move(download_task));
    if (!downloaded) {
      co_return std::unexpected(cannot_now(
          fmt::format("firmware.update: the bundle download didn't finish within {}s", m.download_limit.count())));
    }
    if (!*downloaded) {
      co_return std::unexpected(rpc_error(kInternalError, "firmware.update: download task: " + downloaded->error()));
    }
    if (!**downloaded) {
      co_return std::unexpected(
          cannot_now("firmware.update: bundle download/verify: " + (*downloaded)->error().display()));
    }
    const fs::path cached = ***downloaded;
    auto read = co_await read_on_worker(cached);
    if (!read || !*read) {
      const std::string error = !read ? read.error() : read->error();
      co_return std::unexpected(rpc_error(
          kInternalError, fmt::format("firmware.update: read bundle {}: {}", platform::path_text(cached), error)));
    }
    bundle.bytes = std::move(**read);
    if (auto version = peek_bundle_version(bundle_text(bundle.bytes));
        version && *version != channel_manifest.latest_version) {
      co_return std::unexpected(
          rpc_error(kCallerCanAnswer, fmt::format("firmware.update: fetched bundle version {} does not match channel "
                                                  "manifest version {}",
                                                  *version, channel_manifest.latest_version)));
    }
    bundle.min_service_version = channel_manifest.min_compatible_plexo_version;
  }

  SCRIVANTA_CO_TRY(auto snapshot, co_await fresh_device_summary(m.device_manager, device_id));

  if (!request.force) {
    if (auto version = peek_bundle_version(bundle_text(bundle.bytes))) {
      const std::string installed = snapshot.firmware_version.value_or("");
      if (!manifest::version_is_newer(*version, installed)) {
        co_return std::unexpected(rpc_error(
            kCallerCanAnswer,
            fmt::format("firmware.update refused: bundle version {} is not newer than the installed firmware {}; pass "
                        "force to re-flash/downgrade",
                        *version, snapshot.firmware_version.value_or("(unknown)"))));
      }
    }
  }

  auto session = co_await m.device_manager->primary_session(device_id);
  if (!session) {
    co_return std::unexpected(
        rpc_error(kInvalidParams, fmt::format("device `{}` not registered", protocol::echoed(device_id))));
  }
  auto claim = m.device_manager->try_claim_exclusive(device_id);
  if (!claim) {
    co_return std::unexpected(rpc_error(
        kDeviceBusy, fmt::format("device `{}` is busy (another install in progress)", protocol::echoed(device_id))));
  }

  const auto transport_check =
      manifest::check_transport(preflight_transport((*session)->transport()), snapshot.capability_names);
  if (transport_check.reason)
    co_return std::unexpected(cannot_now("firmware.update refused: " + *transport_check.reason));

  manifest::PreflightInputs inputs;
  inputs.transport = preflight_transport(snapshot.transport);
  inputs.capabilities = snapshot.capability_names;
  inputs.battery = preflight_battery(snapshot);
  inputs.exclusive_claim_obtained = true;
  inputs.cache_dir = m.cache_dir;
  inputs.service_version = m.service_version;
  inputs.min_service_version = bundle.min_service_version;
  std::string failed;
  for (const auto& check : manifest::preflight_checks(inputs)) {
    if (!check.reason) continue;
    if (!failed.empty()) failed += "; ";
    failed += check.name + ": " + *check.reason;
  }
  if (!failed.empty())
    co_return std::unexpected(cannot_now("firmware.update refused: pre-flight failed [" + failed + "]"));

  const std::string subscription_id = subscription::make_subscription_id();

  {
    auto locked = co_await m.coordinator->lock_claims();
    if (!locked.accepting()) {
      co_return std::unexpected(cannot_now("firmware.update refused: Plexo is preparing to restart or update"));
    }
    InstallInputs inputs;
    inputs.subscription_id = subscription_id;
    inputs.device_id = device_id;
    inputs.bundle = std::move(bundle.bytes);
    inputs.session = std::move(*session);
    inputs.claim = std::move(claim);
    inputs.chunk_size = m.chunk_size;
    inputs.manager = m.device_manager;
    inputs.data_root = m.data_root;
    inputs.keyring = m.keyring;
    inputs.coordinator = m.coordinator;
    inputs.notifications = connection.notifications;
    inputs.storage = m.device_storage;
    inputs.clock = m.install_clock;
    auto task = spawn_install_task(m.coordinator, std::move(inputs));
    locked.claims().insert_or_assign(device_id, std::move(task));
    locked.publish_count();
  }

  co_return json::Value::object({{"subscription_id", json::Value(subscription_id)}});
}

// ---- firmware.channel.get / .set, firmware.checkForUpdate ----

asio::awaitable<HandlerResult> channel_get(FirmwareMethods m, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<ChannelGetRequest>(params, "firmware.channel.get"));
  SCRIVANTA_CO_TRY(auto snapshot, co_await find_device_summary(m.device_manager, request.device_id));
  const protocol::UpdateChannel channel = co_await channel_or_release(m.data_root, device_key(snapshot));
  co_return api::ChannelResult{request.device_id, channel}.to_value();
}

// Whether a set changed the stored channel, or found it as asked.
enum class ChannelChange { Changed, Unchanged };

// Read-modify-save of identity.json under its lock, all within one deadline. The error is the
// document's own text.
asio::awaitable<std::expected<ChannelChange, std::string>> store_channel(fs::path root, std::string key,
                                                                         protocol::UpdateChannel channel) {
  namespace persistence = platform::persistence;
  auto path = platform::device_storage::identity_path(root, key);
  if (!path) co_return std::unexpected(path.error().display());
  auto document = platform::device_storage::identity_document(*path);
  const auto wait = std::chrono::duration_cast<runtime::Clock::duration>(kChannelSaveLimit);
  const auto deadline = document->clock().now() + wait;

  auto gate = co_await document->lock_within(deadline, wait);
  if (!gate) co_return std::unexpected(gate.error().display());
  auto loaded = co_await document->load_until(deadline, wait, persistence::WithReceipt::yes);
  if (!loaded) co_return std::unexpected(loaded.error().display());

  platform::device_storage::DeviceIdentityDoc next =
      loaded->value.value_or(platform::device_storage::DeviceIdentityDoc{});
  next["schema_version"] = json::Value(1);
  if (!next.contains("device_id")) next["device_id"] = json::Value(key);
  next["update_channel"] = json::Value(protocol::name_of(channel));

  std::optional<persistence::AnswerReceiver> answer;
  const ChannelChange change =
      loaded->value && *loaded->value == next ? ChannelChange::Unchanged : ChannelChange::Changed;
  if (change == ChannelChange::Unchanged) {
    answer = std::move(loaded->receipt);
  } else {
    answer = document->submit(std::move(next));
  }
  gate->unlock();
  if (!answer) co_return change;
  auto saved = co_await document->await_answer_until(std::move(*answer), deadline);
  if (!saved) co_return std::unexpected(saved.error().display());
  if (std::holds_alternative<persistence::PendingSave>(*saved)) {
    co_return std::unexpected(platform::PersistenceStatus(platform::PersistenceStatus::Slow{*path, wait}).display());
  }
  co_return change;
}

asio::awaitable<HandlerResult> channel_set(FirmwareMethods m, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<ChannelSetRequest>(params, "firmware.channel.set"));
  SCRIVANTA_CO_TRY(auto snapshot, co_await find_device_summary(m.device_manager, request.device_id));
  auto stored = co_await store_channel(m.data_root, device_key(snapshot), request.channel);
  if (!stored) co_return std::unexpected(rpc_error(kInternalError, "firmware.channel.set: " + stored.error()));
  // A set that found the channel as asked changed nothing, and repeats within its client's window.
  const auto log_line = *stored == ChannelChange::Changed ? platform::log_stored_change : platform::log_event;
  log_line(LogLevel::Info, kLogTarget, "firmware channel updated",
           {{"device_id", request.device_id}, {"channel", protocol::diag::name(request.channel)}});
  co_return api::ChannelResult{request.device_id, request.channel}.to_value();
}

asio::awaitable<HandlerResult> check_for_update(FirmwareMethods m, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<CheckForUpdateRequest>(params, "firmware.checkForUpdate"));
  if (request.device_id.empty()) {
    co_return std::unexpected(rpc_error(kInvalidParams, "firmware.checkForUpdate: device_id must not be empty"));
  }
  SCRIVANTA_CO_TRY(auto snapshot, co_await fresh_device_summary(m.device_manager, request.device_id));
  const std::string key = device_key(snapshot);
  auto channel = co_await api::read_update_channel(m.data_root, key);
  if (!channel) {
    const std::string error = channel.error().display();
    log_event(LogLevel::Warn, kLogTarget, "load channel failed", {{"serial", key}, {"error", error}});
    co_return std::unexpected(rpc_error(kInternalError, "load channel: " + error));
  }
  SCRIVANTA_CO_TRY(auto fetched,
                   co_await fetch_channel_manifest(m.manifest_source, m.keyring, snapshot.family, *channel, *m.clock));
  api::CheckForUpdateResult result;
  if (!fetched) {
    log_event(LogLevel::Info, kLogTarget, "firmware.checkForUpdate: nothing published on this channel",
              {{"device_id", snapshot.device_id}, {"channel", protocol::name_of(*channel)}});
    result.nothing_published_on = *channel;
    co_return result.to_value();
  }
  result.update_available = manifest::version_is_newer(fetched->latest_version, snapshot.firmware_version.value_or(""));
  result.manifest = public_manifest(fetched);
  co_return result.to_value();
}

// ---- firmware.preflightStatus ----

asio::awaitable<HandlerResult> preflight_status(FirmwareMethods m, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<PreflightStatusRequest>(params, "firmware.preflightStatus"));
  SCRIVANTA_CO_TRY(auto snapshot, co_await fresh_device_summary(m.device_manager, request.device_id));
  const protocol::UpdateChannel channel = co_await channel_or_release(m.data_root, device_key(snapshot));
  std::optional<manifest::UpdateManifest> channel_manifest;
  auto fetched = co_await fetch_channel_manifest(m.manifest_source, m.keyring, snapshot.family, channel, *m.clock);
  if (!fetched) {
    log_event(LogLevel::Warn, kLogTarget, "manifest fetch/verify failed during preflight; surfacing device-only checks",
              {{"device_id", snapshot.device_id}, platform::log_number("error_code", fetched.error().code)});
  } else {
    channel_manifest = std::move(*fetched);
  }

  manifest::PreflightInputs inputs;
  inputs.transport = preflight_transport(snapshot.transport);
  inputs.capabilities = snapshot.capability_names;
  inputs.battery = preflight_battery(snapshot);
  // Asked, never taken: a status call must not make a concurrent install find the device busy.
  inputs.exclusive_claim_obtained = !m.device_manager->is_claimed_exclusive(snapshot.device_id);
  inputs.cache_dir = m.cache_dir;
  inputs.service_version = m.service_version;
  if (channel_manifest) inputs.min_service_version = channel_manifest->min_compatible_plexo_version;

  bool all_ok = true;
  json::Value checks = json::Value::array({});
  for (const auto& check : manifest::preflight_checks(inputs)) {
    json::Value status =
        check.reason ? json::Value::object({{"kind", json::Value("failed")}, {"reason", json::Value(*check.reason)}})
                     : json::Value::object({{"kind", json::Value("ok")}});
    if (check.reason) all_ok = false;
    checks.push_back(json::Value::object({{"name", json::Value(check.name)}, {"status", std::move(status)}}));
  }
  json::Value answer = json::Value::object({{"all_ok", json::Value(all_ok)}, {"checks", std::move(checks)}});
  api::put_manifest_field(answer, public_manifest(channel_manifest));
  co_return answer;
}

// ---- firmware.activeInstall, firmware.criticalUpdate.subscribe ----

asio::awaitable<HandlerResult> active_install(FirmwareMethods m, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<ActiveInstallRequest>(params, "firmware.activeInstall"));
  if (request.device_id.empty()) {
    co_return std::unexpected(rpc_error(kInvalidParams, "firmware.activeInstall: device_id must not be empty"));
  }
  std::optional<api::FirmwareProgress> event;
  {
    std::lock_guard lock(m.coordinator->records.mutex);
    auto found = m.coordinator->records.events.find(request.device_id);
    if (found != m.coordinator->records.events.end()) event = found->second;
  }
  co_return json::Value::object({{"event", event ? event->to_value() : json::Value(nullptr)}});
}

// The event goes out with its members in their declared order (`step` before `mcu`), as
// firmware.event writes it, so a client reads the same record either way.
class ActiveInstallHandler final : public dispatcher::MethodHandler {
 public:
  explicit ActiveInstallHandler(std::shared_ptr<const FirmwareMethods> state) : state_(std::move(state)) {}
  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo&) override {
    return active_install(*state_, std::move(params));
  }
  std::optional<std::string> result_text(const json::Value& result) const override {
    const json::Value& event = result["event"];
    if (event.is_null()) return std::nullopt;
    auto record = json::from_value<api::FirmwareProgress>(event);
    if (!record) return std::nullopt;
    return "{\"event\":" + json::to_text(*record) + "}";
  }

 private:
  std::shared_ptr<const FirmwareMethods> state_;
};

asio::awaitable<HandlerResult> critical_update_subscribe(FirmwareMethods m, ConnectionInfo connection) {
  std::string id = subscription::make_subscription_id();
  {
    auto guard = co_await m.critical_updates->mutex.lock();
    auto& entries = m.critical_updates->entries;
    std::erase_if(entries, [](const CriticalUpdateEntry& entry) { return entry.sink.is_closed(); });
    entries.push_back(CriticalUpdateEntry{id, connection.notifications});
  }
  co_return json::Value::object({{"ok", json::Value(true)}, {"subscription_id", json::Value(id)}});
}

}  // namespace

void register_firmware(dispatcher::MethodRouter& router, FirmwareMethods methods) {
  using dispatcher::Access;
  using dispatcher::make_handler;
  using std::chrono::milliseconds;
  const auto state = std::make_shared<const FirmwareMethods>(std::move(methods));
  router
      .register_method("firmware.checkForUpdate", Access::Public,
                       make_handler([state](json::Value params, const ConnectionInfo&) {
                         return check_for_update(*state, std::move(params));
                       }))
      .bound(milliseconds(35000));
  router
      .register_method("firmware.preflightStatus", Access::Public,
                       make_handler([state](json::Value params, const ConnectionInfo&) {
                         return preflight_status(*state, std::move(params));
                       }))
      .bound(milliseconds(35000));
  router
      .register_method("firmware.update", Access::Requires(dispatcher::Capability::FirmwareUpdate),
                       make_handler([state](json::Value params, const ConnectionInfo& connection) {
                         return firmware_update(*state, std::move(params), connection);
                       }))
      .bound(milliseconds(165000));
  router.register_method("firmware.activeInstall", Access::Public, ActiveInstallHandler(state));
  router.register_method("firmware.criticalUpdate.subscribe", Access::Public,
                         make_handler([state](json::Value, const ConnectionInfo& connection) {
                           return critical_update_subscribe(*state, connection);
                         }));
  router.register_method("firmware.channel.get", Access::Public,
                         make_handler([state](json::Value params, const ConnectionInfo&) {
                           return channel_get(*state, std::move(params));
                         }));
  router.register_method("firmware.channel.set", Access::Requires(dispatcher::Capability::DeviceWrite),
                         make_handler([state](json::Value params, const ConnectionInfo& connection) {
                           (void)connection;
                           return channel_set(*state, std::move(params));
                         }));
}

}  // namespace scrivanta::ipc_server::firmware
