#pragma once

// The endpoint explorer's catalogue: the descriptions of every endpoint the explorer lists and
// checks names against, built once per process on first use and kept. The builders come from
// the layer that registers the endpoints; this holder fixes the order (primary, then motor),
// the failure rules and the once-only build.
//
//   static EndpointCatalogue catalogue(build_primary, build_motor);
//   const auto& entries = catalogue.get();   // the same stored outcome on every call

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "scrivanta/korrin_wire/type_desc.hpp"

namespace korrin::wire {

struct CatalogueEntry {
  std::string name;  // the endpoint's debug name
  const TypeDesc* request = nullptr;
  const TypeDesc* response = nullptr;
};

using CatalogueResult = std::expected<std::vector<CatalogueEntry>, std::string>;

class EndpointCatalogue {
 public:
  using Builder = std::function<CatalogueResult()>;
  EndpointCatalogue(Builder primary, Builder motor) : primary_(std::move(primary)), motor_(std::move(motor)) {}

  // Builds on the first call (concurrent first callers wait for that build) and returns the
  // stored outcome: the primary entries followed by the motor entries, or the first failure.
  // A failed build is kept too; nothing retries it.
  const CatalogueResult& get();

 private:
  Builder primary_;
  Builder motor_;
  std::once_flag once_;
  CatalogueResult outcome_;
};

}  // namespace korrin::wire
