#pragma once
// An in-memory JSON value.
//
// Six kinds: null, boolean, number, string (UTF-8), array and object. A number keeps its
// decimal text exactly as written, so a value that is only passed through keeps every digit;
// it becomes a machine number only when asked for one. An object keeps its members sorted by
// the bytes of their keys with one value per key, so writing it (json/writer.hpp) emits the
// keys in that order whatever order they were added in.
//
// Moves are cheap; copies are deep and share nothing with their source.
//
//   using namespace scrivanta::protocol::json;
//   Value v = Value::object({{"name", "Korrin"}, {"count", 3}});
//   v.set("ratio", 0.5);                      // number text "0.5"
//   v.set("tags", Value::array({"a", "b"}));
//   if (auto n = v["count"].as_u64()) { ... }  // 3
//   to_text(v) == R"({"count":3,"name":"Korrin","ratio":0.5,"tags":["a","b"]})"

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "scrivanta/protocol/json/tree_allocator.hpp"

namespace scrivanta::protocol::json {

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

namespace detail {
struct ValueTree;
}

// A JSON number held as its decimal text (always valid JSON number syntax).
class Number {
 public:
  Number() : text_("0") {}
  // Checks the text against the JSON number grammar.
  static std::optional<Number> from_text(std::string_view text);
  static Number from_u64(std::uint64_t value);
  static Number from_i64(std::int64_t value);
  // Shortest form that reads back as the same double, always with a decimal point or an
  // exponent ("5.0", "0.1", "1e21"). Only for finite values.
  static Number from_finite_double(double value);

  const std::string& text() const { return text_; }

  // Reads the text as an integer of that width: digits only (a leading '-' for signed
  // types), no fraction or exponent, within range.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Any number reads as a double (beyond the range: an infinity).
  double as_f64() const;

  friend bool operator==(const Number&, const Number&) = default;

  // For readers that have already checked the grammar.
  struct Trusted {};
  Number(Trusted, std::string text) : text_(std::move(text)) {}

 private:
  friend struct detail::ValueTree;  // the text reader copies the text straight in
  struct Checked {};
  Number(Checked, const char* text, std::size_t size) : text_(text, size) {}

  std::string text_;
};

class Value;
struct Member;

// The members of an object and the elements of an array.
using Members = std::vector<Member, TreeAllocator<Member>>;
using Array = std::vector<Value, TreeAllocator<Value>>;

// Object members, sorted by key bytes, one value per key.
class Object {
 public:
  using const_iterator = Members::const_iterator;
  using iterator = Members::iterator;

  // Special members are defined below, once Member is complete.
  Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  // Sorts the members; for a repeated key the last one wins.
  static Object from_members(Members members);

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces the value under the key; returns the stored value.
  Value& set(std::string_view key, Value value);
  bool erase(std::string_view key);

  const Members& members() const;

  friend bool operator==(const Object&, const Object&);

 private:
  friend struct detail::ValueTree;  // the text reader hands over members it has sorted
  Members members_;
};

class Value {
 public:
  Value() noexcept {}  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : kind_(Kind::boolean), b_(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i)
      : Value(std::is_signed_v<I> ? Number::from_i64(static_cast<std::int64_t>(i))
                                  : Number::from_u64(static_cast<std::uint64_t>(i))) {}
  // Non-finite doubles become null.
  Value(double d);
  Value(float f) : Value(static_cast<double>(f)) {}
  Value(Number n) : kind_(Kind::number), n_(std::move(n)) {}
  Value(std::string s) : kind_(Kind::string), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::string), s_(s) {}
  Value(const char* s) : kind_(Kind::string), s_(s) {}
  Value(Array a);
  Value(Object o);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value array(std::initializer_list<Value> items);
  static Value object(std::initializer_list<std::pair<std::string_view, Value>> members);
  static Value empty_object();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  bool is_number() const { return kind_ == Kind::number; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_object() const { return kind_ == Kind::object; }

  // Typed accessors: nullptr / nullopt when the value is of another kind (or, for the
  // integer accessors, when the number's text is not an integer of that width).
  std::optional<bool> as_bool() const;
  const Number* as_number() const { return kind_ == Kind::number ? &n_ : nullptr; }
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<double> as_f64() const;
  const std::string* as_string() const { return kind_ == Kind::string ? &s_ : nullptr; }
  std::string* as_string() { return kind_ == Kind::string ? &s_ : nullptr; }
  const Array* as_array() const { return kind_ == Kind::array ? &a_ : nullptr; }
  Array* as_array() {
    if (kind_ != Kind::array) return nullptr;
    if (document_.load(std::memory_order_relaxed) != 0) forget_document();
    return &a_;
  }
  const Object* as_object() const { return kind_ == Kind::object ? &o_ : nullptr; }
  Object* as_object() {
    if (kind_ != Kind::object) return nullptr;
    if (document_.load(std::memory_order_relaxed) != 0) forget_document();
    return &o_;
  }

  // Member lookup; a null value when this is not an object or has no such key.
  const Value& operator[](std::string_view key) const;
  // Sets a member, turning a null value into an empty object first. No effect on values of
  // other kinds (returns *this unchanged then).
  Value& set(std::string_view key, Value value);
  // Appends to an array, turning a null value into an empty array first.
  Value& push_back(Value value);

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct detail::ValueTree;  // the text reader builds values in place

  // A tagged union rather than std::variant: building and tearing down large trees moves
  // and destroys values constantly, and a switch on the tag inlines where variant's
  // visitation does not. A moved-from value keeps its kind with emptied contents.
  void destroy() noexcept;
  // Out of line, so that destroy() stays small enough to inline into the loops over a
  // container's elements: scalars are then torn down without a call each.
  void destroy_array() noexcept;
  void destroy_object() noexcept;
  void construct_from(Value&& other) noexcept;
  void construct_from(const Value& other);
  // The tree may be about to change: from now on it is freed node by node. Readers may reach
  // one shared tree through the non-const accessors at the same time: one of them drops the
  // record.
  void forget_document() noexcept {
    if (const std::uint32_t id = document_.exchange(0, std::memory_order_acq_rel)) detail::forget_document(id);
  }

  Kind kind_ = Kind::null;
  // A tree just as the text reader made it (nothing in it changed since) keeps here the id of
  // the record of its buffers, and is released through it at once; 0 otherwise. Moves carry
  // it, copies and every way to change the tree drop it. It fills what would be padding.
  std::atomic<std::uint32_t> document_{0};
  union {
    bool b_;
    Number n_;
    std::string s_;
    Array a_;
    Object o_;
  };
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Definitions that need Member complete.
inline Object::Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline const Members& Object::members() const { return members_; }
inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

inline Value::Value(Array a) : kind_(Kind::array), a_(std::move(a)) {}
inline Value::Value(Object o) : kind_(Kind::object), o_(std::move(o)) {}

inline void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::null:
    case Kind::boolean: break;
    case Kind::number: n_.~Number(); break;
    case Kind::string: s_.~basic_string(); break;
    case Kind::array: destroy_array(); break;
    case Kind::object: destroy_object(); break;
  }
}

inline void Value::construct_from(Value&& other) noexcept {
  kind_ = other.kind_;
  document_.store(other.document_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  other.document_.store(0, std::memory_order_relaxed);
  switch (kind_) {
    case Kind::null: break;
    case Kind::boolean: b_ = other.b_; break;
    case Kind::number: ::new (static_cast<void*>(&n_)) Number(std::move(other.n_)); break;
    case Kind::string: ::new (static_cast<void*>(&s_)) std::string(std::move(other.s_)); break;
    case Kind::array: ::new (static_cast<void*>(&a_)) Array(std::move(other.a_)); break;
    case Kind::object: ::new (static_cast<void*>(&o_)) Object(std::move(other.o_)); break;
  }
}

inline Value::Value(Value&& other) noexcept { construct_from(std::move(other)); }
inline Value::Value(const Value& other) { construct_from(other); }
inline Value::~Value() { destroy(); }

inline Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}
inline Value Value::array(std::initializer_list<Value> items) { return Value(Array(items)); }
inline Value Value::empty_object() { return Value(Object{}); }

}  // namespace scrivanta::protocol::json
