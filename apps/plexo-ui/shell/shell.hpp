#pragma once
// The desktop shell over GTK 3 and WebKitGTK: the application (one instance per session), its
// windows with their web views on the embedded front-end, the command channel and the events to
// the pages. Everything GTK is touched on the main thread only; run_on_main() carries work there.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/plexo_ui/commands.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::plexo_ui::shell {

// Runs `work` on the main thread and waits for it; inline when already there.
void run_on_main(const std::function<void()>& work);
// Queues `work` for the main thread without waiting.
void post_to_main(std::function<void()> work);

struct Options {
  bool automation = false;  // a WebDriver session drives the windows
};

// Entry: the application's start; returns the exit status of the event loop.
int run(int argc, char** argv);

// Brings the main window to the front (show, unminimise, focus).
void surface_main_window();
void hide_typing_speed_widget();
// Emits an event to every window's front-end.
void emit(std::string_view event, const protocol::json::Value& payload);

}  // namespace scrivanta::plexo_ui::shell
