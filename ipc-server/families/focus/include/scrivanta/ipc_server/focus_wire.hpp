#pragma once
// The focus profiles between the manager's records and their API form. The two carry the same
// members; the API form is what every focus answer and event writes.

#include <vector>

#include "scrivanta/api/focus_profile.hpp"
#include "scrivanta/focus/profiles.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::ipc_server::focus {

namespace json = protocol::json;

api::ProfileEffectsWire effects_to_wire(const scrivanta::focus::ProfileEffects& effects);
scrivanta::focus::ProfileEffects effects_from_wire(const api::ProfileEffectsWire& effects);

api::FocusProfileWire profile_to_wire(const scrivanta::focus::FocusProfile& profile);
scrivanta::focus::FocusProfile profile_from_wire(const api::FocusProfileWire& profile);

// {"id", "name", "schema_version", "effects"}
json::Value profile_value(const scrivanta::focus::FocusProfile& profile);
// The profiles in list order.
json::Value profiles_value(const std::vector<scrivanta::focus::FocusProfile>& profiles);

}  // namespace scrivanta::ipc_server::focus
