// scrivanta-plexo: the passthrough to the service first, then the desktop application.
#include "scrivanta/platform/os/process_end.hpp"
#include "scrivanta/plexo_ui/supervision.hpp"
#include "shell.hpp"

int main(int argc, char** argv) {
  scrivanta::plexo_ui::run_daemon_passthrough(argc, argv);
  // Commands and transfers still running on their own threads when the window closes are left to
  // the process's end, so it ends without destroying the static objects they may be using.
  scrivanta::platform::os::end_process(scrivanta::plexo_ui::shell::run(argc, argv));
}
