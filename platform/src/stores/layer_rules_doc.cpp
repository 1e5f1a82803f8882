/*
 * Reads, migrates and writes the layer rules document, which is kept in a version and data
 * envelope. Reading parses to a generic JSON value, checks the version, lifts the data one version
 * at a time and then converts the result to the typed envelope. Writing puts the document into an
 * envelope of the current version and hands the text over together with that version.
 */
#include "scrivanta/platform/stores/layer_rules_doc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string_view>

#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/versioned.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::platform::device_storage {

namespace fs = std::filesystem;
namespace json = protocol::json;
namespace msg = protocol::json::messages;

// The envelope {"schema_version", "data"} of the versioned per-device documents. (Beside the
// type, not in the unnamed namespace, so that the readers find it by the type's namespace.)
static const json::Type& json_type(json::TypeTag<LayerRulesEnvelope>) {
  static const json::RecordType type = json::record<LayerRulesEnvelope>("Versioned")
                                           .field("schema_version", &LayerRulesEnvelope::schema_version)
                                           .field("data", &LayerRulesEnvelope::data);
  return type;
}

namespace {

// Digits only: no sign, fraction or exponent.
std::optional<std::uint64_t> plain_unsigned(const json::Value& v) {
  // The digits are checked in the number's source text, so `2` passes while `2.0`, `2e0` and `-2`
  // give no value.
  const json::Number* n = v.as_number();
  if (!n || n->text().empty()) return std::nullopt;
  for (char c : n->text())
    if (c < '0' || c > '9') return std::nullopt;
  return n->as_u64();
}

}  // namespace

std::expected<LayerRulesEnvelope, std::string> layer_rules_from_value(const json::Value& envelope) {
  // The envelope is stored as an object only; the record reader would also take an array.
  if (envelope.is_array()) return std::unexpected(msg::invalid_type(msg::found_seq, "struct Versioned").message());
  auto env = json::from_value<LayerRulesEnvelope>(envelope);
  if (!env) return std::unexpected(env.error().message());
  return std::move(*env);
}

std::expected<std::optional<LayerRulesEnvelope>, MigrationError> read_layer_rules(const fs::path& path,
                                                                                  const MigrationList& migrations) {
  // ENOENT here is the one case reported as an absent document. A file that goes away before the
  // read below gives an Io error instead.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(MigrationError(MigrationError::Io{path, IoError::from_errno(errno)}));
  }
  auto read = read_whole_file(path);
  if (!read) return std::unexpected(MigrationError(MigrationError::Io{path, read.error()}));
  const std::string& bytes = *read;

  auto value = json::parse(bytes);
  if (!value) return std::unexpected(MigrationError(MigrationError::Malformed{path, JsonError(value.error().text())}));
  json::Object* envelope = value->as_object();
  // The version is taken from the untyped value because data of an older version need not fit
  // today's type. A top level that is not an object leaves it empty and ends in the same error as
  // a missing version.
  std::optional<std::uint64_t> version;
  if (envelope)
    if (const json::Value* sv = envelope->find("schema_version")) version = plain_unsigned(*sv);
  // The upper bound lets the cast below keep the exact value: 4294967295 passes and 4294967296 is
  // refused.
  if (!version || *version > 0xFFFFFFFFu)
    return std::unexpected(
        MigrationError(MigrationError::Malformed{path, JsonError("missing or non-integer `schema_version`")}));
  auto v = static_cast<std::uint32_t>(*version);
  if (v > kLayerRulesVersion)
    return std::unexpected(MigrationError(MigrationError::NewerThanSupported{path, v, kLayerRulesVersion}));
  // Entry v of the list lifts data from version v to v + 1. With a current version of 3, a file at
  // 1 runs entries 1 and 2, and a file at 3 runs none. A list that is too short or an empty slot
  // stops the read.
  for (; v < kLayerRulesVersion; ++v) {
    if (v >= migrations.size() || !migrations[v])
      return std::unexpected(MigrationError(MigrationError::MissingMigration{path, v, kLayerRulesVersion}));
    // A missing `data` reaches the migration as a default JSON value. The version moves on with
    // the data at each step, so the envelope stays consistent.
    const json::Value* data = envelope->find("data");
    envelope->set("data", migrations[v](data ? *data : json::Value()));
    envelope->set("schema_version", json::Value(v + 1));
  }
  // The typed conversion runs for files that needed no migration too, and its failure is reported
  // as PostMigrationParse in both cases. The migrated form stays in memory; nothing is written
  // back here.
  auto typed = layer_rules_from_value(*value);
  if (!typed)
    return std::unexpected(MigrationError(MigrationError::PostMigrationParse{path, JsonError(typed.error())}));
  return *typed;
}

std::string layer_rules_text(const LayerRulesDocument& doc) {
  return json::to_text(LayerRulesEnvelope{kLayerRulesVersion, doc}, json::TextWriter::Style::pretty);
}

// A file a newer build wrote is refused, not replaced: this build would drop what it added.
std::expected<void, MigrationError> write_layer_rules(const fs::path& path, const LayerRulesDocument& doc) {
  return persistence::write_versioned_text(path, kLayerRulesVersion, layer_rules_text(doc));
}

}  // namespace scrivanta::platform::device_storage
