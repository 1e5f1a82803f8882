#include "scrivanta/parcelon_client/documents.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace scrivanta::parcelon_client {

using protocol::json::Array;
using protocol::json::Kind;
using protocol::json::Object;

namespace {

// Nested values are bounded by the reader's own depth limit; the helpers walk no deeper than the
// values they are given.
bool holds_null_member(const Value& value) {
  if (const Object* object = value.as_object()) {
    for (const auto& member : *object) {
      if (member.value.is_null() || holds_null_member(member.value)) return true;
    }
    return false;
  }
  if (const Array* array = value.as_array()) {
    for (const auto& item : *array) {
      if (holds_null_member(item)) return true;
    }
  }
  return false;
}

Value strip(const Value& value) {
  // Most documents hold no null members: a plain copy is far cheaper than rebuilding them.
  if (!holds_null_member(value)) return value;
  if (const Object* object = value.as_object()) {
    Object out;
    for (const auto& member : *object) {
      if (member.value.is_null()) continue;
      out.set(member.key, strip(member.value));
    }
    return Value(std::move(out));
  }
  if (const Array* array = value.as_array()) {
    Array out;
    out.reserve(array->size());
    for (const auto& item : *array) out.push_back(strip(item));
    return Value(std::move(out));
  }
  return value;
}

const Object& object_or_empty(const Value& value) {
  static const Object kEmpty;
  const Object* object = value.as_object();
  return object ? *object : kEmpty;
}

void strip_in_place(Value& value) {
  if (Object* object = value.as_object()) {
    std::vector<std::string> nulls;
    for (auto& member : *object) {
      if (member.value.is_null()) {
        nulls.emplace_back(member.key);
      } else {
        strip_in_place(member.value);
      }
    }
    for (const std::string& key : nulls) object->erase(key);
    return;
  }
  if (Array* array = value.as_array()) {
    for (auto& item : *array) strip_in_place(item);
  }
}

}  // namespace

Value strip_null_members(const Value& value) { return strip(value); }

Value strip_null_members(Value&& value) {
  if (holds_null_member(value)) strip_in_place(value);
  return std::move(value);
}

bool has_null_members(const Value& value) { return holds_null_member(value); }

std::string_view json_kind_name(const Value& value) {
  switch (value.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return "bool";
    case Kind::number: return "number";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
  }
  return "null";
}

namespace user_settings {

MergeOutcome three_way_merge(const Value& base, const Value& local, const Value& remote) {
  const Object& b = object_or_empty(base);
  const Object& l = object_or_empty(local);
  const Object& r = object_or_empty(remote);
  std::set<std::string> keys;
  for (const Object* o : {&b, &l, &r}) {
    for (const auto& member : *o) keys.insert(std::string(member.key));
  }
  MergeOutcome outcome;
  Object merged;
  for (const std::string& key : keys) {
    const Value* bv = b.find(key);
    const Value* lv = l.find(key);
    const Value* rv = r.find(key);
    if (!lv && !rv) continue;
    if (lv && !rv) {
      merged.set(key, *lv);
      continue;
    }
    if (!lv && rv) {
      merged.set(key, *rv);
      continue;
    }
    const Value* taken = nullptr;
    if (!bv) {
      if (*lv == *rv) taken = lv;
    } else if (*lv == *bv) {
      taken = rv;
    } else if (*rv == *bv) {
      taken = lv;
    } else if (*lv == *rv) {
      taken = lv;
    }
    if (taken) {
      merged.set(key, *taken);
    } else {
      outcome.conflicts.push_back({key, *lv, *rv});
      merged.set(key, *rv);
    }
  }
  outcome.merged = Value(std::move(merged));
  return outcome;
}

Value merge_patch(const Value& from, const Value& to) {
  const Object* f = from.as_object();
  const Object* t = to.as_object();
  if (!f || !t) return to;
  Object patch;
  for (const auto& member : *f) {
    if (!t->contains(member.key)) patch.set(member.key, Value(nullptr));
  }
  for (const auto& member : *t) {
    const Value* old = f->find(member.key);
    if (old && member.value.is_object()) {
      patch.set(member.key, merge_patch(*old, member.value));
    } else {
      patch.set(member.key, member.value);
    }
  }
  return Value(std::move(patch));
}

std::expected<SettingsDocument, Error> settings_object(std::optional<std::string> etag, Value body) {
  Object* object = body.as_object();
  if (!object) {
    return std::unexpected(
        Error{Error::Decode{"settings response is not a JSON object (got " + std::string(json_kind_name(body)) + ")"}});
  }
  Value* found = object->find("settings");
  if (!found) return std::unexpected(Error{Error::Decode{"response has no `settings` field"}});
  Value settings = std::move(*found);
  object->erase("settings");
  if (!settings.is_object()) {
    return std::unexpected(Error{
        Error::Decode{"response `settings` is not a JSON object (got " + std::string(json_kind_name(settings)) + ")"}});
  }
  return SettingsDocument{std::move(etag), std::move(settings)};
}

std::expected<void, Error> check_schema_version(const Value& document) {
  const Object* object = document.as_object();
  if (!object) return {};
  const Value* version = object->find("schema_version");
  if (!version || !version->as_number()) return {};
  const std::string& text = version->as_number()->text();
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return {};
  const auto value = version->as_number()->as_u64();
  if (!value || *value > 0xFFFFFFFFull || *value <= kSupportedSchemaVersion) return {};
  return std::unexpected(Error{Error::Decode{"document schema_version " + std::to_string(*value) +
                                             " is newer than supported 1 — update Plexo to sync this document"}});
}

}  // namespace user_settings

}  // namespace scrivanta::parcelon_client
