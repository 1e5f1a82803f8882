#include "scrivanta/protocol/json/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <new>

#include "json/number_text.hpp"
#include "scrivanta/protocol/json/error.hpp"

namespace scrivanta::protocol::json {

std::string Error::text() const {
  if (line_ == 0) return message_;
  std::string out = message_;
  out.append(" at line ");
  out.append(std::to_string(line_));
  out.append(" column ");
  out.append(std::to_string(column_));
  return out;
}

// ---- Number ----

std::optional<Number> Number::from_text(std::string_view text) {
  if (!detail::is_number_text(text)) return std::nullopt;
  return Number(Trusted{}, std::string(text));
}

Number Number::from_u64(std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  return Number(Trusted{}, std::string(buf, end));
}

Number Number::from_i64(std::int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  return Number(Trusted{}, std::string(buf, end));
}

Number Number::from_finite_double(double value) {
  std::string text;
  detail::append_shortest_double(text, value);
  return Number(Trusted{}, std::move(text));
}

std::optional<std::uint64_t> Number::as_u64() const { return detail::parse_u64_text(text_); }
std::optional<std::int64_t> Number::as_i64() const { return detail::parse_i64_text(text_); }
double Number::as_f64() const { return detail::parse_double_text(text_); }

// ---- Object ----

namespace {
bool key_less(const Member& m, std::string_view key) { return std::string_view(m.key) < key; }

// a < b by bytes. Keys of one object mostly differ early, so a byte loop beats a call to
// memcmp for every pair when a parsed object is checked for order.
inline bool key_bytes_less(const std::string& a, const std::string& b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a.data());
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b.data());
  for (std::size_t k = 0; k < n; ++k) {
    if (x[k] != y[k]) return x[k] < y[k];
  }
  return a.size() < b.size();
}
}  // namespace

Object Object::from_members(Members members) {
  Object o;
  // Already strictly ascending (the common case): nothing to do.
  bool ascending = true;
  for (std::size_t i = 1; i < members.size() && ascending; ++i) {
    ascending = key_bytes_less(members[i - 1].key, members[i].key);
  }
  if (ascending) {
    o.members_ = std::move(members);
    return o;
  }
  // Order by key, then by position, so that the last of equal keys is known.
  std::vector<std::uint32_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    int c = members[a].key.compare(members[b].key);
    return c != 0 ? c < 0 : a < b;
  });
  Members sorted;
  sorted.reserve(members.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && members[order[k + 1]].key == members[order[k]].key) continue;
    sorted.push_back(std::move(members[order[k]]));
  }
  o.members_ = std::move(sorted);
  return o;
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (it != members_.end() && it->key == key) return &it->value;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (it != members_.end() && it->key == key) return &it->value;
  return nullptr;
}

Value& Object::set(std::string_view key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  it = members_.insert(it, Member{std::string(key), std::move(value)});
  return it->value;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

// ---- Value ----

// A tree as the reader made it is released through its record, without a walk over its nodes.
void Value::destroy_array() noexcept {
  if (const std::uint32_t id = document_.load(std::memory_order_relaxed)) {
    document_.store(0, std::memory_order_relaxed);
    detail::release_document(id);
    return;
  }
  a_.~Array();
}

void Value::destroy_object() noexcept {
  if (const std::uint32_t id = document_.load(std::memory_order_relaxed)) {
    document_.store(0, std::memory_order_relaxed);
    detail::release_document(id);
    return;
  }
  o_.~Object();
}

// Out of line: inlined into every caller, the record check kept the compiler from seeing that
// only the union member of the kind both sides share is read.
Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  if (kind_ == other.kind_ &&
      (document_.load(std::memory_order_relaxed) | other.document_.load(std::memory_order_relaxed)) == 0) {
    switch (kind_) {
      case Kind::null: break;
      case Kind::boolean: b_ = other.b_; break;
      case Kind::number: n_ = std::move(other.n_); break;
      case Kind::string: s_ = std::move(other.s_); break;
      case Kind::array: a_ = std::move(other.a_); break;
      case Kind::object: o_ = std::move(other.o_); break;
    }
    return *this;
  }
  destroy();
  construct_from(std::move(other));
  return *this;
}

Value::Value(double d) {
  if (std::isfinite(d)) {
    ::new (static_cast<void*>(&n_)) Number(Number::from_finite_double(d));
    kind_ = Kind::number;
  }
}

void Value::construct_from(const Value& other) {
  switch (other.kind_) {
    case Kind::null: break;
    case Kind::boolean: b_ = other.b_; break;
    case Kind::number: ::new (static_cast<void*>(&n_)) Number(other.n_); break;
    case Kind::string: ::new (static_cast<void*>(&s_)) std::string(other.s_); break;
    case Kind::array: ::new (static_cast<void*>(&a_)) Array(other.a_); break;
    case Kind::object: ::new (static_cast<void*>(&o_)) Object(other.o_); break;
  }
  // Set last: if a copy above throws, this value is still an empty null to destroy.
  kind_ = other.kind_;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::null: return true;
    case Kind::boolean: return a.b_ == b.b_;
    case Kind::number: return a.n_ == b.n_;
    case Kind::string: return a.s_ == b.s_;
    case Kind::array: return a.a_ == b.a_;
    case Kind::object: return a.o_ == b.o_;
  }
  return false;
}

Value Value::object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  // Gathered whole and sorted once (most lists are written in key order already): one allocation
  // for the members instead of one per growth of the vector, and no insertion in the middle.
  Members gathered;
  gathered.reserve(members.size());
  for (const auto& [key, value] : members) gathered.push_back(Member{std::string(key), value});
  return Value(Object::from_members(std::move(gathered)));
}

std::optional<bool> Value::as_bool() const {
  if (kind_ == Kind::boolean) return b_;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (const Number* n = as_number()) return n->as_u64();
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const Number* n = as_number()) return n->as_i64();
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  if (const Number* n = as_number()) return n->as_f64();
  return std::nullopt;
}

const Value& Value::operator[](std::string_view key) const {
  static const Value null_value;
  if (const Object* o = as_object()) {
    if (const Value* v = o->find(key)) return *v;
  }
  return null_value;
}

Value& Value::set(std::string_view key, Value value) {
  if (is_null()) {
    ::new (static_cast<void*>(&o_)) Object();
    kind_ = Kind::object;
  }
  if (Object* o = as_object()) o->set(key, std::move(value));
  return *this;
}

Value& Value::push_back(Value value) {
  if (is_null()) {
    ::new (static_cast<void*>(&a_)) Array();
    kind_ = Kind::array;
  }
  if (Array* a = as_array()) a->push_back(std::move(value));
  return *this;
}

}  // namespace scrivanta::protocol::json
