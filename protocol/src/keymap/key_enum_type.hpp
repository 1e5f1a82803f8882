#pragma once
// The JSON form of a keymap enumeration whose names live in its own table (key positions,
// keycap profiles): written as its name, read from the name or from an object whose single key
// is the name. The names an unknown-variant message lists are given apart from the lookup, so
// that a value may have an older spelling it still reads ("blank" for custom).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::protocol::detail {

template <class E>
class NamedEnumType final : public json::Type {
 public:
  using FromName = std::optional<E> (*)(std::string_view);
  using NameOf = std::string_view (*)(E);

  NamedEnumType(std::vector<std::string_view> listed, FromName from_name, NameOf name_of)
      : listed_(std::move(listed)), from_name_(from_name), name_of_(name_of) {}

  std::string expecting() const override { return "string or map"; }

  json::Status read(json::Source& in, void* out) const override {
    class V final : public json::NameVisitor {
     public:
      V(const NamedEnumType& t, E& out) : t_(t), out_(out) {}
      json::Status name(std::string_view name) override {
        auto e = t_.from_name_(name);
        if (!e) return std::unexpected(json::messages::unknown_variant(name, t_.listed_));
        out_ = *e;
        return {};
      }

     private:
      const NamedEnumType& t_;
      E& out_;
    } visitor(*this, *static_cast<E*>(out));
    return in.read_unit_enum(visitor);
  }

  void write(json::TextWriter& out, const void* in) const override { out.string(name_of_(*static_cast<const E*>(in))); }
  json::Value to_value(const void* in) const override { return json::Value(name_of_(*static_cast<const E*>(in))); }

  // The name, or the unknown-variant error listing every accepted name.
  std::expected<E, json::Error> lookup(std::string_view name) const {
    if (auto e = from_name_(name)) return *e;
    return std::unexpected(json::messages::unknown_variant(name, listed_));
  }

 private:
  std::vector<std::string_view> listed_;
  FromName from_name_;
  NameOf name_of_;
};

}  // namespace scrivanta::protocol::detail
