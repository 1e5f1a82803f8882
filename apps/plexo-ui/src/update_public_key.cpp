// The build's update signature key, alone in this source: nothing else may live here, so that a
// program that defines this function itself (a test's build of the shell with a key it signs with)
// leaves this object out of its link.
#include "scrivanta/plexo_ui/app_config.hpp"

#ifndef SCRIVANTA_PLEXO_UPDATE_PUBKEY
#define SCRIVANTA_PLEXO_UPDATE_PUBKEY ""
#endif

namespace scrivanta::plexo_ui {

std::string_view update_public_key_base64() { return SCRIVANTA_PLEXO_UPDATE_PUBKEY; }

}  // namespace scrivanta::plexo_ui
