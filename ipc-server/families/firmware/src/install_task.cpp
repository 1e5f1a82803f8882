#include "scrivanta/ipc_server/firmware/install_task.hpp"
