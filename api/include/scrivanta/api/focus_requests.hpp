#pragma once
// The params of the focus.* methods. Each reads from an object with the named members (others
// ignored, a repeated one refused) or from an array of them in the order declared here.

#include <string>

#include "scrivanta/api/focus_profile.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::api {

namespace json = protocol::json;

// focus.get
struct FocusGetRequest {
  std::string id;
};
const json::Type& json_type(json::TypeTag<FocusGetRequest>);

// focus.create: the name is trimmed and checked by the method, not here.
struct FocusCreateRequest {
  std::string name;
  ProfileEffectsWire effects;
};
const json::Type& json_type(json::TypeTag<FocusCreateRequest>);

// focus.update: `profile.id` is ignored; the profile is stored under `id`.
struct FocusUpdateRequest {
  std::string id;
  FocusProfileWire profile;
};
const json::Type& json_type(json::TypeTag<FocusUpdateRequest>);

// focus.duplicate
struct FocusDuplicateRequest {
  std::string id;
};
const json::Type& json_type(json::TypeTag<FocusDuplicateRequest>);

// focus.delete
struct FocusDeleteRequest {
  std::string id;
};
const json::Type& json_type(json::TypeTag<FocusDeleteRequest>);

// focus.activate
struct FocusActivateRequest {
  std::string id;
};
const json::Type& json_type(json::TypeTag<FocusActivateRequest>);

// focus.toggleProfile: an empty `profile` names no profile. A null `profile` is refused: only
// a string may name one.
struct FocusToggleProfileParams {
  std::string profile;
};
const json::Type& json_type(json::TypeTag<FocusToggleProfileParams>);

}  // namespace scrivanta::api
