#include "scrivanta/ipc_server/firmware/restore_point.hpp"
