// Reading and writing a keyboard's keymap against the simulated keyboard holding overrides per
// layer as its firmware does, and the small keymap operations beside them.

#include <gtest/gtest.h>

#include "korrin_fixture.hpp"
#include "scrivanta/korrin_driver/keymap_convert.hpp"
#include "scrivanta/korrin_driver/keymap_defaults.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::korrin_driver::test {
namespace {

namespace pr = scrivanta::protocol;
using scrivanta::testing::LogCapture;

// Checks a session's keymap calls from both ends: the requests a simulated keyboard received, and
// what the session returns or keeps. A test sets the layers the keyboard holds, opens a session,
// then greets it with capability bits that pick the path: whole layers or one key at a time, hash
// stored or not, a Disabled binding or an empty macro. Once a session holds a keymap it answers
// reads from its own state, so a test that wants the keyboard asked again opens another session.
// This constant advertises the full path, while other tests pass fewer bits to reach the
// fallbacks.
constexpr std::uint64_t kFullKeymap = bit(cap_bit::kKeymapGetAll) | bit(cap_bit::kKeymapDocHash) |
                                      bit(cap_bit::kGetLimits) | bit(cap_bit::kKeymapDisabled);

// Gives the bytes of a message as a scripted Raw step sends them, ending with the check byte. The
// result is copied into a vector because the buffer ends with the call; a value that can't be
// encoded gives an empty vector.
template <class T>
std::vector<std::uint8_t> encoded(const T& value) {
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  auto bytes = kw::encode(value, buffer);
  return bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end()) : std::vector<std::uint8_t>{};
}

// The factory model reshaped to `layers` layers, as a read yields it, with some bindings of each
// kind the keyboard holds by itself.
pr::Keymap sample_keymap(const std::string& device_id, std::uint8_t layers) {
  // The factory model has four layers, so asking for 2 drops the last two and asking for 8 adds
  // "App Layer 4" to "App Layer 7". The names must match those a read gives to layers the model
  // lacks, or the whole-keymap comparisons would fail.
  pr::Keymap keymap = default_layer_names(device_id);
  while (keymap.layers.size() > layers) keymap.layers.pop_back();
  while (keymap.layers.size() < layers) {
    const auto index = static_cast<std::uint8_t>(keymap.layers.size());
    keymap.layers.push_back(pr::Layer::new_empty(index, "App Layer " + std::to_string(index)));
  }
  // Replaces the whole chain rather than the primary action alone, so nothing of the model's
  // binding at that position is left over.
  auto set = [&](std::uint8_t layer, std::uint8_t position, pr::Action action) {
    keymap.layers[layer].bindings[position].chain = pr::ActionChain{{}, std::move(action), {}};
  };
  set(0, 46, pr::Action::Keycode{"b", {"ctrl", "shift"}});
  set(1, 47, pr::Action::MediaKey{pr::MediaKey::volume_up});
  set(1, 91, pr::Action::Disabled{});
  set(1, 48, pr::Action::LayerMod{layers > 2 ? std::uint8_t{2} : std::uint8_t{1}, pr::LayerMode::toggle});
  set(0, 49, pr::Action::WriterAction{"writer.bold", pr::Keystroke{{pr::Modifier::Cmd}, "b"}});
  // Layer 7 exists only in the eight-layer sample, and indexing it in a smaller one would run past
  // the end of the vector.
  if (layers > 7) set(7, 60, pr::Action::Keycode{"f5", {}});
  return keymap;
}

class KeymapOps : public KorrinFixture {
 protected:
  // The bits have to be in place before hello(), which is when the session learns them. The ASSERT
  // returns from this helper only, so a test goes on after a failed greeting, though it is marked
  // as failed.
  void greet(std::uint64_t bits) {
    keyboard.configure([&](SimKeyboard::State& s) { s.firmware_capabilities = bits; });
    ASSERT_TRUE(hello());
  }
  // Counts every KeymapSet since the keyboard started, not since the last write, so tests compare
  // with an earlier count or add up the writes so far.
  std::size_t sets() const { return received_on(kw::PrimaryEndpoint::KeymapSet); }
};

class KeymapRoundTrip : public KeymapOps, public ::testing::WithParamInterface<std::uint8_t> {};

// Writes the sample once, then reads it back by two routes: the first session's state, and a
// second session that starts with no state and must rebuild the keymap from the keyboard's
// overrides. Writing it again shows that the push sends differences only.
TEST_P(KeymapRoundTrip, WriteThenReadBackFromTheStateAndTheKeyboard) {
  const std::uint8_t layers = GetParam();
  {
    keyboard.configure([&](SimKeyboard::State& s) { s.hold_keymap(layers); });
    open();
    greet(kFullKeymap);
    const pr::Keymap keymap = sample_keymap(session->device_id(), layers);
    ASSERT_TRUE(run(session->write_keymap(keymap)));
    EXPECT_GT(sets(), 0u);
    const auto state = keyboard.state();
    ASSERT_TRUE(state.keymap_doc_hash_set);
    // The hash is taken over the compiled keymap, so the session that wrote it can work out the
    // expected value again from the same input.
    EXPECT_EQ(state.keymap_doc_hash, *session->compiled_doc_hash(keymap));
    // The keyboard holds the overrides and the focus-toggle host chain, nothing else.
    std::size_t held = 0;
    for (const auto& layer : *state.keymap_layers) held += layer.size();
    // The sample sets five bindings for 2 or 4 layers and the focus toggle adds one, which makes
    // six. With 8 layers the binding on layer 7 makes seven.
    EXPECT_EQ(held, layers > 7 ? 7u : 6u);

    // From the session's state: the keymap as written.
    const std::size_t before = keyboard.received_count();
    auto cached = run(session->read_keymap());
    ASSERT_TRUE(cached) << cached.error().text;
    EXPECT_EQ(*cached, keymap);
    // An unchanged count of received frames shows that the read came from the session's state,
    // which the equality check alone could not tell.
    EXPECT_EQ(keyboard.received_count(), before);

    // From the keyboard, on a new session: the same, once the host-chain placeholder of the
    // focus-toggle key is put back.
    auto [link, far_end] = SimKeyboardChannel::start(runtime.executor(), keyboard);
    // The second session has its own link and host actor but talks to the same keyboard, so its
    // state is empty while the overrides are still held.
    auto second_host = korrin::host::start_actor(runtime.executor(), std::move(link), {.clock = clock});
    auto second = KorrinSession::usb(kLocator, second_host);
    ASSERT_TRUE(run(second->host_hello(3, 1)));
    auto read = run(second->read_keymap());
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->restore_focus_toggle_placeholders(), 0u);
    EXPECT_EQ(*read, keymap);

    // The same keymap again: no binding goes out, the hash is stored again.
    const std::size_t sets_before = sets();
    const std::size_t hashes_before = received_on(kw::PrimaryEndpoint::KeymapDocHash);
    ASSERT_TRUE(run(session->write_keymap(keymap)));
    EXPECT_EQ(sets(), sets_before);
    // The hash goes out even when no binding differs, so exactly one more hash request is expected
    // beside an unchanged number of sets.
    EXPECT_EQ(received_on(kw::PrimaryEndpoint::KeymapDocHash), hashes_before + 1);
    second.reset();
    far_end.reset();
  }
}

// The values lie below, at and above the four layers of the factory model, so the layers are cut,
// kept and extended in turn.
INSTANTIATE_TEST_SUITE_P(Layers, KeymapRoundTrip, ::testing::Values(2, 4, 8));

TEST_F(KeymapOps, RefusedBindingStopsThePushAndStoresNoHash) {
  keyboard.configure([&](SimKeyboard::State& s) { s.hold_keymap(4); });
  open();
  greet(kFullKeymap);
  // Reading first gives the session a known keymap. The write is then compared with it, and the
  // end of the test can show that the failed write did not replace it.
  auto first = run(session->read_keymap());
  ASSERT_TRUE(first);
  // Six overrides to send (five bindings and the focus toggle); the third is refused.
  script(kw::PrimaryEndpoint::KeymapSet,
         {{}, {}, SimKeyboard::Step{SimKeyboard::Action::Raw, 0, encoded(kw::KeymapSetResponse{false})}});
  LogCapture logs;
  auto written = run(session->write_keymap(sample_keymap(session->device_id(), 4)));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, kPartlySavedText);
  // The two accepted sets and the refused one are counted; the other three overrides must not be
  // sent after the refusal.
  EXPECT_EQ(sets(), 3u);
  ASSERT_EQ(logs.count("firmware rejected keymap_set"), 1u);
  // Overrides go out layer by layer. Layer 0 has three of them, the focus toggle and positions 46
  // and 49, so the third request is still on layer 0.
  EXPECT_EQ(logs.with_message("firmware rejected keymap_set")[0].field("layer"), "0");
  const auto state = keyboard.state();
  // A stored hash would say the keyboard holds the complete keymap, while it holds two of six
  // overrides.
  EXPECT_FALSE(state.keymap_doc_hash_set);
  std::size_t held = 0;
  for (const auto& layer : *state.keymap_layers) held += layer.size();
  EXPECT_EQ(held, 2u);
  // The state still holds the keymap read before.
  auto cached = run(session->read_keymap());
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *first);
}

// Without KeymapGetAll a write can't fetch the overrides to compare with, so it compares with the
// keymap the session last knew. A session that knows none sends everything, and a later write
// sends only what changed since.
TEST_F(KeymapOps, WithoutGetAllTheLastKnownKeymapIsTheDeviceView) {
  keyboard.configure([&](SimKeyboard::State& s) { s.hold_keymap(4); });
  open();
  greet(bit(cap_bit::kGetLimits));  // no Disabled binding either
  pr::Keymap keymap = sample_keymap(session->device_id(), 4);
  ASSERT_TRUE(run(session->write_keymap(keymap)));
  // Empty state: every entry that is not None goes out.
  EXPECT_EQ(sets(), 6u);
  const auto held = keyboard.state().keymap_layers->at(1);
  // The keyboard did not advertise the Disabled binding, so the disabled key at position 91 of
  // layer 1 must arrive as an empty macro.
  const bool disabled_as_macro = std::any_of(
      held.begin(), held.end(), [](const auto& o) { return kw::binding_eq(o.second, empty_macro_binding()); });
  EXPECT_TRUE(disabled_as_macro);
  // One binding changes from volume up to mute, so the second write adds a single set to the six
  // already counted.
  keymap.layers[1].bindings[47].chain.primary = pr::Action::MediaKey{pr::MediaKey::mute};
  ASSERT_TRUE(run(session->write_keymap(keymap)));
  EXPECT_EQ(sets(), 7u);

  // Read one key at a time on the base layer; the function key is never asked for.
  open();
  // With no capability bits the read falls back to one KeymapGet for each key, and the layer count
  // is not asked for either.
  greet(0);
  auto read = run(session->read_keymap());
  ASSERT_TRUE(read) << read.error().text;
  const auto asked = requests_on(kw::PrimaryEndpoint::KeymapGet);
  // A layer has 98 bindings; leaving out the function key gives 97 requests, all for the base
  // layer.
  EXPECT_EQ(asked.size(), 97u);
  EXPECT_EQ(read->layers.size(), 4u);
  EXPECT_EQ(read->layers[0].bindings[46].chain.primary, (pr::Action::Keycode{"b", {"ctrl", "shift"}}));
  // Other layers keep the model's empty bindings whatever the keyboard holds.
  EXPECT_EQ(read->layers[1].bindings[47].chain, pr::ActionChain{});
}

// A key name without a HID code compiles to no override instead of an error. The warning is given
// only when the key sits away from its own position: "special" on its own key loses nothing, while
// "joystick-left" at position "a" would otherwise vanish silently.
TEST_F(KeymapOps, KeysTheHidTableLacksNeverFailThePush) {
  keyboard.configure([&](SimKeyboard::State& s) { s.hold_keymap(4); });
  open();
  greet(kFullKeymap);
  pr::Keymap keymap = default_layer_names(session->device_id());
  keymap.layers[2].bindings[46].chain.primary = pr::Action::Keycode{"joystick-left", {}};  // elsewhere
  keymap.layers[1].bindings[77].chain.primary = pr::Action::Keycode{"special", {}};        // its own key
  // This copy is compared with the session's state afterwards, to show that the unbound key stays
  // in the keymap although the keyboard never got it.
  const pr::Keymap stored = keymap;
  LogCapture logs;
  ASSERT_TRUE(run(session->write_keymap(keymap)));
  EXPECT_EQ(sets(), 1u);  // the focus-toggle key only
  const auto unbound = logs.with_message("key not in the HID table left unbound on the keyboard");
  ASSERT_EQ(unbound.size(), 1u);
  EXPECT_EQ(unbound[0].field("key"), "joystick-left");
  EXPECT_EQ(unbound[0].field("layer"), "2");
  EXPECT_EQ(unbound[0].field("position"), "a");
  // The keymap is kept as given.
  auto cached = run(session->read_keymap());
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, stored);
}

// The keyboard starts with overrides that the new keymap doesn't contain. A write has to clear
// them as well as send its own, or old bindings would stay active under a keymap that says
// otherwise.
TEST_F(KeymapOps, WriteResetsOverridesTheKeymapLeavesAtTheirDefault) {
  keyboard.configure([&](SimKeyboard::State& s) {
    s.hold_keymap(8);
    (*s.keymap_layers)[1].push_back({kw::KeyId{kw::KeyId::Matrix{3, 1}}, kw::Binding{kw::Binding::Keycode{0, 5}}});
    (*s.keymap_layers)[6].push_back({kw::KeyId{kw::KeyId::TimerReset{}}, kw::Binding{kw::Binding::Disabled{}}});
  });
  open();
  greet(kFullKeymap);
  script(kw::PrimaryEndpoint::KeymapDocHash, {SimKeyboard::Step{SimKeyboard::Action::Error, 1}});
  LogCapture logs;
  // Four layers for an eight-layer keyboard: the override on layer 6 is not the keymap's either.
  ASSERT_TRUE(run(session->write_keymap(default_layer_names(session->device_id()))));
  // The requests are decoded from the received frames, so the comparison covers layer, key,
  // binding and order together.
  std::vector<kw::KeymapSetRequest> sent;
  for (const auto& frame : requests_on(kw::PrimaryEndpoint::KeymapSet)) {
    auto request = kw::decode<kw::KeymapSetRequest>(frame.payload);
    ASSERT_TRUE(request);
    sent.push_back(*request);
  }
  // Setting a key to None removes its override, which brings back the keyboard's default for that
  // key.
  const kw::Binding none{kw::Binding::None{}};
  const std::vector<kw::KeymapSetRequest> expected = {
      {0, kw::KeyId{kw::KeyId::Matrix{0, 13}}, kw::Binding{kw::Binding::WriterAction{kHostChainCode, 0, 0x68}}},
      {1, kw::KeyId{kw::KeyId::Matrix{3, 1}}, none},
      {6, kw::KeyId{kw::KeyId::TimerReset{}}, none},
  };
  EXPECT_EQ(sent, expected);
  // The keymap has four layers, but the write must look at all eight to find the override on layer
  // 6. Each layer fits in one page here, so eight requests are enough.
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::KeymapGetAll), 8u);  // every layer the keyboard has
  // The hash could not be stored: a warning, and the write still succeeds.
  ASSERT_EQ(logs.count("keymap doc hash set failed; next read reconciles"), 1u);
  EXPECT_FALSE(keyboard.state().keymap_doc_hash_set);
}

// The keyboard holds six layers, yet both cases must yield the model's four, because the real
// count never reaches the session. A refused request costs one warning, and the read goes on.
TEST_F(KeymapOps, LimitsAreAskedOnlyWhenAdvertisedAndTheirFailureOnlyWarns) {
  struct Case {
    std::string name;
    std::uint64_t bits;
    bool refuse_limits;
    std::size_t limit_requests;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"not advertised", 0, false, 0, 0},
      {"refused", bit(cap_bit::kGetLimits), true, 1, 1},
  };
  for (const auto& c : cases) {
    keyboard.configure([&](SimKeyboard::State& s) { s.hold_keymap(6); });
    open();
    greet(c.bits | bit(cap_bit::kKeymapGetAll));
    // The keyboard's counters carry over from one case to the next, so the case is judged by the
    // difference.
    const std::size_t before = received_on(kw::PrimaryEndpoint::GetLimits);
    script(kw::PrimaryEndpoint::GetLimits,
           c.refuse_limits ? std::vector<SimKeyboard::Step>{SimKeyboard::Step{SimKeyboard::Action::Error, 1}}
                           : std::vector<SimKeyboard::Step>{});
    LogCapture logs;
    auto read = run(session->read_keymap());
    ASSERT_TRUE(read) << c.name << ": " << read.error().text;
    EXPECT_EQ(read->layers.size(), 4u) << c.name;
    EXPECT_EQ(received_on(kw::PrimaryEndpoint::GetLimits) - before, c.limit_requests) << c.name;
    EXPECT_EQ(logs.count("get_limits failed; keeping modeled layer count"), c.warnings) << c.name;
    // The drift warning needs a layer count from the keyboard to compare with. None arrived, so it
    // must stay silent even though six and four differ.
    EXPECT_EQ(logs.count("layer-count drift vs factory model; reshaping to device"), 0u) << c.name;
  }
}

// A read and a write overlap here. The read starts first but finishes last, and must give way to
// the keymap the write stored meanwhile instead of overwriting it.
TEST_F(KeymapOps, TheFirstKeymapStoredWins) {
  keyboard.configure([&](SimKeyboard::State& s) { s.hold_keymap(4); });
  open();
  greet(0);
  // The read's first key waits while a whole write goes through.
  script(kw::PrimaryEndpoint::KeymapGet, {SimKeyboard::Step{SimKeyboard::Action::Hold}});
  auto read = spawn(session->read_keymap());
  // The write may start only when the read's first request is held at the keyboard; otherwise the
  // write could finish before the read had begun.
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return keyboard.held_count() == 1; }));
  const pr::Keymap written = sample_keymap(session->device_id(), 4);
  ASSERT_TRUE(run(session->write_keymap(written)));
  for (auto& frame : keyboard.answer_held(0)) ASSERT_TRUE(channel->push(std::move(frame)));
  auto result = join(read);
  ASSERT_TRUE(result) << result.error().text;
  // A read one key at a time leaves layers above the base empty, so a result equal to the written
  // keymap must come from the session's state.
  EXPECT_EQ(*result, written);
  // And later reads answer from the state without asking the keyboard.
  const std::size_t before = keyboard.received_count();
  auto again = run(session->read_keymap());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, written);
  EXPECT_EQ(keyboard.received_count(), before);
}

// The keyboard's layer count wins over the model's: 6 adds two empty layers, 2 cuts two, and 0
// leaves a keymap with no layers rather than an error. Only an equal count passes without a
// warning.
TEST_F(KeymapOps, ReadReshapesToTheKeyboardsLayers) {
  struct Case {
    std::uint8_t layers;
    std::vector<std::string> names;
    std::size_t warnings;
  };
  const Case cases[] = {
      {6, {"Base", "Function", "App Layer 2", "App Layer 3", "App Layer 4", "App Layer 5"}, 1},
      {2, {"Base", "Function"}, 1},
      {0, {}, 1},
      {4, {"Base", "Function", "App Layer 2", "App Layer 3"}, 0},
  };
  for (const auto& c : cases) {
    keyboard.configure([&](SimKeyboard::State& s) { s.hold_keymap(c.layers); });
    open();
    greet(bit(cap_bit::kGetLimits) | bit(cap_bit::kKeymapGetAll));
    LogCapture logs;
    auto read = run(session->read_keymap());
    ASSERT_TRUE(read) << read.error().text;
    std::vector<std::string> names;
    for (const auto& layer : read->layers) {
      names.push_back(layer.name);
      // Added layers need the same 98 positions as the model's own, since bindings are indexed by
      // position.
      EXPECT_EQ(layer.bindings.size(), 98u);
    }
    EXPECT_EQ(names, c.names) << int(c.layers);
    const auto drift = logs.with_message("layer-count drift vs factory model; reshaping to device");
    ASSERT_EQ(drift.size(), c.warnings) << int(c.layers);
    if (!drift.empty()) {
      EXPECT_EQ(drift[0].field("device"), std::to_string(c.layers));
    }
  }
}

TEST_F(KeymapOps, ReadOverlaysWhatHasAKeymapFormAndCachesOnlyWholeReads) {
  keyboard.configure([&](SimKeyboard::State& s) {
    s.hold_keymap(4);
    auto& base = (*s.keymap_layers)[0];
    base.push_back({kw::KeyId{kw::KeyId::Matrix{7, 0}}, kw::Binding{kw::Binding::Keycode{0, 0x04}}});  // no such key
    base.push_back({kw::KeyId{kw::KeyId::Matrix{3, 1}}, kw::Binding{kw::Binding::Macro{2, {}}}});      // no keymap form
    base.push_back({kw::KeyId{kw::KeyId::Matrix{3, 2}}, kw::Binding{kw::Binding::Macro{0, {}}}});      // disabled
    (*s.keymap_layers)[1].push_back({kw::KeyId{kw::KeyId::TimerReset{}}, kw::Binding{kw::Binding::Consumer{0xE2}}});
  });
  open();
  greet(bit(cap_bit::kGetLimits) | bit(cap_bit::kKeymapGetAll));
  // The second layer's page fails its check byte once: the read fails and keeps nothing.
  std::vector<std::uint8_t> bad = encoded(kw::KeymapGetAllResponse{true, 0, 0, {}});
  // Flipping all bits of the last byte guarantees a wrong check byte, whatever the right one was.
  bad.back() ^= 0xFF;
  // The empty first step lets the keyboard answer layer 0 as usual, so the failure comes when part
  // of the keymap has already been read.
  script(kw::PrimaryEndpoint::KeymapGetAll, {{}, SimKeyboard::Step{SimKeyboard::Action::Raw, 0, bad}});
  auto failed = run(session->read_keymap());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text,
            "keymap_get_all: " + kDidNotParse + ": " + std::string(kw::message(kw::WireError::DeserializeBadCrc)));
  const std::size_t after_failure = received_on(kw::PrimaryEndpoint::KeymapGetAll);

  auto read = run(session->read_keymap());
  ASSERT_TRUE(read) << read.error().text;
  // More page requests after the failure show that the good first layer was not kept as if the
  // read had been whole.
  EXPECT_GT(received_on(kw::PrimaryEndpoint::KeymapGetAll), after_failure);  // asked again
  const pr::Keymap model = default_layer_names(session->device_id());
  // A macro with no keymap form leaves the model's binding in place. The empty macro on the next
  // key does have a form and reads back as Disabled, the reverse of what a write does for
  // keyboards without that binding.
  EXPECT_EQ(read->layers[0].bindings[46], model.layers[0].bindings[46]);
  EXPECT_EQ(read->layers[0].bindings[47].chain.primary, pr::Action{pr::Action::Disabled{}});
  EXPECT_EQ(read->layers[1].bindings[96].chain.primary, pr::Action{pr::Action::MediaKey{pr::MediaKey::mute}});
  // Apart from these, the factory model.
  pr::Keymap expected = model;
  expected.layers[0].bindings[47].chain.primary = pr::Action::Disabled{};
  expected.layers[1].bindings[96].chain.primary = pr::Action::MediaKey{pr::MediaKey::mute};
  // Comparing the whole keymap also shows that the override on Matrix{7, 0}, which matches no key,
  // was dropped without touching another binding.
  EXPECT_EQ(*read, expected);
}

TEST_F(KeymapOps, BadAnswersGiveTheirErrors) {
  keyboard.configure([&](SimKeyboard::State& s) { s.hold_keymap(4); });
  // A binding variant past Disabled (7) in a KeymapGet answer, and pages that never reach their total.
  std::vector<std::uint8_t> unknown_variant = {7};
  // The check byte is right for this answer, so decoding gets past it and fails on the variant
  // itself.
  unknown_variant.push_back(kw::crc8(std::span<const std::uint8_t>(unknown_variant)));
  // A page that claims five entries but brings none never moves the read forward. Only the limit
  // of 64 pages ends the loop.
  const kw::KeymapGetAllResponse short_pages{true, 5, 0, {}};
  struct Case {
    std::string name;
    std::uint64_t bits;
    kw::PrimaryEndpoint endpoint;
    std::vector<std::uint8_t> answer;
    std::string error;
  };
  const Case cases[] = {
      {"unknown binding variant", 0, kw::PrimaryEndpoint::KeymapGet, unknown_variant,
       "keymap_get: " + kDidNotParse + ": " + std::string(kw::message(kw::WireError::DeserializeCustom))},
      {"pages beyond the total", bit(cap_bit::kKeymapGetAll), kw::PrimaryEndpoint::KeymapGetAll, encoded(short_pages),
       "keymap_get_all: KeymapGetAll pagination for layer 0 did not terminate after 64 pages (malformed firmware "
       "pagination?)"},
  };
  for (const auto& c : cases) {
    open();
    greet(c.bits);
    // The list of steps is empty and the bad answer stands apart from it, so it is given to every
    // request; the paging case needs it 64 times.
    script(c.endpoint, {}, SimKeyboard::Step{SimKeyboard::Action::Raw, 0, c.answer});
    auto read = run(session->read_keymap());
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().text, c.error) << c.name;
    // Clearing the script brings back the keyboard's usual answers, so the second read can succeed
    // only if the first left nothing bad behind.
    script(c.endpoint, {});
    auto again = run(session->read_keymap());
    EXPECT_TRUE(again) << c.name << ": nothing was kept from the failed read";
  }
}

TEST_F(KeymapOps, LayerHashAndLimitOperations) {
  keyboard.configure([&](SimKeyboard::State& s) { s.hold_keymap(8); });
  open();
  greet(0);
  // Not advertised: answered without a request.
  const std::size_t before = keyboard.received_count();
  auto none = run(session->keymap_doc_hash_read());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, StoredDocHash::Kind::NotAdvertised);
  EXPECT_EQ(run(session->keymap_doc_hash_state()),
            dd::OpResult<dd::DocumentHashState>(dd::DocumentHashState::unsupported()));
  // Storing a hash on a keyboard that doesn't support it is a success with no value, so callers
  // can tell it from a failed request.
  auto stored_none = run(session->keymap_doc_hash_store(DocHash{}));
  ASSERT_TRUE(stored_none);
  EXPECT_EQ(*stored_none, std::nullopt);
  auto limits_none = run(session->keymap_limits());
  ASSERT_TRUE(limits_none);
  EXPECT_EQ(*limits_none, std::nullopt);
  auto limits_json = run(session->device_limits());
  ASSERT_TRUE(limits_json);
  EXPECT_TRUE(limits_json->is_null());
  EXPECT_EQ(keyboard.received_count(), before);

  open();
  greet(bit(cap_bit::kKeymapDocHash) | bit(cap_bit::kGetLimits));
  auto empty = run(session->keymap_doc_hash_read());
  ASSERT_TRUE(empty);
  // Advertised but empty differs from not advertised: the first maps to absent, the second to
  // unsupported.
  EXPECT_EQ(empty->kind, StoredDocHash::Kind::NoneStored);
  EXPECT_EQ(run(session->keymap_doc_hash_state()),
            dd::OpResult<dd::DocumentHashState>(dd::DocumentHashState::absent()));
  DocHash hash{};
  // Marking the first and last bytes makes a shortened or reversed hash show up in the comparison.
  hash[0] = 0xAB;
  hash[31] = 0x01;
  auto stored = run(session->keymap_doc_hash_store(hash));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, hash);
  auto back = run(session->keymap_doc_hash_read());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (StoredDocHash{StoredDocHash::Kind::Stored, hash}));
  EXPECT_EQ(run(session->keymap_doc_hash_state()),
            dd::OpResult<dd::DocumentHashState>(dd::DocumentHashState::present(hash)));
  auto text = run(session->keymap_doc_hash_get());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, pr::hex_lower(hash));
  EXPECT_FALSE(run(session->keymap_doc_hash_set("abc")));

  auto limits = run(session->keymap_limits());
  ASSERT_TRUE(limits);
  EXPECT_EQ(*limits, (DeviceLimits{8, 4, 64, 16}));

  ASSERT_TRUE(run(session->keymap_layer_set(5)));
  auto layer = run(session->keymap_layer_get());
  ASSERT_TRUE(layer);
  EXPECT_EQ(*layer, 5);
  // The keyboard has eight layers, numbered 0 to 7, so 5 was accepted and 9 is refused.
  auto refused = run(session->keymap_layer_set(9));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "firmware rejected keymap_layer_set (layer 9 out of range)");
  // An answer of 255 with a matching check byte shows that the getter passes on the keyboard's
  // byte without checking its range, unlike the refused set above.
  const std::uint8_t top[] = {255, kw::crc8(std::span<const std::uint8_t>(std::array<std::uint8_t, 1>{255}))};
  script(kw::PrimaryEndpoint::KeymapLayerGet, {SimKeyboard::Step{SimKeyboard::Action::Raw, 0, {top[0], top[1]}}});
  auto any_byte = run(session->keymap_layer_get());
  ASSERT_TRUE(any_byte);
  EXPECT_EQ(*any_byte, 255);
}

}  // namespace
}  // namespace scrivanta::korrin_driver::test
