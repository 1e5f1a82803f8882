/*
 * Factories for format nodes, each setting the kind and the members that kind uses. Inner formats
 * are moved into items, so a node owns its whole subtree and normalisation can reach every level
 * through that vector.
 */
#include "scrivanta/korrin_driver/command_builder/traced_format.hpp"

namespace scrivanta::korrin_driver::command_builder {

TracedFormat TracedFormat::reference(std::string name) {
  TracedFormat f;
  f.kind = Kind::Reference;
  f.name = std::move(name);
  return f;
}

TracedFormat TracedFormat::of(Kind kind, unsigned bits) {
  TracedFormat f;
  f.kind = kind;
  f.bits = bits;
  return f;
}

TracedFormat TracedFormat::wrap(Kind kind, TracedFormat inner) {
  TracedFormat f;
  f.kind = kind;
  f.items.push_back(std::move(inner));
  return f;
}

// The key sits at items[0] and the value at items[1]; only this order tells them apart.
TracedFormat TracedFormat::map(TracedFormat key, TracedFormat value) {
  TracedFormat f;
  f.kind = Kind::Map;
  f.items.push_back(std::move(key));
  f.items.push_back(std::move(value));
  return f;
}

TracedFormat TracedFormat::tuple(std::vector<TracedFormat> items) {
  TracedFormat f;
  f.kind = Kind::Tuple;
  f.items = std::move(items);
  return f;
}

TracedFormat TracedFormat::array(TracedFormat element, std::uint64_t size) {
  TracedFormat f;
  f.kind = Kind::Array;
  f.items.push_back(std::move(element));
  f.size = size;
  return f;
}

}  // namespace scrivanta::korrin_driver::command_builder
