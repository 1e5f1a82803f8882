#include "scrivanta/korrin_wire/json_request.hpp"

#include <optional>
#include <string>
#include <vector>

#include "scrivanta/korrin_wire/endpoint_types.hpp"
#include "scrivanta/korrin_wire/json_response.hpp"
#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace korrin::wire {

namespace json = scrivanta::protocol::json;
namespace m = json::messages;

namespace {

// Syntax messages of the JSON source that this reader looks at or gives itself.
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofPrefix = "EOF while";
constexpr std::string_view kTrailingCharacters = "trailing characters";

JsonStatus fail(json::Error e) { return std::unexpected(std::move(e)); }

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t decimal_digits(std::uint64_t u) {
  std::size_t n = 1;
  while (u >= 10) {
    u /= 10;
    ++n;
  }
  return n;
}

// Reads the described types from a JSON source.
//
// The streaming source reports an error where it finds it; an error this reader finds itself
// after the source has taken a token (a number out of range, an unknown variant, an enum given
// as a number) must point where the token lies. The source has no "where am I" query, so when
// the payload text is known the reader asks it for the next byte in a way that takes nothing
// (reading a boolean where a separator or a bracket stands fails without consuming it) and
// works the position out from the text. Without the text, errors keep the source's position.
class Walker {
 public:
  explicit Walker(const std::string_view* text) : text_(text) {}

  JsonStatus value(json::Source& in, const TypeDesc& t, void* p);
  JsonStatus structure(json::Source& in, std::span<const FieldDesc> fields, const std::string& expecting, void* p);

 private:
  JsonStatus enumeration(json::Source& in, const TypeDesc& t, void* p);
  JsonStatus sequence(json::Source& in, const TypeDesc& t, void* p);
  JsonStatus borrowed(json::Source& in, const TypeDesc& t, void* p);
  std::optional<std::span<const std::uint8_t>> raw_string(json::Source& in, std::size_t decoded_size) const;
  JsonStatus small_signed(json::Source& in, const TypeDesc& t, void* p, std::int64_t lo, std::int64_t hi);
  JsonStatus surplus(json::SeqAccess& seq) const;
  JsonStatus close_variant(json::MapAccess& map) const;
  json::Error token_error(json::Source& in, std::size_t token_length) const;
  json::Error bracket_error(json::Source& in, json::SeqAccess& seq) const;

  // Position arithmetic on the payload text, counted as the source counts: the line is 1 + the
  // line feeds before the point, the column the bytes since the last line feed.
  std::size_t size() const { return text_->size(); }
  json::Error at_index(std::size_t index, std::string_view message) const;
  json::Error at_byte(std::size_t byte, std::string_view message) const { return at_index(byte + 1, message); }
  std::size_t index_of(const json::Error& e) const;
  // The byte an error of the source points at (size() at the end of the text).
  std::size_t pointed_byte(const json::Error& e) const;
  std::optional<std::size_t> next_byte(json::Source& in) const;
  std::size_t before_ws(std::size_t index) const {
    while (index > 0 && is_ws((*text_)[index - 1])) --index;
    return index;
  }
  void place_at_cursor(json::Source& in, json::Error& e) const;

  const std::string_view* text_;
};

json::Error Walker::at_index(std::size_t index, std::string_view message) const {
  std::size_t line = 1, column = 0;
  for (std::size_t k = 0; k < index && k < size(); ++k) {
    if ((*text_)[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return json::Error(std::string(message), line, column);
}

std::size_t Walker::index_of(const json::Error& e) const {
  std::size_t start = 0;
  for (std::size_t line = 1; line < e.line() && start < size(); ++start) {
    if ((*text_)[start] == '\n') ++line;
  }
  std::size_t index = start + e.column();
  return index < size() ? index : size();
}

std::size_t Walker::pointed_byte(const json::Error& e) const {
  if (e.message().starts_with(kEofPrefix)) return size();
  std::size_t index = index_of(e);
  return index > 0 ? index - 1 : 0;
}

std::optional<std::size_t> Walker::next_byte(json::Source& in) const {
  bool ignored = false;
  auto s = in.read_bool(ignored);
  if (s || !s.error().has_position()) return std::nullopt;
  const std::string& msg = s.error().message();
  if (msg == kEofValue) return size();
  if (msg == kExpectedValue) return pointed_byte(s.error());
  // A bracket is reported, untaken, at the cursor before it.
  if (msg.starts_with("invalid type: sequence") || msg.starts_with("invalid type: map")) return index_of(s.error());
  return std::nullopt;
}

void Walker::place_at_cursor(json::Source& in, json::Error& e) const {
  if (!text_ || e.has_position()) return;
  if (auto next = next_byte(in)) {
    json::Error placed = at_index(before_ws(*next), "");
    e.set_position(placed.line(), placed.column());
  }
}

JsonStatus Walker::small_signed(json::Source& in, const TypeDesc& t, void* p, std::int64_t lo, std::int64_t hi) {
  const std::string phrase = expected_phrase(t);
  std::int64_t v = 0;
  if (auto s = in.read_signed(json::Width::i64, v); !s) {
    // The source names the width it read with; the message must name the field's own.
    constexpr std::string_view wide = ", expected i64";
    const std::string& msg = s.error().message();
    if (!msg.ends_with(wide)) return s;
    json::Error renamed(msg.substr(0, msg.size() - wide.size()) + ", expected " + phrase, s.error().line(),
                        s.error().column());
    return fail(std::move(renamed));
  }
  if (v < lo || v > hi) {
    json::Error e = m::invalid_value(m::found_signed(v), phrase);
    place_at_cursor(in, e);
    return fail(std::move(e));
  }
  if (t.kind == Kind::I8)
    *static_cast<std::int8_t*>(p) = static_cast<std::int8_t>(v);
  else
    *static_cast<std::int16_t*>(p) = static_cast<std::int16_t>(v);
  return {};
}

template <class T>
JsonStatus read_unsigned(json::Source& in, json::Width w, void* p) {
  std::uint64_t v = 0;
  if (auto s = in.read_unsigned(w, v); !s) return s;
  *static_cast<T*>(p) = static_cast<T>(v);
  return {};
}

// Refuses the kinds that only exist as views into a binary payload.
class Refuse final : public json::Visitor {
 public:
  explicit Refuse(std::string expecting) : expecting_(std::move(expecting)) {}
  std::string expecting() const override { return expecting_; }

 private:
  std::string expecting_;
};

// The nesting of the walk follows the type declarations (no type contains itself), and every
// object or array it enters takes one from the source's nesting budget; values it does not read
// are passed over by the source's iterative skip.
JsonStatus Walker::value(json::Source& in, const TypeDesc& t, void* p) {
  switch (t.kind) {
    case Kind::Unit: return in.read_unit();
    case Kind::Bool: return in.read_bool(*static_cast<bool*>(p));
    case Kind::U8: return read_unsigned<std::uint8_t>(in, json::Width::u8, p);
    case Kind::U16: return read_unsigned<std::uint16_t>(in, json::Width::u16, p);
    case Kind::U32: return read_unsigned<std::uint32_t>(in, json::Width::u32, p);
    case Kind::U64: return read_unsigned<std::uint64_t>(in, json::Width::u64, p);
    case Kind::I8: return small_signed(in, t, p, -128, 127);
    case Kind::I16: return small_signed(in, t, p, -32768, 32767);
    case Kind::I32: {
      std::int64_t v = 0;
      if (auto s = in.read_signed(json::Width::i32, v); !s) return s;
      *static_cast<std::int32_t*>(p) = static_cast<std::int32_t>(v);
      return {};
    }
    case Kind::Option: {
      auto null = in.read_null();
      if (!null) return fail(std::move(null.error()));
      if (*null) {
        t.option->reset(p);
        return {};
      }
      return value(in, *t.element, t.option->emplace(p));
    }
    case Kind::Array:
    case Kind::Tuple:
    case Kind::BoundedSeq: return sequence(in, t, p);
    case Kind::BoundedText: {
      const std::string phrase = expected_phrase(t);
      std::string s;
      if (auto r = in.read_string(s, phrase); !r) return r;
      if (s.size() > t.count) {
        json::Error e = m::invalid_length(s.size(), phrase);
        place_at_cursor(in, e);
        return fail(std::move(e));
      }
      t.text->set(p, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
      return {};
    }
    case Kind::Text:
    case Kind::Bytes: return borrowed(in, t, p);
    case Kind::Struct:
      if (t.unit_struct) return in.read_unit();
      return structure(in, t.fields, "struct " + std::string(t.name), p);
    case Kind::Enum: return enumeration(in, t, p);
  }
  return fail(json::Error("type cannot be read from JSON"));
}

JsonStatus Walker::surplus(json::SeqAccess& seq) const {
  // The source reports a missing separator, or the end right after a comma, its own way; past
  // the last element both mean the array goes on, so they read as surplus.
  auto as_surplus = [](json::Error e) {
    if (e.message() == kListCommaOrEnd || e.message() == kEofValue) {
      return json::Error(std::string(kTrailingCharacters), e.line(), e.column());
    }
    return e;
  };
  auto first = seq.next();
  if (!first) return fail(as_surplus(std::move(first.error())));
  if (*first == nullptr) return {};
  // An element is there; asking again reports it, untaken, where it begins.
  auto second = seq.next();
  if (!second) return fail(as_surplus(std::move(second.error())));
  // Only after an opening comma ("[," of a struct without fields): what follows is surplus too.
  auto third = seq.next();
  if (!third) return fail(as_surplus(std::move(third.error())));
  return fail(json::Error(std::string(kTrailingCharacters)));
}

JsonStatus Walker::sequence(json::Source& in, const TypeDesc& t, void* p) {
  class V final : public json::Visitor {
   public:
    V(Walker& w, const TypeDesc& t, void* p) : w_(w), t_(t), p_(p), phrase_(expected_phrase(t)) {}
    std::string expecting() const override { return phrase_; }
    JsonStatus visit_seq(json::SeqAccess& seq) override {
      if (t_.kind == Kind::BoundedSeq) return bounded(seq);
      const std::size_t n = t_.kind == Kind::Tuple ? t_.fields.size() : t_.count;
      for (std::size_t i = 0; i < n; ++i) {
        auto next = seq.next();
        if (!next) return fail(std::move(next.error()));
        if (*next == nullptr) return fail(m::invalid_length(i, phrase_));
        const TypeDesc& element = t_.kind == Kind::Tuple ? *t_.fields[i].type : *t_.element;
        void* slot = t_.kind == Kind::Tuple ? t_.fields[i].get_mut(p_) : t_.sequence->at_mut(p_, i);
        if (auto s = w_.value(**next, element, slot); !s) return s;
      }
      return w_.surplus(seq);
    }

   private:
    JsonStatus bounded(json::SeqAccess& seq) {
      t_.sequence->resize(p_, 0);
      for (std::size_t i = 0;; ++i) {
        auto next = seq.next();
        if (!next) return fail(std::move(next.error()));
        if (*next == nullptr) return {};
        if (i == t_.count) {
          return fail(m::invalid_length(i + 1, "at most " + std::to_string(t_.count) + " elements"));
        }
        t_.sequence->resize(p_, i + 1);
        if (auto s = w_.value(**next, *t_.element, t_.sequence->at_mut(p_, i)); !s) return s;
      }
    }

    Walker& w_;
    const TypeDesc& t_;
    void* p_;
    std::string phrase_;
  } visitor(*this, t, p);
  return in.read_seq(visitor);
}

// The text and byte fields are views into the payload text: a JSON string is taken as its bytes
// stand between the quotes, never decoded, so a string holding an escape sequence has no such
// view and is refused like any other value.
JsonStatus Walker::borrowed(json::Source& in, const TypeDesc& t, void* p) {
  class V final : public json::Visitor {
   public:
    V(Walker& w, json::Source& in, const TypeDesc& t, void* p) : w_(w), in_(in), t_(t), p_(p) {}
    std::string expecting() const override { return expected_phrase(t_); }
    JsonStatus visit_string(std::string&& s) override {
      auto raw = w_.raw_string(in_, s.size());
      if (!raw) {
        json::Error e = m::invalid_type(m::found_string(s), expected_phrase(t_));
        w_.place_at_cursor(in_, e);
        return fail(std::move(e));
      }
      t_.text->set(p_, *raw);
      return {};
    }

   private:
    Walker& w_;
    json::Source& in_;
    const TypeDesc& t_;
    void* p_;
  } visitor(*this, in, t, p);
  if (!text_) {
    Refuse refuse(expected_phrase(t));
    return in.read_any(refuse);
  }
  return in.read_any(visitor);
}

// The bytes between the quotes of the string just read, when they are the decoded string itself.
// Every escape is longer than what it stands for, so the string was written without one exactly
// when the `decoded_size` bytes before its closing quote hold no backslash and follow its
// opening quote.
std::optional<std::span<const std::uint8_t>> Walker::raw_string(json::Source& in, std::size_t decoded_size) const {
  auto next = next_byte(in);
  if (!next) return std::nullopt;
  const std::size_t end = before_ws(*next);  // one past the closing quote
  if (end < decoded_size + 2 || end > size()) return std::nullopt;
  const std::string_view text = *text_;
  if (text[end - 1] != '"' || text[end - 2 - decoded_size] != '"') return std::nullopt;
  const std::string_view inside = text.substr(end - 1 - decoded_size, decoded_size);
  if (inside.find('\\') != std::string_view::npos) return std::nullopt;
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(inside.data()), inside.size());
}

JsonStatus Walker::structure(json::Source& in, std::span<const FieldDesc> fields, const std::string& expecting,
                             void* p) {
  class V final : public json::Visitor {
   public:
    V(Walker& w, std::span<const FieldDesc> fields, const std::string& expecting, void* p)
        : w_(w), fields_(fields), expecting_(expecting), p_(p) {}
    std::string expecting() const override { return expecting_; }

    JsonStatus visit_map(json::MapAccess& map) override {
      std::vector<bool> seen(fields_.size(), false);
      std::string key;
      for (;;) {
        auto has = map.next_key(key);
        if (!has) return fail(std::move(has.error()));
        if (!*has) break;
        std::size_t i = 0;
        while (i < fields_.size() && fields_[i].name != key) ++i;
        if (i < fields_.size() && seen[i]) return fail(m::duplicate_field(key));
        auto src = map.value();
        if (!src) return fail(std::move(src.error()));
        if (i == fields_.size()) {
          // Not a member of this type: checked to be JSON and dropped, whatever its depth.
          if (auto s = (*src)->skip(); !s) return s;
          continue;
        }
        if (auto s = w_.value(**src, *fields_[i].type, fields_[i].get_mut(p_)); !s) return s;
        seen[i] = true;
      }
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (seen[i]) continue;
        const FieldDesc& f = fields_[i];
        if (f.type->kind != Kind::Option) return fail(m::missing_field(f.name));
        f.type->option->reset(f.get_mut(p_));
      }
      return {};
    }

    JsonStatus visit_seq(json::SeqAccess& seq) override {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        auto next = seq.next();
        if (!next) return fail(std::move(next.error()));
        if (*next == nullptr) return fail(m::invalid_length(i, m::with_elements(expecting_, fields_.size())));
        if (auto s = w_.value(**next, *fields_[i].type, fields_[i].get_mut(p_)); !s) return s;
      }
      return w_.surplus(seq);
    }

   private:
    Walker& w_;
    std::span<const FieldDesc> fields_;
    const std::string& expecting_;
    void* p_;
  } visitor(*this, fields, expecting, p);
  return in.read_struct(visitor);
}

json::Error Walker::token_error(json::Source& in, std::size_t token_length) const {
  json::Error e{std::string(kExpectedValue)};
  if (!text_) return e;
  auto next = next_byte(in);
  if (!next) return e;
  std::size_t end = before_ws(*next);
  return at_byte(end >= token_length ? end - token_length : 0, kExpectedValue);
}

json::Error Walker::bracket_error(json::Source& in, json::SeqAccess& seq) const {
  json::Error e{std::string(kExpectedValue)};
  if (!text_) return e;
  // The source has taken the '['; the first byte after it (and its white space) shows where it was.
  std::optional<std::size_t> after;
  auto first = seq.next();
  if (!first) {
    after = pointed_byte(first.error());
  } else if (*first == nullptr) {
    after = next_byte(in);
  } else if (auto second = seq.next(); !second && second.error().message() == kListCommaOrEnd) {
    after = pointed_byte(second.error());
  }
  if (!after) return e;
  std::size_t bracket = before_ws(*after);
  return at_byte(bracket > 0 ? bracket - 1 : 0, kExpectedValue);
}

JsonStatus Walker::close_variant(json::MapAccess& map) const {
  if (!text_) {
    std::string key;
    auto more = map.next_key(key);
    if (!more) return fail(std::move(more.error()));
    if (*more) return fail(json::Error(std::string(kExpectedValue)));
    return {};
  }
  // Looking for a colon takes nothing but a colon, so it shows the byte after the content; the
  // colons it does take are found again by walking back from the first byte that is not one.
  std::size_t colons = 0;
  for (;;) {
    auto colon = map.value();
    if (colon) {
      ++colons;
      continue;
    }
    const json::Error& e = colon.error();
    const bool at_end = e.message() != kExpectedColon;
    if (!e.has_position() || (at_end && colons == 0)) return fail(e);  // "EOF while parsing an object"
    std::size_t byte = at_end ? size() : pointed_byte(e);
    if (colons == 0) {
      if (byte < size() && (*text_)[byte] == '}') return {};  // the source takes the brace
      return fail(at_byte(byte, kExpectedValue));
    }
    for (std::size_t k = 0; k < colons; ++k) {
      std::size_t before = before_ws(byte);
      byte = before > 0 ? before - 1 : 0;
    }
    return fail(at_byte(byte, kExpectedValue));
  }
}

JsonStatus Walker::enumeration(json::Source& in, const TypeDesc& t, void* p) {
  class V final : public json::Visitor {
   public:
    V(Walker& w, json::Source& in, const TypeDesc& t, void* p) : w_(w), in_(in), t_(t), p_(p) {}
    std::string expecting() const override { return std::string(kVariantIdentifierPhrase); }

    JsonStatus visit_string(std::string&& name) override {
      auto index = variant_index(t_, name);
      if (!index) return fail(std::move(index.error()));
      switch (t_.variants[*index].shape) {
        case VariantShape::Unit: t_.enumeration->emplace(p_, *index); return {};
        case VariantShape::Newtype: return fail(m::invalid_type("unit variant", "newtype variant"));
        case VariantShape::Struct: return fail(m::invalid_type("unit variant", "struct variant"));
      }
      return {};
    }

    JsonStatus visit_map(json::MapAccess& map) override {
      std::string name;
      auto has = map.next_key(name);
      if (!has) return fail(std::move(has.error()));
      if (!*has) return fail(json::Error(std::string(kExpectedValue)));  // "{}" where a variant is due
      auto index = variant_index(t_, name);
      if (!index) {
        json::Error e = std::move(index.error());
        w_.place_at_cursor(in_, e);
        return fail(std::move(e));
      }
      auto src = map.value();
      if (!src) return fail(std::move(src.error()));
      const VariantDesc& v = t_.variants[*index];
      void* content = t_.enumeration->emplace(p_, *index);
      JsonStatus read;
      switch (v.shape) {
        case VariantShape::Unit: read = (*src)->read_unit(); break;
        case VariantShape::Newtype:
          read = w_.value(**src, *v.content->fields[0].type, v.content->fields[0].get_mut(content));
          break;
        case VariantShape::Struct:
          read = w_.structure(**src, v.content->fields, variant_phrase(t_, *index), content);
          break;
      }
      if (!read) return read;
      return w_.close_variant(map);
    }

    // Anything but a name or an object where a variant is due.
    JsonStatus visit_unit() override { return fail(w_.token_error(in_, 4)); }
    JsonStatus visit_bool(bool b) override { return fail(w_.token_error(in_, b ? 4 : 5)); }
    JsonStatus visit_u64(std::uint64_t u) override { return fail(w_.token_error(in_, decimal_digits(u))); }
    JsonStatus visit_i64(std::int64_t i) override {
      // Only "-0" reaches here as zero.
      std::uint64_t magnitude = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      return fail(w_.token_error(in_, decimal_digits(magnitude) + 1));
    }
    JsonStatus visit_f64(double, std::string_view text) override {
      if (text.empty()) return fail(json::Error(std::string(kExpectedValue)));
      return fail(w_.token_error(in_, text.size()));
    }
    JsonStatus visit_other_number(std::string_view text) override { return fail(w_.token_error(in_, text.size())); }
    JsonStatus visit_seq(json::SeqAccess& seq) override { return fail(w_.bracket_error(in_, seq)); }

   private:
    Walker& w_;
    json::Source& in_;
    const TypeDesc& t_;
    void* p_;
  } visitor(*this, in, t, p);
  return in.read_any(visitor);
}

// The described type as a type of the protocol's JSON engine, so that its text entry point
// (one value, white space around it, nothing after it) reads it.
class DescribedJsonType final : public json::Type {
 public:
  DescribedJsonType(const TypeDesc& type, const std::string_view* text) : type_(type), text_(text) {}
  std::string expecting() const override { return expected_phrase(type_); }
  JsonStatus read(json::Source& in, void* out) const override {
    Walker walker(text_);
    return walker.value(in, type_, out);
  }
  void write(json::TextWriter& out, const void* in) const override {
    auto v = to_json(type_, in);
    if (v)
      out.value(*v);
    else
      out.null();
  }
  json::Value to_value(const void* in) const override {
    auto v = to_json(type_, in);
    return v ? std::move(*v) : json::Value();
  }

 private:
  const TypeDesc& type_;
  const std::string_view* text_;
};

}  // namespace

JsonStatus read_request_json(const TypeDesc& type, std::string_view text, void* out) {
  DescribedJsonType adapter(type, &text);
  return json::read_from_text(adapter, text, out);
}

std::expected<ErasedValue, JsonError> read_request_json(const TypeDesc& type, std::string_view text) {
  if (!type.make) return std::unexpected(JsonError("type has no value to read into"));
  ErasedValue value = type.make();
  if (auto s = read_request_json(type, text, value.get()); !s) return std::unexpected(std::move(s.error()));
  return value;
}

JsonStatus read_json(const TypeDesc& type, json::Source& in, void* out) {
  Walker walker(nullptr);
  return walker.value(in, type, out);
}

const TypeDesc* json_request_type(PrimaryEndpoint endpoint) {
  using E = PrimaryEndpoint;
  switch (endpoint) {
    case E::CapabilityNames:
    case E::KeymapSet:
    case E::KeymapGet:
    case E::KeymapGetAll:
    case E::KeymapDocHash:
    case E::KeymapLayerSet:
    case E::KeymapLayerGet:
    case E::GetLimits:
    case E::OsProfileSet:
    case E::OsProfileGet:
    case E::KeyboardMatrix:
    case E::Led:
    case E::AuxButtonSubscribe:
    case E::KeyMatrixSubscribe:
    case E::HostKindSet:
    case E::BatteryStatus:
    case E::BleOobPairing:
    case E::LinkSlot:
    case E::Timer:
    case E::StorageStats:
    case E::WordTelemetrySubscribe:
    case E::ShippingMode:
    case E::SetPowerState:
    case E::PowerConfig:
    case E::TallyglassGet:
    case E::TallyglassSet:
    case E::VendorSignalSubscribe:
    case E::ActivateTransport:
    case E::BleClearBond:
    case E::BleRssi:
    case E::NrfPower:
    case E::PowerTelemetry:
    case E::DrumColors:
    case E::BleBondStatus:
    case E::BleEnterPairing:
    case E::TransportInfo:
    case E::Charger:
    case E::UsbPd:
    case E::BleRadioStatus:
    case E::HardwareId:
    case E::BuildInfo:
    case E::RollbackInfo:
    case E::WireInfo: return endpoint_types(endpoint).request;
    default: return nullptr;
  }
}

const TypeDesc* json_request_type(MotorEndpoint endpoint) {
  using E = MotorEndpoint;
  switch (endpoint) {
    case E::Display:
    case E::Bench:
    case E::DrumMotion:
    case E::WireInfo:
    case E::MotionOutcome: return endpoint_types(endpoint).request;
    default: return nullptr;
  }
}

}  // namespace korrin::wire
