/*
 * Turns the request and response descriptions of one endpoint into formats, plus a registry of the
 * named containers they use. trace_endpoint_formats drives a TypeTracer: it traces both types into
 * the caller's slots, clears the marks of enums known to be stuck, then takes the registry or
 * learns which enums still lack variants. In DescriptionTracer, format and named call each other
 * over the description tree and share seen_ and registry_, so one instance must trace both types
 * before take_registry empties it. Formats in the registry are normalised, which turns uniform
 * tuples into arrays.
 */
#include "scrivanta/korrin_driver/command_builder/endpoint_tracer.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

namespace scrivanta::korrin_driver::command_builder {

namespace kw = korrin::wire;

namespace {

using F = TracedFormat::Kind;

// Walks the wire codecs' descriptions. A named type is recorded whole the first time it is met,
// an enum with every declared variant at its index, so no enum is ever left marked; a name met
// again (inside itself or elsewhere) is a reference to the recorded entry.
class DescriptionTracer final : public TypeTracer {
 public:
  std::expected<TracedFormat, std::string> trace_one_type(const kw::TypeDesc& type) override { return format(type); }

  bool clear_mark(std::string_view) override { return false; }

  // Ends the use of this tracer: the registry is moved out while seen_ keeps its names, so a later
  // trace would return references to entries that are gone. Only enums are checked, each against
  // the description it was recorded from.
  TakeOutcome take_registry() override {
    normalise_registry(registry_);
    // The walk records enums from their declarations; anything else here is a description that
    // disagrees with itself, and a schema built from it would mislead.
    for (const auto& [name, desc] : seen_) {
      if (desc->kind != kw::Kind::Enum) continue;
      auto found = registry_.find(name);
      if (found == registry_.end()) return fmt::format("Incomplete tracing detected inside container: {}", name);
      const TracedContainer& entry = found->second;
      // The size test guards the loop below. Once whole is false, the && stops before
      // desc->variants[index] is read, so an entry with more variants than its description cannot
      // index past the end. With three declared variants the recorded keys must be exactly 0, 1
      // and 2, with matching names.
      bool whole = entry.variants.size() == desc->variants.size();
      std::uint32_t index = 0;
      for (const auto& [at, variant] : entry.variants) {
        whole = whole && at == index && variant.name == desc->variants[index].name;
        ++index;
      }
      if (!whole) {
        return fmt::format("enum {} was traced with {} of its {} variants", name, entry.variants.size(),
                           desc->variants.size());
      }
    }
    return std::move(registry_);
  }

 private:
  static std::unexpected<std::string> unsupported(std::string_view what) {
    return std::unexpected(fmt::format("Not supported: {}", what));
  }

  std::expected<TracedFormat, std::string> element(const kw::TypeDesc& t) {
    if (t.element == nullptr) return unsupported("a container kind without its element type");
    return format(*t.element);
  }

  std::expected<TracedFormat, std::string> format(const kw::TypeDesc& t) {
    switch (t.kind) {
      case kw::Kind::Unit: return TracedFormat::of(F::Unit);
      case kw::Kind::Bool: return TracedFormat::of(F::Bool);
      case kw::Kind::U8: return TracedFormat::of(F::Unsigned, 8);
      case kw::Kind::I8: return TracedFormat::of(F::Signed, 8);
      case kw::Kind::U16: return TracedFormat::of(F::Unsigned, 16);
      case kw::Kind::I16: return TracedFormat::of(F::Signed, 16);
      case kw::Kind::U32: return TracedFormat::of(F::Unsigned, 32);
      case kw::Kind::I32: return TracedFormat::of(F::Signed, 32);
      case kw::Kind::U64: return TracedFormat::of(F::Unsigned, 64);
      case kw::Kind::Text: return TracedFormat::of(F::Str);
      // A named bounded text (the serial number) is a newtype around its text.
      case kw::Kind::BoundedText:
        if (t.name.empty()) return TracedFormat::of(F::Str);
        return named(t);
      case kw::Kind::Bytes: return TracedFormat::of(F::Bytes);
      case kw::Kind::Option:
      case kw::Kind::BoundedSeq: {
        auto inner = element(t);
        if (!inner) return inner;
        return TracedFormat::wrap(t.kind == kw::Kind::Option ? F::Option : F::Seq, std::move(*inner));
      }
      case kw::Kind::Array: {
        auto inner = element(t);
        if (!inner) return inner;
        return TracedFormat::array(std::move(*inner), t.count);
      }
      case kw::Kind::Tuple: {
        auto items = formats(t.fields);
        if (!items) return std::unexpected(std::move(items.error()));
        return TracedFormat::tuple(std::move(*items));
      }
      case kw::Kind::Struct:
      case kw::Kind::Enum: return named(t);
    }
    return unsupported("a type of unknown kind");
  }

  // Stops at the first failing field, so a successful result has exactly one format per field, in
  // the same order. fields relies on that when it pairs names with formats by index.
  std::expected<std::vector<TracedFormat>, std::string> formats(std::span<const kw::FieldDesc> fields) {
    std::vector<TracedFormat> out;
    for (const kw::FieldDesc& f : fields) {
      if (f.type == nullptr) return unsupported(fmt::format("field {} without a type", f.name));
      auto item = format(*f.type);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }

  std::expected<std::vector<TracedField>, std::string> fields(std::span<const kw::FieldDesc> list) {
    auto items = formats(list);
    if (!items) return std::unexpected(std::move(items.error()));
    std::vector<TracedField> out;
    for (std::size_t i = 0; i < list.size(); ++i) out.push_back(TracedField{std::string(list[i].name), (*items)[i]});
    return out;
  }

  // A Newtype variant must hold exactly one field, whose format goes to items without its name. A
  // shape that is neither Unit nor Newtype is recorded as Struct, with the field names kept.
  std::expected<TracedVariant, std::string> variant(const kw::TypeDesc& t, const kw::VariantDesc& v) {
    TracedVariant out;
    if (v.shape == kw::VariantShape::Unit) {
      out.kind = TracedVariant::Kind::Unit;
      return out;
    }
    if (v.content == nullptr) return unsupported(fmt::format("variant {}::{} without its content", t.name, v.name));
    if (v.shape == kw::VariantShape::Newtype) {
      if (v.content->fields.size() != 1) return unsupported(fmt::format("newtype variant {}::{}", t.name, v.name));
      auto items = formats(v.content->fields);
      if (!items) return std::unexpected(std::move(items.error()));
      out.kind = TracedVariant::Kind::Newtype;
      out.items = std::move(*items);
      return out;
    }
    auto list = fields(v.content->fields);
    if (!list) return std::unexpected(std::move(list.error()));
    out.kind = TracedVariant::Kind::Struct;
    out.fields = std::move(*list);
    return out;
  }

  // Success returns a reference, and the body goes to registry_. For a struct Node with a field of
  // type Option of Node, the outer call puts Node in seen_, the inner call finds it there, and the
  // recorded field becomes Option(Reference Node).
  std::expected<TracedFormat, std::string> named(const kw::TypeDesc& t) {
    if (t.name.empty()) return unsupported("a struct or enum without a name");
    std::string name(t.name);
    if (auto it = seen_.find(name); it != seen_.end()) {
      // Types are told apart by address, not by content: two separate descriptions with one name
      // are refused even if their members agree, as the registry has one entry per name.
      if (it->second != &t) {
        return std::unexpected(fmt::format("Incompatible formats detected: {} {}", name, "(two types of this name)"));
      }
      return TracedFormat::reference(std::move(name));
    }
    // Recorded before its members are walked, so a member of its own type is a reference.
    seen_.emplace(name, &t);
    TracedContainer entry;
    if (t.kind == kw::Kind::BoundedText) {
      entry.kind = TracedContainer::Kind::Newtype;
      entry.items = {TracedFormat::of(F::Str)};
    } else if (t.kind == kw::Kind::Struct) {
      if (t.unit_struct) {
        entry.kind = TracedContainer::Kind::UnitStruct;
      } else {
        auto list = fields(t.fields);
        if (!list) return std::unexpected(std::move(list.error()));
        entry.kind = TracedContainer::Kind::Struct;
        entry.fields = std::move(*list);
      }
    } else {
      entry.kind = TracedContainer::Kind::Enum;
      for (std::size_t i = 0; i < t.variants.size(); ++i) {
        auto v = variant(t, t.variants[i]);
        if (!v) return std::unexpected(std::move(v.error()));
        entry.variants.emplace(static_cast<std::uint32_t>(i),
                               NamedVariant{std::string(t.variants[i].name), std::move(*v)});
      }
    }
    // Stored only after all members succeeded, so nested named types enter the registry before
    // this one. The name is copied here and moved on the next line, so the two lines must keep
    // this order.
    registry_[name] = std::move(entry);
    return TracedFormat::reference(std::move(name));
  }

  TraceRegistry registry_;
  // Points to the descriptions without owning them, so they must outlive the tracer. take_registry
  // reads them again for its check.
  std::map<std::string, const kw::TypeDesc*, std::less<>> seen_;
};

// Works from the inside out, so inner tuples are already arrays when the outer items are compared.
// ((U8, U8), (U8, U8)) first becomes two equal arrays of 2, then an array of 2 such arrays. A
// tuple with fewer than two items, or with differing items, stays a tuple.
void normalise(TracedFormat& f) {
  for (TracedFormat& item : f.items) normalise(item);
  if (f.kind != F::Tuple || f.items.size() < 2) return;
  for (const TracedFormat& item : f.items) {
    if (!(item == f.items.front())) return;
  }
  // The new array is built completely before it is assigned to f, so the first item is not
  // destroyed while it is still needed. Moving that item out leaves the vector's size unchanged.
  f = TracedFormat::array(std::move(f.items.front()), f.items.size());
}

void normalise(std::vector<TracedField>& fields) {
  for (TracedField& field : fields) normalise(field.format);
}

std::string quoted_names(const std::set<std::string>& names) {
  std::string out = "{";
  bool first = true;
  for (const std::string& n : names) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += n;
    out += '"';
  }
  return out + "}";
}

}  // namespace

std::unique_ptr<TypeTracer> make_description_tracer() { return std::make_unique<DescriptionTracer>(); }

void normalise_registry(TraceRegistry& registry) {
  for (auto& [name, entry] : registry) {
    for (TracedFormat& item : entry.items) normalise(item);
    normalise(entry.fields);
    for (auto& [index, v] : entry.variants) {
      for (TracedFormat& item : v.variant.items) normalise(item);
      normalise(v.variant.fields);
    }
  }
}

std::expected<TraceRegistry, InvokeError> trace_endpoint_formats(std::string_view endpoint_name,
                                                                 const kw::TypeDesc& request,
                                                                 const kw::TypeDesc& response, FormatSlot& request_slot,
                                                                 FormatSlot& response_slot,
                                                                 const TracerFactory& make_tracer) {
  // Kept across generations while each generation starts with a new tracer, so the names reported
  // by one finish tell the next which marks to clear.
  std::set<std::string> stuck;
  std::size_t previous_size = 0;
  for (std::size_t generation = 0; generation < kMaxTraceGenerations; ++generation) {
    std::unique_ptr<TypeTracer> tracer = make_tracer();
    // With no stuck names one pass is enough. Otherwise passes repeat until clear_mark finds
    // nothing marked or the pass limit is reached, and each pass overwrites both slots. On an
    // error return the slots may therefore already hold formats.
    for (std::size_t pass = 1;; ++pass) {
      auto request_format = tracer->trace_one_type(request);
      if (!request_format) {
        return std::unexpected(
            InvokeError::schema_extraction(fmt::format("{}: request: {}", endpoint_name, request_format.error())));
      }
      auto response_format = tracer->trace_one_type(response);
      if (!response_format) {
        return std::unexpected(
            InvokeError::schema_extraction(fmt::format("{}: response: {}", endpoint_name, response_format.error())));
      }
      request_slot = std::move(*request_format);
      response_slot = std::move(*response_format);
      // The marks the last allowed pass leaves stay for the finish, which then reports them.
      if (stuck.empty() || pass == kMaxTracePasses) break;
      std::size_t marked = 0;
      for (const std::string& name : stuck) marked += tracer->clear_mark(name) ? 1 : 0;
      if (marked == 0) break;
    }
    TakeOutcome outcome = tracer->take_registry();
    if (auto* registry = std::get_if<TraceRegistry>(&outcome)) return std::move(*registry);
    if (auto* text = std::get_if<std::string>(&outcome)) {
      return std::unexpected(InvokeError::schema_extraction(std::move(*text)));
    }
    for (std::string& name : std::get<MissingVariants>(outcome).names) stuck.insert(std::move(name));
    // A generation must add a new name to be worth another try. If the first reports A and the
    // second A again, the size stays 1 and tracing gives up; if the second reports B, the size
    // grows to 2 and a third generation may start.
    if (stuck.size() == previous_size) {
      return std::unexpected(InvokeError::schema_extraction(fmt::format(
          "enum tracing did not settle after {} passes (stuck on: {})", kMaxTracePasses, quoted_names(stuck))));
    }
    previous_size = stuck.size();
  }
  return std::unexpected(InvokeError::schema_extraction(
      fmt::format("enum tracing did not settle after {} generations", kMaxTraceGenerations)));
}

}  // namespace scrivanta::korrin_driver::command_builder
