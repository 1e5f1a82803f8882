#include "scrivanta/api/store_errors.hpp"

#include <fmt/format.h>

#include "scrivanta/protocol/diagnostic.hpp"

namespace scrivanta::api {

namespace diag = protocol::diag;

std::string device_document_message(std::string_view method, std::string_view device_id,
                                    const DeviceDocumentError& error) {
  return fmt::format("{} for {}: {}", method, device_id, error.display());
}

std::string Persistence::diagnostic() const { return diag::tuple("Persistence", {error.debug()}); }

std::string focus_profiles_error::NotFound::diagnostic() const { return diag::tuple("NotFound", {diag::text(id)}); }
std::string focus_profiles_error::InvalidArg::diagnostic() const {
  return diag::tuple("InvalidArg", {diag::text(text)});
}

}  // namespace scrivanta::api
