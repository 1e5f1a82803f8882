// The in-memory sources (Value and buffered Content), the default visitor behaviour and the
// builders that turn any source into Content or a Value.

#include <cmath>
#include <limits>

#include "json/number_text.hpp"
#include "json/sources.hpp"
#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::protocol::json {

namespace m = messages;

// ---- Visitor defaults ----

namespace {

// An other number seen as the one-entry object {kNumberTokenKey: "<text>"}.
class NumberTokenMap final : public MapAccess {
 public:
  // The text is copied into a Content string, so the map doesn't depend on the caller's buffer
  // while a visitor reads it.
  explicit NumberTokenMap(std::string_view text) : value_(Content::string(std::string(text))), source_(value_) {}
  // Yields one key and then reports the end, so a visitor that loops until false sees exactly one
  // entry.
  std::expected<bool, Error> next_key(std::string& key) override {
    if (done_) return false;
    done_ = true;
    key = kNumberTokenKey;
    return true;
  }
  std::expected<Source*, Error> value() override { return &source_; }

 private:
  bool done_ = false;
  // Must stay declared before source_: members are constructed in declaration order, and source_
  // is built over this value.
  Content value_;
  detail::ContentSource source_;
};

}  // namespace

// These defaults reject. A visitor overrides only the shapes it accepts, and any other shape
// becomes an invalid type error that pairs what was found with the visitor's own expecting() text.
Status Visitor::visit_unit() { return std::unexpected(m::invalid_type(m::found_unit, expecting())); }
Status Visitor::visit_bool(bool b) { return std::unexpected(m::invalid_type(m::found_bool(b), expecting())); }
Status Visitor::visit_u64(std::uint64_t u) {
  return std::unexpected(m::invalid_type(m::found_unsigned(u), expecting()));
}
Status Visitor::visit_i64(std::int64_t i) { return std::unexpected(m::invalid_type(m::found_signed(i), expecting())); }
Status Visitor::visit_f64(double f, std::string_view) {
  return std::unexpected(m::invalid_type(m::found_float(f), expecting()));
}
// Unlike the other defaults this one doesn't reject at once: the number is offered to visit_map as
// a one-entry map. A visitor without its own visit_map therefore reports a map, which agrees with
// found_of for Content. The map lives on this stack frame, so a visitor must not keep the access
// or its source after returning.
Status Visitor::visit_other_number(std::string_view text) {
  NumberTokenMap map(text);
  return visit_map(map);
}
Status Visitor::visit_string(std::string&& s) {
  return std::unexpected(m::invalid_type(m::found_string(s), expecting()));
}
Status Visitor::visit_seq(SeqAccess&) { return std::unexpected(m::invalid_type(m::found_seq, expecting())); }
Status Visitor::visit_map(MapAccess&) { return std::unexpected(m::invalid_type(m::found_map, expecting())); }

namespace detail {

// Built from the message alone, since a walk over an in-memory tree has no text position to
// report.
Error recursion_limit_error() { return Error(code_message(Code::recursion_limit)); }

// Describes a value for the found half of an error message. A number is named without its digits
// here, while the Content overload shows the value of integers and doubles. The dereferences rely
// on the kind just switched on.
std::string found_of(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return std::string(m::found_unit);
    case Kind::boolean: return m::found_bool(*v.as_bool());
    case Kind::number: return std::string(m::found_number);
    case Kind::string: return m::found_string(*v.as_string());
    case Kind::array: return std::string(m::found_seq);
    case Kind::object: return std::string(m::found_map);
  }
  return {};
}

// An other number is described as a map because that is how visitors see it by default, and
// read_map accepts it as one.
std::string found_of(const Content& c) {
  switch (c.kind()) {
    case Content::Kind::unit: return std::string(m::found_unit);
    case Content::Kind::boolean: return m::found_bool(c.as_bool());
    case Content::Kind::u64: return m::found_unsigned(c.as_u64());
    case Content::Kind::i64: return m::found_signed(c.as_i64());
    case Content::Kind::f64: return m::found_float(c.as_f64());
    case Content::Kind::other_number: return std::string(m::found_map);
    case Content::Kind::string: return m::found_string(c.text());
    case Content::Kind::seq: return std::string(m::found_seq);
    case Content::Kind::map: return std::string(m::found_map);
  }
  return {};
}

namespace {

// Largest value an unsigned read may return for the width. Widths not listed get the full 64-bit
// range, so the comparison in the callers can't fail for them.
std::uint64_t unsigned_max(Width w) {
  switch (w) {
    case Width::u8: return 0xFF;
    case Width::u16: return 0xFFFF;
    case Width::u32: return 0xFFFFFFFF;
    default: return std::numeric_limits<std::uint64_t>::max();
  }
}

// Only i32 narrows the range; every other width is treated as 64-bit here and in signed_max.
std::int64_t signed_min(Width w) {
  return w == Width::i32 ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t signed_max(Width w) {
  return w == Width::i32 ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int64_t>::max();
}

Status fail(Error e) { return std::unexpected(std::move(e)); }

// The integer rules shared by buffered content and text: an integer outside the width is an
// invalid value, shown as the integer.
Status check_unsigned(Width w, std::uint64_t u, std::uint64_t& out) {
  // For u8, 255 passes and 256 is refused with the number shown in the message. The output is
  // written only on success, so a caller's value survives a failure.
  if (u > unsigned_max(w)) return fail(m::invalid_value(m::found_unsigned(u), width_name(w)));
  out = u;
  return {};
}

Status check_unsigned_from_signed(Width w, std::int64_t i, std::uint64_t& out) {
  // The sign has to be tested before the cast: -1 would turn into 18446744073709551615 and pass
  // the check for a 64-bit width. After this test the cast keeps the value.
  if (i < 0) return fail(m::invalid_value(m::found_signed(i), width_name(w)));
  return check_unsigned(w, static_cast<std::uint64_t>(i), out);
}

Status check_signed(Width w, std::int64_t i, std::int64_t& out) {
  if (i < signed_min(w) || i > signed_max(w)) {
    return fail(m::invalid_value(m::found_signed(i), width_name(w)));
  }
  out = i;
  return {};
}

Status check_signed_from_unsigned(Width w, std::uint64_t u, std::int64_t& out) {
  // The comparison is done in unsigned arithmetic, so 9223372036854775808 is refused for a 64-bit
  // width instead of wrapping to a negative number. Once it passes, the cast below is exact.
  if (u > static_cast<std::uint64_t>(signed_max(w))) {
    return fail(m::invalid_value(m::found_unsigned(u), width_name(w)));
  }
  out = static_cast<std::int64_t>(u);
  return {};
}

// ---- Value accesses ----

class ValueSeqAccess final : public SeqAccess {
 public:
  // The child needs some value to refer to from the start: the first element, or the shared null
  // when the array is empty. It is pointed at the right element by next() before anyone reads it.
  // The depth passed in is that of the elements, not of the array.
  ValueSeqAccess(const Array& a, int depth) : a_(a), child_(a.empty() ? null_ : a[0], depth) {}
  std::expected<Source*, Error> next() override {
    if (i_ >= a_.size()) return nullptr;
    // One child source is reused for all elements, so the pointer returned by an earlier call now
    // reads the new element. Callers must finish with an element before asking for the next.
    child_.reset(a_[i_++]);
    return &child_;
  }
  // Elements not yet handed out. visit_array uses it after the visitor returns to detect one that
  // stopped early.
  std::size_t remaining() const { return a_.size() - i_; }

 private:
  static inline const Value null_{};
  const Array& a_;
  std::size_t i_ = 0;
  ValueSource child_;
};

class ValueMapAccess final : public MapAccess {
 public:
  ValueMapAccess(const Object& o, int depth) : o_(o), it_(o.begin()), child_(null_, depth) {}
  // Sets up key and value together: the child already refers to this member's value when the
  // iterator moves on, so value() only returns it. A caller may skip value() and go straight to
  // the next key; the member still counts as taken.
  std::expected<bool, Error> next_key(std::string& key) override {
    if (it_ == o_.end()) return false;
    key = it_->key;
    child_.reset(it_->value);
    ++it_;
    ++taken_;
    return true;
  }
  std::expected<Source*, Error> value() override { return &child_; }
  std::size_t remaining() const { return o_.size() - taken_; }

 private:
  static inline const Value null_{};
  const Object& o_;
  Object::const_iterator it_;
  // Counts the keys handed out, so remaining() is a subtraction and needn't walk the iterator to
  // the end. With 3 members and 2 keys read, 1 remains.
  std::size_t taken_ = 0;
  ValueSource child_;
};

// ---- Content accesses ----

class ContentSeqAccess final : public SeqAccess {
 public:
  // The child starts on a placeholder and is redirected by each next() call. It is shared between
  // elements in the same way as in ValueSeqAccess.
  ContentSeqAccess(const std::vector<Content>& items, int depth) : items_(items), child_(null_, depth) {}
  std::expected<Source*, Error> next() override {
    if (i_ >= items_.size()) return nullptr;
    child_.reset(items_[i_++]);
    return &child_;
  }
  // How many items the visitor accepted, used for the expected length in the error when some are
  // left over.
  std::size_t taken() const { return i_; }
  std::size_t remaining() const { return items_.size() - i_; }

 private:
  static inline const Content null_{};
  const std::vector<Content>& items_;
  std::size_t i_ = 0;
  ContentSource child_;
};

class ContentMapAccess final : public MapAccess {
 public:
  ContentMapAccess(const std::vector<Content::Entry>& entries, int depth) : entries_(entries), child_(null_, depth) {}
  // Entries come out in stored order, and a repeated key is delivered each time it occurs;
  // noticing duplicates is left to the visitor.
  std::expected<bool, Error> next_key(std::string& key) override {
    if (i_ >= entries_.size()) return false;
    key = entries_[i_].first;
    child_.reset(entries_[i_].second);
    ++i_;
    return true;
  }
  std::expected<Source*, Error> value() override { return &child_; }
  std::size_t taken() const { return i_; }
  std::size_t remaining() const { return entries_.size() - i_; }

 private:
  static inline const Content null_{};
  const std::vector<Content::Entry>& entries_;
  std::size_t i_ = 0;
  ContentSource child_;
};

}  // namespace

// ---- ContentBuilder ----

Status ContentBuilder::visit_unit() {
  out_ = Content::unit();
  return {};
}
Status ContentBuilder::visit_bool(bool b) {
  out_ = Content::boolean(b);
  return {};
}
Status ContentBuilder::visit_u64(std::uint64_t u) {
  out_ = Content::unsigned_integer(u);
  return {};
}
Status ContentBuilder::visit_i64(std::int64_t i) {
  out_ = Content::signed_integer(i);
  return {};
}
Status ContentBuilder::visit_f64(double f, std::string_view text) {
  std::string t(text);
  // A double that arrives without its source text gets the shortest form as its text, so the
  // stored Content carries a spelling that ContentSource::read_any can pass on later.
  if (t.empty()) append_shortest_double(t, f);
  out_ = Content::floating(f, std::move(t));
  return {};
}
Status ContentBuilder::visit_other_number(std::string_view text) {
  out_ = Content::other_number(std::string(text));
  return {};
}
Status ContentBuilder::visit_string(std::string&& s) {
  out_ = Content::string(std::move(s));
  return {};
}
Status ContentBuilder::visit_seq(SeqAccess& seq) {
  // Items are gathered in a local vector and stored only after the last one is read, so an error
  // part way through leaves the target as it was.
  std::vector<Content> items;
  for (;;) {
    auto next = SCRIVANTA_TRY(seq.next());
    if (next == nullptr) break;
    Content item;
    // The element's source fills the item itself. A ContentSource copies its subtree directly,
    // while a ValueSource comes back through a new ContentBuilder, one depth level further down.
    SCRIVANTA_TRY(next->read_content(item));
    items.push_back(std::move(item));
  }
  out_ = Content::seq(std::move(items));
  return {};
}
Status ContentBuilder::visit_map(MapAccess& map) {
  std::vector<Content::Entry> entries;
  std::string key;
  for (;;) {
    auto has = SCRIVANTA_TRY(map.next_key(key));
    if (!has) break;
    auto src = SCRIVANTA_TRY(map.value());
    Content value;
    SCRIVANTA_TRY(src->read_content(value));
    // The key is moved out and its buffer reused as a variable; that works because next_key
    // assigns the whole string before it is read again.
    entries.emplace_back(std::move(key), std::move(value));
  }
  out_ = Content::map(std::move(entries));
  return {};
}

// ---- ValueBuilder ----

Status ValueBuilder::visit_unit() {
  out_ = Value();
  return {};
}
Status ValueBuilder::visit_bool(bool b) {
  out_ = Value(b);
  return {};
}
Status ValueBuilder::visit_u64(std::uint64_t u) {
  out_ = Value(u);
  return {};
}
Status ValueBuilder::visit_i64(std::int64_t i) {
  out_ = Value(i);
  return {};
}
Status ValueBuilder::visit_f64(double f, std::string_view text) {
  // With text at hand the number keeps its original spelling; the double itself is used only when
  // no text came with it.
  if (!text.empty())
    out_ = Value(Number(Number::Trusted{}, std::string(text)));
  else
    out_ = Value(f);
  return {};
}
// Overrides the one-entry map default, so a number that fits no native type stays a number in the
// Value instead of becoming an object.
Status ValueBuilder::visit_other_number(std::string_view text) {
  out_ = Value(Number(Number::Trusted{}, std::string(text)));
  return {};
}
Status ValueBuilder::visit_string(std::string&& s) {
  out_ = Value(std::move(s));
  return {};
}
// Same gathering as in ContentBuilder, but each element is read with read_value, which for a
// ValueSource is a plain copy of the subtree.
Status ValueBuilder::visit_seq(SeqAccess& seq) {
  Array items;
  for (;;) {
    auto next = SCRIVANTA_TRY(seq.next());
    if (next == nullptr) break;
    Value item;
    SCRIVANTA_TRY(next->read_value(item));
    items.push_back(std::move(item));
  }
  out_ = Value(std::move(items));
  return {};
}
Status ValueBuilder::visit_map(MapAccess& map) {
  Members members;
  std::string key;
  for (;;) {
    auto has = SCRIVANTA_TRY(map.next_key(key));
    if (!has) break;
    auto src = SCRIVANTA_TRY(map.value());
    Value value;
    SCRIVANTA_TRY(src->read_value(value));
    members.push_back(Member{std::move(key), std::move(value)});
  }
  // Members are handed over in the order they were read, with no check for repeated keys in this
  // loop; arranging them is the job of from_members.
  out_ = Value(Object::from_members(std::move(members)));
  return {};
}

// ---- ValueSource ----

Status ValueSource::visit_array(Visitor& v) {
  // The limit is tested on opening a container, even an empty one. A source at depth kDepthLimit -
  // 1 may still open an array, and its elements, at kDepthLimit, may only be scalars.
  if (depth_ >= kDepthLimit) return fail(recursion_limit_error());
  // The pointer is dereferenced unchecked: call this only after the kind is known to be an array,
  // as read_any, read_seq and read_struct do.
  const Array& a = *v_->as_array();
  ValueSeqAccess seq(a, depth_ + 1);
  SCRIVANTA_TRY(v.visit_seq(seq));
  // A visitor that returns success without taking every element is an error. If it stops after 2
  // of 3, one remains and the error reports length 3. The visitor's own error, if there is one, is
  // returned first.
  if (seq.remaining() != 0) return fail(m::invalid_length(a.size(), "fewer elements in array"));
  return {};
}

// Object counterpart of visit_array, with the same precondition on the kind. Leftovers are counted
// by keys taken, so a visitor that ignores a value but reads its key has still consumed the
// member.
Status ValueSource::visit_object(Visitor& v) {
  if (depth_ >= kDepthLimit) return fail(recursion_limit_error());
  const Object& o = *v_->as_object();
  ValueMapAccess map(o, depth_ + 1);
  SCRIVANTA_TRY(v.visit_map(map));
  if (map.remaining() != 0) return fail(m::invalid_length(o.size(), "fewer elements in map"));
  return {};
}

// Picks the visit call from the stored kind. Numbers are kept as text, so their type is decided
// here, from the narrowest reading to the widest: unsigned, signed, double, and finally the raw
// text.
Status ValueSource::read_any(Visitor& v) {
  switch (v_->kind()) {
    case Kind::null: return v.visit_unit();
    case Kind::boolean: return v.visit_bool(*v_->as_bool());
    case Kind::number: {
      const std::string& text = v_->as_number()->text();
      // Unsigned comes first, so 5 reaches visit_u64, and the signed parse matters for negative
      // numbers such as -5.
      if (auto u = parse_u64_text(text)) return v.visit_u64(*u);
      if (auto i = parse_i64_text(text)) return v.visit_i64(*i);
      // A double only when the text is the double's shortest or plain decimal form.
      double f = parse_double_text(text);
      // A text too large for a double can parse to infinity, which has no decimal form to compare,
      // so it goes on as text. The comparison is by characters: 1.50 has the same value as 1.5 but
      // not its shortest spelling, and passing it as a double would lose the trailing zero.
      if (std::isfinite(f)) {
        std::string shortest;
        append_shortest_double(shortest, f);
        if (shortest == text || plain_double(f) == text) return v.visit_f64(f, text);
      }
      return v.visit_other_number(text);
    }
    case Kind::string: {
      // The visitor takes its string by rvalue and may empty it, so it gets a copy and the tree
      // stays intact.
      std::string s = *v_->as_string();
      return v.visit_string(std::move(s));
    }
    case Kind::array: return visit_array(v);
    case Kind::object: return visit_object(v);
  }
  return {};
}

Status ValueSource::read_bool(bool& out) {
  if (auto b = v_->as_bool()) {
    out = *b;
    return {};
  }
  return fail(m::invalid_type(found_of(*v_), "a boolean"));
}

Status ValueSource::read_string(std::string& out, std::string_view expected) {
  if (const std::string* s = v_->as_string()) {
    out = *s;
    return {};
  }
  return fail(m::invalid_type(found_of(*v_), expected));
}

// Text that isn't an unsigned 64-bit integer and an integer too large for the width both give the
// same invalid number error; only a value that isn't a number is a type error. ContentSource
// differs: it reports an integer out of range as an invalid value and shows it.
Status ValueSource::read_unsigned(Width w, std::uint64_t& out) {
  if (const Number* n = v_->as_number()) {
    auto u = parse_u64_text(n->text());
    if (!u || *u > unsigned_max(w)) return fail(Error(code_message(Code::invalid_number)));
    out = *u;
    return {};
  }
  return fail(m::invalid_type(found_of(*v_), width_name(w)));
}

Status ValueSource::read_signed(Width w, std::int64_t& out) {
  if (const Number* n = v_->as_number()) {
    auto i = parse_i64_text(n->text());
    if (!i || *i < signed_min(w) || *i > signed_max(w)) {
      return fail(Error(code_message(Code::invalid_number)));
    }
    out = *i;
    return {};
  }
  return fail(m::invalid_type(found_of(*v_), width_name(w)));
}

// Any number is accepted, integers included, and no check is made on the parsed double.
Status ValueSource::read_f64(double& out) {
  if (const Number* n = v_->as_number()) {
    out = parse_double_text(n->text());
    return {};
  }
  return fail(m::invalid_type(found_of(*v_), "f64"));
}

Status ValueSource::read_unit() {
  if (v_->is_null()) return {};
  return fail(m::invalid_type(found_of(*v_), "unit"));
}

// Answers whether the value is null without failing on other kinds, so the caller can go on to
// read the same source as something else.
std::expected<bool, Error> ValueSource::read_null() { return v_->is_null(); }

Status ValueSource::read_seq(Visitor& v) {
  if (v_->is_array()) return visit_array(v);
  return fail(m::invalid_type(found_of(*v_), v.expecting()));
}

Status ValueSource::read_map(Visitor& v) {
  if (v_->is_object()) return visit_object(v);
  return fail(m::invalid_type(found_of(*v_), v.expecting()));
}

// A struct may be written as an array of its fields or as an object; the visitor gets visit_seq or
// visit_map accordingly.
Status ValueSource::read_struct(Visitor& v) {
  if (v_->is_array()) return visit_array(v);
  if (v_->is_object()) return visit_object(v);
  return fail(m::invalid_type(found_of(*v_), v.expecting()));
}

// Accepts a bare name, or an object whose single key is the name and whose value is null: "a" and
// {"a": null} give the same result. The name is passed on before the payload is checked, so the
// visitor may have recorded it even when the read then fails.
Status ValueSource::read_unit_enum(NameVisitor& v) {
  if (const std::string* s = v_->as_string()) return v.name(*s);
  if (const Object* o = v_->as_object()) {
    if (o->size() != 1) return fail(m::invalid_value(m::found_map, "map with a single key"));
    // The size test above guarantees that a first member exists.
    const Member& only = *o->begin();
    SCRIVANTA_TRY(v.name(only.key));
    ValueSource payload(only.value, depth_ + 1);
    return payload.read_unit();
  }
  return fail(m::invalid_type(found_of(*v_), "string or map"));
}

// Stricter than read_unit_enum: only a string names an identifier, and the object form is refused.
Status ValueSource::read_identifier(NameVisitor& v) {
  if (const std::string* s = v_->as_string()) return v.name(*s);
  return fail(m::invalid_type(found_of(*v_), "variant identifier"));
}

// Copies the whole subtree without visiting it, so no depth check takes place on this path.
Status ValueSource::read_value(Value& out) {
  out = *v_;
  return {};
}

// Goes through read_any so that numbers are sorted into the Content kinds; nested containers
// return here for each element and are held to the depth limit.
Status ValueSource::read_content(Content& out) {
  ContentBuilder builder(out);
  return read_any(builder);
}

// ---- ContentSource ----

Status ContentSource::visit_items(Visitor& v) {
  if (depth_ >= kDepthLimit) return fail(recursion_limit_error());
  ContentSeqAccess seq(c_->items(), depth_ + 1);
  SCRIVANTA_TRY(v.visit_seq(seq));
  if (seq.remaining() != 0) {
    // The expected length is the number of items the visitor took, the found length is the full
    // size.
    return fail(m::invalid_length(c_->items().size(), m::elements_in_sequence(seq.taken())));
  }
  return {};
}

Status ContentSource::visit_entries(Visitor& v) {
  // Has to come before entries() is used, since read_map sends other numbers here too. They add no
  // nesting, so the depth limit doesn't apply to them.
  if (c_->kind() == Content::Kind::other_number) return v.visit_other_number(c_->text());
  if (depth_ >= kDepthLimit) return fail(recursion_limit_error());
  ContentMapAccess map(c_->entries(), depth_ + 1);
  SCRIVANTA_TRY(v.visit_map(map));
  if (map.remaining() != 0) {
    std::size_t n = map.taken();
    // Gives the singular for one entry: a visitor that takes 1 of 3 produces "1 element in map",
    // one that takes 2 produces "2 elements in map".
    return fail(
        m::invalid_length(c_->entries().size(), n == 1 ? "1 element in map" : std::to_string(n) + " elements in map"));
  }
  return {};
}

Status ContentSource::read_any(Visitor& v) {
  switch (c_->kind()) {
    case Content::Kind::unit: return v.visit_unit();
    case Content::Kind::boolean: return v.visit_bool(c_->as_bool());
    case Content::Kind::u64: return v.visit_u64(c_->as_u64());
    case Content::Kind::i64: return v.visit_i64(c_->as_i64());
    case Content::Kind::f64: return v.visit_f64(c_->as_f64(), c_->text());
    case Content::Kind::other_number: return v.visit_other_number(c_->text());
    case Content::Kind::string: {
      std::string s = c_->text();
      return v.visit_string(std::move(s));
    }
    case Content::Kind::seq: return visit_items(v);
    case Content::Kind::map: return visit_entries(v);
  }
  return {};
}

Status ContentSource::read_bool(bool& out) {
  if (c_->kind() == Content::Kind::boolean) {
    out = c_->as_bool();
    return {};
  }
  return fail(m::invalid_type(found_of(*c_), "a boolean"));
}

Status ContentSource::read_string(std::string& out, std::string_view expected) {
  if (c_->kind() == Content::Kind::string) {
    out = c_->text();
    return {};
  }
  return fail(m::invalid_type(found_of(*c_), expected));
}

// Works from the kind already stored, with no conversion from a double: 1.0 held as f64 is a type
// error even though its value is whole. Both integer kinds are accepted and range-checked.
Status ContentSource::read_unsigned(Width w, std::uint64_t& out) {
  switch (c_->kind()) {
    case Content::Kind::u64: return check_unsigned(w, c_->as_u64(), out);
    case Content::Kind::i64: return check_unsigned_from_signed(w, c_->as_i64(), out);
    default: return fail(m::invalid_type(found_of(*c_), width_name(w)));
  }
}

Status ContentSource::read_signed(Width w, std::int64_t& out) {
  switch (c_->kind()) {
    case Content::Kind::u64: return check_signed_from_unsigned(w, c_->as_u64(), out);
    case Content::Kind::i64: return check_signed(w, c_->as_i64(), out);
    default: return fail(m::invalid_type(found_of(*c_), width_name(w)));
  }
}

Status ContentSource::read_f64(double& out) {
  switch (c_->kind()) {
    // Integers convert to the nearest representable double, so above 2^53 digits can be lost:
    // 9007199254740993 becomes 9007199254740992. Other numbers are refused below as a type error.
    case Content::Kind::u64: out = static_cast<double>(c_->as_u64()); return {};
    case Content::Kind::i64: out = static_cast<double>(c_->as_i64()); return {};
    case Content::Kind::f64: out = c_->as_f64(); return {};
    default: return fail(m::invalid_type(found_of(*c_), "f64"));
  }
}

Status ContentSource::read_unit() {
  if (c_->kind() == Content::Kind::unit) return {};
  // An empty map also counts as unit here, which ValueSource::read_unit doesn't allow. It follows
  // that {"a": {}} is accepted by read_unit_enum below.
  if (c_->kind() == Content::Kind::map && c_->entries().empty()) return {};
  return fail(m::invalid_type(found_of(*c_), "unit"));
}

std::expected<bool, Error> ContentSource::read_null() { return c_->kind() == Content::Kind::unit; }

Status ContentSource::read_seq(Visitor& v) {
  if (c_->kind() == Content::Kind::seq) return visit_items(v);
  return fail(m::invalid_type(found_of(*c_), v.expecting()));
}

// Other numbers are let through because visitors can see them as a one-entry map; visit_entries
// makes the distinction.
Status ContentSource::read_map(Visitor& v) {
  if (c_->kind() == Content::Kind::map || c_->kind() == Content::Kind::other_number) {
    return visit_entries(v);
  }
  return fail(m::invalid_type(found_of(*c_), v.expecting()));
}

Status ContentSource::read_struct(Visitor& v) {
  if (c_->kind() == Content::Kind::seq) return visit_items(v);
  // Everything but a sequence is left to read_map, including the type error and the handling of
  // other numbers.
  return read_map(v);
}

Status ContentSource::read_unit_enum(NameVisitor& v) {
  switch (c_->kind()) {
    case Content::Kind::string: return v.name(c_->text());
    case Content::Kind::other_number:
      // Seen as its one-entry object, whose key names no variant and whose value is a string.
      SCRIVANTA_TRY(v.name(kNumberTokenKey));
      // Reached only if the visitor accepts the key; the read still fails, because the entry's
      // value is a string and not unit.
      return fail(m::invalid_type(m::found_string(c_->text()), "unit"));
    case Content::Kind::map: {
      if (c_->entries().size() != 1) {
        return fail(m::invalid_value(m::found_map, "map with a single key"));
      }
      const auto& [key, payload] = c_->entries().front();
      SCRIVANTA_TRY(v.name(key));
      // The payload sits one level below the map, so its source carries the increased depth, as a
      // child from visit_entries would.
      ContentSource p(payload, depth_ + 1);
      return p.read_unit();
    }
    default: return fail(m::invalid_type(found_of(*c_), "string or map"));
  }
}

Status ContentSource::read_identifier(NameVisitor& v) {
  if (c_->kind() == Content::Kind::string) return v.name(c_->text());
  return fail(m::invalid_type(found_of(*c_), "variant identifier"));
}

// Rebuilds the tree through ValueBuilder, which keeps the stored text of doubles and other
// numbers. Containers are depth-checked at each level, unlike the direct copy in read_content.
Status ContentSource::read_value(Value& out) {
  ValueBuilder builder(out);
  return read_any(builder);
}

Status ContentSource::read_content(Content& out) {
  out = *c_;
  return {};
}

}  // namespace detail
}  // namespace scrivanta::protocol::json
