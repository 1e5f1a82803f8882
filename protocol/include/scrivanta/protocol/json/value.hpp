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

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace scrivanta::protocol::json {

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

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
  std::string text_;
};

class Value;
struct Member;
namespace detail {
struct ValueTree;
}

// Object members, sorted by key bytes, one value per key.
class Object {
 public:
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  // Special members are defined below, once Member is complete.
  Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  // Sorts the members; for a repeated key the last one wins.
  static Object from_members(std::vector<Member> members);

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

  const std::vector<Member>& members() const;

  friend bool operator==(const Object&, const Object&);

 private:
  std::vector<Member> members_;
};

using Array = std::vector<Value>;

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) : data_(std::is_signed_v<I> ? Number::from_i64(static_cast<std::int64_t>(i))
                                         : Number::from_u64(static_cast<std::uint64_t>(i))) {}
  // Non-finite doubles become null.
  Value(double d);
  Value(float f) : Value(static_cast<double>(f)) {}
  Value(Number n) : data_(std::move(n)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a);
  Value(Object o);

  static Value array(std::initializer_list<Value> items);
  static Value object(std::initializer_list<std::pair<std::string_view, Value>> members);
  static Value empty_object();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Typed accessors: nullptr / nullopt when the value is of another kind (or, for the
  // integer accessors, when the number's text is not an integer of that width).
  std::optional<bool> as_bool() const;
  const Number* as_number() const { return std::get_if<Number>(&data_); }
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<double> as_f64() const;
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  std::string* as_string() { return std::get_if<std::string>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  Array* as_array() { return std::get_if<Array>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }
  Object* as_object() { return std::get_if<Object>(&data_); }

  // Member lookup; a null value when this is not an object or has no such key.
  const Value& operator[](std::string_view key) const;
  // Sets a member, turning a null value into an empty object first. No effect on values of
  // other kinds (returns *this unchanged then).
  Value& set(std::string_view key, Value value);
  // Appends to an array, turning a null value into an empty array first.
  Value& push_back(Value value);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  friend struct detail::ValueTree;  // the text reader builds values in place
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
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
inline const std::vector<Member>& Object::members() const { return members_; }
inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value Value::array(std::initializer_list<Value> items) { return Value(Array(items)); }
inline Value Value::empty_object() { return Value(Object{}); }

}  // namespace scrivanta::protocol::json
