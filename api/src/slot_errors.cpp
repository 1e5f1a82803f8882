#include "scrivanta/api/slot_errors.hpp"

#include <fmt/format.h>

#include "scrivanta/protocol/diagnostic.hpp"

namespace scrivanta::api {

namespace {
namespace diag = protocol::diag;
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string SlotsError::display() const {
  return std::visit(Overload{
                        [](const EmptyDeviceId&) { return std::string("device id is empty"); },
                        [](const SlotIndexOutOfRange& v) {
                          return fmt::format("slot_index {} out of range (must be 0..{})", v.index, kHostSlotCount);
                        },
                        [](const auto& inner) { return inner.display(); },
                    },
                    v_);
}
const platform::ErrorSource* SlotsError::cause() const {
  return std::visit(Overload{
                        [](const EmptyDeviceId&) -> const platform::ErrorSource* { return nullptr; },
                        [](const SlotIndexOutOfRange&) -> const platform::ErrorSource* { return nullptr; },
                        [](const auto& inner) -> const platform::ErrorSource* { return inner.cause(); },
                    },
                    v_);
}
std::string SlotsError::debug() const {
  return std::visit(
      Overload{
          [](const EmptyDeviceId&) { return std::string("EmptyDeviceId"); },
          [](const SlotIndexOutOfRange& v) { return diag::tuple("SlotIndexOutOfRange", {std::to_string(v.index)}); },
          [](const platform::MigrationError& e) { return diag::tuple("Persistence", {e.debug()}); },
          [](const platform::PersistenceStatus& s) { return diag::tuple("Store", {s.debug()}); },
      },
      v_);
}

std::string SlotProfileSyncError::display() const {
  if (const auto* s = std::get_if<SlotsError>(&v_)) return s->display();
  return std::get<protocol::KeymapBusy>(v_).display();
}
const platform::ErrorSource* SlotProfileSyncError::cause() const {
  if (const auto* s = std::get_if<SlotsError>(&v_)) return s->cause();
  return nullptr;
}
std::string SlotProfileSyncError::debug() const {
  if (const auto* s = std::get_if<SlotsError>(&v_)) return s->debug();
  return diag::tuple("KeymapBusy", {"KeymapBusy"});
}

std::string RollbackError::display() const {
  return std::visit(Overload{
                        [](const EmptyDeviceId&) { return std::string("device id is empty"); },
                        [](const NoSnapshot& v) { return fmt::format("no snapshot at timestamp {}", v.timestamp_ms); },
                        [](const ApplyText& v) { return "apply settings to firmware: " + v.text; },
                        [](const ApplyError& v) { return "apply settings to firmware: " + v.error_text; },
                        [](const protocol::KeymapBusy& b) { return b.display(); },
                        [](const platform::DeviceStoreError& e) { return e.display(); },
                    },
                    v_);
}
const platform::ErrorSource* RollbackError::cause() const {
  if (const auto* e = std::get_if<platform::DeviceStoreError>(&v_)) return e->cause();
  return nullptr;
}
std::string RollbackError::debug() const {
  return std::visit(Overload{
                        [](const EmptyDeviceId&) { return std::string("EmptyDeviceId"); },
                        [](const NoSnapshot& v) { return diag::tuple("NoSnapshot", {std::to_string(v.timestamp_ms)}); },
                        [](const ApplyText& v) { return diag::tuple("Apply", {diag::text(v.text)}); },
                        [](const ApplyError& v) { return diag::tuple("ApplyDevice", {diag::text(v.error_text)}); },
                        [](const protocol::KeymapBusy& b) { return diag::tuple("KeymapBusy", {b.diagnostic()}); },
                        [](const platform::DeviceStoreError& e) { return diag::tuple("Store", {e.debug()}); },
                    },
                    v_);
}

}  // namespace scrivanta::api
