/*
 * Queues register writes until they are acknowledged, and turns the queue into JSON and back. A
 * write enters through push, is handed out once by take_unsent, which marks it in flight, and
 * leaves through one of the remove calls. That in-flight flag decides what may still change: an
 * unsent op absorbs later edits to the same scope and key, while a sent one stays as it was.
 * Loading falls back to an empty queue when the stored file cannot be used.
 */
#include "scrivanta/replica_client/outbox.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/replica_client/store.hpp"

namespace scrivanta::replica_client::outbox {

namespace json = protocol::json;
using platform::LogLevel;

namespace {
constexpr std::string_view kTarget = "scrivanta_replica_client::outbox";

// Reads just the version number, so a file whose layout no longer parses as OutboxFile can still
// be recognised as newer.
struct VersionProbe {
  std::uint32_t schema_version = 0;
};
const json::Type& json_type(json::TypeTag<VersionProbe>) {
  static const json::RecordType type =
      json::record<VersionProbe>("VersionProbe").field("schema_version", &VersionProbe::schema_version);
  return type;
}
}  // namespace

const json::Type& json_type(json::TypeTag<OutboxOp>) {
  static const json::RecordType type = json::record<OutboxOp>("OutboxOp")
                                           .field("op_id", &OutboxOp::op_id)
                                           .field("scope", &OutboxOp::scope)
                                           .field("key", &OutboxOp::key)
                                           .field("value", &OutboxOp::value)
                                           .field("if_revision", &OutboxOp::if_revision)
                                           .field("hlc", &OutboxOp::hlc)
                                           .field("since_ms", &OutboxOp::since_ms);
  return type;
}

const json::Type& json_type(json::TypeTag<OutboxFile>) {
  static const json::RecordType type = json::record<OutboxFile>("OutboxFile")
                                           .field("schema_version", &OutboxFile::schema_version)
                                           .field("next_op_id", &OutboxFile::next_op_id)
                                           .field("ops", &OutboxFile::ops, json::defaulted);
  return type;
}

std::string OutboxError::text() const { return fmt::format("outbox full ({} ops awaiting acknowledgement)", held_); }

// Merges into an unsent op for the same register when there is one: value and stamp are replaced,
// but op_id, if_revision and since_ms keep what the first edit set. The passed if_revision is then
// ignored. Merging comes before the limit check, so a full outbox still accepts edits to registers
// already waiting unsent.
std::expected<void, OutboxError> Outbox::push(std::string_view scope, std::string_view key, json::Value value,
                                              std::uint64_t if_revision, const hlc::Stamp& stamp) {
  auto& ops = file_.ops;
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    if (!it->in_flight && it->scope == scope && it->key == key) {
      it->value = std::move(value);
      it->hlc = stamp;
      return {};
    }
  }
  if (ops.size() >= OUTBOX_LIMIT) return std::unexpected(OutboxError::full(ops.size()));
  OutboxOp op;
  op.op_id = file_.next_op_id++;
  op.scope = std::string(scope);
  op.key = std::string(key);
  op.value = std::move(value);
  op.if_revision = if_revision;
  op.hlc = stamp;
  op.since_ms = stamp.wall_ms;
  ops.push_back(std::move(op));
  return {};
}

// Answers whether push would succeed, without changing anything. The matching rule must stay the
// same as in push, or the two will disagree when the outbox is full.
std::expected<void, OutboxError> Outbox::check_room(std::string_view scope, std::string_view key) const {
  const auto& ops = file_.ops;
  if (ops.size() < OUTBOX_LIMIT) return {};
  for (auto it = ops.rbegin(); it != ops.rend(); ++it)
    if (!it->in_flight && it->scope == scope && it->key == key) return {};
  return std::unexpected(OutboxError::full(ops.size()));
}

std::optional<OutboxOp> Outbox::remove(std::uint64_t op_id) {
  auto& ops = file_.ops;
  auto it = std::find_if(ops.begin(), ops.end(), [&](const OutboxOp& op) { return op.op_id == op_id; });
  if (it == ops.end()) return std::nullopt;
  OutboxOp removed = std::move(*it);
  ops.erase(it);
  return removed;
}

// Besides removing the op, moves later ops on the same register to the new revision if they were
// based on the same one. With ops 5 and 6 both expecting revision 3, acknowledging 5 at revision 4
// makes 6 expect 4; otherwise 6 would still name the revision that 5 just replaced. Ops with a
// different base are left alone.
std::optional<OutboxOp> Outbox::remove_acknowledged(std::uint64_t op_id, std::uint64_t revision) {
  auto removed = remove(op_id);
  if (!removed) return removed;
  for (auto& op : file_.ops) {
    if (op.op_id > removed->op_id && op.scope == removed->scope && op.key == removed->key &&
        op.if_revision == removed->if_revision)
      op.if_revision = revision;
  }
  return removed;
}

std::size_t Outbox::remove_scope(std::string_view scope) {
  auto& ops = file_.ops;
  const auto before = ops.size();
  std::erase_if(ops, [&](const OutboxOp& op) { return op.scope == scope; });
  return before - ops.size();
}

// Returns copies and keeps the originals queued, so an op survives until it is removed. A second
// call skips them unless mark_all_not_in_flight has run in between.
std::vector<OutboxOp> Outbox::take_unsent() {
  std::vector<OutboxOp> out;
  for (auto& op : file_.ops) {
    if (op.in_flight) continue;
    op.in_flight = true;
    out.push_back(op);
  }
  return out;
}

void Outbox::mark_all_not_in_flight() {
  for (auto& op : file_.ops) op.in_flight = false;
}

OutboxOp* Outbox::find(std::uint64_t op_id) {
  for (auto& op : file_.ops)
    if (op.op_id == op_id) return &op;
  return nullptr;
}

// An outbox without a path has nowhere to be stored, so it yields no text.
std::optional<std::string> Outbox::to_json() const {
  if (path_.empty()) return std::nullopt;
  return json::to_text(file_);
}

std::expected<void, platform::IoError> Outbox::delete_file() {
  file_ = OutboxFile{};
  return store::remove_file_if_present(path_);
}

std::expected<void, platform::IoError> delete_outbox_file(Outbox& outbox) { return outbox.delete_file(); }

Outbox load_outbox(const std::filesystem::path& config_folder) {
  const auto path = config_folder / kOutboxFileName;
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return Outbox(path);
  auto parsed = json::from_text<OutboxFile>(*bytes);
  std::optional<std::uint32_t> newer;
  if (parsed && parsed->schema_version > kOutboxSchemaVersion) newer = parsed->schema_version;
  // A failed parse may mean a newer layout or real damage. The probe tells them apart, which
  // decides the warning and the reason recorded below.
  if (!parsed) {
    auto probe = json::from_text<VersionProbe>(*bytes);
    if (probe && probe->schema_version > kOutboxSchemaVersion) newer = probe->schema_version;
  }
  if (newer) {
    platform::log_event(LogLevel::Warn, kTarget, "replica-outbox.json is from a newer build \u2014 starting empty",
                        {{"found", *newer}});
    store::set_aside_unusable(path, "written by a newer build", kTarget);
    return Outbox(path);
  }
  if (!parsed) {
    platform::log_event(LogLevel::Warn, kTarget, "replica-outbox.json malformed \u2014 starting empty",
                        {{"error", parsed.error().text()}});
    store::set_aside_unusable(path, parsed.error().text(), kTarget);
    return Outbox(path);
  }
  // Whatever was in flight when the file was saved has no known outcome now, so it becomes
  // sendable again under its old op_id.
  for (auto& op : parsed->ops) op.in_flight = false;
  return Outbox(path, std::move(*parsed));
}

}  // namespace scrivanta::replica_client::outbox
