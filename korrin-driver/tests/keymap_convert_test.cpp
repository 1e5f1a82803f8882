// Keymap documents into device bindings and back, and the document hashes over them. Every golden
// hash is checked three ways: compiled here, computed by Python's hashlib from the hand-written
// entries, and against the fixed value.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "scrivanta/korrin_driver/keymap_convert.hpp"
#include "scrivanta/korrin_driver/keymap_defaults.hpp"
#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_wire/debug_text.hpp"
#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::korrin_driver {
namespace {

namespace kw = korrin::wire;
namespace pr = scrivanta::protocol;

// Checks how keymap documents compile to device entries, how those entries hash, and how bindings
// read back as actions. The small builders derive variants of the factory keymap, and expected
// results are written as entry text such as "1 M 3 1 kc 3 5". That text takes two paths:
// parse_entries turns it into entries to compare with compile_keymap, and reference_digests hands
// it to a script whose hashes must match keymap_digest. Later tests cover single compile rules,
// the position, code and modifier tables, and the hashes earlier rule sets would have given.
std::string hex(const DocHash& hash) { return pr::hex_lower(hash); }

// ---- entries written as the reference script reads them ----

kw::KeyId parse_key(std::istringstream& in) {
  // The key part is "M row col", "J direction" or a single word. A word that matches none of the
  // tests below becomes TallyglassToggle, so a misspelt key shows up as a mismatch and not as a
  // parse error.
  std::string word;
  in >> word;
  if (word == "M") {
    // Read as unsigned and narrowed afterwards, because >> into a std::uint8_t takes one
    // character: "13" would give 49, the code of '1'.
    unsigned row = 0, col = 0;
    in >> row >> col;
    return kw::KeyId{kw::KeyId::Matrix{static_cast<std::uint8_t>(row), static_cast<std::uint8_t>(col)}};
  }
  if (word == "J") {
    in >> word;
    const std::map<std::string, kw::JoystickDirection> d = {{"up", kw::JoystickDirection::Up},
                                                            {"down", kw::JoystickDirection::Down},
                                                            {"left", kw::JoystickDirection::Left},
                                                            {"right", kw::JoystickDirection::Right}};
    // An unknown direction makes at() throw, which ends the test.
    return kw::KeyId{kw::KeyId::JoystickDirection{d.at(word)}};
  }
  if (word == "click") return kw::KeyId{kw::KeyId::JoystickClick{}};
  if (word == "cw") return kw::KeyId{kw::KeyId::JoystickRotateCw{}};
  if (word == "ccw") return kw::KeyId{kw::KeyId::JoystickRotateCcw{}};
  if (word == "timer") return kw::KeyId{kw::KeyId::TimerToggle{}};
  if (word == "timer-reset") return kw::KeyId{kw::KeyId::TimerReset{}};
  return kw::KeyId{kw::KeyId::TallyglassToggle{}};
}

// Reads the kind word and then its decimal numbers in the order of the binding's fields. A number
// that is absent reads as 0, and a kind not tested for, "none" among them, gives Binding::None.
kw::Binding parse_binding(std::istringstream& in) {
  std::string kind;
  in >> kind;
  auto u8 = [&] {
    unsigned v = 0;
    in >> v;
    return static_cast<std::uint8_t>(v);
  };
  auto u16 = [&] {
    unsigned v = 0;
    in >> v;
    return static_cast<std::uint16_t>(v);
  };
  if (kind == "kc") {
    // Modifier bits come before the key: "kc 3 5" is ctrl (1) plus shift (2) with key 5, the
    // letter b.
    const auto mods = u8();
    return kw::Binding{kw::Binding::Keycode{mods, u8()}};
  }
  if (kind == "wr") {
    // The order is code, modifiers, fallback key, so "wr 61440 1 4" is the host chain code with
    // ctrl and the key a as fallback.
    const auto code = u16();
    const auto mods = u8();
    return kw::Binding{kw::Binding::WriterAction{code, mods, u8()}};
  }
  if (kind == "mac") {
    kw::Binding::Macro macro{};
    macro.len = u8();
    // The loop runs over the whole step array and not just len steps, so the text spells out
    // unused steps as zeros. An empty macro is therefore "mac 0" followed by twelve more zeros.
    for (auto& step : macro.steps) {
      step.modifiers = u8();
      step.key = u8();
      step.delay_ms = u16();
    }
    return kw::Binding{macro};
  }
  if (kind == "lm") {
    const auto layer = u8();
    std::string mode;
    in >> mode;
    // Words other than "toggle" and "one-shot" mean momentary.
    const kw::LayerMode m = mode == "toggle"     ? kw::LayerMode::Toggle
                            : mode == "one-shot" ? kw::LayerMode::OneShot
                                                 : kw::LayerMode::Momentary;
    return kw::Binding{kw::Binding::LayerMod{layer, m}};
  }
  if (kind == "cons") return kw::Binding{kw::Binding::Consumer{u16()}};
  if (kind == "dis") return kw::Binding{kw::Binding::Disabled{}};
  return kw::Binding{kw::Binding::None{}};
}

// Entries are separated by semicolons and keep their order in the text, which matters because the
// result is compared as a vector. Empty text gives an empty vector.
std::vector<DeviceBindingEntry> parse_entries(const std::string& text) {
  std::vector<DeviceBindingEntry> out;
  std::istringstream all(text);
  for (std::string one; std::getline(all, one, ';');) {
    std::istringstream in(one);
    unsigned layer = 0;
    // A piece that does not start with a layer number is skipped, so a stray semicolon adds no
    // entry.
    if (!(in >> layer)) continue;
    DeviceBindingEntry entry;
    entry.layer = static_cast<std::uint8_t>(layer);
    entry.key = parse_key(in);
    entry.binding = parse_binding(in);
    out.push_back(entry);
  }
  return out;
}

// name -> digest, from the reference script over the same entry texts.
std::map<std::string, std::string> reference_digests(const std::vector<std::pair<std::string, std::string>>& cases) {
  scrivanta::testing::TempDir dir;
  std::string input;
  // One line per case, name and entries split by a bar. The name comes back as a
  // whitespace-separated word, so it must hold neither blanks nor a bar.
  for (const auto& [name, entries] : cases) input += name + "|" + entries + "\n";
  scrivanta::testing::write_file(dir.path() / "entries.txt", input);
  scrivanta::testing::ChildProcess python(
      "/usr/bin/python3",
      {std::string(SCRIVANTA_TEST_SOURCE_DIR) + "/keymap_digest_reference.py", (dir.path() / "entries.txt").string()},
      {}, dir.path() / "out", dir.path() / "err");
  auto finished = python.wait();
  // EXPECT and not ASSERT, since ASSERT_EQ returns without a value and cannot be used in a
  // function that returns a map. After a failed run the callers notice the missing names
  // themselves.
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  std::map<std::string, std::string> out;
  std::istringstream lines(finished.out);
  // Reads name and digest in pairs. Two cases of one name would collapse into one map element.
  for (std::string name, digest; lines >> name >> digest;) out[name] = digest;
  return out;
}

// ---- keymaps ----

pr::KeyName pos(std::uint8_t n) { return *pr::key_name_from_position(n); }

// A fresh copy per call, so each case edits its own document.
pr::Keymap factory() { return default_layer_names("korrin:usb:39b6:0041:KB-0042"); }

// Replaces one chain and returns the changed copy, so calls can be nested. The layer is found by
// its index field and not by its place in the vector; a layer or position that is not found leaves
// the keymap unchanged without a word.
pr::Keymap with(pr::Keymap keymap, std::uint8_t layer, std::uint8_t position, pr::ActionChain chain) {
  for (auto& l : keymap.layers) {
    if (l.index != layer) continue;
    for (auto& b : l.bindings)
      if (b.position == pos(position)) b.chain = chain;
  }
  return keymap;
}
// A chain with no steps before or after the action. Chains with steps take another path in
// compile_keymap, so those cases add pre or post steps by hand.
pr::ActionChain primary(pr::Action action) { return pr::ActionChain{{}, std::move(action), {}}; }
pr::Action key(std::string k, std::vector<std::string> mods = {}) {
  return pr::Action::Keycode{std::move(k), std::move(mods)};
}
pr::Action writer(std::string id, std::optional<pr::Keystroke> fallback = std::nullopt) {
  return pr::Action::WriterAction{std::move(id), std::move(fallback)};
}
// Builds up to five steps, the number of key names below. The second step holds shift and the
// others hyper, which has no device bit, so the expected modifiers are 2 for the second step and 0
// elsewhere.
pr::MacroDefinition macro(std::string id, std::size_t steps, std::uint32_t delay = 10) {
  pr::MacroDefinition m;
  m.id = std::move(id);
  const char* keys[] = {"a", "b", "c", "d", "e"};
  for (std::size_t i = 0; i < steps; ++i)
    m.steps.push_back(pr::MacroStep{keys[i], {i == 1 ? std::string("shift") : std::string("hyper")}, delay});
  return m;
}
pr::Keymap with_macro(pr::Keymap keymap, pr::MacroDefinition m) {
  keymap.macros.push_back(std::move(m));
  return keymap;
}

// The factory keymap's one entry: the focus-toggle key as a host chain with fallback F13.
const std::string kFocus = "0 M 0 13 wr 61440 0 104";

// One keymap with its result written by hand. The entries feed both the comparison with the
// compiled bindings and the reference script, so a mistake in them fails on both paths.
struct GoldenCase {
  std::string name;
  pr::Keymap keymap;
  // Decides what a Disabled binding becomes before hashing: Native keeps "dis", AsEmptyMacro turns
  // it into a macro of length 0. The two give different hashes for one document.
  DisabledBinding treatment;
  std::string entries;  // the compiled entries, in keymap order, None included
  std::string golden;   // SHA-256 of their byte forms
};

std::vector<GoldenCase> golden_cases() {
  const auto native = DisabledBinding::Native;
  const auto empty_macro = DisabledBinding::AsEmptyMacro;
  // One macro covers both sides of the delay cap: the first step's 2500 compiles to 2000, and the
  // second, set to 1999 on the next line, stays as it is.
  pr::Keymap delays = with_macro(factory(), macro("slow", 2, 2500));
  delays.macros[0].steps[1].delay_ms = 1999;
  // The step before the primary action makes this a host chain. The device entry keeps ctrl+a as
  // the fallback, "wr 61440 1 4", and shows nothing of the step on b or its 50 ms.
  pr::ActionChain chained = primary(key("a", {"ctrl"}));
  chained.pre.push_back(pr::ChainStep{key("b"), 50});
  // One step more than a device macro holds, so the binding compiles to the host chain code
  // without a fallback key.
  pr::Keymap five = with_macro(factory(), macro("m5", 5));
  // The calls name positions and the entries name matrix cells. Position 32 is row 2, column 1,
  // and position 46 is row 3, column 1; positions 89 and 91 have no cell and appear as "cw" and "J
  // up".
  return {
      {"factory", factory(), native, kFocus, "b604af4247163a727068d175623c754704baeb3f085e3c3aac99bce4761122be"},
      {"one-binding", with(factory(), 1, 46, primary(key("b", {"ctrl", "shift"}))), native, kFocus + ";1 M 3 1 kc 3 5",
       "aca65e3d3c6eed4048f34e1e67288b586624282805e4e7e9babfa07fb758aac3"},
      {"disabled-native", with(factory(), 1, 32, primary(pr::Action::Disabled{})), native, kFocus + ";1 M 2 1 dis",
       "c9169e3c974c1aefc6374aeca7b93edb15f0458a0d450650515884611410e2a0"},
      {"disabled-as-macro", with(factory(), 1, 32, primary(pr::Action::Disabled{})), empty_macro,
       kFocus + ";1 M 2 1 mac 0 0 0 0 0 0 0 0 0 0 0 0 0",
       "6deb0406f42fa2eb90d47dd05c836f9c6ddd5b9d07b6f2f94a580ac5c9141ee4"},
      {"macro-4", with(with_macro(factory(), macro("m4", 4)), 1, 33, primary(pr::Action::Macro{"m4"})), native,
       kFocus + ";1 M 2 2 mac 4 0 4 10 2 5 10 0 6 10 0 7 10",
       "304aedfbedac4253294de5a90ac50356a3fd2cf31085be52307ed527576477bd"},
      {"macro-5", with(five, 1, 33, primary(pr::Action::Macro{"m5"})), native, kFocus + ";1 M 2 2 wr 61440 0 0",
       "a9acd946a4c60eadf2ed8a65e0c4f68d132e65626d313a224007c389f4bb5561"},
      {"delay-2500", with(delays, 2, 34, primary(pr::Action::Macro{"slow"})), native,
       kFocus + ";2 M 2 3 mac 2 0 4 2000 2 5 1999 0 0 0 0 0 0",
       "0f85513c819929c4ba258c48de324fea84c58755efb5f359b22857e1c4f25f99"},
      {"host-chain", with(factory(), 1, 35, chained), native, kFocus + ";1 M 2 4 wr 61440 1 4",
       "d16381c7e94ef904c43ac79e3a47bb90f183f1deba251b71986cfa1868f5fc90"},
      {"layer-mod", with(factory(), 1, 36, primary(pr::Action::LayerMod{2, pr::LayerMode::toggle})), native,
       kFocus + ";1 M 2 5 lm 2 toggle", "c4bb24d8a7d8d38ee26dc6a5d9d262854fa945ab747fa6b63fd6c9cdf8457770"},
      {"writer-fallback",
       with(factory(), 1, 37, primary(writer("writer.bold", pr::Keystroke{{pr::Modifier::Cmd}, "b"}))), native,
       kFocus + ";1 M 2 6 wr 20 8 5", "60a904229d51fe9d67c006cb411a443545b3863ad626a0351565aec340511899"},
      {"launcher-app", with(factory(), 1, 38, primary(pr::Action::LauncherApp{"org.gnome.Terminal.desktop"})), native,
       kFocus + ";1 M 2 7 wr 61440 0 0", "ef46c5da945f370e19c1fa527e81a5c68b1d47cc6fcdc23886e3ab66f0a66f1a"},
      {"launcher-url-special", with(factory(), 1, 89, primary(pr::Action::LauncherUrl{"https://example.org", false})),
       native, kFocus + ";1 cw none", "b604af4247163a727068d175623c754704baeb3f085e3c3aac99bce4761122be"},
      {"timer-action", with(factory(), 1, 39, primary(pr::Action::TimerAction{pr::TimerAction::pause})), native,
       kFocus + ";1 M 2 8 wr 61440 0 0", "565196e62d3ec27ff8312d76cafb6623b02fcbeda1e6249d05823f6c28b35485"},
      {"tallyglass-action", with(factory(), 1, 40, primary(pr::Action::TallyglassAction{pr::TallyglassAction::reset})),
       native, kFocus + ";1 M 2 9 wr 61440 0 0", "22b2d41eaf1f99579745493c14fe7976e299ff888ad233f05378513c4d57740b"},
      {"media-key", with(factory(), 1, 91, primary(pr::Action::MediaKey{pr::MediaKey::volume_up})), native,
       kFocus + ";1 J up cons 233", "9575787186631cebb3b42d32288ea253ee7ea1a08e630858ccc5e9153cfb9fdb"},
      {"hid-less-key", with(factory(), 1, 41, primary(key("joystick-up"))), native, kFocus + ";1 M 2 10 none",
       "b604af4247163a727068d175623c754704baeb3f085e3c3aac99bce4761122be"},
  };
}

TEST(KeymapDigest, GoldenVectorsAgreeWithAnIndependentHash) {
  auto cases = golden_cases();
  std::vector<std::pair<std::string, std::string>> described;
  for (const auto& c : cases) described.emplace_back(c.name, c.entries);
  const auto reference = reference_digests(described);
  // Stops here if the script failed or two cases share a name, before the at() lookups below could
  // throw.
  ASSERT_EQ(reference.size(), cases.size());
  // Sixteen cases must give fourteen different hashes. launcher-app and timer-action both compile
  // to "wr 61440 0 0" but sit on cells M 2 7 and M 2 8, so the key has to be part of what is
  // hashed.
  std::set<std::string> distinct;
  for (const auto& c : cases) {
    auto compiled = compile_keymap(c.keymap, CompileRules::current());
    // Rewrites the entries in place and has to run before both the comparison and the digest, or
    // disabled-as-macro would still hold "dis".
    apply_disabled_binding(compiled, c.treatment);
    std::vector<DeviceBindingEntry> expected = parse_entries(c.entries);
    std::vector<DeviceBindingEntry> compiled_non_default;
    for (const auto& e : compiled) {
      // Matched by layer and key alone, leaving the binding out. A listed key with the wrong
      // binding then reaches the vector comparison, where the failure prints it beside the
      // expected one.
      const bool listed = std::any_of(expected.begin(), expected.end(), [&](const DeviceBindingEntry& x) {
        return x.layer == e.layer && x.key == e.key;
      });
      if (listed)
        compiled_non_default.push_back(e);
      else
        EXPECT_TRUE(std::holds_alternative<kw::Binding::None>(e.binding.v))
            << c.name << ": unexpected override on layer " << int(e.layer);
    }
    // Compares vectors, so the hand-written entries must stand in the order compile_keymap returns
    // them.
    EXPECT_EQ(compiled_non_default, expected) << c.name;
    // Hashes the full compiled list, while the script saw just the listed entries. The two agree
    // only if None entries add nothing to the digest.
    const std::string ours = hex(keymap_digest(compiled));
    EXPECT_EQ(ours, reference.at(c.name)) << c.name;
    // The single call has to match compiling, applying the treatment and hashing as separate
    // steps.
    EXPECT_EQ(hex(compiled_doc_hash(c.keymap, c.treatment)), ours) << c.name;
    if (!c.golden.empty()) {
      EXPECT_EQ(ours, c.golden) << c.name;
    }
    distinct.insert(ours);
  }
  // The launcher on a key without matrix cell and the HID-less key leave the factory hash.
  EXPECT_EQ(distinct.size(), cases.size() - 2);
}

TEST(KeymapDigest, OrderDoesNotCountAndOneChangedBindingDoes) {
  // Overrides on three different layers, so the reordering below moves entries within layers as
  // well as between them.
  pr::Keymap keymap = with(with(factory(), 1, 46, primary(key("b"))), 2, 47, primary(pr::Action::Disabled{}));
  keymap = with(keymap, 3, 60, primary(pr::Action::MediaKey{pr::MediaKey::mute}));
  const DocHash original = compiled_doc_hash(keymap, DisabledBinding::Native);

  pr::Keymap shuffled = keymap;
  // A fixed seed gives the same shuffle on each run with a given standard library, so a failure
  // can be repeated.
  std::mt19937 random(7);
  // The layers keep their index fields while their places change, so the hash must follow the
  // index.
  std::reverse(shuffled.layers.begin(), shuffled.layers.end());
  for (auto& layer : shuffled.layers) std::shuffle(layer.bindings.begin(), layer.bindings.end(), random);
  EXPECT_EQ(compiled_doc_hash(shuffled, DisabledBinding::Native), original);
  // Here the compiled entries are reversed and not the document, which tests the order
  // independence of keymap_digest by itself.
  auto entries = compile_keymap(keymap, CompileRules::current());
  std::reverse(entries.begin(), entries.end());
  EXPECT_EQ(keymap_digest(entries), original);

  const pr::Keymap changed = with(keymap, 1, 46, primary(key("c")));
  EXPECT_NE(compiled_doc_hash(changed, DisabledBinding::Native), original);
  // Keeps the key b and adds alt, so the modifier bits alone must change the hash.
  const pr::Keymap modifier = with(keymap, 1, 46, primary(key("b", {"alt"})));
  EXPECT_NE(compiled_doc_hash(modifier, DisabledBinding::Native), original);

  // No entries at all: the hash of nothing.
  auto empty = platform::crypto::digest(platform::crypto::DigestAlgorithm::Sha256, std::string_view());
  ASSERT_TRUE(empty);
  const DocHash nothing = keymap_digest({});
  // The digest comes back as a vector and DocHash is another type, so the bytes are copied before
  // comparing.
  EXPECT_EQ(std::vector<std::uint8_t>(nothing.begin(), nothing.end()), *empty);
}

// One binding of a keymap compiled alone: what entry it gives on its layer and position.
struct CompileCase {
  std::string name;
  pr::Keymap keymap;
  std::uint8_t layer;
  std::uint8_t position;
  std::optional<kw::Binding> expected;  // none: no entry at all
  // Three switches, in order: the focus toggle default compiles to a host chain; keys without a
  // matrix cell keep their chains; a writer default must match in its fallback too. The current
  // rules behave as {true, false, false}, and the cases below that give no rules use them.
  CompileRules rules = CompileRules::current();
};

// Keeps two outcomes apart: an empty optional means that compile_keymap returned no entry for the
// key, while a None binding means that an entry exists without an override. A position with no
// device key also gives an empty optional.
std::optional<kw::Binding> compiled_at(const CompileCase& c) {
  const auto key = key_id_of_position(c.position);
  for (const auto& e : compile_keymap(c.keymap, c.rules))
    if (key && e.layer == c.layer && e.key == *key) return e.binding;
  return std::nullopt;
}

TEST(CompileKeymap, TableOfBindings) {
  const kw::Binding none{kw::Binding::None{}};
  auto wr = [](std::uint16_t code, std::uint8_t m, std::uint8_t k) {
    return kw::Binding{kw::Binding::WriterAction{code, m, k}};
  };
  auto kc = [](std::uint8_t m, std::uint8_t k) { return kw::Binding{kw::Binding::Keycode{m, k}}; };
  pr::ActionChain with_steps = primary(key("a"));
  with_steps.post.push_back(pr::ChainStep{key("b"), 0});
  // A layer change compiles to a plain LayerMod even with steps around it, unlike a keycode, which
  // becomes a host chain on a matrix key.
  pr::ActionChain layer_steps = primary(pr::Action::LayerMod{3, pr::LayerMode::momentary});
  layer_steps.pre.push_back(pr::ChainStep{key("b"), 0});
  // The joystick key's own default with a step added. On this key the current rules drop the step,
  // so what is left still counts as the default and gives None.
  pr::ActionChain joystick_default_steps = primary(key("joystick-up"));
  joystick_default_steps.pre.push_back(pr::ChainStep{key("b"), 0});
  // Layer 4 gets the same default bindings as layer 0. Position 46 gives None on layer 0 but "kc 0
  // 4" on layer 4, so a default is left out by layer index and not by content.
  pr::Keymap layer4 = factory();
  layer4.layers.push_back(pr::Layer::default_base());
  layer4.layers.back().index = 4;
  // Positions 14 and 74 hold what counted as their defaults at factory revision 0. With that
  // revision both compile to None; the same scrivanta.zap binding at revision 1 is an override and
  // becomes a host chain.
  pr::Keymap revision0 = with(factory(), 0, 14, primary(writer("scrivanta.zap")));
  revision0 = with(revision0, 0, 74, primary(key("right-meta")));
  revision0.factory_revision = 0;
  // The macro's plain steps are empty and its content is a chain step that launches an
  // application. It has to compile to a host chain and not to an empty macro, which would read
  // back as Disabled.
  pr::Keymap launcher_macro = factory();
  launcher_macro.macros.push_back(
      pr::MacroDefinition{"open", {}, std::vector<pr::ChainStep>{{pr::Action::LauncherApp{"x.desktop"}, 0}}});
  launcher_macro = with(launcher_macro, 1, 50, primary(pr::Action::Macro{"open"}));
  // Cases that end in three booleans switch the rules. With {true, true, false}, a keycode with
  // steps on joystick-up turns from "kc 0 4" into a host chain with fallback a, and a launcher on
  // a rotation key yields no entry instead of None.
  const CompileCase cases[] = {
      {"factory default is no override", factory(), 0, 46, none},
      {"factory default on layer 4 is converted", layer4, 4, 46, kc(0, 0x04)},
      {"empty binding is no override", factory(), 2, 46, none},
      {"focus toggle default", factory(), 0, 13, wr(kHostChainCode, 0, kFocusToggleFallbackKey)},
      {"focus toggle default, earlier rules", factory(), 0, 13, none, {false, true, true}},
      {"focus toggle elsewhere", with(factory(), 1, 46, primary(writer("scrivanta.focus.toggle"))), 1, 46,
       wr(kHostChainCode, 0, 0)},
      {"focus toggle on a special key", with(factory(), 1, 92, primary(writer("scrivanta.focus.toggle"))), 1, 92, none},
      {"keycode with steps on a matrix key", with(factory(), 1, 46, with_steps), 1, 46, wr(kHostChainCode, 0, 0x04)},
      {"layer mod with steps", with(factory(), 1, 46, layer_steps), 1, 46,
       kw::Binding{kw::Binding::LayerMod{3, kw::LayerMode::Momentary}}},
      {"keycode with steps on joystick-up", with(factory(), 1, 91, with_steps), 1, 91, kc(0, 0x04)},
      {"its own default with steps on joystick-up", with(factory(), 0, 91, joystick_default_steps), 0, 91, none},
      {"keycode with steps on joystick-up, aux chains",
       with(factory(), 1, 91, with_steps),
       1,
       91,
       wr(kHostChainCode, 0, 0x04),
       {true, true, false}},
      {"launcher on a rotation key, aux chains",
       with(factory(), 1, 89, primary(pr::Action::LauncherApp{"a.desktop"})),
       1,
       89,
       std::nullopt,
       {true, true, false}},
      {"launcher on a special key", with(factory(), 1, 95, primary(pr::Action::LauncherApp{"a.desktop"})), 1, 95, none},
      {"macro holding a launcher", launcher_macro, 1, 50, wr(kHostChainCode, 0, 0)},
      {"tap-hold layer", with(factory(), 1, 46, primary(pr::Action::LayerMod{1, pr::LayerMode::tap_hold})), 1, 46,
       wr(kHostChainCode, 0, 0)},
      {"writer default with another fallback",
       with(factory(), 0, 0, primary(writer("writer.escape", pr::Keystroke{{}, "a"}))), 0, 0, none},
      {"writer default with another fallback, strict",
       with(factory(), 0, 0, primary(writer("writer.escape", pr::Keystroke{{}, "a"}))),
       0,
       0,
       wr(1, 0, 0x04),
       {true, false, true}},
      {"earlier default of top-zap", revision0, 0, 14, none},
      {"earlier default of right-meta", revision0, 0, 74, none},
      {"earlier default at revision 1", with(factory(), 0, 14, primary(writer("scrivanta.zap"))), 0, 14,
       wr(kHostChainCode, 0, 0)},
      {"unknown macro", with(factory(), 1, 46, primary(pr::Action::Macro{"nope"})), 1, 46, wr(kHostChainCode, 0, 0)},
      {"HID-less key on its own position", with(factory(), 1, 77, primary(key("special"))), 1, 77, none},
      {"HID-less key elsewhere", with(factory(), 1, 46, primary(key("function"))), 1, 46, none},
  };
  for (const auto& c : cases) EXPECT_EQ(compiled_at(c), c.expected) << c.name;
  // The function key is never written.
  for (const auto& e : compile_keymap(with(factory(), 1, 76, primary(key("a"))), CompileRules::current()))
    EXPECT_NE(position_of_key_id(e.key), std::optional<std::uint8_t>(76));
}

TEST(CompileKeymap, KeysTheHidTableLacksAreListedOnlyAwayFromTheirOwnPosition) {
  pr::Keymap keymap = with(factory(), 1, 77, primary(key("special")));
  // Mixed case on purpose: the key is still recognised as one without a HID code, and the list
  // must give the name as the keymap spells it.
  keymap = with(keymap, 2, 46, primary(key("Joystick-Left")));
  keymap = with(keymap, 3, 91, primary(key("joystick-up")));
  std::vector<UnboundKey> unbound;
  (void)compile_keymap(keymap, CompileRules::current(), &unbound);
  // "special" on 77 and "joystick-up" on 91 sit on their own positions, on layers above the base,
  // and are left out. Layer 2, position 46 is reported.
  EXPECT_EQ(unbound, (std::vector<UnboundKey>{{2, 46, "Joystick-Left"}}));
  // The factory keymap holds such keys on their own positions and lists none.
  unbound.clear();
  (void)compile_keymap(factory(), CompileRules::current(), &unbound);
  EXPECT_TRUE(unbound.empty());
}

TEST(KeymapConversion, PositionsCodesAndModifiers) {
  using Cell = std::optional<std::pair<std::uint8_t, std::uint8_t>>;
  // Samples at row ends and at the irregular keys. Position 16 is the last of row 0 and 17 starts
  // row 1, but 77 lies one column left of 74, and 84 and 97 go back to rows 4 and 3, so cells
  // cannot be computed from position order.
  const std::pair<std::uint8_t, Cell> cells[] = {
      {0, Cell{{0, 0}}},   {16, Cell{{0, 16}}}, {17, Cell{{1, 0}}},  {44, Cell{{2, 13}}},
      {57, Cell{{3, 12}}}, {69, Cell{{4, 11}}}, {72, Cell{{5, 1}}},  {74, Cell{{5, 7}}},
      {76, std::nullopt},  {77, Cell{{5, 6}}},  {84, Cell{{4, 12}}}, {88, Cell{{5, 16}}},
      {89, std::nullopt},  {90, std::nullopt},  {93, Cell{{5, 15}}}, {97, Cell{{3, 13}}},
  };
  for (const auto& [position, cell] : cells) EXPECT_EQ(matrix_cell_of_position(position), cell) << int(position);
  EXPECT_EQ(key_id_of_position(76), std::nullopt);
  EXPECT_EQ(key_id_of_position(89), kw::KeyId{kw::KeyId::JoystickRotateCw{}});
  EXPECT_EQ(key_id_of_position(88), kw::KeyId{kw::KeyId::JoystickClick{}});
  // Every position but the function key has its own device key.
  for (std::uint8_t p = 0; p < 98; ++p) {
    // Position 76 has no device key, so dereferencing its empty optional below would be undefined
    // behaviour.
    if (p == 76) continue;
    // Going to the key and back gives the same number, which rules out two positions sharing one
    // device key.
    EXPECT_EQ(position_of_key_id(*key_id_of_position(p)), p);
  }
  // A cell that belongs to no position gives an empty optional, not a nearby position.
  EXPECT_EQ(position_of_key_id(kw::KeyId{kw::KeyId::Matrix{7, 0}}), std::nullopt);

  EXPECT_EQ(writer_action_code("writer.open"), 27);
  EXPECT_EQ(writer_action_code("writer.focus.toggle"), 14);
  EXPECT_EQ(writer_action_code("Writer.open"), std::nullopt);
  // The name has no code of its own in this lookup, although kHostChainCode reads back as
  // plexo.chain in binding_to_action.
  EXPECT_EQ(writer_action_code("plexo.chain"), std::nullopt);

  // The bits are ctrl 1, shift 2, alt 4 and cmd 8, with aliases. "Ctrl" with a capital is not
  // recognised, so the first row gives 8 and not 9. gui and super share bit 8, so with shift the
  // result is 10, and hyper adds nothing.
  const std::pair<std::vector<std::string>, std::uint8_t> mods[] = {
      {{"Ctrl", "win"}, 8}, {{"control", "option"}, 5}, {{"shift", "gui", "super"}, 10}, {{"hyper"}, 0}, {{}, 0}};
  for (const auto& [names, bits] : mods) EXPECT_EQ(modifier_bits(names), bits);
  EXPECT_EQ(keystroke_modifier_bits(std::vector{pr::Modifier::Cmd, pr::Modifier::Meta, pr::Modifier::Shift}), 10);
}

TEST(KeymapConversion, DeviceBindingsReadBack) {
  using B = kw::Binding;
  // An empty optional marks a binding that no action stands for. A macro of length 0 reads back as
  // Disabled, matching AsEmptyMacro, while one with steps has no action. A writer code whose
  // fallback key is outside the HID table is rejected whole, not returned without its fallback.
  const std::pair<B, std::optional<pr::Action>> cases[] = {
      {B{B::None{}}, std::nullopt},
      {B{B::Keycode{0b1111, 0x04}}, key("a", {"ctrl", "shift", "alt", "cmd"})},
      {B{B::Keycode{0, 0x47}}, std::nullopt},  // scroll lock: not in the HID table
      {B{B::Consumer{0xE9}}, pr::Action::MediaKey{pr::MediaKey::volume_up}},
      {B{B::Consumer{0x30}}, std::nullopt},
      {B{B::Macro{0, {}}}, pr::Action::Disabled{}},
      {B{B::Macro{2, {}}}, std::nullopt},
      // A length above the four steps the binding holds is read as given and never indexes past them.
      {B{B::Macro{9, {kw::MacroStep{0, 4, 0}, {0, 5, 0}, {0, 6, 0}, {0, 7, 0}}}}, std::nullopt},
      {B{B::WriterAction{16, 0, 0}}, std::nullopt},
      {B{B::WriterAction{kHostChainCode, 0, 0}}, writer("plexo.chain")},
      {B{B::WriterAction{20, 0b0101, 0x05}},
       writer("writer.bold", pr::Keystroke{{pr::Modifier::Ctrl, pr::Modifier::Alt}, "b"})},
      {B{B::WriterAction{20, 0, 0x47}}, std::nullopt},
      {B{B::LayerMod{2, kw::LayerMode::OneShot}}, pr::Action::LayerMod{2, pr::LayerMode::one_shot}},
      {B{B::Disabled{}}, pr::Action::Disabled{}},
  };
  for (const auto& [binding, action] : cases) EXPECT_EQ(binding_to_action(binding), action) << kw::debug_text(binding);

  // Forward and back again for what the keyboard can hold.
  const std::vector<pr::Action> round = {key("a", {"ctrl"}), pr::Action::LayerMod{1, pr::LayerMode::toggle},
                                         writer("writer.save"), pr::Action::MediaKey{pr::MediaKey::eject},
                                         pr::Action::Disabled{}};
  for (const auto& action : round) {
    auto binding = action_to_binding(action, {});
    // Stops before the dereference on the next line if an action has no binding.
    ASSERT_TRUE(binding) << action.diagnostic();
    EXPECT_EQ(binding_to_action(*binding), action);
  }
  // A fallback key the table lacks: the binding keeps no fallback key.
  const auto unknown_fallback =
      action_to_binding(writer("writer.save", pr::Keystroke{{pr::Modifier::Ctrl}, "joystick-up"}), {});
  // writer.save is code 26. The ctrl bit survives although the key is lost, so the result is 26,
  // 1, 0.
  const B expected_fallback{B::WriterAction{26, 1, 0}};
  EXPECT_EQ(unknown_fallback, expected_fallback);
  // A launcher has no device binding by itself; turning it into a host chain or None is left to
  // compile_keymap.
  EXPECT_EQ(action_to_binding(pr::Action::LauncherUrl{"https://example.org", false}, {}), std::nullopt);
}

TEST(EarlierRuleDocHashes, EightCandidatesInOrderAtMostSevenKept) {
  // Holds a Disabled binding so that the two treatments lead to different hashes.
  const pr::Keymap keymap = with(factory(), 1, 46, primary(pr::Action::Disabled{}));
  for (auto treatment : {DisabledBinding::Native, DisabledBinding::AsEmptyMacro}) {
    const auto candidates = earlier_rule_hash_candidates(keymap, treatment);
    ASSERT_EQ(candidates.size(), 8u);  // with the current hash, nine compiles
    const auto rules = earlier_compile_rules();
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[0], (CompileRules{true, false, false}));
    EXPECT_EQ(rules[1], (CompileRules{true, false, true}));
    EXPECT_EQ(rules[2], (CompileRules{true, true, true}));
    EXPECT_EQ(rules[3], (CompileRules{false, true, true}));
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      // Each rule set fills two neighbouring places, first with the given treatment and then with
      // the other. Candidate 5, for example, is rules[2] with the other treatment.
      EXPECT_EQ(candidates[i].rules, rules[i / 2]);
      EXPECT_EQ(candidates[i].treatment == treatment, i % 2 == 0);
    }
    // The first candidate is the current hash itself.
    EXPECT_EQ(candidates[0].hash, compiled_doc_hash(keymap, treatment));
    const auto kept = earlier_rule_doc_hashes(keymap, treatment);
    // The first of the eight candidates equals the current hash and is dropped, which leaves seven
    // at most.
    EXPECT_LE(kept.size(), 7u);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), compiled_doc_hash(keymap, treatment)), 0);
  }
}

TEST(EarlierRuleDocHashes, OneCasePerRuleSwitch) {
  pr::ActionChain joystick_steps = primary(key("a"));
  joystick_steps.pre.push_back(pr::ChainStep{key("b"), 0});
  struct Case {
    std::string name;
    pr::Keymap keymap;
    DisabledBinding treatment;
    std::vector<std::string> expected;  // the kept hashes' entries, in order
  };
  // Position 0 with writer.escape, code 1, and a as the fallback. It appears only under rule sets
  // that compare the fallback as well.
  const std::string writer_default = "0 M 0 0 wr 1 0 4";
  // In the last case the current hash drops out, so the list starts with the empty macro beside
  // the focus entry. The rule set without the focus entry then adds "dis" and the empty macro
  // alone. Repeated hashes from the rule sets between are kept once.
  const Case cases[] = {
      {"focus toggle as host chain", factory(), DisabledBinding::Native, {""}},
      {"special keys keep their chains",
       with(factory(), 1, 91, joystick_steps),
       DisabledBinding::Native,
       {kFocus + ";1 J up wr 61440 0 4", "1 J up wr 61440 0 4"}},
      {"strict writer match",
       with(factory(), 0, 0, primary(writer("writer.escape", pr::Keystroke{{}, "a"}))),
       DisabledBinding::Native,
       {kFocus + ";" + writer_default, writer_default}},
      {"the other Disabled handling",
       with(factory(), 1, 46, primary(pr::Action::Disabled{})),
       DisabledBinding::Native,
       {kFocus + ";1 M 3 1 mac 0 0 0 0 0 0 0 0 0 0 0 0 0", "1 M 3 1 dis", "1 M 3 1 mac 0 0 0 0 0 0 0 0 0 0 0 0 0"}},
  };
  // The generated names combine the running count with the index inside the case, giving 0-0, 1-0,
  // 2-1 and so on. They are unique and free of blanks, unlike the case titles, so they survive the
  // script's output format.
  std::vector<std::pair<std::string, std::string>> described;
  for (const auto& c : cases)
    for (std::size_t i = 0; i < c.expected.size(); ++i)
      described.emplace_back(fmt::format("{}-{}", described.size(), i), c.expected[i]);
  const auto reference = reference_digests(described);
  // Runs on across cases, so it must visit the expected entries in the order in which they were
  // described above.
  std::size_t next = 0;
  for (const auto& c : cases) {
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.expected.size(); ++i, ++next) expected.push_back(reference.at(described[next].first));
    std::vector<std::string> kept;
    for (const auto& h : earlier_rule_doc_hashes(c.keymap, c.treatment)) kept.push_back(hex(h));
    // Compares the order too, so the kept hashes must follow the order of the candidates.
    EXPECT_EQ(kept, expected) << c.name;
  }
}

}  // namespace
}  // namespace scrivanta::korrin_driver
