// The generic readers and writers behind json/type.hpp: scalars, containers, records, unit
// enumerations and the three kinds of union, and the entry points of each reading path.

#include "scrivanta/protocol/json/type.hpp"

#include "json/lexer.hpp"
#include "json/sources.hpp"
#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::protocol::json {

namespace m = messages;

namespace {

Status fail(Error e) { return std::unexpected(std::move(e)); }

// The cast is unchecked, so the pointer must refer to an object of exactly the T that the calling
// reader or writer was built for.
template <class T>
const T& as(const void* p) {
  return *static_cast<const T*>(p);
}
template <class T>
T& as(void* p) {
  return *static_cast<T*>(p);
}

// ---- Scalars ----

class BoolType final : public Type {
 public:
  std::string expecting() const override { return "a boolean"; }
  Status read(Source& in, void* out) const override { return in.read_bool(as<bool>(out)); }
  void write(TextWriter& out, const void* in) const override { out.boolean(as<bool>(in)); }
  Value to_value(const void* in) const override { return Value(as<bool>(in)); }
  bool is_empty(const void* in) const override { return !as<bool>(in); }
};

// T is the stored type and W the width the source is asked for. The two must agree, as in the
// registry's pairing of uint8_t with Width::u8, because the cast in read does no range check of
// its own.
template <class T, Width W>
class UnsignedType final : public Type {
 public:
  std::string expecting() const override { return std::string(width_name(W)); }
  Status read(Source& in, void* out) const override {
    std::uint64_t u = 0;
    // The number goes into a 64-bit temporary first, so one source call serves each width. If it
    // fails, the macro returns before the assignment and the target keeps its former value.
    SCRIVANTA_TRY(in.read_unsigned(W, u));
    as<T>(out) = static_cast<T>(u);
    return {};
  }
  void write(TextWriter& out, const void* in) const override { out.unsigned_integer(as<T>(in)); }
  Value to_value(const void* in) const override { return Value(static_cast<std::uint64_t>(as<T>(in))); }
};

// Works like UnsignedType but through a signed 64-bit temporary, so negative numbers keep their
// sign. The registry below uses it for 32 and 64 bits.
template <class T, Width W>
class SignedType final : public Type {
 public:
  std::string expecting() const override { return std::string(width_name(W)); }
  Status read(Source& in, void* out) const override {
    std::int64_t i = 0;
    SCRIVANTA_TRY(in.read_signed(W, i));
    as<T>(out) = static_cast<T>(i);
    return {};
  }
  void write(TextWriter& out, const void* in) const override { out.signed_integer(as<T>(in)); }
  Value to_value(const void* in) const override { return Value(static_cast<std::int64_t>(as<T>(in))); }
};

class F64Type final : public Type {
 public:
  std::string expecting() const override { return "f64"; }
  Status read(Source& in, void* out) const override { return in.read_f64(as<double>(out)); }
  void write(TextWriter& out, const void* in) const override { out.floating(as<double>(in)); }
  Value to_value(const void* in) const override { return Value(as<double>(in)); }
};

// Serves both plain strings and path strings, which differ only in the expecting text. That text
// is held as a view, so it must outlive the type; the registry passes string literals.
class StringType final : public Type {
 public:
  explicit StringType(std::string_view expecting) : expecting_(expecting) {}
  std::string expecting() const override { return std::string(expecting_); }
  Status read(Source& in, void* out) const override { return in.read_string(as<std::string>(out), expecting_); }
  void write(TextWriter& out, const void* in) const override { out.string(as<std::string>(in)); }
  Value to_value(const void* in) const override { return Value(as<std::string>(in)); }
  bool is_empty(const void* in) const override { return as<std::string>(in).empty(); }

 private:
  std::string_view expecting_;
};

class ValueType final : public Type {
 public:
  std::string expecting() const override { return "any valid JSON value"; }
  Status read(Source& in, void* out) const override { return in.read_value(as<Value>(out)); }
  void write(TextWriter& out, const void* in) const override { out.value(as<Value>(in)); }
  Value to_value(const void* in) const override { return as<Value>(in); }
  // A JSON null counts as absent as well as empty, so a Value field holding null is left out under
  // Omit::when_absent and Omit::when_empty alike.
  bool is_absent(const void* in) const override { return as<Value>(in).is_null(); }
  bool is_empty(const void* in) const override { return as<Value>(in).is_null(); }
};

class NullType final : public Type {
 public:
  std::string expecting() const override { return "unit"; }
  Status read(Source& in, void*) const override {
    // Null only (buffered content's empty object, which a unit payload accepts, is not null).
    class V final : public Visitor {
     public:
      std::string expecting() const override { return "unit"; }
      Status visit_unit() override { return {}; }
    } visitor;
    // The source picks the callback by what it finds. Only visit_unit is overridden, so every
    // other kind of input gets the Visitor base's own handling.
    return in.read_any(visitor);
  }
  void write(TextWriter& out, const void*) const override { out.null(); }
  Value to_value(const void*) const override { return Value(); }
};

}  // namespace

// ---- Built-in type registry ----

const Type& json_type(TypeTag<bool>) {
  // A function-local static is built once, on first use, and lives until the program exits, so
  // callers may keep the returned reference. The other registry functions follow the same pattern.
  static const BoolType t;
  return t;
}
const Type& json_type(TypeTag<std::uint8_t>) {
  static const UnsignedType<std::uint8_t, Width::u8> t;
  return t;
}
const Type& json_type(TypeTag<std::uint16_t>) {
  static const UnsignedType<std::uint16_t, Width::u16> t;
  return t;
}
const Type& json_type(TypeTag<std::uint32_t>) {
  static const UnsignedType<std::uint32_t, Width::u32> t;
  return t;
}
const Type& json_type(TypeTag<std::uint64_t>) {
  static const UnsignedType<std::uint64_t, Width::u64> t;
  return t;
}
const Type& json_type(TypeTag<std::int32_t>) {
  static const SignedType<std::int32_t, Width::i32> t;
  return t;
}
const Type& json_type(TypeTag<std::int64_t>) {
  static const SignedType<std::int64_t, Width::i64> t;
  return t;
}
const Type& json_type(TypeTag<double>) {
  static const F64Type t;
  return t;
}
const Type& json_type(TypeTag<std::string>) {
  static const StringType t("a string");
  return t;
}
// This is a named function and not another json_type overload because it also reads std::string,
// whose TypeTag already leads to the plain string type.
const Type& path_string_type() {
  static const StringType t("path string");
  return t;
}
const Type& json_type(TypeTag<Value>) {
  static const ValueType t;
  return t;
}
const Type& json_type(TypeTag<std::monostate>) {
  static const NullType t;
  return t;
}

// ---- Optional ----

Status OptionalTypeBase::read(Source& in, void* out) const {
  // When this reports no null, the same source goes on to the inner type, so the check must leave
  // a non-null value unread. A null is settled here and never reaches the inner type, even one
  // that accepts null itself.
  auto null = SCRIVANTA_TRY(in.read_null());
  if (null) {
    reset(out);
    return {};
  }
  // The inner type reads straight into the storage that emplace returns. Nothing is rolled back if
  // that read fails.
  return inner_.read(in, emplace(out));
}

void OptionalTypeBase::write(TextWriter& out, const void* in) const {
  if (const void* v = get(in))
    inner_.write(out, v);
  else
    out.null();
}

Value OptionalTypeBase::to_value(const void* in) const {
  if (const void* v = get(in)) return inner_.to_value(v);
  return Value();
}

// ---- List ----

Status ListTypeBase::read(Source& in, void* out) const {
  // Elements are appended one by one, so old ones must go first or they would stay in front of the
  // new. The clearing comes before the input is looked at, so it happens even when the input turns
  // out not to be a sequence.
  clear(out);
  class V final : public Visitor {
   public:
    V(const ListTypeBase& owner, void* list) : owner_(owner), list_(list) {}
    std::string expecting() const override { return "a sequence"; }
    Status visit_seq(SeqAccess& seq) override {
      for (;;) {
        // A null pointer marks the end of the sequence, while a failure leaves through the macro.
        // The two must not be confused, since the first is success.
        auto next = SCRIVANTA_TRY(seq.next());
        if (next == nullptr) return {};
        // The slot is appended before its element is read, so a failing element leaves the earlier
        // elements and its own slot in the list.
        SCRIVANTA_TRY(owner_.element_.read(*next, owner_.append(list_)));
      }
    }

   private:
    const ListTypeBase& owner_;
    void* list_;
  } visitor(*this, out);
  return in.read_seq(visitor);
}

void ListTypeBase::write(TextWriter& out, const void* in) const {
  out.begin_array();
  for (std::size_t i = 0, n = size(in); i < n; ++i) element_.write(out, at(in, i));
  out.end_array();
}

Value ListTypeBase::to_value(const void* in) const {
  Array items;
  items.reserve(size(in));
  for (std::size_t i = 0, n = size(in); i < n; ++i) items.push_back(element_.to_value(at(in, i)));
  return Value(std::move(items));
}

// ---- Map ----

Status MapTypeBase::read(Source& in, void* out) const {
  clear(out);
  class V final : public Visitor {
   public:
    V(const MapTypeBase& owner, void* map) : owner_(owner), map_(map) {}
    std::string expecting() const override { return "a map"; }
    Status visit_map(MapAccess& map) override {
      std::string key;
      for (;;) {
        auto has = SCRIVANTA_TRY(map.next_key(key));
        if (!has) return {};
        auto src = SCRIVANTA_TRY(map.value());
        // The key is moved into the map, which leaves the local string unspecified until next_key
        // fills it again. Nothing here looks for repeated keys; what one does depends on slot.
        SCRIVANTA_TRY(owner_.value_.read(*src, owner_.slot(map_, std::move(key))));
      }
    }

   private:
    const MapTypeBase& owner_;
    void* map_;
  } visitor(*this, out);
  return in.read_map(visitor);
}

void MapTypeBase::write(TextWriter& out, const void* in) const {
  // The callback given to for_each captures nothing and gets its state through a void pointer, so
  // the writer and the value type travel together in this struct.
  struct Ctx {
    TextWriter& out;
    const Type& value;
  } ctx{out, value_};
  out.begin_object();
  for_each(
      in,
      [](void* c, const std::string& key, const void* value) {
        auto& x = *static_cast<Ctx*>(c);
        x.out.key(key);
        x.value.write(x.out, value);
      },
      &ctx);
  out.end_object();
}

Value MapTypeBase::to_value(const void* in) const {
  struct Ctx {
    Members members;
    const Type& value;
  } ctx{{}, value_};
  for_each(
      in,
      [](void* c, const std::string& key, const void* value) {
        auto& x = *static_cast<Ctx*>(c);
        x.members.push_back(Member{key, x.value.to_value(value)});
      },
      &ctx);
  return Value(Object::from_members(std::move(ctx.members)));
}

// The callback clears the flag for an entry it is given; a map with no entries never calls it, and
// the flag stays true.
bool MapTypeBase::is_empty(const void* in) const {
  bool empty = true;
  for_each(
      in, [](void* c, const std::string&, const void*) { *static_cast<bool*>(c) = false; }, &empty);
  return empty;
}

// ---- Record ----

void RecordType::add(Field f) { fields_.push_back(std::move(f)); }

// Decides whether a member is left out of the output. Both write_members and add_members ask it,
// so the text form and the Value form drop the same fields. The const_cast is there because access
// takes a mutable pointer; the member is only read.
bool RecordType::omitted(const Field& f, const void* in) const {
  const void* member = f.access(const_cast<void*>(in), f.member);
  switch (f.omit) {
    case Omit::never: return false;
    case Omit::when_absent: return f.type->is_absent(member);
    // The two cases share a test because BoolType treats false as empty. A bool field marked
    // when_false is therefore left out when false and written when true.
    case Omit::when_empty:
    case Omit::when_false: return f.type->is_empty(member);
  }
  // Reached when omit holds a value the switch does not handle; the field is then written.
  return false;
}

// Fills a record in place from an object, matched by key, or from an array, matched by position.
// Fields read before an error keep their new values, so a caller must not rely on the target after
// a failure.
class RecordVisitor final : public Visitor {
 public:
  RecordVisitor(const RecordType& r, void* out) : r_(r), out_(out) {}
  std::string expecting() const override { return r_.expecting_; }

  Status visit_map(MapAccess& map) override {
    const auto& fields = r_.fields_;
    // One flag per field, in declaration order. It catches repeated keys during the loop and shows
    // afterwards which fields never came.
    std::vector<bool> seen(fields.size(), false);
    std::string key;
    for (;;) {
      auto has = SCRIVANTA_TRY(map.next_key(key));
      if (!has) break;
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != key) ++i;
      // The search ran off the end, so no field has this key. A strict record fails at once and
      // names the keys it knows; otherwise the value still has to be consumed, or the next key
      // would be looked for in the wrong place.
      if (i == fields.size()) {
        if (r_.refuse_unknown_) {
          std::vector<std::string_view> keys;
          for (const auto& f : fields) keys.push_back(f.key);
          return fail(m::unknown_field(key, keys));
        }
        auto src = SCRIVANTA_TRY(map.value());
        SCRIVANTA_TRY(src->skip());
        continue;
      }
      // Checked before the value is read, so a second occurrence cannot overwrite the first.
      // Repeats of unknown keys are not tracked.
      if (seen[i]) return fail(m::duplicate_field(key));
      auto src = SCRIVANTA_TRY(map.value());
      const auto& f = fields[i];
      SCRIVANTA_TRY(f.type->read(*src, f.access(out_, f.member)));
      seen[i] = true;
    }
    // Settles the fields that never came. A defaulted one keeps whatever the target already holds,
    // so the caller must pass an object with its defaults in place. One whose type allows absence
    // is set absent, and the first remaining one in declaration order is reported as missing.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen[i]) continue;
      const auto& f = fields[i];
      if (f.presence == Presence::defaulted) continue;
      if (f.type->absent_when_missing()) {
        f.type->set_absent(f.access(out_, f.member));
        continue;
      }
      return fail(m::missing_field(f.key));
    }
    return {};
  }

  // Element i belongs to field i, so the declaration order of fields is part of the array form. If
  // the array ends early, only defaulted fields may be lacking; absent_when_missing is not
  // consulted here as it is for objects. Three required fields given two elements fail at i = 2,
  // which is reported as the length.
  Status visit_seq(SeqAccess& seq) override {
    const auto& fields = r_.fields_;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto& f = fields[i];
      auto next = SCRIVANTA_TRY(seq.next());
      if (next == nullptr) {
        if (f.presence == Presence::defaulted) continue;
        return fail(m::invalid_length(i, m::with_elements(r_.expecting_, fields.size())));
      }
      SCRIVANTA_TRY(f.type->read(*next, f.access(out_, f.member)));
    }
    return {};
  }

 private:
  const RecordType& r_;
  void* out_;
};

Status RecordType::read(Source& in, void* out) const {
  RecordVisitor visitor(*this, out);
  return in.read_struct(visitor);
}

// Writes the members without braces, so that an internally tagged union can put them in its own
// object next to the tag. The caller must have an object open.
void RecordType::write_members(TextWriter& out, const void* in) const {
  for (const auto& f : fields_) {
    if (omitted(f, in)) continue;
    out.key(f.key);
    f.type->write(out, f.access(const_cast<void*>(in), f.member));
  }
}

void RecordType::add_members(Members& out, const void* in) const {
  for (const auto& f : fields_) {
    if (omitted(f, in)) continue;
    out.push_back(Member{f.key, f.type->to_value(f.access(const_cast<void*>(in), f.member))});
  }
}

void RecordType::write(TextWriter& out, const void* in) const {
  out.begin_object();
  write_members(out, in);
  out.end_object();
}

Value RecordType::to_value(const void* in) const {
  Members members;
  members.reserve(fields_.size());
  add_members(members, in);
  return Value(Object::from_members(std::move(members)));
}

// ---- Unit enumerations ----

std::optional<std::size_t> EnumTypeBase::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return i;
  }
  return std::nullopt;
}

Status EnumTypeBase::read(Source& in, void* out) const {
  class V final : public NameVisitor {
   public:
    V(const EnumTypeBase& e, void* out) : e_(e), out_(out) {}
    Status name(std::string_view name) override {
      auto i = e_.index_of(name);
      if (!i) return fail(m::unknown_variant(name, e_.names()));
      e_.set(out_, *i);
      return {};
    }

   private:
    const EnumTypeBase& e_;
    void* out_;
  } visitor(*this, out);
  return in.read_unit_enum(visitor);
}

void EnumTypeBase::write(TextWriter& out, const void* in) const { out.string(name_at(get(in))); }

Value EnumTypeBase::to_value(const void* in) const { return Value(name_at(get(in))); }

// ---- Unions ----

const UnionTypeBase::Alternative* UnionTypeBase::active(const void* u) const {
  for (const auto& a : alternatives_) {
    if (a.get(u) != nullptr) return &a;
  }
  return nullptr;
}

std::optional<std::size_t> UnionTypeBase::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < alternatives_.size(); ++i) {
    if (alternatives_[i].name == name) return i;
  }
  return std::nullopt;
}

Error UnionTypeBase::unknown_variant(std::string_view name) const {
  std::vector<std::string_view> names;
  for (const auto& a : alternatives_) names.push_back(a.name);
  return m::unknown_variant(name, names);
}

namespace {

// Picks a union's variant by its tag name.
class TagVisitor final : public NameVisitor {
 public:
  explicit TagVisitor(const UnionTypeBase& u) : u_(u) {}
  Status name(std::string_view name) override {
    index = u_.index_of(name);
    if (!index) return fail(u_.unknown_variant(name));
    return {};
  }
  std::optional<std::size_t> index;

 private:
  const UnionTypeBase& u_;
};

// Reads a variant's members from buffered content.
Status read_variant_members(const UnionTypeBase::Alternative& alt, const Content& rest, void* out) {
  // Emplacing selects the alternative, so it is done even when there is no payload to read.
  void* payload = alt.emplace(out);
  if (alt.payload == nullptr) {
    // An alternative without payload ignores leftover object members but refuses leftover array
    // elements. With a tag named a, the array ["a", 1] leaves one item and fails with length 1,
    // while ["a"] is accepted.
    if (rest.kind() == Content::Kind::seq && !rest.items().empty()) {
      return fail(m::invalid_length(rest.items().size(), m::elements_in_sequence(0)));
    }
    return {};
  }
  detail::ContentSource source(rest);
  return alt.payload->read(source, payload);
}

// A record streams its members directly. Another payload is turned into a Value first and its
// object members are copied out; if that value is not an object, no members are added.
void write_payload_members(TextWriter& out, const Type& payload, const void* p) {
  if (auto* record = dynamic_cast<const RecordType*>(&payload)) {
    record->write_members(out, p);
    return;
  }
  Value v = payload.to_value(p);
  if (const Object* o = v.as_object()) {
    for (const Member& member : *o) {
      out.key(member.key);
      out.value(member.value);
    }
  }
}

}  // namespace

// The tag may stand anywhere in the object, and the payload type is unknown until it is found, so
// the other members are buffered first and replayed afterwards. The target is not touched before
// the variant is known.
Status InternallyTaggedBase::read(Source& in, void* out) const {
  class V final : public Visitor {
   public:
    V(const InternallyTaggedBase& u) : u_(u), tag_(u) {}
    std::string expecting() const override { return u_.expecting(); }
    Status visit_map(MapAccess& map) override {
      std::vector<Content::Entry> entries;
      bool has_tag = false;
      std::string key;
      for (;;) {
        auto has = SCRIVANTA_TRY(map.next_key(key));
        if (!has) break;
        // Tested before the value is fetched, so a second tag cannot replace the first. Other
        // repeated keys are buffered as they come and left to the payload's reader.
        if (key == u_.tag_ && has_tag) return fail(m::duplicate_field(u_.tag_));
        auto src = SCRIVANTA_TRY(map.value());
        if (key == u_.tag_) {
          SCRIVANTA_TRY(src->read_identifier(tag_));
          has_tag = true;
          continue;
        }
        Content value;
        SCRIVANTA_TRY(src->read_content(value));
        entries.emplace_back(std::move(key), std::move(value));
      }
      if (!has_tag) return fail(m::missing_field(u_.tag_));
      rest = Content::map(std::move(entries));
      return {};
    }
    // In the array form the first element is the tag and the others are the payload by position:
    // ["a", 1, 2] selects a and leaves [1, 2] to be read.
    Status visit_seq(SeqAccess& seq) override {
      auto first = SCRIVANTA_TRY(seq.next());
      if (first == nullptr) return fail(m::missing_field(u_.tag_));
      SCRIVANTA_TRY(first->read_identifier(tag_));
      std::vector<Content> items;
      for (;;) {
        auto next = SCRIVANTA_TRY(seq.next());
        if (next == nullptr) break;
        Content item;
        SCRIVANTA_TRY(next->read_content(item));
        items.push_back(std::move(item));
      }
      rest = Content::seq(std::move(items));
      return {};
    }

    const InternallyTaggedBase& u_;
    TagVisitor tag_;
    Content rest;
  } visitor(*this);
  SCRIVANTA_TRY(in.read_any(visitor));
  // Both visit methods succeed only after the tag has been read, so the index is set when it is
  // dereferenced here.
  return read_variant_members(alternatives_[*visitor.tag_.index], visitor.rest, out);
}

// The tag is written before the payload's members. A union with no active alternative comes out as
// an empty object.
void InternallyTaggedBase::write(TextWriter& out, const void* in) const {
  const Alternative* alt = active(in);
  out.begin_object();
  if (alt) {
    out.key(tag_);
    out.string(alt->name);
    if (alt->payload) write_payload_members(out, *alt->payload, alt->get(in));
  }
  out.end_object();
}

Value InternallyTaggedBase::to_value(const void* in) const {
  const Alternative* alt = active(in);
  Members members;
  if (alt) {
    members.push_back(Member{tag_, Value(alt->name)});
    if (alt->payload) {
      // A record adds its members straight to the list, which avoids building an object just to
      // take it apart again.
      if (auto* record = dynamic_cast<const RecordType*>(alt->payload)) {
        record->add_members(members, alt->get(in));
      } else if (Value v = alt->payload->to_value(alt->get(in)); v.is_object()) {
        for (const Member& member : *v.as_object()) members.push_back(member);
      }
    }
  }
  return Value(Object::from_members(std::move(members)));
}

// When the tag comes before the content, the payload is read directly from the input. Only content
// that precedes its tag is buffered, since its type is not yet known.
Status AdjacentlyTaggedBase::read(Source& in, void* out) const {
  class V final : public Visitor {
   public:
    V(const AdjacentlyTaggedBase& u, void* out) : u_(u), out_(out), tag_(u) {}
    std::string expecting() const override { return u_.expecting(); }

    // 0: the object has ended; 1: the tag key; 2: the content key. Other keys are skipped.
    std::expected<int, Error> next_relevant(MapAccess& map) {
      // Returns 1 or 2 with the key consumed but its value still pending, so the caller must fetch
      // that value before asking for another key.
      std::string key;
      for (;;) {
        auto has = SCRIVANTA_TRY(map.next_key(key));
        if (!has) return 0;
        if (key == u_.tag_) return 1;
        if (key == u_.content_) return 2;
        auto src = SCRIVANTA_TRY(map.value());
        SCRIVANTA_TRY(src->skip());
      }
    }

    // Needs tag_.index to be set, so each path reads the tag first. An alternative without payload
    // still reads its content, which must then pass as a unit.
    Status read_payload(Source& src) {
      const Alternative& alt = u_.alternatives_[*tag_.index];
      void* p = alt.emplace(out_);
      if (alt.payload == nullptr) return src.read_unit();
      return alt.payload->read(src, p);
    }

    Status read_tag(MapAccess& map) {
      auto src = SCRIVANTA_TRY(map.value());
      return src->read_unit_enum(tag_);
    }

    // Called once tag and content have both been read, so finding either key again is a duplicate.
    // It also runs through the remaining unknown members to the end of the object.
    Status no_more(MapAccess& map) {
      auto k = SCRIVANTA_TRY(next_relevant(map));
      if (k == 1) return fail(m::duplicate_field(u_.tag_));
      if (k == 2) return fail(m::duplicate_field(u_.content_));
      return {};
    }

    Status visit_map(MapAccess& map) override {
      auto k1 = SCRIVANTA_TRY(next_relevant(map));
      if (k1 == 0) return fail(m::missing_field(u_.tag_));
      if (k1 == 1) {
        SCRIVANTA_TRY(read_tag(map));
        auto k2 = SCRIVANTA_TRY(next_relevant(map));
        if (k2 == 1) return fail(m::duplicate_field(u_.tag_));
        // The object ended after the tag alone, which is enough only for an alternative without
        // payload. That one still has to be emplaced to become the active one.
        if (k2 == 0) {
          const Alternative& alt = u_.alternatives_[*tag_.index];
          if (alt.payload != nullptr) return fail(m::missing_field(u_.content_));
          alt.emplace(out_);
          return {};
        }
        auto src = SCRIVANTA_TRY(map.value());
        SCRIVANTA_TRY(read_payload(*src));
        return no_more(map);
      }
      // The content came first: hold it until the tag is known.
      auto src = SCRIVANTA_TRY(map.value());
      Content held;
      SCRIVANTA_TRY(src->read_content(held));
      auto k2 = SCRIVANTA_TRY(next_relevant(map));
      if (k2 == 0) return fail(m::missing_field(u_.tag_));
      if (k2 == 2) return fail(m::duplicate_field(u_.content_));
      // With the end and a second content key ruled out, the pending key can only be the tag.
      SCRIVANTA_TRY(read_tag(map));
      detail::ContentSource content(held);
      SCRIVANTA_TRY(read_payload(content));
      return no_more(map);
    }

    // The array form is the tag followed by the content, and both are required even when the
    // alternative has no payload: ["a"] fails with length 1.
    Status visit_seq(SeqAccess& seq) override {
      auto first = SCRIVANTA_TRY(seq.next());
      if (first == nullptr) return fail(m::invalid_length(0, expecting()));
      SCRIVANTA_TRY(first->read_identifier(tag_));
      auto second = SCRIVANTA_TRY(seq.next());
      if (second == nullptr) return fail(m::invalid_length(1, expecting()));
      return read_payload(*second);
    }

   private:
    const AdjacentlyTaggedBase& u_;
    void* out_;
    TagVisitor tag_;
  } visitor(*this, out);
  return in.read_struct(visitor);
}

void AdjacentlyTaggedBase::write(TextWriter& out, const void* in) const {
  const Alternative* alt = active(in);
  out.begin_object();
  if (alt) {
    out.key(tag_);
    out.string(alt->name);
    if (alt->payload) {
      out.key(content_);
      alt->payload->write(out, alt->get(in));
    }
  }
  out.end_object();
}

Value AdjacentlyTaggedBase::to_value(const void* in) const {
  const Alternative* alt = active(in);
  Value v = Value::empty_object();
  if (alt) {
    v.set(tag_, Value(alt->name));
    if (alt->payload) v.set(content_, alt->payload->to_value(alt->get(in)));
  }
  return v;
}

// Tries the alternatives in order and keeps the first that reads without error, so their order
// matters: one that accepts any value hides those after it. The input is buffered once because
// each attempt needs to start from its beginning.
Status UntaggedBase::read(Source& in, void* out) const {
  Content buffered;
  SCRIVANTA_TRY(in.read_content(buffered));
  for (const auto& alt : alternatives_) {
    // Each attempt fills a fresh object, so what a failed one has half read never reaches the
    // target.
    void* trial = make_();
    void* p = alt.emplace(trial);
    detail::ContentSource source(buffered);
    Status s = alt.payload ? alt.payload->read(source, p)
                           : (buffered.kind() == Content::Kind::unit
                                  ? Status{}
                                  : fail(m::invalid_type(detail::found_of(buffered), "unit")));
    // The result must be moved out before the trial is destroyed, and the return waits until after
    // that, so the trial is released on success and failure alike.
    if (s) move_(out, trial);
    destroy_(trial);
    if (s) return {};
  }
  // The errors of the single attempts are dropped; the caller learns only that none matched.
  return fail(m::custom("data did not match any variant of untagged enum " + name_));
}

void UntaggedBase::write(TextWriter& out, const void* in) const {
  // An alternative without payload is written as null, which is also the input that read accepts
  // for it. A union with no active alternative gives null too.
  const Alternative* alt = active(in);
  if (alt && alt->payload)
    alt->payload->write(out, alt->get(in));
  else
    out.null();
}

Value UntaggedBase::to_value(const void* in) const {
  const Alternative* alt = active(in);
  if (alt && alt->payload) return alt->payload->to_value(alt->get(in));
  return Value();
}

// ---- Entry points ----

Status read_from_value(const Type& type, const Value& in, void* out) {
  detail::ValueSource source(in);
  return type.read(source, out);
}

Status read_from_content(const Type& type, const Content& in, void* out) {
  detail::ContentSource source(in);
  return type.read(source, out);
}

// Reads one value and then checks the end of the text. That check runs after the target has been
// filled, so an error from it does not mean the target is unchanged.
Status read_from_text(const Type& type, std::string_view text, void* out) {
  detail::Lexer lexer(text);
  detail::TextSource source(lexer);
  if (auto s = type.read(source, out); !s) {
    // Errors found after the text was buffered (a union's members) point at the value's end.
    lexer.fix(s.error());
    return s;
  }
  return source.end();
}

Content buffer_value(const Value& v) {
  Content out;
  detail::ValueSource source(v);
  (void)source.read_content(out);
  return out;
}

// Keeps the parsed text as Content, which read_from_content can later read into a type. The end of
// the text is checked first, so no buffer is returned if that check fails.
std::expected<Content, Error> buffer_text(std::string_view text) {
  detail::Lexer lexer(text);
  detail::TextSource source(lexer);
  Content out;
  SCRIVANTA_TRY(source.read_content(out));
  SCRIVANTA_TRY(source.end());
  return out;
}

}  // namespace scrivanta::protocol::json
