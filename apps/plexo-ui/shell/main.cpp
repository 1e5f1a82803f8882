// scrivanta-plexo: the passthrough to the service first, then the desktop application.
#include "scrivanta/plexo_ui/supervision.hpp"
#include "shell.hpp"

int main(int argc, char** argv) {
  scrivanta::plexo_ui::run_daemon_passthrough(argc, argv);
  return scrivanta::plexo_ui::shell::run(argc, argv);
}
