/*
 * Turns JSON arguments into a checked DialogRequest, passes it to a chooser, and lets
 * write_debug_frames_ndjson write to paths that came back from a save dialog. The link between the
 * two commands is a SaveDialogPaths record: run_dialog_operation adds to it and the write command
 * consults it, so both must be given the same object and the dialog has to be answered first.
 * Nothing here removes a path, so one choice permits repeated writes.
 */
#include "scrivanta/plexo_ui/file_dialogs.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "scrivanta/platform/documents/atomic_write.hpp"

namespace scrivanta::plexo_ui {

namespace json = protocol::json;

namespace {

std::string bad(std::string_view operation, std::string_view what) { return fmt::format("{}: {}", operation, what); }

// A file name extension as a filter takes it: letters, digits, "_" and "-", no dot, no pattern.
bool plain_extension(std::string_view extension) {
  // "tar.gz" fails on its dot, and an empty text or one over 32 characters is refused before the
  // scan.
  if (extension.empty() || extension.size() > 32) return false;
  for (char c : extension) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Null gives an empty list, while a single bad item refuses all the filters.
std::expected<std::vector<DialogFilter>, std::string> read_filters(std::string_view operation, const json::Value& v) {
  std::vector<DialogFilter> filters;
  if (v.is_null()) return filters;
  const auto* items = v.as_array();
  if (!items) return std::unexpected(bad(operation, "filters must be a list"));
  for (const auto& item : *items) {
    const auto* name = item["name"].as_string();
    const auto* extensions = item["extensions"].as_array();
    if (!name || !extensions) return std::unexpected(bad(operation, "a filter needs a name and a list of extensions"));
    DialogFilter filter{*name, {}};
    for (const auto& extension : *extensions) {
      const auto* text = extension.as_string();
      if (!text || !plain_extension(*text))
        return std::unexpected(bad(operation, "a filter extension must be a plain file name extension"));
      filter.extensions.push_back(*text);
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// Keeps three cases apart: an error for a value that is not a boolean, an empty optional for null,
// and the boolean itself. The caller reads the empty one as false.
std::expected<std::optional<bool>, std::string> read_flag(std::string_view operation, const json::Value& args,
                                                          std::string_view key) {
  const json::Value& v = args[key];
  if (v.is_null()) return std::optional<bool>();
  if (auto b = v.as_bool()) return std::optional<bool>(*b);
  return std::unexpected(bad(operation, fmt::format("{} must be a boolean", key)));
}

}  // namespace

std::expected<DialogRequest, std::string> read_dialog_request(std::string_view operation, const json::Value& args) {
  if (!is_dialog_operation(operation)) return std::unexpected(fmt::format("{} is not a dialog", operation));
  if (!args.is_null() && !args.is_object()) return std::unexpected(bad(operation, "the arguments must be an object"));
  DialogRequest request;
  request.kind = operation == "dialog:save" ? DialogKind::save_file : DialogKind::open_file;
  // A save dialog ignores directory and multiple, even when they are not booleans.
  if (operation == "dialog:open") {
    auto directory = read_flag(operation, args, "directory");
    if (!directory) return std::unexpected(directory.error());
    auto multiple = read_flag(operation, args, "multiple");
    if (!multiple) return std::unexpected(multiple.error());
    if (multiple->value_or(false)) return std::unexpected(bad(operation, "only one file or folder can be chosen"));
    if (directory->value_or(false)) request.kind = DialogKind::pick_folder;
  }
  if (const json::Value& title = args["title"]; !title.is_null()) {
    const auto* text = title.as_string();
    if (!text) return std::unexpected(bad(operation, "title must be a string"));
    request.title = *text;
  }
  // Read whatever the kind is, so a malformed filter refuses a folder request as well, although a
  // folder request then drops its filters.
  auto filters = read_filters(operation, args["filters"]);
  if (!filters) return std::unexpected(filters.error());
  // A folder has no extension to filter by.
  if (request.kind != DialogKind::pick_folder) request.filters = std::move(*filters);
  if (const json::Value& start = args["defaultPath"]; !start.is_null()) {
    const auto* text = start.as_string();
    // An embedded NUL would cut the path short in a C interface that takes it.
    if (!text || text->find('\0') != std::string::npos)
      return std::unexpected(bad(operation, "defaultPath must be a path"));
    if (!text->empty()) {
      const std::filesystem::path path(*text);
      // A save path splits in two: /tmp/a.txt gives the name a.txt and the folder /tmp, a bare
      // a.txt sets the name alone, and /tmp/ sets the folder /tmp alone.
      if (request.kind == DialogKind::save_file) {
        if (path.has_filename()) request.name = path.filename().string();
        if (path.has_parent_path()) request.folder = path.parent_path().string();
      } else if (request.kind == DialogKind::pick_folder) {
        request.folder = *text;
      } else {
        request.folder = path.has_parent_path() ? path.parent_path().string() : *text;
      }
    }
  }
  return request;
}

void SaveDialogPaths::remember(const std::string& path) {
  std::lock_guard lock(mutex_);
  paths_.insert(path);
}

// Compares exact text: /tmp/a and /tmp/./a count as different paths.
bool SaveDialogPaths::chosen(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return paths_.contains(path);
}

// One record for the whole process; C++ guarantees that concurrent first calls construct it once.
SaveDialogPaths& save_dialog_paths() {
  static SaveDialogPaths paths;
  return paths;
}

bool is_dialog_operation(std::string_view operation) {
  return operation == "dialog:save" || operation == "dialog:open";
}

// The callback holds chosen by reference, so the record must outlive it, also when the chooser
// calls back after this function has returned. A request that fails its checks is answered here
// and the chooser is not called.
void run_dialog_operation(std::string_view operation, const json::Value& args, const DialogChooser& chooser,
                          SaveDialogPaths& chosen, CommandReply reply) {
  auto request = read_dialog_request(operation, args);
  if (!request) return reply(std::unexpected(request.error()));
  const bool save = request->kind == DialogKind::save_file;
  chooser(*request, [save, &chosen, reply = std::move(reply)](std::optional<std::string> path) {
    // No path is a valid outcome, answered with null and not with an error.
    if (!path) return reply(json::Value(nullptr));
    // Recorded before the reply, so a write sent as soon as the reply arrives finds its path.
    if (save) chosen.remember(*path);
    reply(json::Value(*path));
  });
}

void register_file_dialog_commands(CommandHandler& handler, FileDialogCommands deps) {
  handler.set_body(
      "write_debug_frames_ndjson", CommandKind::asynchronous, [deps](const CommandArgs& args, CommandReply reply) {
        auto path = args.string("path");
        if (!path) return reply(std::unexpected(path.error()));
        auto body = args.string("body");
        if (!body) return reply(std::unexpected(body.error()));
        // Without a record to consult, every write is refused.
        if (!deps.chosen || !deps.chosen->chosen(*path))
          return reply(std::unexpected(fmt::format("refusing to write {}: it was not chosen in a save dialog", *path)));
        // The rename replaces whatever the name held, a link included, and never
        // writes through it.
        auto written = platform::write_atomically(*path, *body, platform::FileVisibility::Private);
        if (!written) return reply(std::unexpected(fmt::format("write {}: {}", *path, written.error().text)));
        reply(json::Value(nullptr));
      });
}

}  // namespace scrivanta::plexo_ui
