#include "scrivanta/korrin_wire/debug_text.hpp"

#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "scrivanta/protocol/utf8_debug.hpp"

namespace korrin::wire {

namespace {

void quoted(std::string& out, std::span<const std::uint8_t> bytes) {
  out += scrivanta::protocol::debug_quoted({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// The compact form puts a value's parts on one line; the expanded form puts each part on a line of
// its own, indented four spaces deeper than its container and followed by a comma, and the closing
// bracket on a line at the container's depth.
struct Layout {
  bool expanded = false;
  std::size_t depth = 0;
};

void write(std::string& out, const TypeDesc& t, const void* p, Layout layout);

// Writes `open`, the `count` parts that `part` writes, and `close`: "Name { a: 1, b: 2 }" or its
// expanded form. A container without parts is written as `open` and `close` side by side.
template <class Part>
void write_parts(std::string& out, std::string_view open, std::string_view close, std::size_t count, Layout layout,
                 Part part) {
  if (!layout.expanded) {
    out += open;
    for (std::size_t i = 0; i < count; ++i) {
      if (i) out += ", ";
      part(i, layout);
    }
    out += close;
    return;
  }
  // The expanded brackets carry no inner padding: "Name {" and "}".
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  std::string_view opening = open;
  while (!opening.empty() && opening.back() == ' ') opening.remove_suffix(1);
  out += opening;
  if (count == 0) {
    out += trim(close);
    return;
  }
  Layout inner{true, layout.depth + 1};
  for (std::size_t i = 0; i < count; ++i) {
    out += '\n';
    out.append(inner.depth * 4, ' ');
    part(i, inner);
    out += ',';
  }
  out += '\n';
  out.append(layout.depth * 4, ' ');
  out += trim(close);
}

void write_fields(std::string& out, std::string_view name, std::span<const FieldDesc> fields, const void* p,
                  Layout layout) {
  if (fields.empty()) {
    out += name;
    return;
  }
  write_parts(out, std::string(name) + " { ", " }", fields.size(), layout, [&](std::size_t i, Layout inner) {
    out += fields[i].name;
    out += ": ";
    write(out, *fields[i].type, fields[i].get(p), inner);
  });
}

// "Name(value)": a newtype variant, a named text, the present value of an option.
void write_wrapped(std::string& out, std::string_view name, Layout layout, const std::function<void(Layout)>& inner) {
  write_parts(out, std::string(name) + "(", ")", 1, layout, [&](std::size_t, Layout l) { inner(l); });
}

// The nesting is that of the type declarations, which is fixed and shallow.
void write(std::string& out, const TypeDesc& t, const void* p, Layout layout) {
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
      write_wrapped(out, "Some", layout, [&](Layout inner) { write(out, *t.element, v, inner); });
      return;
    }
    case Kind::Array:
    case Kind::BoundedSeq:
      write_parts(out, "[", "]", t.sequence->size(p), layout,
                  [&](std::size_t i, Layout inner) { write(out, *t.element, t.sequence->at(p, i), inner); });
      return;
    case Kind::Bytes: {
      auto bytes = t.text->get(p);
      write_parts(out, "[", "]", bytes.size(), layout,
                  [&](std::size_t i, Layout) { out += fmt::format("{}", bytes[i]); });
      return;
    }
    case Kind::Text: quoted(out, t.text->get(p)); return;
    case Kind::BoundedText:
      if (t.name.empty()) {
        quoted(out, t.text->get(p));
      } else {
        write_wrapped(out, t.name, layout, [&](Layout) { quoted(out, t.text->get(p)); });
      }
      return;
    case Kind::Tuple:
      write_parts(out, "(", ")", t.fields.size(), layout,
                  [&](std::size_t i, Layout inner) { write(out, *t.fields[i].type, t.fields[i].get(p), inner); });
      return;
    case Kind::Struct: write_fields(out, t.name, t.fields, p, layout); return;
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
          write_wrapped(out, v.name, layout, [&](Layout inner) {
            write(out, *v.content->fields[0].type, v.content->fields[0].get(content), inner);
          });
          return;
        case VariantShape::Struct: write_fields(out, v.name, v.content->fields, content, layout); return;
      }
      return;
    }
  }
}

}  // namespace

std::string debug_text(const TypeDesc& type, const void* value) {
  std::string out;
  write(out, type, value, Layout{});
  return out;
}

std::string debug_text_expanded(const TypeDesc& type, const void* value) {
  std::string out;
  write(out, type, value, Layout{.expanded = true});
  return out;
}

}  // namespace korrin::wire
