#pragma once
// The framework's file dialogs as the front-end asks for them ("dialog:save", "dialog:open", the
// latter also picking one folder), and the one shell command that writes where a save dialog
// pointed: write_debug_frames_ndjson {path, body}. A page may write only to a path the user chose
// in a save dialog of this run, so a script can never name a file of its own choosing.
//
//   SaveDialogPaths& chosen = save_dialog_paths();
//   run_dialog_operation("dialog:save", args, chooser, chosen, reply);   // the shell's GTK chooser
//   register_file_dialog_commands(handler, {.chosen = &chosen});

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/plexo_ui/commands.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::plexo_ui {

enum class DialogKind { save_file, open_file, pick_folder };

struct DialogFilter {
  std::string name;                     // "Firmware image"
  std::vector<std::string> extensions;  // without the dot: "hex", "elf"
};

struct DialogRequest {
  DialogKind kind = DialogKind::open_file;
  std::string title;  // empty: the kind's own title
  std::vector<DialogFilter> filters;
  std::optional<std::string> folder;  // where the dialog starts
  std::optional<std::string> name;    // save: the file name offered
};

// The arguments of "dialog:save" ({title?, defaultPath?, filters?}) and "dialog:open" ({title?,
// defaultPath?, filters?, directory?, multiple?}). A defaultPath with a slash names the starting
// folder and, for a save, the file name after it. Only one file or folder is chosen: multiple
// true is refused. The error is the text the page's call fails with.
std::expected<DialogRequest, std::string> read_dialog_request(std::string_view operation,
                                                              const protocol::json::Value& args);

// The paths save dialogs of this run answered; shared by the dialogs (main thread) and the write
// command (a worker), hence the mutex.
class SaveDialogPaths {
 public:
  void remember(const std::string& path);
  bool chosen(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> paths_;
};
// The process-wide set.
SaveDialogPaths& save_dialog_paths();

// Shows the dialog and answers the chosen path, or nothing when the user cancelled; may answer
// later, from the main loop.
using DialogChooser = std::function<void(const DialogRequest&, std::function<void(std::optional<std::string>)>)>;

// Whether the operation is one of the dialogs.
bool is_dialog_operation(std::string_view operation);
// Reads the arguments, runs the chooser and answers the path (a save's path is remembered first)
// or null when cancelled; bad arguments answer their error without showing anything.
void run_dialog_operation(std::string_view operation, const protocol::json::Value& args, const DialogChooser& chooser,
                          SaveDialogPaths& chosen, CommandReply reply);

struct FileDialogCommands {
  SaveDialogPaths* chosen = &save_dialog_paths();
};

// Fills write_debug_frames_ndjson: the body replaces the file at `path` atomically as a private
// (0600) file, when a save dialog of this run answered exactly that path. Refusal: "refusing to
// write <path>: it was not chosen in a save dialog"; a failed write: "write <path>: <error>".
void register_file_dialog_commands(CommandHandler& handler, FileDialogCommands deps = {});

}  // namespace scrivanta::plexo_ui
