#include "scrivanta/ipc_server/keymap_transaction.hpp"
