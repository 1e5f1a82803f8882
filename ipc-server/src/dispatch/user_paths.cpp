#include "user_paths.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/platform/paths.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::ipc_server::dispatcher {

namespace {

namespace json = protocol::json;

// The user's folders as they appear in a text. The service's environment does not change while
// it runs, so they are worked out once: every answer and notification to a client token is looked
// through.
const std::vector<std::string>& user_roots() {
  static const std::vector<std::string> roots = platform::user_path_roots();
  return roots;
}

// Whether `text` may name a path inside one of the user's folders: it holds one of them.
bool may_name_user_path(std::string_view text) {
  for (const std::string& root : user_roots()) {
    if (text.find(root) != std::string_view::npos) return true;
  }
  return false;
}

void shorten_user_paths(json::Value& value) {
  if (std::string* text = value.as_string()) {
    if (may_name_user_path(*text)) *text = platform::without_user_paths(*text);
  } else if (json::Array* items = value.as_array()) {
    for (json::Value& item : *items) shorten_user_paths(item);
  } else if (json::Object* members = value.as_object()) {
    for (json::Member& member : *members) shorten_user_paths(member.value);
  }
}

}  // namespace

std::string without_user_paths_in_message(std::string message) {
  if (!may_name_user_path(message)) return message;
  auto parsed = json::parse(message);
  if (!parsed) return platform::without_user_paths(message);
  shorten_user_paths(*parsed);
  return json::to_text(*parsed);
}

}  // namespace scrivanta::ipc_server::dispatcher
