#include "scrivanta/korrin_wire/element_readers.hpp"

#include "describe_support.hpp"
#include "scrivanta/korrin_wire/codec.hpp"

namespace korrin::wire {

namespace {

template <class T>
std::expected<std::optional<T>, WireError> read_element(WireReader& reader, std::size_t& remaining,
                                                        const TypeDesc& type) {
  if (remaining == 0) return std::optional<T>{};
  --remaining;
  T value{};
  if (auto r = read_described(reader, type, &value); !r) return std::unexpected(r.error());
  return std::optional<T>{std::move(value)};
}

template <class T>
std::expected<std::optional<T>, WireError> read_element(WireReader& reader, std::size_t& remaining) {
  return read_element<T>(reader, remaining, describe_type<T>());
}

}  // namespace

std::expected<std::optional<Binding>, WireError> read_binding_element(WireReader& reader, std::size_t& remaining) {
  return read_element<Binding>(reader, remaining);
}

std::expected<std::optional<HSV>, WireError> read_hsv_element(WireReader& reader, std::size_t& remaining) {
  return read_element<HSV>(reader, remaining);
}

std::expected<std::optional<BleSlotBondStatus>, WireError> read_bond_status_element(WireReader& reader,
                                                                                    std::size_t& remaining) {
  return read_element<BleSlotBondStatus>(reader, remaining);
}

std::expected<std::optional<std::optional<std::uint16_t>>, WireError> read_optional_u16_element(
    WireReader& reader, std::size_t& remaining) {
  return read_element<std::optional<std::uint16_t>>(reader, remaining, detail::desc_of<std::optional<std::uint16_t>>());
}

}  // namespace korrin::wire
