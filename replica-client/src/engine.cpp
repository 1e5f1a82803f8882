/*
 * Keeps a local copy of registers, grouped by scope, in step with a server, and queues local
 * writes until the server answers them. Nothing is sent from here: methods return Outputs that
 * hold messages to send and a Changed marker, and take_dirty_documents hands over the serialized
 * state and outbox for the caller to store. A session opens with begin_session, whose HELLO gives
 * a cursor per scope; CHANGES are folded into the registers, and a scope's HEAD ends its catch-up
 * and releases its queued writes. ACK and REJECT then settle single writes, a lost one becoming a
 * conflict that resolve closes. After each fold the queued writes are laid over the server's
 * values again, so readers keep seeing their own edits.
 */
#include "scrivanta/replica_client/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <utility>

#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::replica_client::engine {

namespace json = protocol::json;
using platform::LogLevel;

namespace {

constexpr std::string_view kTarget = "scrivanta_replica_client::engine";
constexpr std::string_view kUserScope = "user";
constexpr std::string_view kDevicePrefix = "device:";

store::AuthorRecord author_here() { return store::AuthorRecord{"plexo", std::nullopt, std::nullopt}; }

// Key of a refusal about one register, such as "user/theme". The same map also holds refusals of a
// whole scope under the bare scope name, so the two are cleared separately: subscribe drops the
// scope's entry, set and resolve drop the register's.
std::string refusal_key(std::string_view scope, std::string_view key) { return fmt::format("{}/{}", scope, key); }

}  // namespace

ReplicaError ReplicaError::value_too_large(std::size_t limit) {
  return {Kind::ValueTooLarge, fmt::format("register value exceeds {} bytes", limit)};
}
ReplicaError ReplicaError::invalid_scope(std::string_view scope) {
  return {Kind::InvalidScope, fmt::format("invalid scope id {}", scope)};
}
ReplicaError ReplicaError::no_conflict(std::string_view scope, std::string_view key) {
  return {Kind::NoConflict, fmt::format("no conflict on record for {}/{}", scope, key)};
}

Engine::Engine(store::ReplicaState state, outbox::Outbox outbox, hlc::Clock clock, std::string agent_version)
    : state_(std::move(state)),
      outbox_(std::move(outbox)),
      clock_(std::move(clock)),
      agent_version_(std::move(agent_version)) {
  // The user scope is put first and skipped in the loop, so it is followed even with an empty
  // state and is listed once. The order matters later: apply_scope_reject reads it.
  subscriptions_.emplace_back(kUserScope);
  for (const auto& [name, scope] : state_.scopes)
    if (name != kUserScope) subscriptions_.push_back(name);
  // Unfinished snapshots and in-flight marks belong to a session, and none is open yet. An
  // operation still marked in flight would be passed over by take_outgoing.
  state_.pending_cursors.clear();
  outbox_.mark_all_not_in_flight();
}

// The pointer leads into the live table, which a snapshot replaces whole, so use it before the
// next message or write is applied. Null means that the scope or the key is unknown.
const store::Register* Engine::find_register(std::string_view scope, std::string_view key) const {
  auto s = state_.scopes.find(std::string(scope));
  if (s == state_.scopes.end()) return nullptr;
  auto r = s->second.registers.find(key);
  return r == s->second.registers.end() ? nullptr : &r->second;
}

const Conflict* Engine::find_conflict(std::string_view scope, std::string_view key) const {
  auto s = conflicts_.find(std::string(scope));
  if (s == conflicts_.end()) return nullptr;
  auto c = s->second.find(std::string(key));
  return c == s->second.end() ? nullptr : &c->second;
}

// "user" must match exactly, while device scopes match by prefix: "device:a1" passes, "user2" does
// not.
bool Engine::accepts_local_writes(std::string_view scope) const {
  return scope == kUserScope || scope.starts_with(kDevicePrefix);
}

// Changes only the list; the scope is requested from the server by the next begin_session. An
// earlier refusal of the scope is forgotten, since it is about to be asked for again.
void Engine::subscribe(std::string_view scope) {
  if (std::find(subscriptions_.begin(), subscriptions_.end(), scope) == subscriptions_.end())
    subscriptions_.emplace_back(scope);
  refusals_.erase(std::string(scope));
}

// ---- Sessions ----

Outputs Engine::begin_session() {
  // Starts from a clean session state, so calling it after a dropped connection without
  // end_session still works: half-received snapshots are forgotten and unanswered writes become
  // sendable again.
  ++version_;
  online_ = true;
  state_.pending_cursors.clear();
  // Every followed scope counts as catching up until its first HEAD, which holds back its queued
  // writes.
  catching_up_ = std::set<std::string>(subscriptions_.begin(), subscriptions_.end());
  outbox_.mark_all_not_in_flight();

  codec::Hello hello;
  hello.surface = codec::Surface::plexo;
  hello.agent_version = agent_version_;
  hello.encoding = 1;
  for (const auto& scope : subscriptions_) {
    auto s = state_.scopes.find(scope);
    // A scope without a replica asks from 0. So does one whose snapshot was cut short, because its
    // stored cursor stays 0 until HEAD arrives.
    hello.subscriptions.push_back({scope, s == state_.scopes.end() ? 0 : s->second.cursor, 0});
  }
  return {Send{std::move(hello)}, Changed{}};
}

// Writes that were sent but not answered go back to waiting, and will be sent with the same
// operation id in a later session. Registers and conflicts stay readable while offline.
Outputs Engine::end_session() {
  ++version_;
  online_ = false;
  state_.pending_cursors.clear();
  catching_up_.clear();
  outbox_.mark_all_not_in_flight();
  return {Changed{}};
}

// ---- Server messages ----

std::expected<Outputs, ReplicaError> Engine::apply(const codec::Message& message, std::uint64_t now_ms) {
  // Owned CHANGES are turned into a view, so both entry points share one folding path. The view
  // borrows from the message, which must outlive the call.
  if (const auto* changes = std::get_if<codec::Changes>(&message)) return apply_changes(codec::view_of(*changes));
  return apply_control(message, now_ms);
}

std::expected<Outputs, ReplicaError> Engine::apply_view(const codec::MessageView& message, std::uint64_t now_ms) {
  if (const auto* changes = std::get_if<codec::ChangesView>(&message)) return apply_changes(*changes);
  return apply_control(message, now_ms);
}

// Head, Ack and Reject are the same types in the owned and the viewed message, so one template
// serves both. Any other message is accepted and gives no outputs.
template <class AnyMessage>
std::expected<Outputs, ReplicaError> Engine::apply_control(const AnyMessage& message, std::uint64_t now_ms) {
  if (const auto* head = std::get_if<codec::Head>(&message)) return apply_head(*head, now_ms);
  if (const auto* ack = std::get_if<codec::Ack>(&message)) return apply_ack(*ack);
  if (const auto* reject = std::get_if<codec::Reject>(&message)) return apply_reject(*reject);
  return Outputs{};
}

namespace {

// Assigns into a string that is already there, so its buffer can be reused when many registers are
// refreshed.
void assign_text(std::optional<std::string>& to, const std::optional<std::string_view>& from) {
  if (!from)
    to.reset();
  else if (to)
    to->assign(*from);
  else
    to.emplace(*from);
}

// How many keys differ between two register maps: present in one only, or with another value.
// One walk over both, as both are in key order.
std::uint64_t count_changed(const store::RegisterTable& before, const store::RegisterTable& after) {
  // Only values are compared, so a new revision with the same value does not count. For example
  // {a:1, b:2} against {b:3, c:4} gives 3: a is gone, b differs, c is new. Whatever is left in
  // either map when the other ends is added at the end.
  std::uint64_t changed = 0;
  auto b = before.begin();
  auto a = after.begin();
  while (b != before.end() && a != after.end()) {
    const int order = b->first.compare(a->first);
    if (order < 0) {
      ++changed;
      ++b;
    } else if (order > 0) {
      ++changed;
      ++a;
    } else {
      if (!(b->second.value == a->second.value)) ++changed;
      ++b;
      ++a;
    }
  }
  return changed + static_cast<std::uint64_t>(std::distance(b, before.end())) +
         static_cast<std::uint64_t>(std::distance(a, after.end()));
}

// Keys a scope lacks, added to its table together (one pass, not one move of the table per key),
// and told apart when first touched, as a register that was just created.
class NewKeys {
 public:
  // Call order: note every key, then insert_into once, then first_touch. A key may be noted twice,
  // as insert_into removes repeats.
  void note(const store::RegisterTable& table, std::string_view key) {
    if (!table.contains(key)) keys_.push_back(key);
  }
  void insert_into(store::RegisterTable& table) {
    if (keys_.empty()) return;
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    // One flag per key, at the same position as in the sorted key list; first_touch finds it by
    // the offset of its binary search.
    touched_.assign(keys_.size(), false);
    table.merge_new_keys(keys_);
  }
  // True once for each key added here.
  bool first_touch(std::string_view key) {
    if (keys_.empty()) return false;
    auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (it == keys_.end() || *it != key) return false;
    auto touched = touched_.begin() + (it - keys_.begin());
    if (*touched) return false;
    *touched = true;
    // A second entry for the same key in one message gets false, so it is then judged by revision
    // like an existing register.
    return true;
  }

 private:
  // Views, not copies: the message entries or outbox operations they point into must stay
  // unchanged while this object is in use.
  std::vector<std::string_view> keys_;
  std::vector<bool> touched_;
};

// How many leading bytes two texts share, compared eight at a time.
std::size_t common_prefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    // Copied with memcpy because key bytes need not be aligned for a 64-bit read.
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x == y) continue;
    // The first differing byte is the lowest one in memory order.
    const std::uint64_t diff = x ^ y;
    // On a little-endian machine the first byte in memory is the lowest of the number. If the
    // texts first differ in byte 2, the lowest set bit of diff lies in 16 to 23, and dividing by 8
    // gives 2.
    const int bit = std::endian::native == std::endian::little ? std::countr_zero(diff) : std::countl_zero(diff);
    return i + static_cast<std::size_t>(bit / 8);
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// An entry's place in key order: the eight bytes of its key after the prefix every key of the
// message shares, read as one big-endian number.
struct KeySlot {
  std::uint64_t word;
  std::uint32_t index;
};

// Sorts the slots by word, slots of equal words staying in the order they had: a counting pass
// per byte, the lowest byte first, with no comparisons to mispredict. A byte that is the same
// in every word (settings keys differ in a few bytes after their shared prefix) needs no pass.
void sort_by_word(std::vector<KeySlot>& slots) {
  // Also keeps slots.front() below from being called on an empty vector.
  if (slots.size() < 2) return;
  constexpr int kBytes = 8;
  std::array<std::array<std::uint32_t, 256>, kBytes> counts{};
  // All eight histograms are filled in one walk. They stay valid through every pass, because a
  // pass reorders the slots but does not change their words.
  for (const KeySlot& slot : slots)
    for (int b = 0; b < kBytes; ++b) ++counts[b][(slot.word >> (8 * b)) & 0xFF];
  std::vector<KeySlot> sorted(slots.size());
  for (int b = 0; b < kBytes; ++b) {
    auto& next = counts[b];
    // If the first slot's byte value accounts for all slots, they share that byte and the pass
    // would move nothing.
    if (next[(slots.front().word >> (8 * b)) & 0xFF] == slots.size()) continue;
    std::uint32_t start = 0;
    // Turns counts into start positions: 2, 0, 3 become 0, 2, 2. exchange stores the running start
    // and returns the old count, which is then added.
    for (auto& count : next) start += std::exchange(count, start);
    // Walking the slots front to back keeps equal bytes in their order. The later passes on higher
    // bytes rely on this, and so does the arrival order of repeated keys.
    for (const KeySlot& slot : slots) sorted[next[(slot.word >> (8 * b)) & 0xFF]++] = slot;
    slots.swap(sorted);
  }
}

// The entries in key order (byte order), a repeated key's copies in arrival order. Settings keys
// share long prefixes ("plexo.keymap."), so comparing whole keys spends most of its time on
// bytes every key has: the slots compare by their words, and only a tie compares the keys.
std::vector<KeySlot> key_order(const std::vector<codec::ChangeEntryView>& entries) {
  std::size_t shared = entries.empty() ? 0 : entries.front().key.size();
  // The shared length can only shrink, so each key is compared with no more than what is still
  // shared. "plexo.keymap.a" and "plexo.keymap.b" share 13 bytes.
  for (const auto& e : entries) shared = common_prefix(entries.front().key.substr(0, shared), e.key);
  std::vector<KeySlot> slots;
  slots.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view rest = entries[i].key.substr(shared);
    std::uint64_t word = 0;
    // The byte swap makes the first key byte the most significant, so comparing numbers equals
    // comparing bytes. The loop below builds the same word by shifting, for short rests and for
    // other byte orders.
    if (rest.size() >= 8 && std::endian::native == std::endian::little) {
      std::memcpy(&word, rest.data(), 8);
      word = std::byteswap(word);
    } else {
      // A rest of "ab" becomes 0x6162000000000000. The cast to an unsigned byte matters: a
      // negative char would set all higher bits and destroy the bytes already placed.
      for (std::size_t b = 0; b < 8; ++b)
        word = (word << 8) | (b < rest.size() ? static_cast<std::uint8_t>(rest[b]) : 0u);
    }
    slots.push_back({word, static_cast<std::uint32_t>(i)});
  }
  sort_by_word(slots);
  // Equal words decide nothing (a shorter rest reads as zero bytes), so the keys decide a tie.
  for (std::size_t run = 0; run < slots.size();) {
    std::size_t end = run + 1;
    while (end < slots.size() && slots[end].word == slots[run].word) ++end;
    if (end - run > 1) {
      // Ties occur for rests that agree in eight bytes, and for a short rest against one that goes
      // on with zero bytes. The stable sort keeps copies of one key in arrival order, which the
      // snapshot code needs to pick the last.
      std::stable_sort(slots.begin() + static_cast<std::ptrdiff_t>(run),
                       slots.begin() + static_cast<std::ptrdiff_t>(end), [&](const KeySlot& a, const KeySlot& b) {
                         return entries[a.index].key.substr(shared) < entries[b.index].key.substr(shared);
                       });
    }
    run = end;
  }
  return slots;
}

}  // namespace

// Works in three stages: read all values, fold them in as a new snapshot or as an update, then lay
// the queued local writes on top. An error from reading a value returns before registers, cursors
// or conflicts are touched.
std::expected<Outputs, ReplicaError> Engine::apply_changes(const codec::ChangesView& changes) {
  const auto& entries = changes.entries;
  for (const auto& entry : entries) {
    // A stamp the clock will not merge is only logged; the entry itself is still folded in below
    // and keeps its stamp.
    if (auto merged = clock_.merge(entry.hlc); !merged) {
      platform::log_event(LogLevel::Warn, kTarget, "ignoring remote HLC",
                          {{"error", merged.error().text()}, {"key", entry.key}});
    }
  }

  const std::string scope_name(changes.scope);
  // Only the first message from 0 replaces the scope. While a pending cursor exists, further
  // messages from 0 are parts of the same snapshot and are merged into it, otherwise each part
  // would wipe out the one before.
  const bool starts_snapshot = changes.from == 0 && !state_.pending_cursors.contains(scope_name);
  // The count of changed keys only feeds the debug line.
  const bool count_changes = platform::log_enabled(LogLevel::Debug);
  std::uint64_t changed = 0;

  // Everything of an entry but its value.
  auto take_entry = [&](store::Register& reg, std::size_t i) {
    const auto& entry = entries[i];
    reg.revision = entry.revision;
    reg.author.surface.assign(codec::surface_name(entry.author.surface));
    assign_text(reg.author.udid, entry.author.udid);
    assign_text(reg.author.session, entry.author.session);
    reg.hlc = entry.hlc;
  };

  if (starts_snapshot) {
    // A snapshot starts: the scope becomes exactly these entries (a key given twice: the later).
    // The new map is built front to back in key order, without a search per key, and every
    // value is read straight into its register there, so the map is written in memory order;
    // nothing of the replica changes before every value has read as JSON, the earlier copies
    // of a repeated key included.
    const std::vector<KeySlot> order = key_order(entries);
    store::RegisterTable fresh;
    // An upper bound, since repeated keys end up as one register.
    fresh.reserve(order.size());
    bool all_read = true;
    for (std::size_t j = 0; j < order.size() && all_read; ++j) {
      const std::size_t i = order[j].index;
      const std::string_view key = entries[i].key;
      // A later copy wins; keys whose words differ differ, without comparing them.
      if (j + 1 < order.size() && order[j + 1].word == order[j].word && entries[order[j + 1].index].key == key) {
        // This copy is thrown away, but it is still parsed, so that a malformed value fails the
        // message wherever it stands.
        all_read = codec::parse_value_bytes(entries[i].value).has_value();
        continue;
      }
      auto& reg = fresh.append(key);
      all_read = codec::read_value_bytes(entries[i].value, reg.value).has_value();
      take_entry(reg, i);
    }
    if (!all_read) {
      // The failure reported is that of the first value in arrival order that does not read.
      for (const auto& entry : entries) {
        if (auto parsed = codec::parse_value_bytes(entry.value); !parsed)
          return std::unexpected(ReplicaError::store(parsed.error()));
      }
    }

    auto& scope = state_.scopes[scope_name];
    // The snapshot's position is parked here and becomes the scope's cursor only on HEAD. If the
    // session ends first, it is dropped and the snapshot is requested again from 0.
    state_.pending_cursors[scope_name] = changes.to;
    // Recorded conflicts follow the server's newest value.
    if (auto c = conflicts_.find(scope_name); c != conflicts_.end()) {
      for (auto& [key, conflict] : c->second) {
        auto reg = fresh.find(key);
        // A conflict whose key is not in this message keeps the server value it had.
        if (reg == fresh.end()) continue;
        conflict.theirs = reg->second.value;
        conflict.theirs_revision = reg->second.revision;
      }
    }
    // Must run before the swap, while the scope still holds the old registers.
    if (count_changes) changed = count_changed(scope.registers, fresh);
    scope.registers.swap(fresh);
    scope.cursor = 0;
  } else {
    // Every value is read before anything changes, so a bad one leaves the replica as it was.
    std::vector<json::Value> values;
    values.reserve(entries.size());
    for (const auto& entry : entries) {
      if (auto read = codec::read_value_bytes(entry.value, values.emplace_back()); !read)
        return std::unexpected(ReplicaError::store(read.error()));
    }

    auto& scope = state_.scopes[scope_name];
    // Recorded conflicts follow the server's newest value (taken before the values move on).
    if (auto c = conflicts_.find(scope_name); c != conflicts_.end()) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        auto conflict = c->second.find(std::string(entries[i].key));
        if (conflict == c->second.end()) continue;
        conflict->second.theirs = values[i];
        conflict->second.theirs_revision = entries[i].revision;
      }
    }
    NewKeys added;
    // All missing keys are added before any register is written, so the lookup in the loop below
    // finds every key.
    for (const auto& entry : entries) added.note(scope.registers, entry.key);
    added.insert_into(scope.registers);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto& reg = scope.registers.find(entries[i].key)->second;
      const bool inserted = added.first_touch(entries[i].key);
      // An older entry never overwrites a newer register: with the register at revision 7, an
      // entry at 5 is skipped and one at 7 is applied. A register just created has nothing to
      // protect and takes the entry whatever its revision.
      if (!inserted && reg.revision > entries[i].revision) continue;
      if (count_changes && (inserted || !(reg.value == values[i]))) ++changed;
      reg.value = std::move(values[i]);
      take_entry(reg, i);
    }
    if (auto pending = state_.pending_cursors.find(scope_name); pending != state_.pending_cursors.end()) {
      // During a snapshot only the parked position moves: parts ending at 40 and then 90 leave 90
      // parked and the cursor at 0. A message that does not start from 0 leaves both alone.
      if (changes.from == 0) pending->second = std::max(pending->second, changes.to);
    } else {
      // Outside a snapshot the cursor moves at once, and never backwards.
      scope.cursor = std::max(scope.cursor, changes.to);
    }
  }
  auto& registers = state_.scopes[scope_name].registers;

  // Local writes stay on top until the server has answered them.
  NewKeys added;
  // A queued write may be for a key the server did not send, for instance after a snapshot
  // replaced the table, so its register may have to be created again.
  for (const auto& op : outbox_.ops())
    if (op.scope == scope_name) added.note(registers, op.key);
  added.insert_into(registers);
  for (const auto& op : outbox_.ops()) {
    if (op.scope != scope_name) continue;
    auto& reg = registers.find(op.key)->second;
    const bool inserted = added.first_touch(op.key);
    // When the server's value already equals the local one, its author and stamp are kept.
    // Otherwise value, author and stamp come from the queued write, but the revision stays the
    // server's, as set takes it for the next conditional write.
    if (!inserted && reg.value == op.value) continue;
    reg.value = op.value;
    reg.author = author_here();
    reg.hlc = op.hlc;
  }

  ++version_;
  state_dirty_ = true;
  if (platform::log_enabled(LogLevel::Debug)) {
    platform::log_event(LogLevel::Debug, kTarget, "replica: folded CHANGES",
                        {{"scope", scope_name}, {"from", changes.from}, {"to", changes.to}, {"changed", changed}});
  }
  return Outputs{Changed{}};
}

Outputs Engine::apply_head(const codec::Head& head, std::uint64_t now_ms) {
  const std::string& scope_name = head.scope;
  // HEAD completes a snapshot: a parked 90 becomes the cursor, and the scope can continue from
  // there in the next session.
  if (auto pending = state_.pending_cursors.find(scope_name); pending != state_.pending_cursors.end()) {
    const std::uint64_t cursor = pending->second;
    state_.pending_cursors.erase(pending);
    auto& scope = state_.scopes[scope_name];
    scope.cursor = std::max(scope.cursor, cursor);
    ++version_;
    state_dirty_ = true;
  }
  const auto previous = heads_.find(scope_name);
  // Compared before the record is overwritten. The receive time and aux are left out, so a HEAD
  // that repeats revision and marker does not raise version_ by itself.
  const bool unchanged = previous != heads_.end() && previous->second.head_revision == head.head_revision &&
                         previous->second.marker == head.marker;
  heads_[scope_name] = HeadRecord{head.marker, head.head_revision, now_ms, head.aux};
  // True only for the scope's first HEAD of a session; later ones release no writes. The erase
  // must come before take_outgoing, which skips scopes still in this set.
  const bool was_catching_up = catching_up_.erase(scope_name) > 0;
  if (was_catching_up || !unchanged) ++version_;

  Outputs out{Changed{}};
  if (was_catching_up)
    for (auto& message : take_outgoing()) out.push_back(Send{std::move(message)});
  return out;
}

Outputs Engine::apply_ack(const codec::Ack& ack) {
  // The operation leaves the queue here, so later folds no longer lay its value over the server's.
  auto op = outbox_.remove_acknowledged(ack.op_id, ack.revision);
  if (!op) {
    platform::log_event(LogLevel::Debug, kTarget, "replica: ACK for unknown op (already acked?)",
                        {{"op_id", ack.op_id}});
    return {};
  }
  auto& scope = state_.scopes[op->scope];
  if (auto reg = scope.registers.find(op->key); reg != scope.registers.end())
    reg->second.revision = std::max(reg->second.revision, ack.revision);
  // While a snapshot is unfinished the cursor has to stay 0. Moving it to the acknowledged
  // revision would make a session after a disconnect ask from there and miss the rest of the
  // snapshot.
  if (!state_.pending_cursors.contains(op->scope)) scope.cursor = std::max(scope.cursor, ack.revision);
  ++version_;
  state_dirty_ = outbox_dirty_ = true;
  return {Changed{}};
}

// Sets the revision outright instead of taking the larger one, as the server's answer replaces the
// local guess. An existing register keeps its author and stamp; only a new one gets them filled
// in.
void Engine::reset_register(const std::string& scope, const std::string& key, json::Value value,
                            std::uint64_t revision) {
  auto [it, inserted] = state_.scopes[scope].registers.try_emplace(key);
  if (inserted) {
    it->second.author = author_here();
    it->second.hlc = hlc::Stamp{};
  }
  it->second.value = std::move(value);
  it->second.revision = revision;
}

std::expected<Outputs, ReplicaError> Engine::apply_reject(const codec::Reject& reject) {
  // Operation id 0 marks a refusal of a whole scope, not of one write.
  if (reject.op_id == 0) return apply_scope_reject(reject);
  const std::string_view reason = codec::reject_reason_name(reject.reason);
  switch (reject.reason) {
    case codec::RejectReason::quota: {
      // Sent again later with the same id.
      if (auto* op = outbox_.find(reject.op_id)) op->in_flight = false;
      ++version_;
      return Outputs{Changed{}};
    }
    case codec::RejectReason::revision_mismatch: {
      auto op = outbox_.remove(reject.op_id);
      if (!op) return Outputs{};
      outbox_dirty_ = true;
      ++version_;
      auto theirs = codec::parse_value_text(reject.value);
      if (!theirs) return std::unexpected(ReplicaError::frame_value(theirs.error()));
      platform::log_event(LogLevel::Info, kTarget, "replica: lost CAS \u2014 conflict recorded",
                          {{"scope", op->scope}, {"key", op->key}, {"current_revision", reject.current_revision}});
      // Keeps both sides: the value from the removed write as mine, the server's as theirs. The
      // register is not touched here, and a newer conflict on the same key replaces the older one.
      conflicts_[op->scope].insert_or_assign(
          op->key, Conflict{std::move(op->value), std::move(*theirs), reject.current_revision});
      return Outputs{Changed{}};
    }
    case codec::RejectReason::forbidden:
    case codec::RejectReason::schema: {
      ++version_;
      state_dirty_ = outbox_dirty_ = true;
      if (auto op = outbox_.remove(reject.op_id)) {
        platform::log_event(LogLevel::Warn, kTarget, "replica: SET refused \u2014 dropped",
                            {{"scope", op->scope}, {"key", op->key}, {"reason", std::string(reason)}});
        // A schema refusal always puts the server's value back. A forbidden one does so only when
        // the server names a revision other than 0.
        if (reject.reason == codec::RejectReason::schema || reject.current_revision != 0) {
          auto value = codec::parse_value_text(reject.value);
          if (!value) return std::unexpected(ReplicaError::frame_value(value.error()));
          reset_register(op->scope, op->key, std::move(*value), reject.current_revision);
        }
        const std::string text_key = refusal_key(op->scope, op->key);
        refusals_[text_key] =
            fmt::format("The server refused your change to {} ({}) \u2014 it was undone.", text_key, reason);
      }
      return Outputs{Changed{}};
    }
  }
  return Outputs{};
}

Outputs Engine::apply_scope_reject(const codec::Reject& reject) {
  const std::string reason(codec::reject_reason_name(reject.reason));
  // The refusal is matched to the first subscription that has not had its HEAD yet, so answers are
  // taken to come in subscription order. With user done and device:a and device:b waiting,
  // device:a is the one refused.
  auto refused = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                              [&](const std::string& s) { return catching_up_.contains(s); });
  if (refused == subscriptions_.end()) {
    platform::log_event(LogLevel::Warn, kTarget, "replica: scope-level REJECT outside catch-up \u2014 ignored",
                        {{"reason", reason}});
    return {Changed{}};
  }
  // A copy, because the erase from subscriptions_ below invalidates what refused points to, and
  // the name is needed after it.
  const std::string scope = *refused;
  // Queued writes for the scope go too, otherwise they would be sent for a scope no longer
  // followed. The count goes into the user's message.
  const std::size_t dropped = outbox_.remove_scope(scope);
  const bool had_replica = state_.scopes.erase(scope) > 0;
  state_.pending_cursors.erase(scope);
  platform::log_event(LogLevel::Warn, kTarget, "replica: scope refused by the server \u2014 unsubscribed",
                      {{"scope", scope}, {"reason", reason}, {"dropped", dropped}});
  subscriptions_.erase(refused);
  catching_up_.erase(scope);
  heads_.erase(scope);
  conflicts_.erase(scope);
  std::string message =
      fmt::format("The server refused access to {} ({}) \u2014 it is not being synced.", scope, reason);
  if (dropped > 0) message += fmt::format(" {} queued change(s) were discarded.", dropped);
  refusals_[scope] = std::move(message);
  ++version_;
  if (had_replica) state_dirty_ = true;
  if (dropped > 0) outbox_dirty_ = true;
  return {Changed{}};
}

// ---- Sending writes ----

codec::Message Engine::set_message(const outbox::OutboxOp& op) {
  // Carries the revision the write was based on; if the server has moved on, the answer is a
  // revision_mismatch and the write turns into a conflict.
  return codec::Set{op.op_id, op.scope, op.key, codec::wire_value(op.value), op.if_revision, op.hlc};
}

// Marks what it returns as in flight, so a second call does not return the same writes again. The
// caller must really send them: a mark is lifted only by a quota refusal or by the start or end of
// a session.
std::vector<codec::Message> Engine::take_outgoing() {
  std::vector<codec::Message> out;
  if (!online_) return out;
  // Nothing goes out until at least one scope has caught up. An empty subscription list counts as
  // all catching up and also sends nothing.
  if (std::all_of(subscriptions_.begin(), subscriptions_.end(),
                  [&](const std::string& s) { return catching_up_.contains(s); }))
    return out;
  for (auto& op : outbox_.ops()) {
    // A scope first written during a session is not in catching_up_, so its writes need not wait
    // for a HEAD.
    if (op.in_flight || catching_up_.contains(op.scope)) continue;
    op.in_flight = true;
    out.push_back(set_message(op));
  }
  return out;
}

std::vector<codec::Message> Engine::pending_sets() {
  std::vector<codec::Message> out;
  // Unlike take_outgoing, this looks at neither online_ nor catching_up_.
  for (const auto& op : outbox_.take_unsent()) out.push_back(set_message(op));
  return out;
}

// ---- Local writes ----

std::expected<Outputs, ReplicaError> Engine::set(std::string_view scope, std::string_view key, json::Value value) {
  // The checks run before any change, so a refused write leaves register, conflicts and
  // subscriptions alone. Success only queues the write; the caller gets it for sending from
  // take_outgoing.
  if (!accepts_local_writes(scope)) return std::unexpected(ReplicaError::invalid_scope(scope));
  // The limit applies to the canonical text and is inclusive. A null value skips the check.
  if (!value.is_null() && codec::canonical_value_text(value).size() > kMaxValueBytes)
    return std::unexpected(ReplicaError::value_too_large(kMaxValueBytes));
  // A write the outbox cannot take changes nothing: the register must not read as saved.
  if (auto refusal = outbox_.check_room(scope, key); !refusal)
    return std::unexpected(ReplicaError::outbox(refusal.error()));

  // A scope first written here is followed from now on; the next HELLO carries it.
  if (std::find(subscriptions_.begin(), subscriptions_.end(), scope) == subscriptions_.end())
    subscriptions_.emplace_back(scope);
  const hlc::Stamp stamp = clock_.tick();
  const std::string scope_name(scope);
  const std::string key_name(key);
  auto& reg = state_.scopes[scope_name].registers[key_name];  // a new register has revision 0
  // The revision last known from the server, not a local counter: local writes do not raise it.
  const std::uint64_t if_revision = reg.revision;
  if (auto c = conflicts_.find(scope_name); c != conflicts_.end()) {
    // A new write settles an open conflict on this key, and the scope's map is removed once empty.
    c->second.erase(key_name);
    if (c->second.empty()) conflicts_.erase(c);
  }
  refusals_.erase(refusal_key(scope, key));
  // Copied here, because the value itself is moved into the outbox below.
  reg.value = value;
  reg.author = author_here();
  reg.hlc = stamp;
  if (auto pushed = outbox_.push(scope, key, std::move(value), if_revision, stamp); !pushed)
    return std::unexpected(ReplicaError::outbox(pushed.error()));
  ++version_;
  state_dirty_ = outbox_dirty_ = true;
  return Outputs{Changed{}};
}

std::expected<Outputs, ReplicaError> Engine::resolve(std::string_view scope, std::string_view key, bool take_theirs) {
  const std::string scope_name(scope);
  const std::string key_name(key);
  auto c = conflicts_.find(scope_name);
  if (c == conflicts_.end() || !c->second.contains(key_name))
    return std::unexpected(ReplicaError::no_conflict(scope, key));
  if (!take_theirs) {
    // Checked before the conflict is taken out, so when the outbox is full the conflict stays and
    // can be resolved later. Taking the server's value queues nothing and needs no room.
    if (auto refusal = outbox_.check_room(scope, key); !refusal)
      return std::unexpected(ReplicaError::outbox(refusal.error()));
  }
  Conflict conflict = std::move(c->second.at(key_name));
  c->second.erase(key_name);
  if (c->second.empty()) conflicts_.erase(c);
  refusals_.erase(refusal_key(scope, key));

  // Both choices first put the register on the server's value and revision. Keeping the local
  // value then writes it on top as a fresh change.
  reset_register(scope_name, key_name, conflict.theirs, conflict.theirs_revision);
  if (take_theirs) {
    ++version_;
    state_dirty_ = true;
    return Outputs{Changed{}};
  }
  const hlc::Stamp stamp = clock_.tick();
  auto& reg = state_.scopes[scope_name].registers[key_name];
  reg.value = conflict.mine;
  reg.author = author_here();
  reg.hlc = stamp;
  // Based on the server's revision from the conflict: with theirs at 12 the SET carries 12, so it
  // is accepted only if nobody has written since, and otherwise gives a new conflict.
  if (auto pushed = outbox_.push(scope, key, std::move(conflict.mine), conflict.theirs_revision, stamp); !pushed)
    return std::unexpected(ReplicaError::outbox(pushed.error()));
  ++version_;
  state_dirty_ = outbox_dirty_ = true;
  return Outputs{Changed{}};
}

std::expected<void, ReplicaError> Engine::wipe() {
  // The files go first; if a deletion fails, the method returns before it clears any of the fields
  // below.
  if (auto deleted = store::delete_state_file(state_); !deleted)
    return std::unexpected(ReplicaError::store(deleted.error()));
  if (auto deleted = outbox::delete_outbox_file(outbox_); !deleted)
    return std::unexpected(ReplicaError::store(deleted.error()));
  heads_.clear();
  conflicts_.clear();
  refusals_.clear();
  catching_up_.clear();
  device_names_.clear();
  subscriptions_.assign(1, std::string(kUserScope));
  // Cleared so that the next take_dirty_documents does not write the deleted files again.
  state_dirty_ = outbox_dirty_ = false;
  ++version_;
  return {};
}

// Returns only the documents that changed since the last call. Taking them clears the flags, so
// the caller is responsible for storing what it gets.
DirtyDocuments Engine::take_dirty_documents() {
  DirtyDocuments docs;
  if (state_dirty_) docs.state = Document{state_.path, store::serialize_state(state_)};
  if (outbox_dirty_) {
    if (auto bytes = outbox_.to_json()) docs.outbox = Document{outbox_.path(), std::move(*bytes)};
  }
  state_dirty_ = outbox_dirty_ = false;
  return docs;
}

}  // namespace scrivanta::replica_client::engine
