/*
 * Issues, lists, checks and revokes client tokens, and registers RPC methods for issuing, listing
 * and revoking. `issue` and `revoke` change a copy of the list, save it and only then swap it in,
 * all under `mutex_`, so memory never runs ahead of the file. The list keeps a SHA-256 of each
 * token, and `verify_token` hashes the presented text to compare. Its match carries the revocation
 * count, with which `holds_since` can later tell cheaply whether the token may have gone. Close
 * callbacks registered through `track` sit under a second lock, which `revoke` takes after
 * releasing the first.
 */
#include "scrivanta/ipc_server/client_tokens.hpp"

#include <fmt/format.h>

#include "constant_time.hpp"
#include "scrivanta/ipc_server/handshake.hpp"
#include "scrivanta/ipc_server/random.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/clock.hpp"
#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/log/panic_hook.hpp"
#include "scrivanta/platform/log/redact.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::client_tokens {

namespace json = protocol::json;
using dispatcher::HandlerResult;

namespace {
constexpr std::string_view kTarget = "scrivanta_ipc_server::client_tokens";
constexpr std::size_t kMaxLabelChars = 80;
}  // namespace

protocol::JsonRpcError ClientTokenError::to_rpc() const {
  using dispatcher::rpc_error;
  switch (kind) {
    case Kind::ReservedKind:
      return rpc_error(dispatcher::kInvalidParams,
                       "client_kind `plexo-ui` is reserved for the Plexo UI's discovery token");
    case Kind::InvalidLabel: return rpc_error(dispatcher::kInvalidParams, "label must be 1\u201380 characters");
    case Kind::Filesystem: return rpc_error(dispatcher::kInternalError, "filesystem error: " + detail);
    case Kind::Serialize: return rpc_error(dispatcher::kInternalError, "serialize client tokens: " + detail);
  }
  // Reached only by a kind that none of the cases names.
  return rpc_error(dispatcher::kInternalError, detail);
}

std::string secret_sha256(std::string_view text) {
  auto digest = platform::crypto::digest(platform::crypto::DigestAlgorithm::Sha256, text);
  // SHA-256 from the system's crypto library cannot fail short of a broken installation;
  // answering any digest here would let a token be forged.
  if (!digest) platform::logs::panic("SHA-256 of a client token failed: " + digest.error().display());
  return protocol::hex_lower(*digest);
}

std::string new_token_text() {
  // A UUID in simple form is 32 hexadecimal digits without dashes, so 64 digits follow the prefix.
  // Version 4 fixes 6 of the 128 bits, which leaves 2 x 122 = 244 random ones.
  return std::string(platform::kClientTokenPrefix) + detail::uuid_v4_simple() + detail::uuid_v4_simple();
}

std::expected<std::shared_ptr<ClientTokenStore>, platform::MigrationError> ClientTokenStore::load(
    const std::filesystem::path& path) {
  auto tokens = platform::client_tokens::load_client_tokens(path);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return std::make_shared<ClientTokenStore>(path, std::move(*tokens));
}

std::expected<void, ClientTokenError> ClientTokenStore::save(const std::vector<StoredToken>& tokens) const {
  // A store without a path lives in memory only: saving succeeds and writes nothing.
  if (!path_) return {};
  if (auto saved = platform::client_tokens::save_client_tokens(*path_, tokens); !saved) {
    return std::unexpected(ClientTokenError{ClientTokenError::Kind::Filesystem, saved.error().text});
  }
  return {};
}

std::expected<IssuedToken, ClientTokenError> ClientTokenStore::issue(ClientKind kind, std::string_view label) {
  if (kind == ClientKind::plexo_ui) return std::unexpected(ClientTokenError{ClientTokenError::Kind::ReservedKind, {}});
  const std::string_view trimmed = protocol::trim_unicode_white_space(label);
  // The order matters: characters are counted only once the text is known to be valid UTF-8. The
  // limit is in characters after trimming, so 80 two-byte letters (160 bytes) pass and an 81st is
  // refused.
  if (trimmed.empty() || protocol::validate_utf8(trimmed) || protocol::utf8_char_count(trimmed) > kMaxLabelChars) {
    return std::unexpected(ClientTokenError{ClientTokenError::Kind::InvalidLabel, {}});
  }
  const std::string token = new_token_text();
  // A clock that cannot be read does not stop the issue; the token is then dated to the epoch.
  const std::string created_at = platform::time::now_rfc3339().value_or("1970-01-01T00:00:00Z");
  // Held from the copy through the save to the swap. Otherwise two calls could copy the same list,
  // and the later save would drop the token added by the earlier one.
  std::lock_guard lock(mutex_);
  std::string token_id;
  for (;;) {
    // Twelve hexadecimal digits are 48 bits, short enough to repeat in principle, so an id already
    // in the list is drawn again. A duplicate would make `revoke` remove both tokens.
    token_id = detail::uuid_v4_simple().substr(0, 12);
    bool taken = false;
    for (const auto& t : tokens_) taken = taken || t.token_id == token_id;
    if (!taken) break;
  }
  std::vector<StoredToken> next = tokens_;
  next.push_back(StoredToken{token_id, kind, std::string(trimmed), created_at, secret_sha256(token)});
  // A token the file does not hold would stop working at the next start, although its holder
  // was never told: only a saved token is kept.
  if (auto saved = save(next); !saved) return std::unexpected(saved.error());
  tokens_ = std::move(next);
  // The plain token leaves the store only here. The list keeps its digest, so a lost token cannot
  // be shown again, only replaced.
  return IssuedToken{token_id, token, std::string(trimmed), created_at, kind};
}

std::vector<TokenSummary> ClientTokenStore::list() const {
  std::lock_guard lock(mutex_);
  std::vector<TokenSummary> out;
  out.reserve(tokens_.size());
  for (const auto& t : tokens_) out.push_back({t.token_id, t.label, t.created_at, t.client_kind});
  return out;
}

std::vector<StoredToken> ClientTokenStore::stored() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

std::expected<bool, ClientTokenError> ClientTokenStore::revoke(std::string_view token_id) {
  {
    std::lock_guard lock(mutex_);
    std::vector<StoredToken> next = tokens_;
    std::erase_if(next, [&](const StoredToken& t) { return t.token_id == token_id; });
    // Nothing was erased, so the id is unknown: no file is written, no revocation counted and no
    // callback run. Revoking the same id twice is harmless.
    if (next.size() == tokens_.size()) return false;
    // A token the file still holds is live again after the next start: dropped from memory
    // alone, it would be refused now and admitted later, with the caller told it failed. Only a
    // saved revoke is kept; a failed one leaves the token working and listed, as the file says,
    // so that a revoke asked again once the save can succeed takes it away for good.
    if (auto saved = save(next); !saved) return std::unexpected(saved.error());
    tokens_ = std::move(next);
    // Counted after the swap and still under `mutex_`, so a match made by `verify_token` under
    // that lock never pairs a removed token with the new count.
    revocations_.fetch_add(1);
  }
  std::vector<CloseRequest> closes;
  {
    std::lock_guard lock(tracked_mutex_);
    for (auto& t : tracked_) {
      // Taking the callback out leaves a null one behind, so it runs at most once. The entry
      // itself stays until its Tracking is reset.
      if (t.token_id == token_id && t.close) closes.push_back(std::exchange(t.close, nullptr));
    }
  }
  // Called with neither lock held: a callback may reset its own Tracking, which locks
  // `tracked_mutex_` and would deadlock if that were still held here.
  for (auto& close : closes) close();
  return true;
}

std::optional<ClientTokenStore::Match> ClientTokenStore::verify_token(std::string_view presented) const {
  const std::string digest = secret_sha256(presented);
  std::lock_guard lock(mutex_);
  for (const auto& t : tokens_) {
    // The comparison below needs equal lengths. A SHA-256 in hexadecimal has 64 characters, so a
    // stored entry of another length cannot match.
    if (t.secret_sha256.size() != digest.size()) continue;
    if (detail::constant_time_equal(t.secret_sha256, digest)) {
      // The count is read under the same lock as the list, so a revoke that comes later is sure to
      // differ from it.
      return Match{t.client_kind, t.token_id, revocations_.load()};
    }
  }
  return std::nullopt;
}

std::optional<ClientKind> ClientTokenStore::verify(std::string_view presented) const {
  auto match = verify_token(presented);
  if (!match) return std::nullopt;
  return match->kind;
}

bool ClientTokenStore::holds(std::string_view token_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : tokens_) {
    if (t.token_id == token_id) return true;
  }
  return false;
}

bool ClientTokenStore::holds_since(std::string_view token_id, std::uint64_t revocations) const {
  // Only a revoke removes tokens, so an unchanged count spares the lock and the scan. Matched at
  // count 4 and asked at 5, the list decides: the revoke may have been another token's.
  return revocations_.load() == revocations || holds(token_id);
}

// `revoke` closes only what is tracked when it scans. A caller that verified first can ask
// `holds_since` with the match's count after tracking, which shows a revoke that fell in between.
ClientTokenStore::Tracking ClientTokenStore::track(const std::shared_ptr<ClientTokenStore>& store, std::string token_id,
                                                   CloseRequest close) {
  std::lock_guard lock(store->tracked_mutex_);
  const std::uint64_t id = store->next_tracking_id_++;
  store->tracked_.push_back(Tracked{id, std::move(token_id), std::move(close)});
  return Tracking(store, id);
}

void ClientTokenStore::Tracking::reset() {
  // Id 0 marks a Tracking with nothing left to remove, so a second reset does nothing.
  if (id_ == 0) return;
  if (auto store = store_.lock()) {
    // Declared after `store` and so released first: if this is the last reference, the mutex is
    // unlocked before the store is destroyed.
    std::lock_guard lock(store->tracked_mutex_);
    std::erase_if(store->tracked_, [&](const Tracked& t) { return t.id == id_; });
  }
  id_ = 0;
  store_.reset();
}

namespace {

struct IssueRequest {
  ClientKind client_kind = ClientKind::plugin;
  std::string label;
};
const json::Type& json_type(json::TypeTag<IssueRequest>) {
  // Built on the first call and reused; the initialization of a local static is thread-safe.
  static const json::RecordType type = json::record<IssueRequest>("ClientTokenIssueRequest")
                                           .field("client_kind", &IssueRequest::client_kind)
                                           .field("label", &IssueRequest::label);
  return type;
}

struct RevokeRequest {
  std::string token_id;
};
const json::Type& json_type(json::TypeTag<RevokeRequest>) {
  static const json::RecordType type =
      json::record<RevokeRequest>("ClientTokenRevokeRequest").field("token_id", &RevokeRequest::token_id);
  return type;
}

// Neither the token nor its digest is part of a listing.
json::Value summary_value(const TokenSummary& t) {
  return json::Value::object({{"client_kind", json::Value(protocol::name_of(t.client_kind))},
                              {"created_at", json::Value(t.created_at)},
                              {"label", json::Value(t.label)},
                              {"token_id", json::Value(t.token_id)}});
}

}  // namespace

void register_client_tokens(dispatcher::MethodRouter& router, std::shared_ptr<ClientTokenStore> store) {
  using dispatcher::Access;
  using dispatcher::Capability;
  using dispatcher::ConnectionInfo;
  // One access class guards all three methods. Each handler captures its own shared pointer, so
  // the store lives at least as long as the handlers do.
  const Access access = Access::Requires(Capability::ConnectedApps);
  router.register_method(
      "system.clientTokens.issue", access,
      dispatcher::make_handler(
          [store](json::Value params, const ConnectionInfo&) -> boost::asio::awaitable<HandlerResult> {
            SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<IssueRequest>(params, "system.clientTokens.issue"));
            auto issued = store->issue(request.client_kind, request.label);
            if (!issued) co_return std::unexpected(issued.error().to_rpc());
            // The line names the token by id, kind and label; the token text must stay out of it.
            platform::log_stored_change(
                platform::LogLevel::Info, kTarget, "client token issued",
                {{"token_id", issued->token_id},
                 {"client_kind", std::string(dispatcher::client_kind_log_name(issued->client_kind))},
                 {"label", issued->label}});
            co_return json::Value::object({{"client_kind", json::Value(protocol::name_of(issued->client_kind))},
                                           {"created_at", json::Value(issued->created_at)},
                                           {"label", json::Value(issued->label)},
                                           {"token", json::Value(issued->token)},
                                           {"token_id", json::Value(issued->token_id)}});
          }));
  router.register_method(
      "system.clientTokens.list", access,
      dispatcher::make_handler([store](json::Value, const ConnectionInfo&) -> boost::asio::awaitable<HandlerResult> {
        json::Array list;
        for (const auto& t : store->list()) list.push_back(summary_value(t));
        co_return json::Value(std::move(list));
      }));
  router.register_method(
      "system.clientTokens.revoke", access,
      dispatcher::make_handler([store](json::Value params,
                                       const ConnectionInfo&) -> boost::asio::awaitable<HandlerResult> {
        SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<RevokeRequest>(params, "system.clientTokens.revoke"));
        auto removed = store->revoke(request.token_id);
        if (!removed) co_return std::unexpected(removed.error().to_rpc());
        if (*removed) {
          platform::log_stored_change(platform::LogLevel::Info, kTarget, "client token revoked",
                                      {{"token_id", request.token_id}});
        }
        // An unknown id is not an error: it is answered with `ok` false, while a failed save has
        // already returned one above.
        co_return json::Value::object({{"ok", *removed}});
      }));
}

platform::ChainResult<std::shared_ptr<ClientTokenStore>> register_family(dispatcher::MethodRouter& router,
                                                                         const FamilyStart& start) {
  const auto path = start.dirs.config / platform::client_tokens::kFileName;
  auto store = ClientTokenStore::load(path);
  // On a failed load nothing has been registered yet, so the router gains no method without a
  // store behind it.
  if (!store)
    return std::unexpected(platform::ErrorChain::from_source(store.error()).context(platform::couldnt_load(path)));
  register_client_tokens(router, *store);
  return std::move(*store);
}

}  // namespace scrivanta::ipc_server::client_tokens
