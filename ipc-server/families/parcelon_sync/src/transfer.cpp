#include "scrivanta/ipc_server/parcelon_sync/transfer.hpp"

#include <utility>

#include "scrivanta/parcelon_client/client.hpp"
#include "scrivanta/parcelon_client/config.hpp"
#include "scrivanta/parcelon_client/documents.hpp"
#include "scrivanta/parcelon_client/refresh.hpp"
#include "scrivanta/parcelon_client/requests.hpp"
#include "scrivanta/parcelon_client/wipe.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

namespace pc = parcelon_client;
namespace http = platform::http;

namespace {

constexpr std::string_view kClaimedElsewhere =
    "serial is registered to a different Parcelon account \xE2\x80\x94 settings for it are not synced";

bool success(long status) { return status >= 200 && status <= 299; }

http::Request claim_request(const pc::ParcelonClient& client, const std::string& body, const std::string& bearer) {
  http::Request request = client.request(http::Method::Post, kDeviceClaimPath, pc::HttpUse::Api);
  request.headers.push_back({"Authorization", "Bearer " + bearer});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body;
  return request;
}

// POST the claim; a 401 gets one refresh and, when it gives a new token in the same session, one
// more attempt. Answers the device id or the failure's text.
asio::awaitable<std::expected<std::string, std::string>> claim_device(std::shared_ptr<pc::ParcelonClient> client,
                                                                      std::string serial) {
  if (auto checked = pc::check_path_token(serial, "device serial"); !checked) {
    co_return std::unexpected(checked.error().display());
  }
  const std::string body =
      protocol::json::to_text(json::Value::object({{"family", "korrin"}, {"serial", json::Value(serial)}}));
  auto pair = co_await pc::bearer_for_request(*client);
  if (!pair) co_return std::unexpected(pair.error().display());
  pc::WipedOnExit wipe_bearer(pair->bearer);
  std::optional<std::string> refresh = std::move(pair->refresh);
  if (refresh) pc::wipe(*refresh);

  auto answer = co_await client->send(claim_request(*client, body, pair->bearer), pc::HttpUse::Api);
  if (answer && answer->status == 401 && refresh) {
    auto outcome = co_await pc::refresh_session(*client, pair->bearer);
    if (auto* rotated = std::get_if<pc::refresh_outcome::Rotated>(&outcome)) {
      pc::WipedOnExit wipe_rotated(rotated->bearer);
      const auto generation = client->token_store().current_generation();
      if (auto scoped = client->token_store().check_scope(generation); !scoped) {
        co_return std::unexpected(scoped.error().display());
      }
      answer = co_await client->send(claim_request(*client, body, rotated->bearer), pc::HttpUse::Api);
    }
  }
  if (!answer) co_return std::unexpected(pc::Error{pc::Error::Network{answer.error().display()}}.display());
  if (answer->status == 404) pc::capabilities::forget_capabilities(*client);
  if (answer->status == 409) co_return std::unexpected(std::string(kClaimedElsewhere));
  if (!success(answer->status)) co_return std::unexpected(pc::error_from_response(*answer).display());
  auto parsed = protocol::json::parse(pc::read_body_capped(*answer));
  if (!parsed) co_return std::unexpected(pc::Error{pc::Error::Decode{parsed.error().text()}}.display());
  const json::Object* object = parsed->as_object();
  const json::Value* id = object ? object->find("device_id") : nullptr;
  const std::string* text = id ? id->as_string() : nullptr;
  if (!text || text->empty()) {
    co_return std::unexpected(pc::Error{pc::Error::Decode{"claim response has no device_id"}}.display());
  }
  co_return *text;
}

// The steps every pulled document takes: ETag required, nulls out, schema check, strict form.
std::expected<PulledScope, std::string> finish_pull(std::optional<std::string> etag, json::Value document,
                                                    const SectionList& sections, std::optional<std::string> device_id) {
  if (!etag) return std::unexpected(std::string("server returned no ETag"));
  json::Value received = pc::strip_null_members(std::move(document));
  if (auto refused = check_server_schema(received)) return std::unexpected(std::move(*refused));
  auto canonical = canonicalize_document(received, sections, Leniency::strict);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return PulledScope{std::move(*canonical), std::move(received), std::move(*etag), std::move(device_id)};
}

asio::awaitable<std::expected<PulledScope, std::string>> pull_user(std::shared_ptr<pc::ParcelonClient> client,
                                                                   SectionList sections) {
  auto answer = co_await pc::get_settings_document(*client, std::string(kUserSettingsPath));
  if (!answer) co_return std::unexpected(answer.error().display());
  auto settings = pc::user_settings::settings_object(answer->etag, std::move(answer->body));
  if (!settings) co_return std::unexpected(settings.error().display());
  co_return finish_pull(std::move(settings->etag), plexo_section_of(settings->settings), sections, std::nullopt);
}

}  // namespace

asio::awaitable<std::expected<PulledScope, std::string>> pull_scope(std::shared_ptr<const SyncContext> context,
                                                                    SyncTarget target, SectionList sections,
                                                                    SyncStateFile& state) {
  if (target.is_user()) {
    auto pulled = co_await pull_user(context->client, std::move(sections));
    co_return pulled;
  }

  const std::string& folder = target.storage_id();
  std::optional<std::string> device_id;
  if (auto found = state.devices.find(folder); found != state.devices.end()) device_id = found->second.device_id;
  if (!device_id) {
    SCRIVANTA_CO_TRY(auto claimed, co_await claim_device(context->client, folder));
    platform::log_stored_change(platform::LogLevel::Info, kTarget, "parcelon.sync: claimed device",
                                {{"serial", folder}, {"device_id", claimed}});
    state.devices[folder].device_id = claimed;
    device_id = std::move(claimed);
    // Remembered at once, so a pass that fails later does not claim the keyboard again.
    runtime::MutexGuard guard = co_await context->sync_lock->lock();
    if (auto changed = session_changed_error(*context->client)) co_return std::unexpected(std::move(*changed));
    SCRIVANTA_CO_TRY_VOID(save_sync_state(state, context->dirs));
  }
  if (auto checked = pc::check_path_token(*device_id, "device id"); !checked) {
    co_return std::unexpected(checked.error().display());
  }
  auto answer = co_await pc::get_settings_document(*context->client, "/api/v1/devices/" + *device_id);
  if (!answer) co_return std::unexpected(answer.error().display());
  auto settings = pc::user_settings::settings_object(answer->etag, std::move(answer->body));
  if (!settings) co_return std::unexpected(settings.error().display());
  co_return finish_pull(std::move(settings->etag), std::move(settings->settings), sections, std::move(device_id));
}

asio::awaitable<PushOutcome> push_scope(std::shared_ptr<const SyncContext> context, SyncTarget target,
                                        std::optional<std::string> device_id, json::Value received, json::Value merged,
                                        std::string etag) {
  if (merged == received) co_return push_outcome::Written{std::move(received)};
  json::Value patch = pc::user_settings::merge_patch(received, merged);

  std::string path;
  json::Value body;
  if (target.is_user()) {
    path = std::string(kUserSettingsPath);
    body = json::Value::object({{"plexo", std::move(patch)}});
  } else {
    if (!device_id) co_return push_outcome::Failed{"device_id missing for device push"};
    if (auto checked = pc::check_path_token(*device_id, "device id"); !checked) {
      co_return push_outcome::Failed{checked.error().display()};
    }
    path = "/api/v1/devices/" + *device_id + "/settings";
    body = std::move(patch);
  }
  auto answer =
      co_await pc::patch_settings_document(*context->client, std::move(path), std::move(etag), std::move(body));
  if (!answer) {
    if (answer.error().is<pc::Error::Conflict>()) co_return push_outcome::LostRace{};
    co_return push_outcome::Failed{answer.error().display()};
  }
  auto settings = pc::user_settings::settings_object(answer->etag, std::move(answer->body));
  if (!settings) co_return push_outcome::Failed{settings.error().display()};
  json::Value stored = target.is_user() ? plexo_section_of(settings->settings) : std::move(settings->settings);
  // The new ETag is not kept: the next pass pulls again.
  if (!settings->etag) co_return push_outcome::Failed{"write succeeded but server returned no ETag"};
  stored = pc::strip_null_members(std::move(stored));
  if (stored == merged) co_return push_outcome::Written{std::move(stored)};
  co_return push_outcome::Failed{"Parcelon kept something other than what Plexo wrote; nothing was adopted from it"};
}

}  // namespace scrivanta::ipc_server::parcelon_sync
