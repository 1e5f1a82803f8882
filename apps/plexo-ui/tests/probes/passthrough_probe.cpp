// Stands in for the application's entry in the passthrough tests: the passthrough first, then a
// line that shows the normal start was reached.
#include <cstdio>

#include "scrivanta/plexo_ui/supervision.hpp"

int main(int argc, char** argv) {
  scrivanta::plexo_ui::run_daemon_passthrough(argc, argv);
  std::printf("normal start\n");
  return 0;
}
