// The endpoint schemas: the format walker on synthetic registries, the settle loop against a
// scripted tracer, and the registry built from the real wire types.

#include <deque>

#include <gtest/gtest.h>

#include "scrivanta/korrin_driver/command_builder/describe_format.hpp"
#include "scrivanta/korrin_driver/command_builder/endpoint_registry.hpp"
#include "scrivanta/korrin_driver/command_builder/endpoint_tracer.hpp"
#include "scrivanta/korrin_wire/motor_messages.hpp"
#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::korrin_driver::command_builder {
namespace {

namespace kw = korrin::wire;
using F = TracedFormat::Kind;
using protocol::TypeShape;

TracedFormat u(unsigned bits) { return TracedFormat::of(F::Unsigned, bits); }
TracedFormat ref(const char* name) { return TracedFormat::reference(name); }

TracedContainer structure(std::vector<TracedField> fields) {
  TracedContainer c;
  c.kind = TracedContainer::Kind::Struct;
  c.fields = std::move(fields);
  return c;
}

std::string shape_text(const TypeShape& shape) { return protocol::json::to_text(shape.to_value()); }

std::string described(const TracedFormat& f, const TraceRegistry& registry) {
  std::vector<std::string> stack;
  auto shape = describe_format(f, registry, stack);
  if (!shape) return "error: " + shape.error();
  EXPECT_TRUE(stack.empty());
  return shape_text(*shape);
}

TEST(DescribeFormat, RendersEachFormatOrRefusesIt) {
  TracedContainer newtype;
  newtype.kind = TracedContainer::Kind::Newtype;
  newtype.items = {u(16)};
  TracedContainer unit_struct;
  TracedContainer empty_enum;
  empty_enum.kind = TracedContainer::Kind::Enum;
  TracedContainer colour = structure({{"h", u(16)}, {"s", u(8)}});
  TracedContainer pair = structure({{"a", ref("Colour")}, {"b", ref("Colour")}});
  TracedContainer node = structure({{"next", TracedFormat::wrap(F::Option, ref("Node"))}});
  TracedContainer choice;
  choice.kind = TracedContainer::Kind::Enum;
  choice.variants[0] = NamedVariant{"Off", {TracedVariant::Kind::Unit, {}, {}}};
  choice.variants[1] = NamedVariant{"Level", {TracedVariant::Kind::Newtype, {u(8)}, {}}};
  choice.variants[2] = NamedVariant{"At", {TracedVariant::Kind::Struct, {}, {{"x", TracedFormat::of(F::Signed, 16)}}}};
  TracedContainer open_choice;
  open_choice.kind = TracedContainer::Kind::Enum;
  open_choice.variants[0] = NamedVariant{"Later", {}};
  TracedContainer wide = structure({{"big", TracedFormat::of(F::Signed, 128)}});
  const TraceRegistry registry{
      {"Id", newtype}, {"Marker", unit_struct}, {"Empty", empty_enum}, {"Colour", colour}, {"Pair", pair},
      {"Node", node},  {"Choice", choice},      {"Open", open_choice}, {"Wide", wide},     {"Nothing", structure({})}};
  const std::string colour_text =
      R"({"fields":[{"name":"h","schema":{"bits":16,"kind":"integer","signed":false}},)"
      R"({"name":"s","schema":{"bits":8,"kind":"integer","signed":false}}],"kind":"struct","name":"Colour"})";
  const struct {
    const char* name;
    TracedFormat format;
    std::string expected;
  } cases[] = {
      {"newtype is its inner format", ref("Id"), R"({"bits":16,"kind":"integer","signed":false})"},
      {"unit struct", ref("Marker"), R"({"kind":"unit"})"},
      {"struct without fields", ref("Nothing"), R"({"fields":[],"kind":"struct","name":"Nothing"})"},
      {"enum without variants", ref("Empty"), R"({"kind":"enum","name":"Empty","variants":[]})"},
      {"same type twice in full", ref("Pair"),
       R"({"fields":[{"name":"a","schema":)" + colour_text + R"(},{"name":"b","schema":)" + colour_text +
           R"(}],"kind":"struct","name":"Pair"})"},
      {"recursion is a reference", ref("Node"),
       R"({"fields":[{"name":"next","schema":{"inner":{"kind":"ref","name":"Node"},"kind":"option"}}],)"
       R"("kind":"struct","name":"Node"})"},
      {"variants in index order", ref("Choice"),
       R"({"kind":"enum","name":"Choice","variants":[{"name":"Off","payload":{"kind":"unit"}},)"
       R"({"name":"Level","payload":{"inner":{"bits":8,"kind":"integer","signed":false},"kind":"newtype"}},)"
       R"({"name":"At","payload":{"fields":[{"name":"x","schema":{"bits":16,"kind":"integer","signed":true}}],)"
       R"("kind":"struct"}}]})"},
      {"byte array", TracedFormat::array(u(8), 8),
       R"({"inner":{"bits":8,"kind":"integer","signed":false},"kind":"array","len":8})"},
      {"float", TracedFormat::of(F::Float, 32), R"({"bits":32,"kind":"float"})"},
      {"map key then value", TracedFormat::map(TracedFormat::of(F::Str), TracedFormat::of(F::Bool)),
       R"({"key":{"kind":"str"},"kind":"map","value":{"kind":"bool"}})"},
      {"empty tuple", TracedFormat::tuple({}), R"({"items":[],"kind":"tuple"})"},
      {"128-bit anywhere", ref("Wide"), "error: 128-bit integers are not representable on this wire"},
      {"unsigned 128-bit", TracedFormat::of(F::Unsigned, 128),
       "error: 128-bit integers are not representable on this wire"},
      {"array of 2^32", TracedFormat::array(u(8), 1ull << 32), "error: array length 4294967296 exceeds u32"},
      {"array content first", TracedFormat::array(ref("Missing"), 1ull << 32),
       "error: type Missing missing from trace registry"},
      {"missing type", ref("Missing"), "error: type Missing missing from trace registry"},
      {"placeholder", TracedFormat::placeholder(), "error: unresolved format variable after normalization"},
      {"placeholder variant", ref("Open"), "error: unresolved variant format in Later"},
  };
  for (const auto& c : cases) EXPECT_EQ(described(c.format, registry), c.expected) << c.name;
}

TEST(DescribeFormat, NormalisingTurnsEqualTuplesIntoArrays) {
  TraceRegistry registry{{"S", structure({{"pair", TracedFormat::tuple({u(32), u(32)})},
                                          {"mixed", TracedFormat::tuple({u(32), u(8)})},
                                          {"single", TracedFormat::tuple({u(8)})}})}};
  normalise_registry(registry);
  const auto& fields = registry.at("S").fields;
  EXPECT_EQ(fields[0].format, TracedFormat::array(u(32), 2));
  EXPECT_EQ(fields[1].format.kind, F::Tuple);
  EXPECT_EQ(fields[2].format.kind, F::Tuple);
}

// A tracer whose every answer is scripted: the enums it marks per pass and what finishing says.
struct Script {
  std::vector<std::vector<std::string>> marked_after_pass;  // per pass of a generation; last repeats
  std::deque<TakeOutcome> finishes;                         // one per generation; last repeats
  std::optional<std::string> request_failure = std::nullopt;
  std::optional<std::string> response_failure = std::nullopt;
  int generations = 0;
  int traces = 0;
};

class ScriptedTracer final : public TypeTracer {
 public:
  explicit ScriptedTracer(Script& s) : s_(s) { ++s_.generations; }
  std::expected<TracedFormat, std::string> trace_one_type(const kw::TypeDesc& type) override {
    ++s_.traces;
    const bool request = (s_.traces % 2) == 1;
    if (request && s_.request_failure) return std::unexpected(*s_.request_failure);
    if (!request && s_.response_failure) return std::unexpected(*s_.response_failure);
    if (!request) {
      const auto& plan = s_.marked_after_pass;
      marks_ = plan.empty() ? std::vector<std::string>{} : plan[std::min(pass_, plan.size() - 1)];
      ++pass_;
    }
    return TracedFormat::reference(std::string(type.name));
  }
  bool clear_mark(std::string_view name) override {
    auto it = std::find(marks_.begin(), marks_.end(), name);
    if (it == marks_.end()) return false;
    marks_.erase(it);
    return true;
  }
  TakeOutcome take_registry() override {
    TakeOutcome out = s_.finishes.front();
    if (s_.finishes.size() > 1) s_.finishes.pop_front();
    return out;
  }

 private:
  Script& s_;
  std::size_t pass_ = 0;
  std::vector<std::string> marks_;
};

std::expected<TraceRegistry, InvokeError> run(Script& s, FormatSlot& req, FormatSlot& resp) {
  return trace_endpoint_formats("UsbPd", kw::describe_type<kw::UsbPdRequest>(), kw::describe_type<kw::UsbPdResponse>(),
                                req, resp, [&s] { return std::make_unique<ScriptedTracer>(s); });
}

TEST(SettleLoop, EndsWithTheRegistryOrTheExactFailure) {
  const TraceRegistry done{{"UsbPdRequest", structure({})}};
  const auto missing = [](std::vector<std::string> names) { return TakeOutcome(MissingVariants{std::move(names)}); };
  const std::string prefix = "schema extraction failed: ";
  struct Case {
    const char* name;
    Script script;
    std::string error;  // empty: success
  };
  std::vector<Case> cases;
  cases.push_back({"settles at once", Script{{}, {done}}, ""});
  cases.push_back({"a nested enum takes a second generation",
                   Script{{{"Command"}, {"Command"}, {}}, {missing({"Command"}), done}}, ""});
  cases.push_back({"no new name is stuck", Script{{{"B", "A"}}, {missing({"B", "A"}), missing({"A"})}},
                   prefix + "enum tracing did not settle after 64 passes (stuck on: {\"A\", \"B\"})"});
  {
    Script growing;
    for (int g = 0; g < 70; ++g) growing.finishes.push_back(missing({"E" + std::to_string(100 + g)}));
    cases.push_back({"a new name every generation", std::move(growing),
                     prefix + "enum tracing did not settle after 64 generations"});
  }
  cases.push_back({"another finishing failure", Script{{}, {TakeOutcome(std::string("Incomplete tracing detected"))}},
                   prefix + "Incomplete tracing detected"});
  {
    Script s{{}, {done}};
    s.request_failure = "Not supported: map keys";
    cases.push_back({"request fails", std::move(s), prefix + "UsbPd: request: Not supported: map keys"});
  }
  {
    Script s{{}, {done}};
    s.response_failure = "Failed to deserialize UsbPdResponse";
    cases.push_back({"response fails", std::move(s), prefix + "UsbPd: response: Failed to deserialize UsbPdResponse"});
  }
  for (Case& c : cases) {
    FormatSlot req, resp;
    auto got = run(c.script, req, resp);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().display();
      EXPECT_EQ(*got, done) << c.name;
      ASSERT_TRUE(req && resp) << c.name;
      EXPECT_EQ(*req, ref("UsbPdRequest")) << c.name;
      EXPECT_EQ(*resp, ref("UsbPdResponse")) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind(), InvokeError::Kind::SchemaExtraction) << c.name;
      EXPECT_EQ(got.error().display(), c.error) << c.name;
    }
  }
}

TEST(SettleLoop, AFailedRequestTracesNoResponse) {
  Script s{{}, {TraceRegistry{}}};
  s.request_failure = "bad";
  FormatSlot req, resp;
  ASSERT_FALSE(run(s, req, resp));
  EXPECT_EQ(s.traces, 1);
  EXPECT_EQ(s.generations, 1);
  EXPECT_FALSE(req || resp);
}

TEST(DescriptionTracer, RecordsEveryNamedTypeWithAllItsVariants) {
  FormatSlot req, resp;
  auto got = trace_endpoint_formats("UsbPd", kw::describe_type<kw::UsbPdRequest>(),
                                    kw::describe_type<kw::UsbPdResponse>(), req, resp);
  ASSERT_TRUE(got) << got.error().display();
  std::vector<std::string> names;
  for (const auto& [name, entry] : *got) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"PdContractStatus", "SourcePdo", "UsbPdCommand", "UsbPdError",
                                             "UsbPdRequest", "UsbPdResponse"}));
  EXPECT_EQ(*req, ref("UsbPdRequest"));
  EXPECT_EQ(*resp, ref("UsbPdResponse"));
  const TracedContainer& command = got->at("UsbPdCommand");
  ASSERT_EQ(command.variants.size(), 3u);
  EXPECT_EQ(command.variants.at(1).name, "SelectPdo");
  EXPECT_EQ(command.variants.at(1).variant.fields[1].format, TracedFormat::wrap(F::Option, u(16)));
  const TracedContainer& error = got->at("UsbPdError");
  ASSERT_EQ(error.variants.size(), 4u);
  EXPECT_EQ(error.variants.at(3).name, "RequestFailed");
}

TEST(EndpointRegistry, ListsBothWiresFromTheWireTypes) {
  auto listed = endpoint_registry();
  ASSERT_TRUE(listed) << listed.error().display();
  const DescriptorList& list = **listed;
  ASSERT_EQ(list.size(), 70u);
  const struct {
    std::size_t at;
    const char* name;
    std::uint16_t id;
    Mcu mcu;
  } rows[] = {
      {0, "Echo", 0, Mcu::primary},
      {5, "DeviceStateSubscribe", 6, Mcu::primary},
      {35, "TallyglassGet", 182, Mcu::primary},
      {53, "WireInfo", 200, Mcu::primary},
      {54, "Echo", 0, Mcu::motor},
      {59, "Tallyglass", 5, Mcu::motor},
      {68, "WireInfo", 14, Mcu::motor},
      {69, "MotionOutcome", 15, Mcu::motor},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(list[r.at].name, r.name) << r.at;
    EXPECT_EQ(list[r.at].id, r.id) << r.at;
    EXPECT_EQ(list[r.at].mcu, r.mcu) << r.at;
  }
  for (const EndpointDescriptor& d : list) EXPECT_FALSE(d.name.starts_with("ComplianceRadio")) << d.name;
  // The same process-wide list, not a second build.
  auto again = endpoint_registry();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *listed);
  // Three motor endpoints answer with one type.
  EXPECT_EQ(shape_text(list[58].response_schema), shape_text(list[59].response_schema));
  EXPECT_EQ(shape_text(list[58].response_schema), shape_text(list[65].response_schema));
  EXPECT_EQ(shape_text(list[1].request_schema),
            R"({"kind":"enum","name":"DfuRequest","variants":[{"name":"Chunk","payload":{"fields":[{"name":"offset",)"
            R"("schema":{"bits":32,"kind":"integer","signed":false}},{"name":"data","schema":{"kind":"bytes"}}],)"
            R"("kind":"struct"}},{"name":"Done","payload":{"kind":"unit"}}]})");
  EXPECT_EQ(shape_text(list[57].request_schema), R"({"fields":[],"kind":"struct","name":"VersionRequest"})");
}

}  // namespace
}  // namespace scrivanta::korrin_driver::command_builder
