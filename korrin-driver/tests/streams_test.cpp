// The notification streams under the stepped clock: the decoding tables, the single-kind streams
// (arm, forward, disarm), the session's notification task (arm retries on its ticks, the vendor
// arm following the accessibility flag), the shared arm counts, drops under a consumer that does
// not read, key presses giving way to the matrix test, and a link close ending every stream.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <functional>

#include "korrin_fixture.hpp"
#include "scrivanta/korrin_driver/notification_streams.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::korrin_driver::test {
namespace {

using scrivanta::testing::eventually;
using scrivanta::testing::LogCapture;
using Bytes = std::vector<std::uint8_t>;
using Step = SimKeyboard::Step;
using Action = SimKeyboard::Action;
using E = kw::PrimaryEndpoint;

// Only the encoded part of the buffer comes back, not all kPayloadBufferSize bytes, so the result
// can be compared whole with a recorded request payload. The bytes are copied because the buffer
// ends with this call.
template <class T>
Bytes wire(const T& value) {
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  auto encoded = kw::encode(value, buffer);
  EXPECT_TRUE(encoded);
  return Bytes(encoded->begin(), encoded->end());
}

// ---- decoding tables ----

struct SignalCase {
  std::uint16_t id;
  std::uint8_t row, col;
  std::string expected;  // event text, or "none"
};

// The ids sit on both sides of each accepted range: 1 to 14, 20 to 27 and 0xF010 to 0xF013 give
// events, while 0, 15, 19, 28, 0xF001 and 0xF014 give none. For the legacy chain the index is the
// distance from 0xF010, so 0xF012 gives index 2. The writer actions ignore the position: id 1 is
// sent with row 4, col 7 and neither shows up in its event.
TEST(VendorSignalMapping, IdsGiveTheirEvents) {
  const std::vector<SignalCase> cases = {
      {0xF000, 3, 9, "PlexoChain { row: 3, col: 9 }"},
      {0xF010, 4, 7, "LegacyPlexoChain { index: 0, row: 4, col: 7 }"},
      {0xF012, 4, 7, "LegacyPlexoChain { index: 2, row: 4, col: 7 }"},
      {0xF013, 1, 1, "LegacyPlexoChain { index: 3, row: 1, col: 1 }"},
      {1, 4, 7, "WriterAction(\"writer.escape\")"},
      {13, 0, 0, "WriterAction(\"writer.redo\")"},
      {14, 0, 0, "WriterAction(\"writer.focus.toggle\")"},
      {20, 0, 0, "WriterAction(\"writer.bold\")"},
      {26, 0, 0, "WriterAction(\"writer.save\")"},
      {27, 0, 0, "WriterAction(\"writer.open\")"},
      {0, 0, 0, "none"},
      {15, 0, 0, "none"},
      {19, 0, 0, "none"},
      {28, 0, 0, "none"},
      {0xF001, 0, 0, "none"},
      {0xF014, 0, 0, "none"},
  };
  for (const auto& c : cases) {
    // A signal without an event comes back empty and is turned into the text "none", so accepted
    // and refused ids share one table.
    auto event = vendor_signal_event(kw::VendorSignalNotification{c.id, c.row, c.col});
    EXPECT_EQ(event ? event_text(*event) : std::string("none"), c.expected) << "id " << c.id;
  }
}

// Each expected triple is button, action, extra. The button depends on the kind of wire event
// alone, and the other two bytes carry its payload or stay 0. A signed value keeps its bit
// pattern: JoystickRotate{-1, 3} becomes {5, 0xFF, 3}.
TEST(AuxButtonMapping, OrdinalAndPayloadBytes) {
  using A = kw::AuxEvent;
  const std::vector<std::pair<kw::AuxEvent, dd::AuxButtonEvent>> cases = {
      {{A::TimerToggle{}}, {0, 0, 0}},
      {{A::TallyglassToggle{}}, {2, 0, 0}},
      {{A::JoystickClick{true}}, {3, 1, 0}},
      {{A::JoystickTilt{kw::JoystickDirection::Left}}, {4, 2, 0}},
      {{A::JoystickRotate{-1, 3}}, {5, 0xFF, 3}},
      {{A::PowerButton{}}, {6, 0, 0}},
      {{A::Special{kw::Gesture::Hold}}, {7, 2, 0}},
  };
  for (const auto& [wire_event, expected] : cases) EXPECT_EQ(aux_button_event(wire_event), expected);
}

// The defaults describe a frame that the decoder accepts, so a case changes just the one thing it
// is about, be it the payload or the endpoint.
korrin::host::InboundFrame matrix_frame(Bytes payload, std::uint16_t endpoint = kw::wire_id(E::KeyboardMatrix)) {
  korrin::host::InboundFrame frame;
  frame.endpoint = endpoint;
  frame.src = kw::kPrimaryNode;
  frame.payload = korrin::host::SharedBytes::copy_of(payload);
  return frame;
}

// The checksum covers row, col and pressed and goes in as the fourth byte. It has to be computed
// before the push, since the body must not yet hold it.
Bytes matrix_payload(std::uint8_t row, std::uint8_t col, std::uint8_t pressed) {
  Bytes body{row, col, pressed};
  body.push_back(kw::crc8(body));
  return body;
}

// Each refused frame has a single defect, so each case exercises its own check.
TEST(KeyboardMatrixFrames, OnlyCheckedFramesGiveEvents) {
  struct Case {
    std::string name;
    korrin::host::InboundFrame frame;
    std::optional<dd::KeyMatrixEvent> expected;
  };
  Bytes bad_crc = matrix_payload(3, 5, 1);
  // One bit of the checksum byte is flipped and the three key bytes stay valid, so nothing but the
  // CRC comparison can refuse this frame.
  bad_crc[3] ^= 0x01;
  Bytes trailing = matrix_payload(3, 5, 0);
  // The extra byte goes in after the checksum and is not covered by it. A decoder that ran the CRC
  // over the whole payload would refuse this frame.
  trailing.push_back(0xAA);
  // The case with pressed byte 2 has a correct CRC, because matrix_payload computes it over the 2,
  // so it is refused for the value itself. The short case has the three key bytes but no checksum.
  const std::vector<Case> cases = {
      {"pressed", matrix_frame(matrix_payload(3, 5, 1)), dd::KeyMatrixEvent{3, 5, true}},
      {"released", matrix_frame(matrix_payload(3, 5, 0)), dd::KeyMatrixEvent{3, 5, false}},
      {"bytes_after_the_fourth_ignored", matrix_frame(trailing), dd::KeyMatrixEvent{3, 5, false}},
      {"pressed_byte_above_one", matrix_frame(matrix_payload(3, 5, 2)), std::nullopt},
      {"wrong_crc", matrix_frame(bad_crc), std::nullopt},
      {"short", matrix_frame({3, 5, 1}), std::nullopt},
      {"other_endpoint", matrix_frame(matrix_payload(3, 5, 1), kw::wire_id(E::Echo)), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(keyboard_matrix_event(c.frame), c.expected) << c.name;
}

// ---- streams over the channel link ----

class StreamsTest : public KorrinFixture {
 protected:
  // Streams start on the runtime they are called from.
  template <class F>
  auto on_runtime(F make) {
    // The callable is handed over as a coroutine parameter and not as a capture, so it lives in
    // the coroutine's own frame. It is called inside the coroutine body, which puts the subscribe
    // call on the runtime that `run` drives and not on the test's thread of control.
    return run([](F f) -> boost::asio::awaitable<decltype(f())> { co_return f(); }(std::move(make)));
  }
  template <class T>
  std::optional<T> next(rt::Receiver<T>& receiver) {
    // Waits for one item. An empty optional means that the stream has ended, which the failure
    // tests compare with std::nullopt.
    return run(receiver.receive());
  }

  // The `enable` values sent to a subscribe endpoint, in order.
  std::vector<bool> enables(E endpoint) const {
    std::vector<bool> out;
    // There is one entry per request, so the size of the result is also the number of requests.
    // Only a first byte of exactly 1 counts as true; an empty payload counts as false.
    for (const auto& frame : requests_on(endpoint)) out.push_back(!frame.payload.empty() && frame.payload[0] == 1);
    return out;
  }
  // The condition is evaluated again and again until it holds or the wait gives up, so it must be
  // fit to run many times.
  bool wait_for(const std::function<bool()>& condition) { return eventually(condition); }
  // True once the stream has ended (everything in it read).
  template <class T>
  bool ends(rt::Receiver<T>& receiver) {
    // Each round takes at most one item and throws it away, so events still queued are lost to the
    // test. A stream that is empty but open gives another error than Closed and the wait goes on.
    return wait_for([&] {
      auto item = receiver.try_receive();
      return !item && item.error() == rt::TryReceiveError::Closed;
    });
  }

  // Plays the keyboard's side: the frame enters the channel as an unrequested notification. A true
  // result speaks for the send alone, so tests that look at logs afterwards still have to wait for
  // the stream to handle the frame.
  bool push(std::uint16_t endpoint, const Bytes& payload) {
    return run(channel->send(keyboard.notification(endpoint, payload)));
  }
  bool push_aux(kw::AuxEvent event) { return push(kw::kNotifyAuxButton, wire(kw::AuxButtonNotification{event})); }
  bool push_signal(std::uint16_t id, std::uint8_t row = 0, std::uint8_t col = 0) {
    return push(kw::kNotifyVendorSignal, wire(kw::VendorSignalNotification{id, row, col}));
  }
  bool push_key(std::uint8_t row, std::uint8_t col, bool pressed) {
    return push(kw::kNotifyKeyMatrix, wire(kw::KeyMatrixNotification{row, col, pressed}));
  }

  // Waits for `condition`, moving the stepped clock to `offset` once a task sleeps until exactly
  // then (a task may also get there without that wake-up, and then never sleeps again).
  bool step_then(std::chrono::nanoseconds offset, const std::function<bool()>& condition) {
    // Moving the clock before the task has gone to sleep could leave it sleeping from the new
    // time, past the offset the test expects. The condition is part of this wait because a task
    // that is already done will never show up as a sleeper. The offset is absolute on the stepped
    // clock, not relative to its present time.
    if (!wait_for([&] { return condition() || clock->has_sleeper_after(offset); })) return false;
    // If the condition already holds the clock stays where it is, so a caller cannot take for
    // granted that it stands at `offset` afterwards.
    if (!condition()) clock->advance_to(offset);
    return wait_for(condition);
  }
  // Moves the clock on from `from` in small steps, without waiting for a sleeper, until
  // `condition` holds.
  bool advance_until(std::chrono::nanoseconds from, const std::function<bool()>& condition) {
    // Each round gives the tasks up to 20 ms of real time and then moves the clock by 50 ms,
    // starting with `from` itself. That makes at most 60 s / 50 ms = 1200 rounds, and the last
    // move is followed by one more look at the condition.
    for (auto at = from; at < from + 60s; at += 50ms) {
      if (eventually(condition, 20ms)) return true;
      clock->advance_to(at);
    }
    return condition();
  }
};

// Follows one stream through its whole life. The vendor signal is pushed between two aux events,
// so reading them back to back shows that it was neither delivered nor in the way.
TEST_F(StreamsTest, AuxButtonStreamArmsForwardsAndDisarms) {
  open();
  LogCapture logs;
  auto aux = on_runtime([&] { return session->subscribe_aux_button(); });
  // The arm request is sent by the stream's own task, so it has to be awaited before the first
  // recorded request can be read with at(0).
  keyboard.wait_received(1);
  EXPECT_EQ(requests_on(E::AuxButtonSubscribe).at(0).payload, wire(kw::AuxButtonSubscribeRequest{true}));
  ASSERT_TRUE(push_aux({kw::AuxEvent::JoystickClick{true}}));
  ASSERT_TRUE(push_signal(20));  // another kind: not on this stream
  ASSERT_TRUE(push_aux({kw::AuxEvent::TimerReset{}}));
  EXPECT_EQ(next(aux), (dd::AuxButtonEvent{3, 1, 0}));
  EXPECT_EQ(next(aux), (dd::AuxButtonEvent{1, 0, 0}));

  aux = {};  // the consumer leaves
  keyboard.wait_received(2);
  EXPECT_EQ(enables(E::AuxButtonSubscribe), (std::vector<bool>{true, false}));
  ASSERT_TRUE(wait_for([&] { return logs.count("aux-button: receiver dropped; disarmed") == 1; }));
  // The count covers the two aux events; the vendor signal pushed between them is not in it.
  EXPECT_EQ(logs.with_message("aux-button: receiver dropped; disarmed").at(0).field("events"), "2");
}

// When the subscribe request is answered with an error, the stream closes by itself and `next`
// gives an empty optional while the test still holds the receiver. The single `true` in each list
// shows that no disarm followed, as nothing had been armed.
TEST_F(StreamsTest, AFailedArmEndsTheStreamWithoutADisarm) {
  open();
  LogCapture logs;
  script(E::AuxButtonSubscribe, {{Action::Error, 2}});
  script(E::VendorSignalSubscribe, {{Action::Error, 2}});
  auto aux = on_runtime([&] { return session->subscribe_aux_button(); });
  EXPECT_EQ(next(aux), std::nullopt);
  auto vendor = on_runtime([&] { return session->subscribe_vendor_signal(); });
  EXPECT_EQ(next(vendor), std::nullopt);
  EXPECT_EQ(enables(E::AuxButtonSubscribe), (std::vector<bool>{true}));
  EXPECT_EQ(enables(E::VendorSignalSubscribe), (std::vector<bool>{true}));
  EXPECT_EQ(logs.count("aux-button: subscribe failed; not consuming"), 1u);
  EXPECT_EQ(logs.count("vendor-signal subscribe failed; not consuming"), 1u);
}

TEST_F(StreamsTest, VendorStreamRefusedStaysOpenAndStillDisarms) {
  open();
  // The capabilities are set before hello(), which is where the session learns them.
  keyboard.configure([](SimKeyboard::State& st) { st.firmware_capabilities = bit(cap_bit::kAuxAction); });
  ASSERT_TRUE(hello());
  // This is a well-formed reply that says no, unlike the error replies of the failed-arm test. The
  // stream treats it as subscribed: it logs that it is streaming, forwards what arrives and sends
  // its disarm at the end.
  script(E::VendorSignalSubscribe, {{Action::Raw, 0, wire(kw::VendorSignalSubscribeResponse{false})}});
  LogCapture logs;
  auto vendor = on_runtime([&] { return session->subscribe_vendor_signal(); });
  ASSERT_TRUE(wait_for([&] { return logs.count("vendor-signal: subscribed; streaming") == 1; }));
  ASSERT_TRUE(push(kw::kNotifyAuxAction, wire(kw::AuxActionNotification{{kw::AuxEvent::TimerToggle{}}, 1})));
  // Id 15 lies just past the first range of writer actions, so it yields no event. It is logged as
  // unknown and the stream goes on to the next signal.
  ASSERT_TRUE(push_signal(15));
  ASSERT_TRUE(push_signal(0xF000, 2, 6));
  EXPECT_EQ(next(vendor), (dd::VendorSignalEvent{dd::PlexoChain{2, 6}})) << "the aux action is not a vendor signal";
  EXPECT_EQ(logs.count("vendor-signal: unknown id"), 1u);
  EXPECT_EQ(logs.with_message("vendor-signal: unknown id").at(0).field("signal_id"), "15");
  vendor = {};
  ASSERT_TRUE(wait_for([&] { return requests_on(E::VendorSignalSubscribe).size() == 2; }));
  EXPECT_EQ(enables(E::VendorSignalSubscribe), (std::vector<bool>{true, false}));
}

// The numbers rest on a queue depth of 64. Of the first 70 events 6 are dropped, and after the
// queue is emptied 1 of the next 65 is, which gives the final total of 7. Changing
// kStreamQueueDepth means working out 70, 65 and 7 again.
TEST_F(StreamsTest, AConsumerThatDoesNotReadLosesTheSurplusWithOneWarning) {
  open();
  LogCapture logs;
  auto aux = on_runtime([&] { return session->subscribe_aux_button(); });
  ASSERT_TRUE(wait_for([&] { return logs.count("aux-button: subscribed; streaming") == 1; }));
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(push_aux({kw::AuxEvent::PowerButton{}}));
  // Dropped events are logged as well, so 70 event lines mean that all pushes were handled. The
  // first drop and its warning came with event 65, well before the last of these lines.
  ASSERT_TRUE(wait_for([&] { return logs.count("aux-button: event") == 70; }));
  const auto warned = logs.with_message("dropping notification events under backpressure (consumer not keeping up)");
  ASSERT_EQ(warned.size(), 1u) << "one warning per 2 s";
  EXPECT_EQ(warned[0].field("stream"), "aux-button");
  // The warning is written at the first drop and so carries 1. The other five drops fall within
  // the same 2 s on the stepped clock and are counted without a line of their own.
  EXPECT_EQ(warned[0].field("dropped_total"), "1");
  std::size_t queued = 0;
  while (aux.try_receive()) ++queued;
  EXPECT_EQ(queued, kStreamQueueDepth);

  // Two seconds later the next drop is reported again, with the running total.
  clock->advance_to(2s);
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(push_aux({kw::AuxEvent::PowerButton{}}));
  ASSERT_TRUE(wait_for([&] { return logs.count("aux-button: event") == 135; }));
  // The last event is the one dropped, and its warning follows its own event line.
  const std::string dropping = "dropping notification events under backpressure (consumer not keeping up)";
  // Waiting for at least two and then asserting exactly two lets a surplus warning fail with a
  // clear count and not as a timeout.
  ASSERT_TRUE(wait_for([&] { return logs.count(dropping) >= 2; }));
  const auto again = logs.with_message(dropping);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].field("dropped_total"), "7");
}

// The device manager's notification sink gets what the session's notification streams yield,
// one notification per event; aborting the forwarder lets the streams go and disarms.
TEST_F(StreamsTest, TheManagerFacingSinkCarriesTheStreamsEvents) {
  open();
  LogCapture logs;
  auto [sink, notifications] = rt::make_queue<dd::DeviceNotification>(8);
  // The session holds the only sender: a sink it let go would end the queue at once.
  auto handle = on_runtime([&, s = std::move(sink)]() mutable { return session->start_notifications(std::move(s)); });
  ASSERT_TRUE(wait_for([&] { return logs.count("notifications: subscribed (aux always; vendor per AX); streaming"); }));
  ASSERT_TRUE(push_aux({kw::AuxEvent::JoystickClick{true}}));
  auto note = next(notifications);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind, "aux_button");
  // The event is the triple {3, 1, 0} of the single-kind stream, written with names: button 3,
  // action 1, extra 0.
  EXPECT_EQ(scrivanta::protocol::json::to_text(note->payload), R"({"action":1,"button":3,"extra":0})");
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  // The streams go with the forwarder; the notification task sees it at its next tick.
  ASSERT_TRUE(wait_for([&] { return handle.is_finished(); }));
  ASSERT_TRUE(step_then(kArmTick, [&] { return logs.count("notifications: receivers dropped; disarmed") == 1; }));
}

// Arms are counted per kind across the notification task and the single-kind streams. A disarm
// request goes out when the last holder leaves, not when any one of them does.
TEST_F(StreamsTest, ClosingOneSubscriberLeavesTheOthersArmed) {
  open();
  LogCapture logs;
  auto [flag, armed] = rt::make_watch(true);
  auto streams = on_runtime([&] { return session->start_notification_streams(armed); });
  ASSERT_TRUE(wait_for([&] { return logs.count("notifications: subscribed (aux always; vendor per AX); streaming"); }));
  auto aux = on_runtime([&] { return session->subscribe_aux_button(); });
  auto vendor = on_runtime([&] { return session->subscribe_vendor_signal(); });
  ASSERT_TRUE(wait_for([&] {
    return logs.count("aux-button: subscribed; streaming") && logs.count("vendor-signal: subscribed; streaming");
  }));
  // The two holders are the notification task and the aux stream.
  EXPECT_EQ(session->shared()->arms.holders(NotificationKind::AuxButton), 2u);

  aux = {};
  vendor = {};
  // These lines are logged by each stream as it leaves, even while another holder keeps the kind
  // armed. What was really sent to the keyboard has to be read from the requests, as below.
  ASSERT_TRUE(wait_for([&] {
    return logs.count("aux-button: receiver dropped; disarmed") &&
           logs.count("vendor-signal: receiver dropped; disarmed");
  }));
  // Each subscriber sends its own enable, even for a kind that is already armed, hence two `true`
  // entries. A missing `false` is the point of the check.
  EXPECT_EQ(enables(E::AuxButtonSubscribe), (std::vector<bool>{true, true})) << "the notification task still holds it";
  EXPECT_EQ(enables(E::VendorSignalSubscribe), (std::vector<bool>{true, true}));
  ASSERT_TRUE(push_aux({kw::AuxEvent::TimerToggle{}}));
  EXPECT_EQ(next(streams.aux_buttons), (dd::AuxButtonEvent{0, 0, 0}));

  // The last holder gone, the kinds are disarmed.
  streams.aux_buttons = {};
  streams.vendor_signals = {};
  ASSERT_TRUE(step_then(kArmTick, [&] { return logs.count("notifications: receivers dropped; disarmed") == 1; }));
  EXPECT_EQ(enables(E::AuxButtonSubscribe), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(enables(E::VendorSignalSubscribe), (std::vector<bool>{true, true, false}));
}

// Two settings act independently here: the aux arm is retried until the keyboard accepts it, and
// the vendor arm depends on the flag alone.
TEST_F(StreamsTest, NotificationTaskRetriesTheAuxArmAndFollowsTheArmFlag) {
  open();
  LogCapture logs;
  const Bytes refused = wire(kw::AuxButtonSubscribeResponse{false});
  // The two refusals answer the first arm and the retry at 5 s. The third request, at 10 s, finds
  // no scripted reply left and is accepted.
  script(E::AuxButtonSubscribe, {{Action::Raw, 0, refused}, {Action::Raw, 0, refused}});
  auto [flag, armed] = rt::make_watch(false);
  auto streams = on_runtime([&] { return session->start_notification_streams(std::move(armed)); });
  ASSERT_TRUE(wait_for([&] { return logs.count("notifications: subscribed (aux always; vendor per AX); streaming"); }));
  EXPECT_EQ(logs.with_message("notifications: subscribed (aux always; vendor per AX); streaming").at(0).field("vendor"),
            "false");
  EXPECT_EQ(logs.count("notifications: device rejected AuxButtonSubscribe; will retry"), 1u);
  EXPECT_TRUE(flag.has_receivers()) << "the task holds the flag's receiver";

  // A retry every 5 s on the ticks, silent, until accepted at 10 s.
  for (auto at = kArmTick; at < 10s; at += kArmTick) clock->step_to(at);
  EXPECT_EQ(enables(E::AuxButtonSubscribe).size(), 2u);
  EXPECT_EQ(logs.count("notifications: aux arm engaged (retry)"), 0u);
  ASSERT_TRUE(step_then(10s, [&] { return logs.count("notifications: aux arm engaged (retry)") == 1; }));
  EXPECT_EQ(enables(E::AuxButtonSubscribe).size(), 3u);
  EXPECT_EQ(logs.count("notifications: device rejected AuxButtonSubscribe; will retry"), 1u);
  EXPECT_EQ(requests_on(E::VendorSignalSubscribe).size(), 0u);
  EXPECT_EQ(requests_on(E::DeviceStateSubscribe).size(), 0u) << "no state-push, no device-state arm";

  // Each change of the flag arms or disarms the vendor signals at once, without a tick; a value
  // published again unchanged sends nothing.
  struct Change {
    bool value;
    std::vector<bool> enables;
  };
  const std::vector<Change> changes = {
      {true, {true}}, {true, {true}}, {false, {true, false}}, {false, {true, false}}, {true, {true, false, true}}};
  std::size_t toggles = 0;
  bool last = false;
  for (const Change& change : changes) {
    flag.send(change.value);
    // Starting from false, the values true, true, false, false, true give toggle counts of 1, 1,
    // 2, 2, 3.
    if (change.value != last) ++toggles;
    last = change.value;
    ASSERT_TRUE(wait_for([&] { return logs.count("notifications: vendor arm toggled") == toggles; }));
    ASSERT_TRUE(wait_for([&] { return enables(E::VendorSignalSubscribe) == change.enables; })) << change.value;
    EXPECT_EQ(logs.with_message("notifications: vendor arm toggled").back().field("vendor"),
              change.value ? "true" : "false");
  }
  ASSERT_TRUE(push_signal(26));
  EXPECT_EQ(next(streams.vendor_signals), (dd::VendorSignalEvent{dd::WriterAction{"writer.save"}}));

  // The flag's sender gone, the task keeps its last value and goes on with its ticks.
  flag = rt::make_watch(false).first;
  for (auto at = 10s + kArmTick; at <= 10s + 4 * kArmTick; at += kArmTick) clock->step_to(at);
  EXPECT_EQ(logs.count("notifications: vendor arm toggled"), toggles);
  ASSERT_TRUE(push_signal(26));
  EXPECT_EQ(next(streams.vendor_signals), (dd::VendorSignalEvent{dd::WriterAction{"writer.save"}}));
  streams.vendor_signals = {};
  streams.aux_buttons = {};
  ASSERT_TRUE(
      step_then(10s + 5 * kArmTick, [&] { return logs.count("notifications: receivers dropped; disarmed") == 1; }));
  // The first three entries come from the flag changes. The final `false` is the disarm after the
  // receivers went, and nothing was sent when the flag's sender disappeared.
  EXPECT_EQ(enables(E::VendorSignalSubscribe), (std::vector<bool>{true, false, true, false}));
}

// Aux actions travel on the vendor signal receiver here, whereas subscribe_vendor_signal passes
// over them. The device-state arm depends on the keyboard reporting kStatePush.
TEST_F(StreamsTest, NotificationTaskFansOutAndArmsDeviceState) {
  keyboard.configure(
      [](SimKeyboard::State& st) { st.firmware_capabilities = bit(cap_bit::kStatePush) | bit(cap_bit::kAuxAction); });
  open();
  ASSERT_TRUE(hello());
  LogCapture logs;
  // The sender of this watch is a temporary and is gone after the statement. The task works with
  // the last value, true, so the vendor signals are armed.
  auto streams = on_runtime([&] { return session->start_notification_streams(rt::make_watch(true).second); });
  ASSERT_TRUE(wait_for([&] { return logs.count("notifications: device-state arm engaged") == 1; }));
  ASSERT_TRUE(push_signal(21));
  ASSERT_TRUE(
      push(kw::kNotifyAuxAction, wire(kw::AuxActionNotification{{kw::AuxEvent::Special{kw::Gesture::Tap}}, 9})));
  ASSERT_TRUE(push_aux({kw::AuxEvent::TimerToggle{}}));
  kw::DeviceStateNotification record{};
  record.count_a = 77;
  ASSERT_TRUE(push(kw::kNotifyDeviceState, wire(record)));
  EXPECT_EQ(next(streams.vendor_signals), (dd::VendorSignalEvent{dd::WriterAction{"writer.italic"}}));
  // The aux event inside is mapped as on the aux stream: Special is button 7 and Tap is action 0.
  // The 9 is passed through from the notification.
  EXPECT_EQ(next(streams.vendor_signals), (dd::VendorSignalEvent{dd::AuxAction{{7, 0, 0}, 9}}));
  EXPECT_EQ(next(streams.aux_buttons), (dd::AuxButtonEvent{0, 0, 0}));
  auto state = run(streams.device_state.receive());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->count_a, 77u);

  // The device-state receiver is kept on purpose: dropping the two event receivers is enough to
  // end the task, which then disarms the device state too.
  streams.vendor_signals = {};
  streams.aux_buttons = {};
  ASSERT_TRUE(step_then(kArmTick, [&] { return logs.count("notifications: receivers dropped; disarmed") == 1; }));
  EXPECT_EQ(enables(E::AuxButtonSubscribe), (std::vector<bool>{true, false}));
  EXPECT_EQ(enables(E::VendorSignalSubscribe), (std::vector<bool>{true, false}));
  EXPECT_EQ(enables(E::DeviceStateSubscribe), (std::vector<bool>{true, false}));
  EXPECT_FALSE(run(streams.device_state.receive())) << "the watch closes with the task";
}

// The two streams meet in the shared flag matrix_tester_active. The key press task looks at it on
// its ticks, so it yields at the first tick after the test starts and arms again at the first tick
// after it ends.
TEST_F(StreamsTest, KeyPressesGiveWayToTheMatrixTestAndComeBack) {
  keyboard.configure([](SimKeyboard::State& st) { st.firmware_capabilities = bit(cap_bit::kMatrixSubscribe); });
  open();
  ASSERT_TRUE(hello());
  LogCapture logs;
  auto keys = on_runtime([&] { return session->subscribe_key_presses(); });
  ASSERT_TRUE(wait_for([&] { return logs.count("key-presses: armed (HID untouched)") == 1; }));
  ASSERT_TRUE(push_key(1, 2, true));
  EXPECT_EQ(next(keys), (dd::KeyPressEvent{true, 0, 0, 1, 2}));

  auto tester = on_runtime([&] { return session->subscribe_keyswitch(); });
  ASSERT_TRUE(wait_for([&] { return session->shared()->matrix_tester_active.load(); }));
  ASSERT_TRUE(step_then(kArmTick, [&] { return logs.count("key-presses: disarmed (yielding)") == 1; }));
  EXPECT_EQ(logs.with_message("key-presses: disarmed (yielding)").at(0).field("tester"), "true");
  EXPECT_EQ(enables(E::KeyMatrixSubscribe), (std::vector<bool>{true, false}));
  ASSERT_TRUE(wait_for([&] { return requests_on(E::KeyboardMatrix).size() == 1; }));
  EXPECT_EQ(requests_on(E::KeyboardMatrix).at(0).payload, wire(kw::KeyboardMatrixRequest::Enter));
  // The clock stands at kArmTick, so the test's first poll ends at kArmTick + kMatrixPoll. A frame
  // pushed before that sleeper exists could arrive while no one listens for it.
  clock->wait_for_sleeper_after(kArmTick + kMatrixPoll);  // the test listens once it polls
  ASSERT_TRUE(push(kw::wire_id(E::KeyboardMatrix), matrix_payload(3, 5, 1)));
  // The first field packs the position, row in the high byte and col in the low one: (3 << 8) | 5
  // = 773.
  EXPECT_EQ(next(tester), (dd::KeyswitchEvent{(3 << 8) | 5, true, 3, 5}));

  tester = {};  // the test ends at its next 200 ms poll: Exit, then the key presses arm again
  ASSERT_TRUE(step_then(kArmTick + kMatrixPoll, [&] { return logs.count("keyswitch: matrix-test mode exited") == 1; }));
  EXPECT_EQ(requests_on(E::KeyboardMatrix).at(1).payload, wire(kw::KeyboardMatrixRequest::Exit));
  EXPECT_EQ(logs.with_message("keyswitch: matrix-test mode exited").at(0).field("events"), "1");
  // This is read directly after the exit line was seen, so the flag has to be cleared before that
  // line is logged.
  EXPECT_FALSE(session->shared()->matrix_tester_active.load());
  ASSERT_TRUE(step_then(2 * kArmTick, [&] { return logs.count("key-presses: armed (HID untouched)") == 2; }));
  EXPECT_EQ(enables(E::KeyMatrixSubscribe), (std::vector<bool>{true, false, true}));
}

// Without the capability the task keeps ticking but sends nothing, over eight ticks. Its closing
// line still says "disarmed", so the request count is what proves that the keyboard was left
// alone.
TEST_F(StreamsTest, WithoutMatrixSubscribeKeyPressesNeverArm) {
  open();
  LogCapture logs;
  auto keys = on_runtime([&] { return session->subscribe_key_presses(); });
  for (auto at = kArmTick; at <= 8 * kArmTick; at += kArmTick) clock->step_to(at);
  keys = {};
  ASSERT_TRUE(wait_for([&] { return logs.count("key-presses: receiver dropped; disarmed") == 1; }));
  EXPECT_EQ(requests_on(E::KeyMatrixSubscribe).size(), 0u);
}

// A lock lets one matrix test run at a time, and the others wait for it before they send Enter.
// The expected traffic is Enter, Exit, Enter, Exit: two tests that ran, and nothing for the third.
TEST_F(StreamsTest, MatrixTestsRunOneAtATime) {
  open();
  LogCapture logs;
  auto first = on_runtime([&] { return session->subscribe_keyswitch(); });
  ASSERT_TRUE(wait_for([&] { return requests_on(E::KeyboardMatrix).size() == 1; }));
  auto second = on_runtime([&] { return session->subscribe_keyswitch(); });
  auto third = on_runtime([&] { return session->subscribe_keyswitch(); });
  third = {};                                  // leaves while waiting for the lock: nothing is sent for it
  clock->wait_for_sleeper_after(kMatrixPoll);  // the first test listens once it polls
  ASSERT_TRUE(push(kw::wire_id(E::KeyboardMatrix), matrix_payload(0, 1, 1)));
  EXPECT_EQ(next(first), (dd::KeyswitchEvent{1, true, 0, 1}));
  EXPECT_EQ(requests_on(E::KeyboardMatrix).size(), 1u) << "no second Enter while the first test runs";

  first = {};
  // At the first test's poll three requests are on record: its Enter, its Exit and the second
  // test's Enter. The Exit must come first, or it would end the mode the second test had just
  // entered.
  ASSERT_TRUE(step_then(kMatrixPoll, [&] { return requests_on(E::KeyboardMatrix).size() == 3; }));
  const auto sent = requests_on(E::KeyboardMatrix);
  EXPECT_EQ(sent[1].payload, wire(kw::KeyboardMatrixRequest::Exit));
  EXPECT_EQ(sent[2].payload, wire(kw::KeyboardMatrixRequest::Enter));
  second = {};
  // The clock is moved in small steps here because the test does not pin down when the second one
  // sleeps. Two exit lines belong to the tests that ran, and the one "subscriber dropped" line to
  // the third.
  ASSERT_TRUE(advance_until(kMatrixPoll, [&] {
    return logs.count("keyswitch: matrix-test mode exited") == 2 &&
           logs.count("keyswitch: subscriber dropped before session start") == 1;
  }));
  EXPECT_EQ(requests_on(E::KeyboardMatrix).size(), 4u);
}

// Exit is sent only for a mode that was entered. The shared flag has to be cleared on this path as
// well, or key presses would go on yielding to a test that no longer exists.
TEST_F(StreamsTest, AFailedEnterEndsTheTestWithoutExit) {
  open();
  LogCapture logs;
  script(E::KeyboardMatrix, {{Action::Error, 3}});
  auto tester = on_runtime([&] { return session->subscribe_keyswitch(); });
  EXPECT_EQ(next(tester), std::nullopt);
  EXPECT_EQ(logs.count("keyswitch: matrix stream error"), 1u);
  EXPECT_FALSE(session->shared()->matrix_tester_active.load());
  EXPECT_EQ(requests_on(E::KeyboardMatrix).size(), 1u);
}

// The clock is not moved after the close, so each stream has to end because of the link itself and
// not at its next tick.
TEST_F(StreamsTest, ALinkCloseEndsEveryStream) {
  keyboard.configure([](SimKeyboard::State& st) { st.firmware_capabilities = bit(cap_bit::kMatrixSubscribe); });
  open();
  ASSERT_TRUE(hello());
  LogCapture logs;
  auto streams = on_runtime([&] { return session->start_notification_streams(rt::make_watch(true).second); });
  auto aux = on_runtime([&] { return session->subscribe_aux_button(); });
  auto vendor = on_runtime([&] { return session->subscribe_vendor_signal(); });
  auto keys = on_runtime([&] { return session->subscribe_key_presses(); });
  auto tester = on_runtime([&] { return session->subscribe_keyswitch(); });
  // The key press stream is not waited for: with the matrix test active it may have armed or not,
  // and it must end either way.
  ASSERT_TRUE(wait_for([&] {
    return logs.count("aux-button: subscribed; streaming") && logs.count("vendor-signal: subscribed; streaming") &&
           logs.count("notifications: subscribed (aux always; vendor per AX); streaming") &&
           session->shared()->matrix_tester_active.load() && requests_on(E::KeyboardMatrix).size() == 1;
  }));
  const std::size_t matrix_before = requests_on(E::KeyboardMatrix).size();
  channel->close();
  EXPECT_TRUE(ends(aux));
  EXPECT_TRUE(ends(vendor));
  EXPECT_TRUE(ends(keys));
  EXPECT_TRUE(ends(tester));
  EXPECT_TRUE(ends(streams.aux_buttons));
  EXPECT_TRUE(ends(streams.vendor_signals));
  // The tester's stream has ended by now, and its error line is expected to be on record already.
  // The text tells a closed link from a refused Enter, which logs the same message.
  const auto errors = logs.with_message("keyswitch: matrix stream error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].field("error"), "transport closed while streaming keyboard-matrix events");
  EXPECT_EQ(requests_on(E::KeyboardMatrix).size(), matrix_before) << "no Exit after the link closed";
  EXPECT_FALSE(session->shared()->matrix_tester_active.load());
}

}  // namespace
}  // namespace scrivanta::korrin_driver::test
