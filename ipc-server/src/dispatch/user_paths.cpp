#include "user_paths.hpp"

#include <string>

#include "scrivanta/platform/paths.hpp"

namespace scrivanta::ipc_server::dispatcher {

namespace {

namespace json = protocol::json;

// The error's data is the service's own small record (a slug, a field's name), walked with a
// bounded depth like every reader of a value.
constexpr int kDataDepth = 16;

void shorten_texts(json::Value& value, int depth) {
  if (depth > kDataDepth) return;
  if (std::string* text = value.as_string()) {
    *text = platform::without_user_paths(*text);
  } else if (json::Array* items = value.as_array()) {
    for (json::Value& item : *items) shorten_texts(item, depth + 1);
  } else if (json::Object* members = value.as_object()) {
    for (json::Member& member : *members) shorten_texts(member.value, depth + 1);
  }
}

}  // namespace

void shorten_user_paths(protocol::JsonRpcError& error) {
  error.message = platform::without_user_paths(error.message);
  if (error.data) shorten_texts(*error.data, 0);
}

}  // namespace scrivanta::ipc_server::dispatcher
