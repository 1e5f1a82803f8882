/*
 * Maps firmware update types to JSON, covering progress reports, check results and stored
 * outcomes, and provides helpers that add such values to an object under construction. The enum
 * string lists serve twice: json::to_value writes them, and the name() overloads turn them into
 * text for diagnostics through enum_name. Apart from this mapping, read_update_channel loads a
 * device's identity document and picks its update channel, falling back to release when no usable
 * choice is stored.
 */
#include "scrivanta/api/firmware_results.hpp"

#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/protocol/diagnostic.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::api {

namespace {

// Takes the enum's JSON string and passes it through diag::camel, so there is no second table of
// names to maintain. It works only for enums whose json_type returns a json::EnumType<E>, because
// the downcast is not checked at run time.
template <class E>
std::string enum_name(E v) {
  const auto& type = static_cast<const json::EnumType<E>&>(json::type_of<E>());
  return protocol::diag::camel(type.name_of(v));
}

}  // namespace

const json::Type& json_type(json::TypeTag<FirmwareStep>) {
  // Matched to FirmwareStep by position, and also the source of name(FirmwareStep), so editing a
  // string changes the JSON and the diagnostic text together.
  static const auto type =
      json::unit_enum<FirmwareStep>({"verifying", "erasing", "writing", "activating", "done", "failed"});
  return type;
}
std::string name(FirmwareStep v) { return enum_name(v); }

const json::Type& json_type(json::TypeTag<OfflineUpdatePhase>) {
  // The phases are matched by position, so a new one has to be inserted at the same place in the
  // enum and in this list; adding it at the end of only one of them shifts nothing but leaves it
  // without a partner.
  static const auto type = json::unit_enum<OfflineUpdatePhase>(
      {"preparing", "downloading", "sending", "verifying", "awaiting_confirmation", "staging", "waiting_for_device",
       "ready_on_device", "installing", "done", "up_to_date", "failed", "cancelled"});
  return type;
}
std::string name(OfflineUpdatePhase v) { return enum_name(v); }

const json::Type& json_type(json::TypeTag<OfflineDeviceState>) {
  // This is a separate vocabulary from OfflineUpdatePhase despite shared words: the phase list has
  // "awaiting_confirmation", this one "awaiting_confirm". An OfflineUpdateProgress can carry both,
  // under "phase" and "device_state".
  static const auto type =
      json::unit_enum<OfflineDeviceState>({"idle", "receiving", "verifying", "need_archives", "awaiting_confirm",
                                           "staged", "installing", "failed", "unknown"});
  return type;
}
std::string name(OfflineDeviceState v) { return enum_name(v); }

// The type description takes a pointer to the value. Passing the address of the by-value parameter
// is fine as long as the pointer is used only during this call, since the parameter ends with it.
json::Value to_value(OfflineUpdateError reason) { return json::type_of<OfflineUpdateError>().to_value(&reason); }

const json::Type& json_type(json::TypeTag<UpdateManifest>) {
  using M = UpdateManifest;
  static const json::RecordType type = json::record<M>("UpdateManifest")
                                           .field("device_family", &M::device_family)
                                           .field("channel", &M::channel)
                                           .field("latest_version", &M::latest_version)
                                           .field("bundle_sha256", &M::bundle_sha256)
                                           .field("release_notes", &M::release_notes)
                                           .field("min_compatible_plexo_version", &M::min_compatible_plexo_version)
                                           .field("min_required", &M::min_required);
  return type;
}

const json::Type& json_type(json::TypeTag<CheckForUpdateResult>) {
  using R = CheckForUpdateResult;
  // nothing_published_on is omitted from the output when absent, so a client has to test for the
  // key itself. The two fields before it have no such option.
  static const json::RecordType type =
      json::record<R>("CheckForUpdateResult")
          .field("update_available", &R::update_available)
          .field("manifest", &R::manifest)
          .field("nothing_published_on", &R::nothing_published_on, {.omit = json::Omit::when_absent});
  return type;
}
json::Value CheckForUpdateResult::to_value() const { return json::to_value(*this); }

const json::Type& json_type(json::TypeTag<ChannelResult>) {
  static const json::RecordType type = json::record<ChannelResult>("ChannelResult")
                                           .field("device_id", &ChannelResult::device_id)
                                           .field("channel", &ChannelResult::channel);
  return type;
}
json::Value ChannelResult::to_value() const { return json::to_value(*this); }

const json::Type& json_type(json::TypeTag<FirmwareProgress>) {
  using P = FirmwareProgress;
  // "step" takes its strings from FirmwareStep, while the offline record below reports a "phase"
  // from its own, longer list. The two progress shapes share only "device_id", so a reader has to
  // know which one it was given.
  static const json::RecordType type = json::record<P>("FirmwareProgress")
                                           .field("subscription_id", &P::subscription_id)
                                           .field("device_id", &P::device_id)
                                           .field("step", &P::step)
                                           .field("mcu", &P::mcu)
                                           .field("progress_percent", &P::progress_percent)
                                           .field("message", &P::message);
  return type;
}
json::Value FirmwareProgress::to_value() const { return json::to_value(*this); }

const json::Type& json_type(json::TypeTag<OfflineUpdateProgress>) {
  using P = OfflineUpdateProgress;
  static const json::RecordType type = json::record<P>("OfflineUpdateProgress")
                                           .field("device_id", &P::device_id)
                                           .field("phase", &P::phase)
                                           .field("bytes_done", &P::bytes_done)
                                           .field("bytes_total", &P::bytes_total)
                                           .field("device_state", &P::device_state)
                                           .field("reason", &P::reason)
                                           .field("from_version", &P::from_version)
                                           .field("to_version", &P::to_version)
                                           .field("needed_bytes", &P::needed_bytes);
  return type;
}
json::Value OfflineUpdateProgress::to_value() const { return json::to_value(*this); }

const json::Type& json_type(json::TypeTag<UpdateOutcome>) {
  // "rolled_back" is its own outcome beside "failed", so code that handles only success and
  // failure misses a case.
  static const auto type = json::unit_enum<UpdateOutcome>({"succeeded", "failed", "rolled_back"});
  return type;
}

const json::Type& json_type(json::TypeTag<LastUpdateResult>) {
  static const json::RecordType type = json::record<LastUpdateResult>("LastUpdateResult")
                                           .field("result", &LastUpdateResult::result)
                                           .field("version", &LastUpdateResult::version);
  return type;
}

const json::Type& json_type(json::TypeTag<ServerVerdict>) {
  static const json::RecordType type = json::record<ServerVerdict>("ServerVerdict")
                                           .field("reason", &ServerVerdict::reason)
                                           .field("replaces_stop", &ServerVerdict::replaces_stop);
  return type;
}

void put_channel_field(json::Value& object, protocol::UpdateChannel channel) {
  object.set("channel", json::to_value(channel));
}
// The caller supplies the key, but the channel is a plain value and is written on every call. A
// caller with no channel to report has to skip the call.
void put_opt_channel_field(json::Value& object, std::string_view key, protocol::UpdateChannel channel) {
  object.set(key, json::to_value(channel));
}
void put_manifest_field(json::Value& object, const std::optional<UpdateManifest>& manifest) {
  object.set("manifest", json::to_value(manifest));
}
// Nests the full progress record under "active"; put_device_state_field sets "device_state"
// directly on the object it is given, and that key also exists inside the progress record.
void put_active_field(json::Value& object, const std::optional<OfflineUpdateProgress>& active) {
  object.set("active", json::to_value(active));
}
void put_device_state_field(json::Value& object, std::optional<OfflineDeviceState> state) {
  object.set("device_state", json::to_value(state));
}
void put_error_field(json::Value& object, std::string_view key, std::optional<OfflineUpdateError> reason) {
  object.set(key, json::to_value(reason));
}
void put_last_result_field(json::Value& object, const std::optional<LastUpdateResult>& last) {
  object.set("last_result", json::to_value(last));
}
void put_server_verdict_field(json::Value& object, const std::optional<ServerVerdict>& verdict) {
  object.set("server_verdict", json::to_value(verdict));
}

// Code and message come from shared constants, so each typing refusal built here looks the same to
// a client. The last member stays empty because there is nothing more to attach.
protocol::JsonRpcError typing_refusal_error() {
  return protocol::JsonRpcError{kTypingRefusalCode, std::string(kTypingRefusalMessage), std::nullopt};
}

// root and serial are taken by value so that the coroutine frame owns them; references could
// dangle if the caller's strings ended while the read is suspended. A failed read is returned as
// an error, while a missing document or an unusable setting yields release.
boost::asio::awaitable<std::expected<protocol::UpdateChannel, platform::DeviceStoreError>> read_update_channel(
    std::filesystem::path root, std::string serial) {
  // If no identity path can be formed, the coroutine ends here with that error, before any
  // document is opened.
  SCRIVANTA_CO_TRY(auto path, platform::device_storage::identity_path(root, serial));
  auto document = platform::device_storage::identity_document(path);
  // The result has two layers: the outer one tells whether the read worked, the inner one whether
  // a document exists. Both must be checked, in that order, before the fields are reached.
  auto doc = co_await document->load_within(kIdentityReadLimit);
  // The store's error is wrapped as the Store alternative of DeviceStoreError, the error type this
  // function returns. It is not turned into release, so callers can tell a failed read from a
  // device without a stored choice.
  if (!doc) co_return std::unexpected(platform::DeviceStoreError(platform::DeviceStoreError::Store{doc.error()}));
  if (!*doc) co_return protocol::UpdateChannel::release;
  auto it = (*doc)->find("update_channel");
  if (it != (*doc)->end()) {
    // A value that is not a string is passed over, not reported. Matching is exact: "beta" gives
    // beta, while "Beta", 2 or a missing key all reach the final return and give release.
    if (const auto* text = it->second.as_string()) {
      if (*text == "alpha") co_return protocol::UpdateChannel::alpha;
      if (*text == "beta") co_return protocol::UpdateChannel::beta;
    }
  }
  co_return protocol::UpdateChannel::release;
}

}  // namespace scrivanta::api
