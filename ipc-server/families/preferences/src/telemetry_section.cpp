/*
 * Translates between the sync's JSON values and the stored telemetry consent. Applying an account
 * value first re-reads the local consent from the file, compares it with the base of the last
 * agreement, and then writes through a compare-and-set update. The local consent is thus checked
 * twice: against the base here, and against the file again under the update lock.
 */
#include "scrivanta/ipc_server/telemetry_section.hpp"

#include <utility>

#include "scrivanta/parcelon_client/documents.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::preferences {

namespace {

std::expected<TelemetryConsent, std::string> read_consent(const json::Value& value) {
  auto consent = json::from_value<TelemetryConsent>(value);
  if (!consent) return std::unexpected(consent.error().text());
  return *consent;
}

json::Value consent_value(const TelemetryConsent& consent) {
  return json::Value::object({{"crash_reports", consent.crash_reports}, {"usage_telemetry", consent.usage_telemetry}});
}

}  // namespace

std::expected<json::Value, std::string> normalize_telemetry_value(const json::Value& value) {
  auto consent = read_consent(value);
  if (!consent) return std::unexpected(std::move(consent.error()));
  return consent_value(*consent);
}

json::Value default_telemetry_value() { return consent_value(TelemetryConsent{}); }

asio::awaitable<std::expected<bool, std::string>> apply_telemetry_value(std::shared_ptr<PreferencesService> service,
                                                                        json::Value account,
                                                                        std::optional<json::Value> base) {
  SCRIVANTA_CO_TRY(auto incoming, read_consent(account));
  SCRIVANTA_CO_TRY(auto refreshed, co_await refresh_telemetry_consent(service));
  const std::optional<TelemetryConsent> local_consent = refreshed;
  std::optional<json::Value> local;
  if (local_consent) local = parcelon_client::strip_null_members(consent_value(*local_consent));
  // Both absent, or both present and equal. A local consent with no base, or a base with no local
  // consent, counts as a local change.
  const bool unchanged_since_base = local.has_value() == base.has_value() && (!local || *local == *base);
  if (!unchanged_since_base) co_return true;
  // Expects the consent just read, not the base, so an edit landing between the re-read above and
  // this write makes the update decline.
  auto update = telemetry_update(incoming, local_consent);
  SCRIVANTA_CO_TRY(auto done, co_await submit_update(std::move(service), std::move(update)));
  // Changed is false when the compare-and-set declined, and then the local consent stands.
  // Recording a consent equal to the stored one still counts as changed, so that answers false.
  co_return !done.changed;
}

}  // namespace scrivanta::ipc_server::preferences
