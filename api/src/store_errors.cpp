#include "scrivanta/api/store_errors.hpp"

#include <fmt/format.h>

#include "scrivanta/protocol/diagnostic.hpp"

namespace scrivanta::api {

namespace diag = protocol::diag;

std::string DeviceDocumentError::display() const {
  if (const auto* s = std::get_if<platform::PersistenceStatus>(&v_)) return s->display();
  return "device id is empty";
}
const platform::ErrorSource* DeviceDocumentError::cause() const {
  if (const auto* s = std::get_if<platform::PersistenceStatus>(&v_)) return s->cause();
  return nullptr;
}
std::string DeviceDocumentError::debug() const {
  if (const auto* s = std::get_if<platform::PersistenceStatus>(&v_)) return diag::tuple("Store", {s->debug()});
  return "EmptyDeviceId";
}

std::string device_document_message(std::string_view method, std::string_view device_id,
                                    const DeviceDocumentError& error) {
  return fmt::format("{} for {}: {}", method, device_id, error.display());
}

std::string DriveChoiceError::display() const {
  if (const auto* s = std::get_if<platform::PersistenceStatus>(&v_)) return s->display();
  return "the stored choice is still being written";
}
const platform::ErrorSource* DriveChoiceError::cause() const {
  if (const auto* s = std::get_if<platform::PersistenceStatus>(&v_)) return s->cause();
  return nullptr;
}
std::string DriveChoiceError::debug() const {
  if (const auto* s = std::get_if<platform::PersistenceStatus>(&v_)) return diag::tuple("Store", {s->debug()});
  return "StillWriting";
}

std::string Persistence::diagnostic() const { return diag::tuple("Persistence", {error.debug()}); }

std::string FocusProfilesError::display() const {
  if (const auto* n = std::get_if<NotFound>(&v_)) return "no such profile: " + n->id;
  if (const auto* i = std::get_if<InvalidArg>(&v_)) return i->text;
  return std::get<Persistence>(v_).error.display();
}
const platform::ErrorSource* FocusProfilesError::cause() const {
  if (const auto* p = std::get_if<Persistence>(&v_)) return p->error.cause();
  return nullptr;
}
std::string FocusProfilesError::debug() const {
  if (const auto* n = std::get_if<NotFound>(&v_)) return diag::tuple("NotFound", {diag::text(n->id)});
  if (const auto* i = std::get_if<InvalidArg>(&v_)) return diag::tuple("InvalidArg", {diag::text(i->text)});
  return diag::tuple("Store", {std::get<Persistence>(v_).diagnostic()});
}

}  // namespace scrivanta::api
