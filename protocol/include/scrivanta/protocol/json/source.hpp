#pragma once
// Where a typed reader takes its JSON from.
//
// There are three reading paths, and a Source stands for one of them:
// - Path::value: an in-memory Value (method parameters);
// - Path::buffered: buffered Content (the members of an internally tagged union's variant);
// - Path::text: JSON text, read as a stream, so that an error carries the position where it
//   happened (" at line L column C") and is reported before any later syntax error.
//
// Each operation reads exactly one JSON value and reports failures with the wording of its
// path (json/messages.hpp). Typed readers (json/type.hpp) are written once against this
// interface; a custom reader does the same:
//
//   Status read_port(Source& in, std::uint16_t& port) {
//     std::uint64_t u = 0;
//     SCRIVANTA_TRY(in.read_unsigned(Width::u16, u));   // scrivanta/runtime/try.hpp
//     port = static_cast<std::uint16_t>(u);
//     return {};
//   }

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "scrivanta/protocol/json/content.hpp"
#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::protocol::json {

using Status = std::expected<void, Error>;

enum class Path : std::uint8_t { value, buffered, text };
enum class Width : std::uint8_t { u8, u16, u32, u64, i32, i64 };

// "u8", "u16", ..., "i64".
std::string_view width_name(Width w);

class Source;

// The elements of an array being read.
class SeqAccess {
 public:
  // The source of the next element, which the caller must read (or skip) exactly once;
  // nullptr when the array has ended.
  virtual std::expected<Source*, Error> next() = 0;

 protected:
  ~SeqAccess() = default;
};

// The members of an object being read.
class MapAccess {
 public:
  // Reads the next key; false when the object has ended.
  virtual std::expected<bool, Error> next_key(std::string& key) = 0;
  // The source of the value of the key just read; it must be read (or skipped) exactly once.
  virtual std::expected<Source*, Error> value() = 0;

 protected:
  ~MapAccess() = default;
};

// What a reader does with the value a source hands it. Every method that a reader does not
// override fails with "invalid type: <found>, expected <expecting()>".
class Visitor {
 public:
  virtual std::string expecting() const = 0;
  virtual Status visit_unit();
  virtual Status visit_bool(bool b);
  virtual Status visit_u64(std::uint64_t u);
  virtual Status visit_i64(std::int64_t i);
  // `text` is the number as written when the source has it, else empty.
  virtual Status visit_f64(double f, std::string_view text);
  // A number that is neither an integer within 64 bits nor (from a Value) a plain double:
  // by default it reads as the one-entry object {kNumberTokenKey: "<text>"}.
  virtual Status visit_other_number(std::string_view text);
  virtual Status visit_string(std::string&& s);
  virtual Status visit_seq(SeqAccess& seq);
  virtual Status visit_map(MapAccess& map);

 protected:
  ~Visitor() = default;
};

// The names of a unit enumeration (or a union's tags) as a reader of one of them sees them.
class NameVisitor {
 public:
  // Accepts a name or fails ("unknown variant `x`, expected ...").
  virtual Status name(std::string_view name) = 0;

 protected:
  ~NameVisitor() = default;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual Path path() const = 0;

  // Hands the value, whatever its kind, to the visitor.
  virtual Status read_any(Visitor& v) = 0;
  virtual Status read_bool(bool& out) = 0;
  // `expected` is "a string" for a string, "variant identifier" for a union tag, ...
  virtual Status read_string(std::string& out, std::string_view expected) = 0;
  virtual Status read_unsigned(Width w, std::uint64_t& out) = 0;
  virtual Status read_signed(Width w, std::int64_t& out) = 0;
  virtual Status read_f64(double& out) = 0;
  // The unit payload of an enumeration: null (buffered content also accepts {}).
  virtual Status read_unit() = 0;
  // An optional value: true when the value was null (and has been consumed); false leaves
  // the value to be read.
  virtual std::expected<bool, Error> read_null() = 0;
  // An array; anything else fails with "invalid type: <found>, expected <v.expecting()>".
  virtual Status read_seq(Visitor& v) = 0;
  // An object.
  virtual Status read_map(Visitor& v) = 0;
  // A record: an object (visit_map) or an array (visit_seq).
  virtual Status read_struct(Visitor& v) = 0;
  // A unit enumeration: a name, or an object with one key, the name, whose value is unit.
  virtual Status read_unit_enum(NameVisitor& v) = 0;
  // A union's tag: a string handed to the visitor; anything else fails with
  // "invalid type: <found>, expected variant identifier".
  virtual Status read_identifier(NameVisitor& v) = 0;
  // Any JSON value, kept whole.
  virtual Status read_value(Value& out) = 0;
  // Any JSON value, buffered.
  virtual Status read_content(Content& out) = 0;
  // Passes over one value.
  virtual Status skip() = 0;
};

}  // namespace scrivanta::protocol::json
