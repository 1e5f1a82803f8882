#include "scrivanta/korrin_wire/endpoint_catalogue.hpp"

namespace korrin::wire {

const CatalogueResult& EndpointCatalogue::get() {
  std::call_once(once_, [this] {
    CatalogueResult primary = primary_();
    if (!primary) {
      // The motor wire is not described once the primary wire has failed.
      outcome_ = std::move(primary);
      return;
    }
    CatalogueResult motor = motor_();
    if (!motor) {
      outcome_ = std::move(motor);
      return;
    }
    for (auto& entry : *motor) primary->push_back(std::move(entry));
    outcome_ = std::move(primary);
  });
  return outcome_;
}

}  // namespace korrin::wire
