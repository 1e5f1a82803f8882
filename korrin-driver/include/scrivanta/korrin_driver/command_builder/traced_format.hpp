#pragma once
// The format model of the endpoint type tracer: what one value's type looks like on the wire
// (`TracedFormat`), the entry of one named type (`TracedContainer`) and the table of every named
// type a trace reached (`TraceRegistry`, ordered by the names' bytes).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace scrivanta::korrin_driver::command_builder {

struct TracedFormat {
  enum class Kind : std::uint8_t {
    Placeholder,  // not yet known; a finished trace has none left
    Reference,    // a named container, by `name`
    Unit,
    Bool,
    Signed,    // `bits` 8, 16, 32, 64 or 128
    Unsigned,  // `bits` 8, 16, 32, 64 or 128
    Float,     // `bits` 32 or 64
    Char,
    Str,
    Bytes,
    Option,  // `items[0]`
    Seq,     // `items[0]`
    Map,     // `items[0]` to `items[1]`
    Tuple,   // `items` in order
    Array,   // `items[0]`, `size` times
  };

  Kind kind = Kind::Placeholder;
  unsigned bits = 0;
  std::string name;
  std::vector<TracedFormat> items;
  std::uint64_t size = 0;

  static TracedFormat placeholder() { return {}; }
  static TracedFormat reference(std::string name);
  static TracedFormat of(Kind kind, unsigned bits = 0);
  static TracedFormat wrap(Kind kind, TracedFormat inner);  // Option, Seq
  static TracedFormat map(TracedFormat key, TracedFormat value);
  static TracedFormat tuple(std::vector<TracedFormat> items);
  static TracedFormat array(TracedFormat element, std::uint64_t size);

  bool operator==(const TracedFormat&) const = default;
};

struct TracedField {
  std::string name;
  TracedFormat format;
  bool operator==(const TracedField&) const = default;
};

struct TracedVariant {
  enum class Kind : std::uint8_t { Placeholder, Unit, Newtype, Tuple, Struct };
  Kind kind = Kind::Placeholder;
  std::vector<TracedFormat> items;  // Newtype: one; Tuple: in order
  std::vector<TracedField> fields;  // Struct
  bool operator==(const TracedVariant&) const = default;
};

struct NamedVariant {
  std::string name;
  TracedVariant variant;
  bool operator==(const NamedVariant&) const = default;
};

struct TracedContainer {
  enum class Kind : std::uint8_t { UnitStruct, Newtype, TupleStruct, Struct, Enum };
  Kind kind = Kind::UnitStruct;
  std::vector<TracedFormat> items;                 // Newtype: one; TupleStruct: in order
  std::vector<TracedField> fields;                 // Struct, in declaration order
  std::map<std::uint32_t, NamedVariant> variants;  // Enum, by variant index
  bool operator==(const TracedContainer&) const = default;
};

using TraceRegistry = std::map<std::string, TracedContainer>;

// Where the tracer leaves the root format of the request or of the response.
using FormatSlot = std::optional<TracedFormat>;

}  // namespace scrivanta::korrin_driver::command_builder
