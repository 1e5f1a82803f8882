// Arbitrary bytes into the JSON text reader (to a Value and to typed records), the buffered
// form and the writers. A parsed value must write back to text that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace json = scrivanta::protocol::json;

namespace fuzzing {

// The narrow integer and the enum give the typed reader values to refuse: 256 is a valid JSON
// number but does not fit layer.
struct Inner {
  std::uint8_t layer = 0;
  scrivanta::protocol::LayerMode mode = scrivanta::protocol::LayerMode::momentary;
};
struct Keyed {
  std::string key;
};
// Has no fields, so json_type registers it by name alone, with no record behind it.
struct Off {};
using Step = std::variant<Inner, Keyed, Off>;

// Mixes a plain number, optionals, a list of tagged variants, a map and a free-form Value, so one
// input can reach many kinds of typed reading.
struct Doc {
  std::uint32_t version = 0;
  std::optional<std::string> name;
  std::vector<Step> steps;
  std::map<std::string, double> weights;
  json::Value extra;
  std::optional<std::int64_t> offset;
};

// Must stay in this namespace: argument-dependent lookup reaches it through the types inside the
// TypeTag.
const json::Type& json_type(json::TypeTag<Step>) {
  // Static, like the two descriptions below, so the returned reference stays valid after the call
  // and each is built once.
  static const json::RecordType inner =
      json::variant_record<Inner>("Step", "Inner").field("layer", &Inner::layer).field("mode", &Inner::mode);
  static const json::RecordType keyed = json::variant_record<Keyed>("Step", "Keyed").field("key", &Keyed::key);
  static const auto type = json::internally_tagged<Step>("Step")
                               .variant<Inner>("inner", inner)
                               .variant<Keyed>("keyed", keyed)
                               .unit_variant<Off>("off");
  return type;
}

const json::Type& json_type(json::TypeTag<Doc>) {
  static const json::RecordType type = json::record<Doc>("Doc")
                                           .field("version", &Doc::version)
                                           .field("name", &Doc::name)
                                           .field("steps", &Doc::steps, json::defaulted)
                                           .field("weights", &Doc::weights, json::defaulted)
                                           .field("extra", &Doc::extra, json::defaulted)
                                           .field("offset", &Doc::offset);
  return type;
}

}  // namespace fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto v = json::parse(text)) {
    std::string compact = json::to_text(*v);
    auto again = json::parse(compact);
    // Values are compared, not text, so the input's own spacing does not matter. The null test
    // comes first because a failed parse has nothing to dereference.
    if (!again || !(*again == *v)) std::abort();
    auto pretty = json::parse(json::to_pretty_text(*v));
    if (!pretty || !(*pretty == *v)) std::abort();
    (void)json::from_value<fuzzing::Doc>(*v);
    (void)json::from_content<fuzzing::Doc>(json::buffer_value(*v));
  } else if (v.error().line() == 0) {
    std::abort();  // text errors always carry a position
  }

  // Reads the raw text again instead of converting the parsed Value, so this path runs even when
  // the parse above refused the input.
  if (auto doc = json::from_text<fuzzing::Doc>(text)) {
    std::string written = json::to_text(*doc, json::TextWriter::Style::pretty);
    auto back = json::from_text<fuzzing::Doc>(written);
    // Doc has no operator==, so the demand is only that its written form is accepted again.
    if (!back) std::abort();
    (void)json::to_value(*doc);
  }
  (void)json::from_text<fuzzing::Step>(text);
  (void)json::from_text<std::vector<scrivanta::protocol::DeviceFamily>>(text);

  // Refusals from here on are ordinary outcomes, so the results are dropped.
  if (auto c = json::buffer_text(text)) {
    (void)json::from_content<fuzzing::Doc>(*c);
    (void)json::from_content<json::Value>(*c);
  }
  return 0;
}
