#include "scrivanta/korrin_wire/type_desc.hpp"

namespace korrin::wire {

bool TypeDesc::all_unit_variants() const {
  for (const auto& v : variants) {
    if (v.shape != VariantShape::Unit) return false;
  }
  return true;
}

const FieldDesc* TypeDesc::field(std::string_view field_name) const {
  for (const auto& f : fields) {
    if (f.name == field_name) return &f;
  }
  return nullptr;
}

const VariantDesc* TypeDesc::variant(std::string_view variant_name, std::uint32_t* index) const {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].name == variant_name) {
      if (index) *index = static_cast<std::uint32_t>(i);
      return &variants[i];
    }
  }
  return nullptr;
}

}  // namespace korrin::wire
