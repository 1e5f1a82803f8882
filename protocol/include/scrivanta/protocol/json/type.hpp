#pragma once
// Declaring a type's JSON form once, and reading and writing it on every path.
//
// A type's form is a `Type`: a small runtime descriptor that reads from any Source (an
// in-memory Value, buffered Content or streaming text; json/source.hpp) and writes either a
// Value (object keys sorted by bytes) or text in declared member order (compact, or pretty
// with two-space indentation). Descriptors are built once, in a .cpp, and found through
// `json_type(TypeTag<T>)`, an overload declared beside the type (found by argument-dependent
// lookup). Built in: bool, std::uint8_t/16/32/64, std::int32_t/64, double, std::string,
// Value, std::monostate (null), std::optional<T>, std::vector<T>, std::map<std::string, T>.
//
// Example, a record:
//
//   // power_config.hpp
//   struct PowerConfig {
//     std::uint32_t dim_secs = 0;
//     std::uint32_t sleep_secs = 0;
//     std::optional<std::string> label;            // optional: null or missing = absent
//   };
//   const json::Type& json_type(json::TypeTag<PowerConfig>);
//
//   // power_config.cpp
//   const json::Type& json_type(json::TypeTag<PowerConfig>) {
//     static const json::RecordType type = json::record<PowerConfig>("PowerConfig")
//         .field("dim_secs", &PowerConfig::dim_secs)
//         .field("sleep_secs", &PowerConfig::sleep_secs)
//         .field("label", &PowerConfig::label, {.omit = json::Omit::when_absent});
//     return type;
//   }
//
//   // use
//   auto cfg = json::from_value<PowerConfig>(params);   // "missing field `sleep_secs`"
//   auto doc = json::from_text<PowerConfig>(file_text); // "... at line 1 column 14"
//   json::Value v = json::to_value(*cfg);               // {"dim_secs":5,"sleep_secs":10}
//   std::string s = json::to_text(*cfg, json::TextWriter::Style::pretty);  // declared order
//
// Unit enumerations (values 0..n-1 in declared order), internally, adjacently and untagged
// unions over std::variant are declared the same way: see unit_enum, internally_tagged,
// adjacently_tagged and untagged below.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "scrivanta/protocol/json/source.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::protocol::json {

class Type {
 public:
  virtual ~Type() = default;
  // The expected-type text of reading errors: "struct PowerConfig", "u16", "a string".
  virtual std::string expecting() const = 0;
  // Reads into an existing object of the type.
  virtual Status read(Source& in, void* out) const = 0;
  virtual void write(TextWriter& out, const void* in) const = 0;
  virtual Value to_value(const void* in) const = 0;

  // A record field of a type that answers true is absent when its key is missing.
  virtual bool absent_when_missing() const { return false; }
  virtual void set_absent(void*) const {}
  // For the omission rules of record fields.
  virtual bool is_absent(const void*) const { return false; }
  virtual bool is_empty(const void*) const { return false; }
};

template <class T>
struct TypeTag {};

template <class T>
const Type& type_of() {
  return json_type(TypeTag<T>{});
}

// ---- Built-in types ----

const Type& json_type(TypeTag<bool>);
const Type& json_type(TypeTag<std::uint8_t>);
const Type& json_type(TypeTag<std::uint16_t>);
const Type& json_type(TypeTag<std::uint32_t>);
const Type& json_type(TypeTag<std::uint64_t>);
const Type& json_type(TypeTag<std::int32_t>);
const Type& json_type(TypeTag<std::int64_t>);
const Type& json_type(TypeTag<double>);
const Type& json_type(TypeTag<std::string>);
const Type& json_type(TypeTag<Value>);           // "any valid JSON value"
const Type& json_type(TypeTag<std::monostate>);  // null only, written as null
// A std::string read with the expected-type text "path string".
const Type& path_string_type();

// Containers: the generic part lives in the library; these adapters only reach into the
// container.
class OptionalTypeBase : public Type {
 public:
  explicit OptionalTypeBase(const Type& inner) : inner_(inner) {}
  std::string expecting() const override { return "option"; }
  Status read(Source& in, void* out) const override;
  void write(TextWriter& out, const void* in) const override;
  Value to_value(const void* in) const override;
  bool absent_when_missing() const override { return true; }
  void set_absent(void* out) const override { reset(out); }
  bool is_absent(const void* in) const override { return get(in) == nullptr; }
  bool is_empty(const void* in) const override { return get(in) == nullptr; }

 protected:
  virtual const void* get(const void* opt) const = 0;
  virtual void* emplace(void* opt) const = 0;
  virtual void reset(void* opt) const = 0;

 private:
  const Type& inner_;
};

template <class T>
class OptionalType final : public OptionalTypeBase {
 public:
  OptionalType() : OptionalTypeBase(type_of<T>()) {}

 protected:
  const void* get(const void* o) const override {
    auto& opt = *static_cast<const std::optional<T>*>(o);
    return opt ? &*opt : nullptr;
  }
  void* emplace(void* o) const override { return &static_cast<std::optional<T>*>(o)->emplace(); }
  void reset(void* o) const override { static_cast<std::optional<T>*>(o)->reset(); }
};

template <class T>
const Type& json_type(TypeTag<std::optional<T>>) {
  static const OptionalType<T> type;
  return type;
}

class ListTypeBase : public Type {
 public:
  explicit ListTypeBase(const Type& element) : element_(element) {}
  std::string expecting() const override { return "a sequence"; }
  Status read(Source& in, void* out) const override;
  void write(TextWriter& out, const void* in) const override;
  Value to_value(const void* in) const override;
  bool is_empty(const void* in) const override { return size(in) == 0; }

 protected:
  virtual std::size_t size(const void* list) const = 0;
  virtual const void* at(const void* list, std::size_t i) const = 0;
  virtual void* append(void* list) const = 0;
  virtual void clear(void* list) const = 0;

 private:
  const Type& element_;
};

template <class T>
class ListType final : public ListTypeBase {
 public:
  ListType() : ListTypeBase(type_of<T>()) {}

 protected:
  std::size_t size(const void* l) const override { return static_cast<const std::vector<T>*>(l)->size(); }
  const void* at(const void* l, std::size_t i) const override { return &(*static_cast<const std::vector<T>*>(l))[i]; }
  void* append(void* l) const override { return &static_cast<std::vector<T>*>(l)->emplace_back(); }
  void clear(void* l) const override { static_cast<std::vector<T>*>(l)->clear(); }
};

template <class T>
const Type& json_type(TypeTag<std::vector<T>>) {
  static const ListType<T> type;
  return type;
}

class MapTypeBase : public Type {
 public:
  explicit MapTypeBase(const Type& value) : value_(value) {}
  std::string expecting() const override { return "a map"; }
  Status read(Source& in, void* out) const override;
  void write(TextWriter& out, const void* in) const override;
  Value to_value(const void* in) const override;
  bool is_empty(const void* in) const override;

  // Visits the entries in key order; the callback gets the key and the value's address.
  using EntryVisit = void (*)(void* ctx, const std::string& key, const void* value);

 protected:
  virtual void for_each(const void* map, EntryVisit visit, void* ctx) const = 0;
  // Inserts or replaces (a repeated key keeps its last value).
  virtual void* slot(void* map, std::string key) const = 0;
  virtual void clear(void* map) const = 0;

 private:
  const Type& value_;
};

template <class T>
class MapType final : public MapTypeBase {
 public:
  MapType() : MapTypeBase(type_of<T>()) {}

 protected:
  void for_each(const void* m, EntryVisit visit, void* ctx) const override {
    for (const auto& [k, v] : *static_cast<const std::map<std::string, T>*>(m)) visit(ctx, k, &v);
  }
  void* slot(void* m, std::string key) const override {
    auto& map = *static_cast<std::map<std::string, T>*>(m);
    auto [it, inserted] = map.try_emplace(std::move(key));
    if (!inserted) it->second = T{};
    return &it->second;
  }
  void clear(void* m) const override { static_cast<std::map<std::string, T>*>(m)->clear(); }
};

template <class T>
const Type& json_type(TypeTag<std::map<std::string, T>>) {
  static const MapType<T> type;
  return type;
}

// ---- Records ----

// A field without a default must be given (std::optional fields excepted: missing or null
// means absent); a defaulted field keeps the value the record's default constructor gave it.
enum class Presence : std::uint8_t { required, defaulted };
// When a writer leaves a field out.
enum class Omit : std::uint8_t { never, when_absent, when_empty, when_false };

struct FieldOptions {
  Presence presence = Presence::required;
  Omit omit = Omit::never;
  // The field's type when it is not type_of<member type> (for example path_string_type()).
  const Type* type = nullptr;
};

inline constexpr FieldOptions defaulted{.presence = Presence::defaulted};

class RecordType : public Type {
 public:
  // `expecting` is the full text: "struct PowerConfig", "struct variant Action::Keycode".
  explicit RecordType(std::string expecting) : expecting_(std::move(expecting)) {}

  template <class T, class U>
  RecordType& field(std::string_view key, U T::*member, FieldOptions options = {}) {
    Field f;
    f.key = std::string(key);
    f.type = options.type ? options.type : &type_of<U>();
    f.presence = options.presence;
    f.omit = options.omit;
    static_assert(sizeof(member) <= sizeof(f.member));
    std::memcpy(f.member, &member, sizeof(member));
    f.access = &access_member<T, U>;
    add(std::move(f));
    return *this;
  }

  // Keys outside the record fail ("unknown field `x`, expected ...") instead of being skipped.
  RecordType& refuse_unknown_keys() {
    refuse_unknown_ = true;
    return *this;
  }

  std::string expecting() const override { return expecting_; }
  Status read(Source& in, void* out) const override;
  void write(TextWriter& out, const void* in) const override;
  Value to_value(const void* in) const override;

  // The members alone (for a tagged union that writes its tag first).
  void write_members(TextWriter& out, const void* in) const;
  void add_members(Members& out, const void* in) const;
  std::size_t field_count() const { return fields_.size(); }

 private:
  struct Field {
    std::string key;
    const Type* type = nullptr;
    Presence presence = Presence::required;
    Omit omit = Omit::never;
    alignas(std::max_align_t) unsigned char member[sizeof(void*) * 2] = {};
    void* (*access)(void* object, const unsigned char* member) = nullptr;
  };

  template <class T, class U>
  static void* access_member(void* object, const unsigned char* stored) {
    U T::*member;
    std::memcpy(&member, stored, sizeof(member));
    return &(static_cast<T*>(object)->*member);
  }

  void add(Field f);
  bool omitted(const Field& f, const void* in) const;
  friend class RecordVisitor;

  std::string expecting_;
  std::vector<Field> fields_;
  bool refuse_unknown_ = false;
};

// "struct <name>".
template <class T>
RecordType record(std::string_view name) {
  return RecordType("struct " + std::string(name));
}
// "struct variant <union>::<variant>".
template <class T>
RecordType variant_record(std::string_view union_name, std::string_view variant_name) {
  return RecordType("struct variant " + std::string(union_name) + "::" + std::string(variant_name));
}

// A wrapper type whose JSON form is that of one member (a newtype).
template <class T, class U>
class NewtypeType final : public Type {
 public:
  explicit NewtypeType(U T::*member, const Type& inner = type_of<U>()) : member_(member), inner_(inner) {}
  std::string expecting() const override { return inner_.expecting(); }
  Status read(Source& in, void* out) const override { return inner_.read(in, &(static_cast<T*>(out)->*member_)); }
  void write(TextWriter& out, const void* in) const override {
    inner_.write(out, &(static_cast<const T*>(in)->*member_));
  }
  Value to_value(const void* in) const override { return inner_.to_value(&(static_cast<const T*>(in)->*member_)); }

 private:
  U T::*member_;
  const Type& inner_;
};

// ---- Unit enumerations ----

// Names in declared order; the enumeration's values are 0..n-1 in that order. The names
// must outlive the type (string literals).
class EnumTypeBase : public Type {
 public:
  explicit EnumTypeBase(std::initializer_list<std::string_view> names) : names_(names) {}
  // Names gathered from more than one table.
  explicit EnumTypeBase(std::vector<std::string_view> names) : names_(std::move(names)) {}
  std::string expecting() const override { return "string or map"; }
  Status read(Source& in, void* out) const override;
  void write(TextWriter& out, const void* in) const override;
  Value to_value(const void* in) const override;

  const std::vector<std::string_view>& names() const { return names_; }
  std::string_view name_at(std::size_t i) const { return i < names_.size() ? names_[i] : ""; }
  // The index of a name (byte-exact), if any.
  std::optional<std::size_t> index_of(std::string_view name) const;

 protected:
  virtual std::size_t get(const void* e) const = 0;
  virtual void set(void* e, std::size_t index) const = 0;

 private:
  std::vector<std::string_view> names_;
};

template <class E>
class EnumType final : public EnumTypeBase {
 public:
  using EnumTypeBase::EnumTypeBase;
  std::string_view name_of(E e) const { return name_at(static_cast<std::size_t>(e)); }
  std::optional<E> from_name(std::string_view name) const {
    if (auto i = index_of(name)) return static_cast<E>(*i);
    return std::nullopt;
  }

 protected:
  std::size_t get(const void* e) const override { return static_cast<std::size_t>(*static_cast<const E*>(e)); }
  void set(void* e, std::size_t i) const override { *static_cast<E*>(e) = static_cast<E>(i); }
};

template <class E>
EnumType<E> unit_enum(std::initializer_list<std::string_view> names) {
  return EnumType<E>(names);
}
template <class E>
EnumType<E> unit_enum(std::vector<std::string_view> names) {
  return EnumType<E>(std::move(names));
}

// ---- Unions over std::variant ----

namespace detail {
template <class... Ts>
std::variant<Ts...>& as_variant(std::variant<Ts...>& v) {
  return v;
}
template <class... Ts>
const std::variant<Ts...>& as_variant(const std::variant<Ts...>& v) {
  return v;
}
}  // namespace detail

class UnionTypeBase : public Type {
 public:
  struct Alternative {
    std::string name;
    const Type* payload = nullptr;  // nullptr: a unit variant (no members)
    void* (*emplace)(void* u) = nullptr;
    const void* (*get)(const void* u) = nullptr;
  };

  const std::vector<Alternative>& alternatives() const { return alternatives_; }
  std::optional<std::size_t> index_of(std::string_view name) const;
  // "unknown variant `x`, expected ..." with the declared names.
  Error unknown_variant(std::string_view name) const;

 protected:
  void add(Alternative a) { alternatives_.push_back(std::move(a)); }
  const Alternative* active(const void* u) const;

  std::vector<Alternative> alternatives_;
};

template <class U, class Base>
class UnionBuilder : public Base {
 public:
  using Base::Base;

  // A variant whose members (or, for an adjacently tagged or untagged union, whose content)
  // `payload` reads and writes.
  template <class Alt>
  UnionBuilder& variant(std::string_view name, const Type& payload) {
    this->add({std::string(name), &payload, &emplace_alt<Alt>, &get_alt<Alt>});
    return *this;
  }
  template <class Alt>
  UnionBuilder& variant(std::string_view name) {
    return variant<Alt>(name, type_of<Alt>());
  }
  // A variant without members.
  template <class Alt>
  UnionBuilder& unit_variant(std::string_view name) {
    this->add({std::string(name), nullptr, &emplace_alt<Alt>, &get_alt<Alt>});
    return *this;
  }

 private:
  template <class Alt>
  static void* emplace_alt(void* u) {
    return &detail::as_variant(*static_cast<U*>(u)).template emplace<Alt>();
  }
  template <class Alt>
  static const void* get_alt(const void* u) {
    return std::get_if<Alt>(&detail::as_variant(*static_cast<const U*>(u)));
  }
};

// The tag is a member of the object ("kind"), written first; the variant's members follow,
// read from buffered content. Also read from an array: the tag, then the members by position.
class InternallyTaggedBase : public UnionTypeBase {
 public:
  InternallyTaggedBase(std::string_view name, std::string_view tag) : name_(name), tag_(tag) {}
  std::string expecting() const override { return "internally tagged enum " + name_; }
  Status read(Source& in, void* out) const override;
  void write(TextWriter& out, const void* in) const override;
  Value to_value(const void* in) const override;

 private:
  std::string name_;
  std::string tag_;
};

// {"<tag>": name, "<content>": payload}, or [name, payload].
class AdjacentlyTaggedBase : public UnionTypeBase {
 public:
  AdjacentlyTaggedBase(std::string_view name, std::string_view tag, std::string_view content)
      : name_(name), tag_(tag), content_(content) {}
  std::string expecting() const override { return "adjacently tagged enum " + name_; }
  Status read(Source& in, void* out) const override;
  void write(TextWriter& out, const void* in) const override;
  Value to_value(const void* in) const override;

 private:
  std::string name_;
  std::string tag_;
  std::string content_;
};

// The variants' own forms, tried in declared order; the first that reads wins.
class UntaggedBase : public UnionTypeBase {
 public:
  using MoveFn = void (*)(void* to, void* from);
  UntaggedBase(std::string_view name, void* (*make)(), void (*destroy)(void*), MoveFn move)
      : name_(name), make_(make), destroy_(destroy), move_(move) {}
  std::string expecting() const override { return "untagged enum " + name_; }
  Status read(Source& in, void* out) const override;
  void write(TextWriter& out, const void* in) const override;
  Value to_value(const void* in) const override;

 private:
  std::string name_;
  void* (*make_)();
  void (*destroy_)(void*);
  MoveFn move_;
};

template <class U>
using InternallyTagged = UnionBuilder<U, InternallyTaggedBase>;
template <class U>
using AdjacentlyTagged = UnionBuilder<U, AdjacentlyTaggedBase>;
template <class U>
using Untagged = UnionBuilder<U, UntaggedBase>;

// U is (or derives from) a std::variant of the alternatives.
template <class U>
InternallyTagged<U> internally_tagged(std::string_view name, std::string_view tag = "kind") {
  return InternallyTagged<U>(name, tag);
}
template <class U>
AdjacentlyTagged<U> adjacently_tagged(std::string_view name, std::string_view tag, std::string_view content) {
  return AdjacentlyTagged<U>(name, tag, content);
}
template <class U>
Untagged<U> untagged(std::string_view name) {
  return Untagged<U>(
      name, [] { return static_cast<void*>(new U()); }, [](void* p) { delete static_cast<U*>(p); },
      [](void* to, void* from) { *static_cast<U*>(to) = std::move(*static_cast<U*>(from)); });
}

// ---- Reading and writing ----

Status read_from_value(const Type& type, const Value& in, void* out);
Status read_from_content(const Type& type, const Content& in, void* out);
// The whole text must be one value (white space around it allowed).
Status read_from_text(const Type& type, std::string_view text, void* out);

// The buffered form of a Value (numbers classified as a buffer built from a Value does) and
// of text (as a buffer built from text does).
Content buffer_value(const Value& v);
std::expected<Content, Error> buffer_text(std::string_view text);

template <class T>
std::expected<T, Error> from_value(const Value& in) {
  T out{};
  SCRIVANTA_TRY(read_from_value(type_of<T>(), in, &out));
  return out;
}
template <class T>
std::expected<T, Error> from_content(const Content& in) {
  T out{};
  SCRIVANTA_TRY(read_from_content(type_of<T>(), in, &out));
  return out;
}
template <class T>
std::expected<T, Error> from_text(std::string_view text) {
  T out{};
  SCRIVANTA_TRY(read_from_text(type_of<T>(), text, &out));
  return out;
}
// Reads a T from any source (inside a custom reader).
template <class T>
Status read(Source& in, T& out) {
  return type_of<T>().read(in, &out);
}

template <class T>
Value to_value(const T& in) {
  return type_of<T>().to_value(&in);
}
template <class T>
void write(TextWriter& out, const T& in) {
  type_of<T>().write(out, &in);
}
template <class T>
std::string to_text(const T& in, TextWriter::Style style = TextWriter::Style::compact) {
  TextWriter w(style);
  type_of<T>().write(w, &in);
  return w.take();
}

}  // namespace scrivanta::protocol::json
