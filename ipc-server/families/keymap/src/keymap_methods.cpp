#include "scrivanta/ipc_server/keymap_methods.hpp"

#include <limits>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "scrivanta/input_router/review.hpp"
#include "scrivanta/ipc_server/dual_binding.hpp"
#include "scrivanta/ipc_server/keymap_params.hpp"
#include "scrivanta/ipc_server/keymap_transaction.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::keymap {

namespace {

namespace ig = input_router::import_guardrails;
namespace json = protocol::json;
using dispatcher::ConnectionInfo;
using dispatcher::HandlerResult;
using dispatcher::kInternalError;
using dispatcher::kInvalidParams;
using dispatcher::rpc_error;
using protocol::JsonRpcError;
constexpr std::int32_t kVersionConflict = -32002;

KeymapContext context_of(const KeymapMethods& methods) { return KeymapContext{methods.manager, methods.store}; }

JsonRpcError transaction_lost() { return rpc_error(kInternalError, std::string(TransactionLost::kText)); }

JsonRpcError busy(std::string_view method, std::string_view device_id) {
  return dispatcher::device_error_to_rpc(fmt::format("{} for {}", method, protocol::echoed(device_id)),
                                         dispatcher::OperationError::keymap_busy());
}

// The live read as a transaction: a keymap, none (no such device) or the read's error; busy when
// the lock was not taken in time.
asio::awaitable<std::expected<ReconcileAnswer, TransactionLost>> run_live_read(const KeymapMethods& methods,
                                                                               std::string device_id) {
  KeymapContext context = context_of(methods);
  // Named before the co_await: GCC 12 destroys a capturing temporary of a co_await expression twice.
  KeymapBody<ReconcileAnswer> body = [context, device_id](runtime::OneshotSender<ReconcileAnswer> reply) {
    return reconcile_body(context, device_id, std::move(reply));
  };
  co_return co_await run_keymap_transaction<ReconcileAnswer>(methods.executor, std::move(body));
}

json::Value flag_kind_value(const ig::FlagKind& kind) {
  const std::string name(ig::kind_name(kind));
  return std::visit(
      [&](const auto& k) -> json::Value {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ig::ShellPatternMacro>) {
          return json::Value::object({{"kind", name}, {"pattern", k.pattern}});
        } else if constexpr (std::is_same_v<K, ig::InterpreterLaunchTarget>) {
          return json::Value::object({{"kind", name}, {"interpreter", k.interpreter}});
        } else if constexpr (std::is_same_v<K, ig::UrlSchemeOutsideAllowlist>) {
          return json::Value::object(
              {{"kind", name}, {"scheme", k.scheme ? json::Value(*k.scheme) : json::Value()}, {"denied", k.denied}});
        } else {
          return json::Value::object({{"kind", name}});
        }
      },
      kind);
}

json::Value flag_location_value(const ig::FlagLocation& location) {
  if (const auto* binding = std::get_if<ig::BindingLocation>(&location)) {
    return json::Value::object({{"kind", "binding"},
                                {"layer_index", binding->layer_index},
                                {"position", protocol::key_name_text(binding->position)}});
  }
  return json::Value::object({{"kind", "macro"}, {"macro_id", std::get<ig::MacroLocation>(location).macro_id}});
}

json::Value flag_value(const ig::ImportFlag& flag) {
  return json::Value::object({{"kind", flag_kind_value(flag.kind)},
                              {"severity", ig::severity_name(flag.severity)},
                              {"location", flag_location_value(flag.location)},
                              {"summary", flag.summary},
                              {"evidence", flag.evidence}});
}

bool is_scheme_refusal(const protocol::KeymapValidationError& error) {
  using Kind = protocol::KeymapValidationError::Kind;
  return error.kind == Kind::SchemeNeverLaunchable || error.kind == Kind::SchemeNeedsConfirmation;
}

// Reads identity.json's `keycap_profile` member; the store's own document reader decides what the
// file holds.
class IdentityKeycapReader final : public KeycapProfileReader {
 public:
  explicit IdentityKeycapReader(std::filesystem::path root) : root_(std::move(root)) {}

  asio::awaitable<std::expected<protocol::KeycapProfile, std::string>> read_keycap_profile(
      std::string device_id) override {
    co_return read(device_id);
  }

 private:
  std::expected<protocol::KeycapProfile, std::string> read(std::string_view device_id) const {
    namespace ds = platform::device_storage;
    auto dir = ds::checked_device_dir_name(device_id);
    if (!dir) return std::unexpected(dir.error().display());
    auto path = ds::identity_path(root_, *dir);
    if (!path) return std::unexpected(path.error().display());
    auto doc = ds::read_identity(*path);
    if (!doc) return std::unexpected(doc.error().display());
    if (!*doc) return protocol::KeycapProfile::Pc;
    auto member = (*doc)->find("keycap_profile");
    if (member == (*doc)->end()) return protocol::KeycapProfile::Pc;
    const std::string* name = member->second.as_string();
    auto profile = name ? protocol::keycap_profile_from_name(*name) : std::nullopt;
    if (!profile)
      return std::unexpected(
          fmt::format("identity.json holds an unknown keycap_profile for {}", protocol::echoed(device_id)));
    return *profile;
  }

  std::filesystem::path root_;
};

}  // namespace

using dispatcher::HandlerResult;
namespace json = protocol::json;

namespace {

// keymap.get up to the transaction: the request's device id, or the refusal.
std::expected<std::string, JsonRpcError> prepare_get(const json::Value& params) {
  auto request = dispatcher::parse_params<KeymapGetRequest>(params, "keymap.get");
  if (!request) return std::unexpected(request.error());
  if (auto ok = check_keymap_device_id("keymap.get", request->device_id); !ok) return std::unexpected(ok.error());
  if (request->device_id.empty()) return std::unexpected(no_such_device(request->device_id));
  return std::move(request->device_id);
}

// The live read's answer as keymap.get answers it: the keymap, or the error.
std::expected<protocol::Keymap, JsonRpcError> read_answer(const std::string& device_id,
                                                          std::expected<ReconcileAnswer, TransactionLost> answer) {
  if (!answer) return std::unexpected(transaction_lost());
  if (!*answer) return std::unexpected(busy("keymap.get", device_id));
  LiveKeymap& live = **answer;
  if (!live) {
    return std::unexpected(
        dispatcher::device_error_to_rpc(fmt::format("keymap.read for {}", protocol::echoed(device_id)), live.error()));
  }
  if (!*live) return std::unexpected(no_such_device(device_id));
  return std::move(**live);
}

void apply_keycap_profile(protocol::Keymap& keymap,
                          const std::expected<protocol::KeycapProfile, std::string>& profile) {
  if (profile) {
    keymap.keycap_profile = *profile;
    return;
  }
  platform::log_event(platform::LogLevel::Warn, kKeymapTarget, "keymap.get: keycap profile unreadable",
                      {{"device_id", keymap.device_id}, {"error", profile.error()}});
}

struct PreparedSet {
  std::string device_id;
  KeymapWriteRequest write;
};

// Every check of keymap.set, before anything is written: the params, the device id, the keymap's
// own device id, the fallback fill and validation.
std::expected<PreparedSet, JsonRpcError> prepare_set(const KeymapMethods& methods, const json::Value& params) {
  auto request = dispatcher::parse_params<KeymapSetRequest>(params, "keymap.set");
  if (!request) return std::unexpected(request.error());
  const std::string& device_id = request->device_id;
  if (auto ok = check_keymap_device_id("keymap.set", device_id); !ok) return std::unexpected(ok.error());
  protocol::Keymap& keymap = request->keymap;
  if (keymap.device_id.empty()) {
    keymap.device_id = device_id;
  } else if (keymap.device_id != device_id) {
    return std::unexpected(rpc_error(
        kInvalidParams, fmt::format("keymap.set: the keymap is {}'s, not {}'s; read this keyboard's keymap first",
                                    keymap.device_id, protocol::echoed(device_id))));
  }
  if (device_id.empty()) return std::unexpected(no_such_device(device_id));
  if (methods.catalog) fill_dual_binding_fallbacks(keymap, *methods.catalog);
  if (auto valid = keymap.validate(); !valid) {
    return std::unexpected(rpc_error(kInvalidParams, fmt::format("keymap.set rejected: {}", valid.error().message())));
  }
  return PreparedSet{device_id, KeymapWriteRequest{std::move(keymap), request->expected_version}};
}

HandlerResult set_answer(const std::string& device_id, std::expected<PersistAnswer, TransactionLost> answer) {
  if (!answer) return std::unexpected(transaction_lost());
  if (!*answer) return std::unexpected(busy("keymap.set", device_id));
  PersistResult& persisted = **answer;
  if (!persisted.write) {
    return std::unexpected(dispatcher::device_error_to_rpc(
        fmt::format("keymap.write for {}", protocol::echoed(device_id)), persisted.write.error()));
  }
  device_driver::KeymapWriteOutcome& outcome = *persisted.write;
  using Kind = device_driver::KeymapWriteOutcome::Kind;
  if (outcome.kind == Kind::NotRegistered) return std::unexpected(no_such_device(device_id));
  if (outcome.kind == Kind::VersionConflict) {
    const std::uint32_t current = outcome.keymap ? outcome.keymap->version : 0;
    std::optional<json::Value> data;
    if (outcome.keymap) data = outcome.keymap->to_value();
    return std::unexpected(
        rpc_error(kVersionConflict,
                  fmt::format("keymap version conflict for {} (current: {})", protocol::echoed(device_id), current),
                  std::move(data)));
  }
  if (outcome.kind == Kind::VersionExhausted) {
    // Another version would equal the current one, so a later expected_version could not tell the
    // two keymaps apart: nothing is written, and reading the keymap again would not help.
    return std::unexpected(rpc_error(
        kInternalError, fmt::format("keymap.write for {}: the keymap's version is already {}, the highest there is; "
                                    "no further change can be versioned",
                                    protocol::echoed(device_id), std::numeric_limits<std::uint32_t>::max())));
  }
  if (!outcome.keymap) return std::unexpected(rpc_error(kInternalError, "serialize keymap.set: no keymap written"));
  const protocol::Keymap& written = *outcome.keymap;
  return json::Value::object({{"keymap", written.to_value()},
                              {"version", written.version},
                              {"host_copy_saved", persisted.host_copy.kind == HostCopyOutcome::Kind::Saved},
                              {"host_copy_pending", persisted.host_copy.kind == HostCopyOutcome::Kind::Pending}});
}

}  // namespace

// The coroutines keep only what crosses a suspension; every decision is in the plain functions
// above. A coroutine that may end before its first co_await hands the rest to another coroutine:
// GCC 12 destroys a co_await result that an early co_return skipped.
namespace {

asio::awaitable<HandlerResult> finish_get(const KeymapMethods& methods, std::string device_id) {
  auto keymap = read_answer(device_id, co_await run_live_read(methods, device_id));
  if (keymap && methods.keycaps) {
    // Outside the keymap lock: the transaction has ended.
    std::string owner = keymap->device_id;
    apply_keycap_profile(*keymap, co_await methods.keycaps->read_keycap_profile(std::move(owner)));
  }
  SCRIVANTA_CO_TRY(const auto read, std::move(keymap));
  co_return json::Value::object({{"keymap", read.to_value()}});
}

asio::awaitable<HandlerResult> finish_set(const KeymapMethods& methods, PreparedSet prepared) {
  KeymapContext context = context_of(methods);
  // Named before the co_await: GCC 12 destroys a capturing temporary of a co_await expression twice.
  // The transaction runs its body once, so the body hands the keymap on rather than copying it.
  KeymapBody<PersistAnswer> body = [context, device_id = prepared.device_id, write = std::move(prepared.write)](
                                       runtime::OneshotSender<PersistAnswer> reply) mutable {
    return set_body(context, device_id, std::move(write), std::move(reply));
  };
  auto answer = co_await run_keymap_transaction<PersistAnswer>(methods.executor, std::move(body));
  co_return set_answer(prepared.device_id, std::move(answer));
}

}  // namespace

asio::awaitable<HandlerResult> keymap_get(const KeymapMethods& methods, json::Value params) {
  SCRIVANTA_CO_TRY(auto device_id, prepare_get(params));
  co_return co_await finish_get(methods, std::move(device_id));
}

asio::awaitable<HandlerResult> keymap_set(const KeymapMethods& methods, json::Value params) {
  SCRIVANTA_CO_TRY(auto prepared, prepare_set(methods, params));
  co_return co_await finish_set(methods, std::move(prepared));
}

HandlerResult keymap_review_import(const json::Value& params) {
  auto request = dispatcher::parse_params<KeymapImportReviewRequest>(params, "keymap.reviewImport");
  if (!request) return std::unexpected(request.error());
  const protocol::Keymap& keymap = request->keymap;
  // The review reports launch URLs of untrusted schemes itself; every other refusal ends the call.
  if (auto valid = keymap.validate(); !valid && !is_scheme_refusal(valid.error())) {
    return std::unexpected(
        rpc_error(kInvalidParams, fmt::format("keymap.reviewImport rejected: {}", valid.error().message())));
  }
  const std::vector<ig::ImportFlag> flags = ig::review_keymap_import(keymap);
  if (!flags.empty()) {
    platform::log_event(platform::LogLevel::Debug, kKeymapTarget,
                        "keymap.reviewImport: import guardrails flagged suspicious patterns",
                        {platform::log_unsigned("flag_count", flags.size())});
  }
  json::Array flag_values;
  flag_values.reserve(flags.size());
  for (const ig::ImportFlag& flag : flags) flag_values.push_back(flag_value(flag));
  std::uint64_t bound_keys = 0;
  for (const protocol::Layer& layer : keymap.layers) {
    for (const protocol::KeyBinding& binding : layer.bindings) bound_keys += binding.chain.primary ? 1 : 0;
  }
  return json::Value::object({{"flags", json::Value(std::move(flag_values))},
                              {"layer_count", static_cast<std::uint64_t>(keymap.layers.size())},
                              {"macro_count", static_cast<std::uint64_t>(keymap.macros.size())},
                              {"bound_key_count", bound_keys}});
}

namespace {

std::expected<protocol::Keymap, std::string> read_text_answer(const std::string& device_id,
                                                              std::expected<ReconcileAnswer, TransactionLost> answer) {
  if (!answer) return std::unexpected(std::string(TransactionLost::kText));
  if (!*answer) return std::unexpected(std::string(KeymapBusy::kText));
  LiveKeymap& live = **answer;
  if (!live) return std::unexpected(live.error().text);
  if (!*live) return std::unexpected(fmt::format("no such device: {}", protocol::echoed(device_id)));
  return std::move(**live);
}

asio::awaitable<std::expected<protocol::Keymap, std::string>> live_read_of(std::shared_ptr<KeymapMethods> methods,
                                                                           std::string device_id) {
  auto answer = co_await run_live_read(*methods, device_id);
  co_return read_text_answer(device_id, std::move(answer));
}

}  // namespace

subscription::KeymapRead live_keymap_read(KeymapMethods methods) {
  auto shared = std::make_shared<KeymapMethods>(std::move(methods));
  return [shared](std::string device_id) -> asio::awaitable<std::expected<protocol::Keymap, std::string>> {
    // keymap.subscribe has checked the id already; an id no store could hold is never read.
    if (!platform::device_storage::checked_device_dir_name(device_id)) {
      return [](std::string id) -> asio::awaitable<std::expected<protocol::Keymap, std::string>> {
        co_return std::unexpected(fmt::format("no such device: {}", id));
      }(std::move(device_id));
    }
    return live_read_of(shared, std::move(device_id));
  };
}

std::shared_ptr<KeycapProfileReader> identity_keycap_reader(std::filesystem::path root) {
  return std::make_shared<IdentityKeycapReader>(std::move(root));
}

void register_methods(KeymapMethods methods, dispatcher::MethodRouter& router,
                      const dispatcher::DeviceTimeLimits& timeouts) {
  using dispatcher::Access;
  using dispatcher::Capability;
  using dispatcher::checked_add;
  auto shared = std::make_shared<KeymapMethods>(methods);
  const auto get_bound = checked_add(keymap_bound(timeouts), std::chrono::seconds(35));
  const auto set_bound = checked_add(checked_add(timeouts.nth(2), timeouts.nth(3)), std::chrono::seconds(35));
  router
      .register_public("keymap.get", dispatcher::make_handler([shared](json::Value params, const ConnectionInfo&) {
                         return keymap_get(*shared, std::move(params));
                       }))
      .bound(get_bound);
  router
      .register_method("keymap.set", Access::Requires(Capability::DeviceWrite),
                       dispatcher::make_handler([shared](json::Value params, const ConnectionInfo&) {
                         return keymap_set(*shared, std::move(params));
                       }))
      .bound(set_bound);
  router.register_public(
      "keymap.reviewImport",
      dispatcher::make_handler([](json::Value params, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
        co_return keymap_review_import(params);
      }));
  subscription::register_keymap_topic(
      router, subscription::KeymapTopic{
                  .manager = methods.manager, .read_keymap = live_keymap_read(methods), .registry = methods.registry});
}

}  // namespace scrivanta::ipc_server::keymap

namespace scrivanta::ipc_server::slots {

dispatcher::Duration set_profile_bound(const dispatcher::DeviceTimeLimits& timeouts) {
  using dispatcher::checked_add;
  return checked_add(checked_add(checked_add(keymap::keymap_bound(timeouts), timeouts.nth(2)), timeouts.nth(3)),
                     std::chrono::seconds(35));
}

}  // namespace scrivanta::ipc_server::slots
