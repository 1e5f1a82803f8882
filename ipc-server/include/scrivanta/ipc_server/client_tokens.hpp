#pragma once
// Client tokens: secrets the user issues to a client kind, kept only as SHA-256 digests in
// client-tokens.json (0600, replaced atomically), verified in constant time by the upgrade gate.
// Revoking a token also closes the connections it admitted.
//
//   auto store = ClientTokenStore::load(dirs.config / "client-tokens.json");
//   auto issued = store->issue(ClientKind::plugin, "My tool");   // issued->token is shown once
//   store->verify(presented);                                    // the kind, or none
//   register_client_tokens(router, store);                       // system.clientTokens.*

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/ipc_server/family_start.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/platform/error_chain.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/platform/stores/client_tokens_file.hpp"
#include "scrivanta/protocol/enums.hpp"

namespace scrivanta::ipc_server::client_tokens {

using protocol::ClientKind;

// The stored records are the platform's, which alone reads and writes client-tokens.json.
using platform::client_tokens::StoredToken;

struct IssuedToken {
  std::string token_id;
  std::string token;
  std::string label;
  std::string created_at;
  ClientKind client_kind = ClientKind::plugin;
};

struct TokenSummary {
  std::string token_id;
  std::string label;
  std::string created_at;
  ClientKind client_kind = ClientKind::plugin;
};

struct ClientTokenError {
  enum class Kind { ReservedKind, InvalidLabel, Filesystem, Serialize };
  Kind kind = Kind::Filesystem;
  std::string detail;  // the I/O or writer error text

  // The JSON-RPC answer of the error (code and message, no data).
  protocol::JsonRpcError to_rpc() const;
};

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string secret_sha256(std::string_view text);

// "<prefix><64 hex digits>" from two fresh version-4 UUIDs.
std::string new_token_text();

class ClientTokenStore {
 public:
  // A store that lives in memory only.
  ClientTokenStore() = default;
  explicit ClientTokenStore(std::optional<std::filesystem::path> path, std::vector<StoredToken> tokens = {})
      : path_(std::move(path)), tokens_(std::move(tokens)) {}

  // Reads the file: missing gives an empty store, unreadable is an error, malformed is set aside
  // and the store starts empty.
  static std::expected<std::shared_ptr<ClientTokenStore>, platform::MigrationError> load(
      const std::filesystem::path& path);

  // The new token is kept only once the file holds it: a failed save answers the failure and
  // leaves the store as it was.
  std::expected<IssuedToken, ClientTokenError> issue(ClientKind kind, std::string_view label);
  std::vector<TokenSummary> list() const;
  // True when a token was removed; the connections it admitted are told to close. Like issue, it
  // is kept only once the file says so: a failed save answers the failure and leaves the token,
  // and what it admitted, as they were.
  std::expected<bool, ClientTokenError> revoke(std::string_view token_id);
  std::optional<ClientKind> verify(std::string_view presented) const;

  struct Match {
    ClientKind kind;
    std::string token_id;
    std::uint64_t revocations = 0;  // how many revokes the store had done when it matched
  };
  std::optional<Match> verify_token(std::string_view presented) const;
  // Whether a token of this id is live (not revoked).
  bool holds(std::string_view token_id) const;
  // Whether the token a match found when the store had done `revocations` revokes is live still:
  // at once when no token has been revoked since, else by looking it up.
  bool holds_since(std::string_view token_id, std::uint64_t revocations) const;

  // Called once, on the connection's strand, when the token that admitted it is revoked.
  using CloseRequest = std::function<void()>;
  class Tracking {
   public:
    Tracking() = default;
    Tracking(std::weak_ptr<ClientTokenStore> store, std::uint64_t id) : store_(std::move(store)), id_(id) {}
    Tracking(Tracking&& other) noexcept : store_(std::move(other.store_)), id_(std::exchange(other.id_, 0)) {}
    Tracking& operator=(Tracking&& other) noexcept {
      reset();
      store_ = std::move(other.store_);
      id_ = std::exchange(other.id_, 0);
      return *this;
    }
    ~Tracking() { reset(); }
    void reset();

   private:
    std::weak_ptr<ClientTokenStore> store_;
    std::uint64_t id_ = 0;
  };
  // Registers a live connection admitted with `token_id`; dropping the Tracking unregisters it.
  static Tracking track(const std::shared_ptr<ClientTokenStore>& store, std::string token_id, CloseRequest close);

  std::vector<StoredToken> stored() const;

 private:
  std::expected<void, ClientTokenError> save(const std::vector<StoredToken>& tokens) const;

  std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  std::vector<StoredToken> tokens_;
  // Counted under mutex_ as each revoke takes its token out, before it tells the connections.
  std::atomic<std::uint64_t> revocations_{0};

  struct Tracked {
    std::uint64_t id;
    std::string token_id;
    CloseRequest close;
  };
  mutable std::mutex tracked_mutex_;
  std::vector<Tracked> tracked_;
  std::uint64_t next_tracking_id_ = 1;
};

// system.clientTokens.issue, .list and .revoke, each Requires(ConnectedApps).
void register_client_tokens(dispatcher::MethodRouter& router, std::shared_ptr<ClientTokenStore> store);

// The entry point at start: the store loaded from client-tokens.json in the configuration folder
// (a file that cannot be read ends the start) and system.clientTokens.* over it. The listeners
// check tokens against the store it answers.
platform::ChainResult<std::shared_ptr<ClientTokenStore>> register_family(dispatcher::MethodRouter& router,
                                                                         const FamilyStart& start);

}  // namespace scrivanta::ipc_server::client_tokens
