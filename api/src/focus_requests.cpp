/*
 * Describes the parameters of the focus profile requests, from fetching and creating to toggling.
 * There is no logic here beyond the mapping: each record lists its keys, and the request types are
 * plain data read through json::from_value or a similar call.
 */
#include "scrivanta/api/focus_requests.hpp"

namespace scrivanta::api {

// Duplicate, delete and activate requests have this same one-key shape, yet each keeps its own
// type and record. One can gain a field without touching the others, and the record name passed in
// tells them apart.
const json::Type& json_type(json::TypeTag<FocusGetRequest>) {
  static const json::RecordType type =
      json::record<FocusGetRequest>("FocusGetRequest").field("id", &FocusGetRequest::id);
  return type;
}

const json::Type& json_type(json::TypeTag<FocusCreateRequest>) {
  // There is no "id" among the keys, so a creator cannot choose one through this request.
  static const json::RecordType type = json::record<FocusCreateRequest>("FocusCreateRequest")
                                           .field("name", &FocusCreateRequest::name)
                                           .field("effects", &FocusCreateRequest::effects);
  return type;
}

const json::Type& json_type(json::TypeTag<FocusUpdateRequest>) {
  // "id" stands beside the nested "profile" and not merely inside it, so the request states its
  // target separately from the new content.
  static const json::RecordType type = json::record<FocusUpdateRequest>("FocusUpdateRequest")
                                           .field("id", &FocusUpdateRequest::id)
                                           .field("profile", &FocusUpdateRequest::profile);
  return type;
}

const json::Type& json_type(json::TypeTag<FocusDuplicateRequest>) {
  static const json::RecordType type =
      json::record<FocusDuplicateRequest>("FocusDuplicateRequest").field("id", &FocusDuplicateRequest::id);
  return type;
}

const json::Type& json_type(json::TypeTag<FocusDeleteRequest>) {
  static const json::RecordType type =
      json::record<FocusDeleteRequest>("FocusDeleteRequest").field("id", &FocusDeleteRequest::id);
  return type;
}

const json::Type& json_type(json::TypeTag<FocusActivateRequest>) {
  static const json::RecordType type =
      json::record<FocusActivateRequest>("FocusActivateRequest").field("id", &FocusActivateRequest::id);
  return type;
}

const json::Type& json_type(json::TypeTag<FocusToggleProfileParams>) {
  // The one record here with a defaulted field: a toggle may come without "profile", whereas the
  // others name no default for their keys.
  static const json::RecordType type = json::record<FocusToggleProfileParams>("FocusToggleProfileParams")
                                           .field("profile", &FocusToggleProfileParams::profile, json::defaulted);
  return type;
}

}  // namespace scrivanta::api
