#include "scrivanta/plexod/service.hpp"

int main(int argc, char** argv) { return scrivanta::plexod::service_main(argc, argv); }
