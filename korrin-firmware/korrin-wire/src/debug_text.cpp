#include "scrivanta/korrin_wire/debug_text.hpp"

#include <cstring>

#include <fmt/format.h>

namespace korrin::wire {

namespace {

void quoted(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '"';
  for (std::uint8_t c : bytes) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

void write(std::string& out, const TypeDesc& t, const void* p);

void write_fields(std::string& out, std::string_view name, std::span<const FieldDesc> fields, const void* p) {
  out += name;
  if (fields.empty()) return;
  out += " { ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i].name;
    out += ": ";
    write(out, *fields[i].type, fields[i].get(p));
  }
  out += " }";
}

void write_sequence(std::string& out, const TypeDesc& t, const void* p) {
  std::size_t n = t.sequence->size(p);
  out += '[';
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    write(out, *t.element, t.sequence->at(p, i));
  }
  out += ']';
}

// The nesting is that of the type declarations, which is fixed and shallow.
void write(std::string& out, const TypeDesc& t, const void* p) {
  switch (t.kind) {
    case Kind::Unit: out += "()"; return;
    case Kind::Bool: out += *static_cast<const bool*>(p) ? "true" : "false"; return;
    case Kind::U8: out += fmt::format("{}", *static_cast<const std::uint8_t*>(p)); return;
    case Kind::I8: out += fmt::format("{}", *static_cast<const std::int8_t*>(p)); return;
    case Kind::U16: out += fmt::format("{}", *static_cast<const std::uint16_t*>(p)); return;
    case Kind::I16: out += fmt::format("{}", *static_cast<const std::int16_t*>(p)); return;
    case Kind::U32: out += fmt::format("{}", *static_cast<const std::uint32_t*>(p)); return;
    case Kind::I32: out += fmt::format("{}", *static_cast<const std::int32_t*>(p)); return;
    case Kind::U64: out += fmt::format("{}", *static_cast<const std::uint64_t*>(p)); return;
    case Kind::Option: {
      const void* v = t.option->value(p);
      if (!v) {
        out += "None";
        return;
      }
      out += "Some(";
      write(out, *t.element, v);
      out += ')';
      return;
    }
    case Kind::Array:
    case Kind::BoundedSeq: write_sequence(out, t, p); return;
    case Kind::Bytes: {
      auto bytes = t.text->get(p);
      out += '[';
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{}", bytes[i]);
      }
      out += ']';
      return;
    }
    case Kind::Text: quoted(out, t.text->get(p)); return;
    case Kind::BoundedText:
      if (t.name.empty()) {
        quoted(out, t.text->get(p));
      } else {
        out += t.name;
        out += '(';
        quoted(out, t.text->get(p));
        out += ')';
      }
      return;
    case Kind::Tuple: {
      out += '(';
      for (std::size_t i = 0; i < t.fields.size(); ++i) {
        if (i) out += ", ";
        write(out, *t.fields[i].type, t.fields[i].get(p));
      }
      out += ')';
      return;
    }
    case Kind::Struct: write_fields(out, t.name, t.fields, p); return;
    case Kind::Enum: {
      std::uint32_t index = t.enumeration->index(p);
      if (index >= t.variants.size()) {
        out += fmt::format("{}({})", t.name, index);
        return;
      }
      const VariantDesc& v = t.variants[index];
      const void* content = t.enumeration->content(p);
      switch (v.shape) {
        case VariantShape::Unit: out += v.name; return;
        case VariantShape::Newtype:
          out += v.name;
          out += '(';
          write(out, *v.content->fields[0].type, v.content->fields[0].get(content));
          out += ')';
          return;
        case VariantShape::Struct: write_fields(out, v.name, v.content->fields, content); return;
      }
      return;
    }
  }
}

}  // namespace

std::string debug_text(const TypeDesc& type, const void* value) {
  std::string out;
  write(out, type, value);
  return out;
}

}  // namespace korrin::wire
