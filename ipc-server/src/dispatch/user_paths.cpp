#include "user_paths.hpp"

#include <filesystem>
#include <string_view>

#include "scrivanta/platform/paths.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::ipc_server::dispatcher {

namespace {

namespace json = protocol::json;

// Whether `text` may name a path inside one of the user's folders: it holds one of them.
bool may_name_user_path(std::string_view text) {
  const auto base = platform::base_folders();
  if (!base) return false;
  const auto holds = [text](const std::filesystem::path& folder) {
    std::string root = folder.lexically_normal().native();
    while (root.size() > 1 && root.ends_with('/')) root.pop_back();
    return root.size() > 1 && text.find(root) != std::string_view::npos;
  };
  for (const std::filesystem::path* folder :
       {&base->home, &base->cache, &base->config, &base->data, &base->state, &base->executables}) {
    if (holds(*folder)) return true;
  }
  return base->runtime && holds(*base->runtime);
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
