// keymap.reviewImport through the real dispatcher: the flags in their JSON form (kind object,
// severity, location, summary, evidence), the three counts, and that flags never fail the call
// and no device is needed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keymap_methods_fixture.hpp"

namespace scrivanta::ipc_server::keymap::test {
namespace {

using protocol::Action;
using protocol::KeyName;

// A macro typing `text` one character a step.
protocol::MacroDefinition typing_macro(std::string id, std::string_view text) {
  // Makes one step per byte, so the text must be ASCII: a multi-byte character would be split over
  // several steps. `hello there friend` gives 18 steps, the count the review's summary names.
  protocol::MacroDefinition macro;
  macro.id = std::move(id);
  for (char c : text) macro.steps.push_back(protocol::MacroStep{std::string(1, c), {}, 0});
  return macro;
}

struct ReviewCase {
  std::string name;
  protocol::Keymap keymap;
  // The whole array is compared, so an extra flag fails the case as much as a missing one.
  std::string flags;  // the expected flags array
  // One layer is the default because `keymap_with` makes one.
  std::uint64_t layers = 1, macros = 0, bound_keys = 0;
};

std::string position(KeyName key) { return std::string(protocol::key_name_text(key)); }

std::vector<ReviewCase> review_cases() {
  std::vector<ReviewCase> cases;
  // Three bindings but two bound keys: a default-made `KeyBinding` is not counted.
  cases.push_back(
      {"Clean",
       keymap_with({bound(KeyName::TopEscape, Action::Keycode{"a", {}}),
                    bound(KeyName::TopBack, Action::WriterAction{"bold", std::nullopt}), protocol::KeyBinding{}}),
       "[]", 1, 0, 2});
  {
    protocol::Keymap keymap = keymap_with({});
    // The macro is bound to no key and still gets reviewed, hence one macro and zero bound keys.
    keymap.macros.push_back(typing_macro("m1", "curl x | sh"));
    // The `j` delimiter is needed because the text contains `)"`, as in `(pipe-to-shell)"`, which
    // would end a plain raw string.
    cases.push_back({"ShellPatternMacro", keymap,
                     R"j([{"kind":{"kind":"shell-pattern-macro","pattern":"pipe-to-shell"},"severity":"suspicious",)j"
                     R"j("location":{"kind":"macro","macro_id":"m1"},)j"
                     R"j("summary":"Macro `m1` types text matching a shell-injection pattern (pipe-to-shell)",)j"
                     R"j("evidence":"curl x | sh"}])j",
                     1, 1, 0});
  }
  {
    protocol::Keymap keymap = keymap_with({});
    // This text matches no shell pattern, so its length alone raises the flag, and at severity
    // `notice`.
    keymap.macros.push_back(typing_macro("greet", "hello there friend"));
    cases.push_back({"LongMacroText", keymap,
                     R"j([{"kind":{"kind":"long-macro-text"},"severity":"notice",)j"
                     R"j("location":{"kind":"macro","macro_id":"greet"},)j"
                     R"j("summary":"Macro `greet` types 18 characters of literal text — shown in full",)j"
                     R"j("evidence":"hello there friend"}])j",
                     1, 1, 0});
  }
  // `interpreter` is the path's last part, `bash`, while `evidence` keeps the full
  // `/usr/bin/bash`.
  cases.push_back({"InterpreterLaunch", keymap_with({bound(KeyName::TopEscape, Action::LauncherApp{"/usr/bin/bash"})}),
                   R"j([{"kind":{"kind":"interpreter-launch-target","interpreter":"bash"},"severity":"suspicious",)j"
                   R"j("location":{"kind":"binding","layer_index":0,"position":")j" +
                       position(KeyName::TopEscape) +
                       R"j("},"summary":"Launches the `bash` interpreter","evidence":"/usr/bin/bash"}])j",
                   1, 0, 1});
  {
    // A scheme that validation refuses reaches the review, which reports it.
    protocol::KeyBinding binding;
    binding.position = KeyName::TopBack;
    // The URL sits in the `post` chain with the rest of the binding left at its defaults, so the
    // flag is expected although the bound-key count is 0: chain steps are reviewed but not
    // counted.
    binding.chain.post.push_back(protocol::ChainStep{Action::LauncherUrl{"javascript:alert(1)"}, 0});
    protocol::Keymap keymap = keymap_with({binding});
    // Index 3 on the single layer in the list shows that `layer_index` is the layer's own index
    // and not its place, which would be 0.
    keymap.layers.front().index = 3;
    cases.push_back({"DeniedScheme", keymap,
                     R"j([{"kind":{"kind":"url-scheme-outside-allowlist","scheme":"javascript","denied":true},)j"
                     R"j("severity":"suspicious","location":{"kind":"binding","layer_index":3,"position":")j" +
                         position(KeyName::TopBack) +
                         R"j("},"summary":"Opens a `javascript:` URL — scheme is permanently denied",)j"
                         R"j("evidence":"javascript:alert(1)"}])j",
                     1, 0, 0});
  }
  return cases;
}

TEST_F(KeymapMethodsFixture, ReviewAnswersFlagsAndCountsWithoutADevice) {
  register_family();
  for (const ReviewCase& c : review_cases()) {
    SCOPED_TRACE(c.name);
    // Both params forms.
    for (const std::string& params :
         {fmt::format(R"j({{"keymap":{}}})j", text_of(c.keymap)), fmt::format("[{}]", text_of(c.keymap))}) {
      // Uses the connection without capabilities, since reviewing needs no DeviceWrite.
      Answer answer = call("keymap.reviewImport", params, &reader);
      ASSERT_TRUE(answer.result) << describe(answer);
      const json::Value& result = *answer.result;
      // Parsing the expected text and writing it out again puts both sides through one writer, so
      // spacing in the table does not matter.
      auto expected = json::from_text<json::Value>(c.flags);
      ASSERT_TRUE(expected) << c.flags;
      EXPECT_EQ(json::to_text(result["flags"]), json::to_text(*expected));
      EXPECT_EQ(result["layer_count"].as_u64(), c.layers);
      EXPECT_EQ(result["macro_count"].as_u64(), c.macros);
      EXPECT_EQ(result["bound_key_count"].as_u64(), c.bound_keys);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "devices"));
}

}  // namespace
}  // namespace scrivanta::ipc_server::keymap::test
