#pragma once
// The outbox: writes made here that the server has not acknowledged or refused yet, as
// compare-and-set operations, kept in replica-outbox.json so that writes made offline go out at
// the next connection.
//
// A new write of a register merges into that register's unsent operation when there is one, so
// the outbox holds at most one unsent operation per register (besides operations in flight).
// At the bound of 10 000 operations a write that merges nowhere fails with Full: no queued
// write is ever dropped while its register reads as saved.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/replica_client/hlc.hpp"

namespace scrivanta::replica_client::outbox {

inline constexpr std::size_t OUTBOX_LIMIT = 10'000;
inline constexpr std::uint32_t kOutboxSchemaVersion = 1;
inline constexpr std::string_view kOutboxFileName = "replica-outbox.json";

struct OutboxOp {
  std::uint64_t op_id = 0;
  std::string scope;
  std::string key;
  protocol::json::Value value;
  std::uint64_t if_revision = 0;  // the register revision this write expects on the server
  hlc::Stamp hlc;                 // replaced when a later write is merged in
  std::uint64_t since_ms = 0;     // the time of the first stamp; kept across merges
  // In memory only: handed out for sending, not yet acknowledged, refused or put back.
  bool in_flight = false;

  friend bool operator==(const OutboxOp&, const OutboxOp&) = default;
};

struct OutboxFile {
  std::uint32_t schema_version = kOutboxSchemaVersion;
  std::uint64_t next_op_id = 1;
  std::vector<OutboxOp> ops;  // oldest first
};

const protocol::json::Type& json_type(protocol::json::TypeTag<OutboxOp>);
const protocol::json::Type& json_type(protocol::json::TypeTag<OutboxFile>);

class OutboxError {
 public:
  static OutboxError full(std::size_t held) { return OutboxError(held); }
  std::size_t held() const { return held_; }
  // "outbox full ({} ops awaiting acknowledgement)"
  std::string text() const;
  friend bool operator==(const OutboxError&, const OutboxError&) = default;

 private:
  explicit OutboxError(std::size_t held) : held_(held) {}
  std::size_t held_;
};

class Outbox {
 public:
  Outbox() = default;
  explicit Outbox(std::filesystem::path path, OutboxFile file = {}) : path_(std::move(path)), file_(std::move(file)) {}

  const std::filesystem::path& path() const { return path_; }
  const OutboxFile& file() const { return file_; }
  const std::vector<OutboxOp>& ops() const { return file_.ops; }
  std::vector<OutboxOp>& ops() { return file_.ops; }
  std::size_t size() const { return file_.ops.size(); }

  // Queues a write: merged into the register's newest unsent operation (value and stamp
  // replaced; id, expected revision and first time kept), else appended, unless the outbox
  // already holds OUTBOX_LIMIT operations.
  std::expected<void, OutboxError> push(std::string_view scope, std::string_view key, protocol::json::Value value,
                                        std::uint64_t if_revision, const hlc::Stamp& stamp);
  // Whether push() of this register would succeed, without changing anything.
  std::expected<void, OutboxError> check_room(std::string_view scope, std::string_view key) const;
  // Removes the operation; later operations of the same register that expected the same
  // revision now expect the acknowledged one.
  std::optional<OutboxOp> remove_acknowledged(std::uint64_t op_id, std::uint64_t revision);
  // Removes one operation without touching the others (a refused write).
  std::optional<OutboxOp> remove(std::uint64_t op_id);
  // Removes every operation of the scope; answers how many went.
  std::size_t remove_scope(std::string_view scope);
  // Copies of the operations not in flight, in order; each is marked in flight.
  std::vector<OutboxOp> take_unsent();
  void mark_all_not_in_flight();
  OutboxOp* find(std::uint64_t op_id);

  // The document's bytes; none for an outbox without a path.
  std::optional<std::string> to_json() const;

  // Empties the outbox (version 1, next id 1) and removes its file; a missing file is success.
  std::expected<void, platform::IoError> delete_file();

 private:
  std::filesystem::path path_;
  OutboxFile file_;
};

// Reads replica-outbox.json from the configuration folder; never fails. A malformed file or one
// from a newer build is set aside with a warning and a new outbox starts.
Outbox load_outbox(const std::filesystem::path& config_folder);

std::expected<void, platform::IoError> delete_outbox_file(Outbox& outbox);

}  // namespace scrivanta::replica_client::outbox
