#include "scrivanta/platform/os/process_end.hpp"
#include "scrivanta/plexod/service.hpp"

// The service leaves threads running to its end (keychain reads, bounded start-up reads), so it
// ends without destroying the static objects they may still be using.
int main(int argc, char** argv) { scrivanta::platform::os::end_process(scrivanta::plexod::service_main(argc, argv)); }
