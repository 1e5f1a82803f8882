#include "scrivanta/api/slot_errors.hpp"

#include <fmt/format.h>

#include "scrivanta/protocol/diagnostic.hpp"

namespace scrivanta::api {

namespace {
namespace diag = protocol::diag;
}  // namespace

std::string slots_error::SlotIndexOutOfRange::display() const {
  return fmt::format("slot_index {} out of range (must be 0..{})", index, kHostSlotCount);
}
std::string slots_error::SlotIndexOutOfRange::diagnostic() const {
  return diag::tuple("SlotIndexOutOfRange", {std::to_string(index)});
}

std::string slots_error::Message::diagnostic() const { return diag::tuple("Message", {diag::text(text)}); }

std::string rollback_error::NoSnapshot::display() const {
  return fmt::format("no snapshot at timestamp {}", timestamp_ms);
}
std::string rollback_error::NoSnapshot::diagnostic() const {
  return diag::tuple("NoSnapshot", {std::to_string(timestamp_ms)});
}
std::string rollback_error::ApplyText::diagnostic() const { return diag::tuple("Apply", {diag::text(text)}); }
std::string rollback_error::ApplyError::diagnostic() const {
  return diag::tuple("ApplyDevice", {diag::text(error_text)});
}

}  // namespace scrivanta::api
