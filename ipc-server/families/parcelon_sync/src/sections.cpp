/*
 * Holds what the sections have in common: choosing the handlers for a target, bringing a settings
 * document into canonical form, and converting keymaps and layer rules between JSON and their
 * typed forms. canonicalize_document passes each non-null section member it finds to that
 * section's handler, and the keymap and layer rule handlers call back into the converters here.
 * Unreadable input comes back as an error string that names the part it concerns.
 */
#include "scrivanta/ipc_server/parcelon_sync/sections.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "scrivanta/ipc_server/parcelon_sync/section_handlers.hpp"
#include "scrivanta/parcelon_client/documents.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // tolower has undefined behaviour for negative values other than EOF, which a plain char can
  // hold for non-ASCII bytes, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

protocol::LayerRulesDocument canonical_rules(const input_router::identities::AppIdentities* identities,
                                             protocol::LayerRulesDocument document) {
  // Serves callers that pass a null identities pointer; built once and shared by later calls.
  static const input_router::identities::AppIdentities empty;
  return input_router::layer_rules::canonicalize_rules(identities ? *identities : empty,
                                                       input_router::catalog::AppOs::linux, std::move(document));
}

}  // namespace

// Returns a reference, so a target without a storage id needs a lasting empty string to refer to.
const std::string& SyncTarget::storage_id() const {
  static const std::string none;
  return storage_id_ ? *storage_id_ : none;
}

std::string SyncTarget::debug() const {
  if (!storage_id_) return "User";
  return "Device(\"" + *storage_id_ + "\")";
}

// Account handlers are reused from the context, while a device target gets new ones on each call,
// bound to its storage id.
SectionList sections_for_scope(const SyncContext& context, const SyncTarget& target) {
  if (target.is_user()) return context.account_sections;
  return device_sections(context.devices, target.storage_id());
}

std::string section_label(const SectionList& sections, std::string_view key) {
  for (const SyncSection& section : sections) {
    if (section.key == key) return section.title;
  }
  return std::string(key);
}

// Settings that aren't an object, or lack the member, yield an empty object. A member that is
// present comes back as it stands, even if it is no object.
json::Value plexo_section_of(const json::Value& settings) {
  const json::Object* object = settings.as_object();
  if (!object) return json::Value::empty_object();
  const json::Value* plexo = object->find("plexo");
  return plexo ? *plexo : json::Value::empty_object();
}

// With s as a section key, {"a":1,"b":null,"s":X} becomes {"a":1,"s":Y}, where Y is the handler's
// form of X. If the handler refuses X, lenient drops s and gives {"a":1}; otherwise the whole
// document fails. Members that no section claims are kept.
CanonicalResult canonicalize_document(const json::Value& document, const SectionList& sections, Leniency leniency) {
  const json::Object* object = document.as_object();
  if (!object || sections.empty()) return parcelon_client::strip_null_members(document);
  const auto is_section = [&sections](std::string_view key) {
    return std::any_of(sections.begin(), sections.end(), [key](const SyncSection& s) { return s.key == key; });
  };
  // Section members are read from the document as they stand (a stripped copy only when they
  // hold nulls): keymaps are large, and their canonical form replaces them anyway.
  json::Object result;
  for (const json::Member& member : *object) {
    if (member.value.is_null() || is_section(member.key)) continue;
    result.set(member.key, parcelon_client::strip_null_members(member.value));
  }
  for (const SyncSection& section : sections) {
    const json::Value* member = object->find(section.key);
    if (!member || member->is_null()) continue;
    std::optional<json::Value> stripped;
    if (parcelon_client::has_null_members(*member)) stripped = parcelon_client::strip_null_members(*member);
    auto canonical = section.handler->canonicalize(stripped ? *stripped : *member);
    if (canonical) {
      // The handler's output may hold nulls of its own, so it is stripped too.
      result.set(section.key, parcelon_client::strip_null_members(std::move(*canonical)));
      continue;
    }
    if (leniency == Leniency::lenient) continue;
    return std::unexpected("the account's " + ascii_lower(section.title) + " can't be read here: " + canonical.error());
  }
  return json::Value(std::move(result));
}

// The optional carries the error text; nullopt means the schema was accepted.
std::optional<std::string> check_server_schema(const json::Value& document) {
  auto checked = parcelon_client::user_settings::check_schema_version(document);
  if (checked) return std::nullopt;
  return "server settings: " + checked.error().display();
}

// The version is checked before the refresh, so a newer keymap is refused unaltered, and
// validation comes last so it covers what the refresh changed. If the supported schema were 4, a
// keymap with 5 would be refused and one with 3 would go on.
std::expected<protocol::Keymap, std::string> keymap_from_value(const json::Value& value) {
  auto keymap = protocol::Keymap::from_value(value);
  if (!keymap) return std::unexpected("keymap: " + keymap.error().text());
  if (keymap->schema_version > protocol::kKeymapSchemaVersion) {
    return std::unexpected("keymap: written by a newer Plexo (schema " + std::to_string(keymap->schema_version) +
                           "); update Plexo");
  }
  keymap->refresh_stale_defaults();
  if (auto valid = keymap->validate(); !valid) return std::unexpected("keymap: " + valid.error().message());
  return std::move(*keymap);
}

std::expected<json::Value, std::string> keymap_to_value(const protocol::Keymap& keymap) {
  try {
    return protocol::json::to_value(keymap);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Keeps "no keymap stored", an empty optional, apart from a failed read, which is an error.
// storage and folder are taken by value so that they live in the frame across the wait.
asio::awaitable<SnapshotResult> stored_keymap_value(std::shared_ptr<platform::device_storage::DeviceStorage> storage,
                                                    std::string folder) {
  auto stored = co_await storage->load_keymap(folder);
  if (!stored) co_return std::unexpected(stored.error().display());
  if (!*stored) co_return std::optional<json::Value>();
  SCRIVANTA_CO_TRY(auto value, keymap_to_value(**stored));
  co_return std::optional<json::Value>(std::move(value));
}

// Groups are checked on the canonical document, the one that is returned. With a and b undefined,
// the error ends in "a, b".
std::expected<protocol::LayerRulesDocument, std::string> layer_rules_from_value(
    const input_router::identities::AppIdentities* identities, const json::Value& value) {
  auto document = protocol::LayerRulesDocument::from_value(value);
  if (!document) return std::unexpected("layer rules: " + document.error().text());
  protocol::LayerRulesDocument canonical = canonical_rules(identities, std::move(*document));
  const std::vector<std::string> undefined = protocol::undefined_groups(canonical);
  if (!undefined.empty()) {
    std::string names;
    for (const std::string& name : undefined) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    return std::unexpected("layer rules: rules name undefined groups: " + names);
  }
  return canonical;
}

// Canonicalizes on the way out as well, so rules loaded from storage take the same form as those
// read by layer_rules_from_value.
std::expected<json::Value, std::string> layer_rules_to_value(const input_router::identities::AppIdentities* identities,
                                                             protocol::LayerRulesDocument document) {
  return canonical_rules(identities, std::move(document)).to_value();
}

}  // namespace scrivanta::ipc_server::parcelon_sync
