// A keymap written to the simulated keyboard over the real USB link, below libusb with umockdev:
// the keyboard ends up holding exactly the compiled overrides and the keymap's document hash, and
// the same keymap again sends no binding.

#include <gtest/gtest.h>

#include "../../korrin-firmware/korrin-host/korrin-host-core/tests/stepped_clock.hpp"
#include "scrivanta/korrin_driver/keymap_convert.hpp"
#include "scrivanta/korrin_driver/keymap_defaults.hpp"
#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_driver/korrin_usb_source.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/umockdev_sim_keyboard.hpp"
#include "scrivanta/testing/umockdev_usb.hpp"

namespace scrivanta::korrin_driver {
namespace {

// Writes a keymap through the real USB source and compares the keyboard's overrides with what the
// compiler yields for the same keymap. The preload helper runs from this initializer, before any
// test starts. The fixture then builds the testbed, the keyboard on it, the runtime and the
// source; a test configures and plugs in the keyboard, opens it by its id, greets it and writes.
// The session does its work on the runtime's threads while the test blocks in run().
[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

namespace rt = scrivanta::runtime;
namespace kw = korrin::wire;
namespace pr = scrivanta::protocol;
using korrin::host::testing::SteppedClock;
using scrivanta::testing::SimKeyboard;
using scrivanta::testing::UmockdevTestbed;
using scrivanta::testing::UsbSimKeyboard;

class KeymapOverUsb : public ::testing::Test {
 protected:
  void TearDown() override { runtime.shutdown(); }
  // Starts the operation on the runtime and blocks the test thread until it is done, so the steps
  // of a test run strictly one after another.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto task = rt::spawn(runtime, std::move(op));
    auto result = runtime.block_on(task.join());
    if (!result || !*result) ADD_FAILURE() << "task did not finish";
    return std::move(result->value());
  }
  std::size_t sets() const {
    std::size_t n = 0;
    for (const auto& frame : keyboard.received())
      if (frame.endpoint == kw::wire_id(kw::PrimaryEndpoint::KeymapSet)) ++n;
    return n;
  }

  // Members are built in this order and destroyed in reverse. The keyboard needs the testbed, and
  // the source takes the runtime's executor and the clock, so those must come first.
  UmockdevTestbed bed;
  UsbSimKeyboard keyboard{bed};
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
  KorrinUsbSource source{{.executor = runtime.executor(), .clock = clock}};
};

TEST_F(KeymapOverUsb, WriteLeavesTheCompiledOverridesAndTheHash) {
  keyboard.configure([](SimKeyboard::State& s) {
    s.hold_keymap(4);
    s.firmware_capabilities = (std::uint64_t{1} << cap_bit::kKeymapGetAll) |
                              (std::uint64_t{1} << cap_bit::kKeymapDocHash) | (std::uint64_t{1} << cap_bit::kGetLimits);
  });
  keyboard.plug({.serial = "KB-0042"});
  // The last part of the id is the serial given to plug(), so the two must be changed together.
  auto opened = run(source.open("39b6:0041:KB-0042"));
  ASSERT_TRUE(opened) << opened.error().text;
  // open() hands back a general device session, and the cast reaches the calls that only a Korrin
  // session has.
  auto* session = dynamic_cast<KorrinSession*>(opened->get());
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(run(session->host_hello(3, 1)));

  pr::Keymap keymap = default_layer_names(session->device_id());
  keymap.layers[1].bindings[46].chain.primary = pr::Action::Keycode{"q", {"alt"}};
  keymap.layers[2].bindings[47].chain.primary = pr::Action::Disabled{};  // no Disabled binding: an empty macro
  ASSERT_TRUE(run(session->write_keymap(keymap)));

  auto expected = compile_keymap(keymap, CompileRules::current());
  // The greeting left out the Disabled capability, so the expected entries need the same
  // replacement the session makes before it sends them.
  apply_disabled_binding(expected, DisabledBinding::AsEmptyMacro);
  std::vector<DeviceBindingEntry> held;
  const auto state = keyboard.state();
  // The per-layer lists are flattened into entries that carry their layer number, the shape
  // compile_keymap returns, so the two sides can be compared directly.
  for (std::size_t layer = 0; layer < state.keymap_layers->size(); ++layer)
    for (const auto& [key, binding] : (*state.keymap_layers)[layer])
      held.push_back(DeviceBindingEntry{static_cast<std::uint8_t>(layer), key, binding});
  std::vector<DeviceBindingEntry> overrides;
  // None means the key keeps its default. The keyboard stores nothing for it, so such entries are
  // left out of the expectation.
  for (const auto& e : expected)
    if (!std::holds_alternative<kw::Binding::None>(e.binding.v)) overrides.push_back(e);
  // Comparing vectors checks order as well as content: a missing, extra or misplaced override
  // fails here.
  EXPECT_EQ(held, overrides);
  ASSERT_TRUE(state.keymap_doc_hash_set);
  EXPECT_EQ(state.keymap_doc_hash, *session->compiled_doc_hash(keymap));

  const std::size_t before = sets();
  ASSERT_TRUE(run(session->write_keymap(keymap)));
  EXPECT_EQ(sets(), before);
}

}  // namespace
}  // namespace scrivanta::korrin_driver
