#pragma once
// The replica engine: the one owner of the replica's state in memory (the registers of every
// scope, the outbox, the clock and the bookkeeping of one connection to the cloud).
//
// It performs no input or output (apart from the sign-out wipe's file deletions): the transport
// feeds it what the server sends and sends what it produces, the service calls it for local
// writes, conflict resolution, status and sign-out, and the persist writer stores the documents
// it serializes. It is given its clock and every receive time, so tests drive both. Callers keep
// it behind one lock and hold the lock for one call at a time, never across a wait.
//
// The server is the authority: it numbers every accepted write of a scope with a revision, and
// this client writes by compare-and-set (the revision it last saw). Between a local write and
// its acknowledgement the register already shows the local value; a write that loses becomes a
// conflict for the user to resolve.
//
//   Engine engine(store::load_state(config), outbox::load_outbox(config), hlc::Clock(node, now), "1.0.1");
//   auto out = engine.begin_session();           // Send(HELLO), Changed
//   auto applied = engine.apply(message, now_ms);  // outputs or ReplicaError

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/replica_client/codec.hpp"
#include "scrivanta/replica_client/hlc.hpp"
#include "scrivanta/replica_client/outbox.hpp"
#include "scrivanta/replica_client/register_status.hpp"
#include "scrivanta/replica_client/snapshot.hpp"
#include "scrivanta/replica_client/store.hpp"

namespace scrivanta::replica_client::engine {

// The largest canonical value text of a local write.
inline constexpr std::size_t kMaxValueBytes = 65'536;

// A message for the server.
struct Send {
  codec::Message message;
  friend bool operator==(const Send&, const Send&) = default;
};
// The replica's visible state changed.
struct Changed {
  friend bool operator==(const Changed&, const Changed&) = default;
};
using EngineOutput = std::variant<Send, Changed>;
using Outputs = std::vector<EngineOutput>;

class ReplicaError {
 public:
  enum class Kind : std::uint8_t { Store, Outbox, Hlc, FrameValue, ValueTooLarge, InvalidScope, NoConflict };

  static ReplicaError store(const codec::WireError& e) { return {Kind::Store, "replica store: " + e.text()}; }
  static ReplicaError store(const platform::IoError& e) { return {Kind::Store, "replica store: " + e.text}; }
  static ReplicaError store(const protocol::json::Error& e) { return {Kind::Store, "replica store: " + e.text()}; }
  static ReplicaError outbox(const outbox::OutboxError& e) { return {Kind::Outbox, "replica outbox: " + e.text()}; }
  static ReplicaError hlc(const hlc::HlcError& e) { return {Kind::Hlc, e.text()}; }
  static ReplicaError frame_value(const codec::WireError& e) { return {Kind::FrameValue, "frame value: " + e.text()}; }
  static ReplicaError value_too_large(std::size_t limit);
  static ReplicaError invalid_scope(std::string_view scope);
  static ReplicaError no_conflict(std::string_view scope, std::string_view key);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  friend bool operator==(const ReplicaError&, const ReplicaError&) = default;

 private:
  ReplicaError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct HeadRecord {
  std::optional<std::uint64_t> marker;
  std::uint64_t head_revision = 0;
  std::uint64_t received_at_ms = 0;
  std::uint64_t aux = 0;
  friend bool operator==(const HeadRecord&, const HeadRecord&) = default;
};

// A compare-and-set write of this client that lost against the server's value.
struct Conflict {
  protocol::json::Value mine;
  protocol::json::Value theirs;
  std::uint64_t theirs_revision = 0;
  friend bool operator==(const Conflict&, const Conflict&) = default;
};

// One document for the persist writer: its file and its complete bytes.
struct Document {
  std::filesystem::path path;
  std::string bytes;
  friend bool operator==(const Document&, const Document&) = default;
};
struct DirtyDocuments {
  std::optional<Document> state;   // replica-state.json
  std::optional<Document> outbox;  // replica-outbox.json
  bool empty() const { return !state && !outbox; }
};

class Engine {
 public:
  Engine(store::ReplicaState state, outbox::Outbox outbox, hlc::Clock clock, std::string agent_version);

  // ---- Sessions and server messages ----

  // Send(HELLO) with every subscribed scope and its cursor, then Changed.
  Outputs begin_session();
  Outputs end_session();
  // One server message, received at now_ms. HELLO, SET and SUBSCRIBE are ignored.
  std::expected<Outputs, ReplicaError> apply(const codec::Message& message, std::uint64_t now_ms);
  // The same for a message read in place (codec::decode_message_view): a CHANGES is folded
  // straight from the received frame, copying only the keys and texts the replica keeps.
  std::expected<Outputs, ReplicaError> apply_view(const codec::MessageView& message, std::uint64_t now_ms);
  // The writes to send now over a live session: none while offline or while every subscribed
  // scope catches up; a catching-up scope's writes wait for its first HEAD.
  std::vector<codec::Message> take_outgoing();
  // Every unsent write, unconditionally (a poll round).
  std::vector<codec::Message> pending_sets();

  // ---- Local writes, resolution, sign-out and persistence ----

  // Writes a register here: shown at once, queued for the server.
  std::expected<Outputs, ReplicaError> set(std::string_view scope, std::string_view key, protocol::json::Value value);
  // Settles a recorded conflict: the server's value, or the local one written again on top of it.
  std::expected<Outputs, ReplicaError> resolve(std::string_view scope, std::string_view key, bool take_theirs);
  // Sign-out: empties everything and deletes both files (missing files are fine).
  std::expected<void, ReplicaError> wipe();
  // The documents that must be written; clears both dirty flags.
  DirtyDocuments take_dirty_documents();

  // ---- What the service sets up per session ----

  // Follows a scope (no message; the next HELLO carries it) and drops its scope refusal.
  void subscribe(std::string_view scope);
  void set_device_names(std::map<std::string, std::optional<std::string>> names) { device_names_ = std::move(names); }
  // Counts a change readers of the status should see (the account's device list was read).
  void bump_version() { ++version_; }

  // ---- Register status and devices ----

  // The devices a scope concerns, by id: a device scope's own device, or else every device of
  // the account list, of the stored scopes and of the subscriptions.
  std::vector<DeviceRecord> device_list(std::string_view scope) const;
  // The device's own `device_name` register, else the account list's name, else the id.
  std::string device_display_name(std::string_view udid) const;
  RegisterStatus register_status(std::string_view scope, std::string_view key, std::uint64_t now_ms,
                                 const std::vector<DeviceRecord>& devices) const;

  // The replica's status at now_ms. One pass over registers and outbox each: device records once
  // per scope, the newest write of every register found once.
  ReplicaSnapshot status_snapshot(std::uint64_t now_ms) const;

  // ---- Reading ----

  const store::ReplicaState& state() const { return state_; }
  const outbox::Outbox& outbox() const { return outbox_; }
  const hlc::Clock& clock() const { return clock_; }
  const std::vector<std::string>& subscriptions() const { return subscriptions_; }
  const std::map<std::string, std::optional<std::string>>& device_names() const { return device_names_; }
  const std::map<std::string, HeadRecord>& heads() const { return heads_; }
  const std::map<std::string, std::map<std::string, Conflict>>& conflicts() const { return conflicts_; }
  const std::map<std::string, std::string>& refusals() const { return refusals_; }
  const std::set<std::string>& catching_up() const { return catching_up_; }
  std::uint64_t version() const { return version_; }
  bool online() const { return online_; }
  bool state_dirty() const { return state_dirty_; }
  bool outbox_dirty() const { return outbox_dirty_; }
  const store::Register* find_register(std::string_view scope, std::string_view key) const;
  const Conflict* find_conflict(std::string_view scope, std::string_view key) const;

 private:
  std::expected<Outputs, ReplicaError> apply_changes(const codec::ChangesView& changes);
  template <class AnyMessage>
  std::expected<Outputs, ReplicaError> apply_control(const AnyMessage& message, std::uint64_t now_ms);
  Outputs apply_head(const codec::Head& head, std::uint64_t now_ms);
  Outputs apply_ack(const codec::Ack& ack);
  std::expected<Outputs, ReplicaError> apply_reject(const codec::Reject& reject);
  Outputs apply_scope_reject(const codec::Reject& reject);
  // Value and revision from the server; an existing register keeps author and stamp.
  void reset_register(const std::string& scope, const std::string& key, protocol::json::Value value,
                      std::uint64_t revision);
  RegisterStatus status_with(std::string_view scope, std::string_view key, std::uint64_t now_ms,
                             const std::vector<DeviceRecord>& devices, const outbox::OutboxOp* newest_op) const;
  static codec::Message set_message(const outbox::OutboxOp& op);
  bool accepts_local_writes(std::string_view scope) const;

  store::ReplicaState state_;
  outbox::Outbox outbox_;
  hlc::Clock clock_;
  std::string agent_version_;
  std::vector<std::string> subscriptions_;
  std::map<std::string, std::optional<std::string>> device_names_;
  std::map<std::string, HeadRecord> heads_;
  std::map<std::string, std::map<std::string, Conflict>> conflicts_;
  std::map<std::string, std::string> refusals_;
  std::set<std::string> catching_up_;
  std::uint64_t version_ = 0;
  bool online_ = false;
  bool state_dirty_ = false;
  bool outbox_dirty_ = false;
};

}  // namespace scrivanta::replica_client::engine
