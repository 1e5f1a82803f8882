// The Bluetooth LE link against python3-dbusmock's BlueZ with our GATT keyboard template, the
// simulated keyboard answering behind the characteristics, and the request actor on top.
#include <chrono>
#include <thread>

#include "ble_fixture.hpp"
#include "scrivanta/korrin_host_ble/link.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/korrin_host_core/command.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/testing/child_process.hpp"

namespace korrin::host::ble::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes frame_bytes(std::uint16_t endpoint, Bytes payload) {
  wire::FrameHeader header{wire::kHostNode, wire::kPrimaryNode, endpoint, 0, wire::FrameKind::Request, payload};
  return SimKeyboard::encode_frame(header);
}

// Waits (bounded) until `done` holds; the library's effects here happen on other threads.
using scrivanta::testing::eventually;

// Connects, then drops the link inside the runtime; whether the connect succeeded.
boost::asio::awaitable<bool> connect_and_drop(BleAdapter adapter, std::vector<BleCandidate> candidates) {
  auto link = co_await connect(std::move(adapter), std::move(candidates));
  co_return link.has_value();
}

class BleLinkTest : public BleFixture {
 protected:
  std::expected<BleLink, HostError> connect_to(const std::vector<std::string>& addresses, bool os_connected = false) {
    auto a = adapter();
    std::vector<BleCandidate> candidates;
    for (const auto& address : addresses) candidates.push_back(candidate_for(a, address, os_connected));
    return run(connect(a, std::move(candidates)));
  }

  SimKeyboard keyboard;
};

TEST_F(BleLinkTest, ConnectsAndTheActorGetsAnswersOverGatt) {
  BluezKeyboardSpec spec;
  spec.serial = text_bytes("  KB-0042\r\n");
  spec.mtu = 23;
  spec.slot_node = 4;
  const auto device = mock->add_keyboard(spec, &keyboard);

  auto link = connect_to({spec.address});
  ASSERT_TRUE(link.has_value()) << link.error().full_display();
  EXPECT_EQ(link->serial, "KB-0042");
  EXPECT_EQ(link->assigned_node, 4u);
  EXPECT_EQ(link->max_write_len, 15u);
  EXPECT_EQ(link->write_char->path(), mock->write_char_path(device));
  EXPECT_EQ(mock->count_calls("StartNotify", mock->notify_char_path(device)), 1u);

  auto host = start_actor(runtime.executor(), into_link(std::move(*link)));
  EXPECT_EQ(host.host_node(), 4u);
  auto version = run(korrin::host::version(host));
  ASSERT_TRUE(version.has_value()) << version.error().full_display();
  EXPECT_EQ(version->major, 1);
  EXPECT_EQ(version->minor, 4);
  EXPECT_EQ(version->patch, 2);

  // The request came from the assigned node, in writes of at most 15 bytes each, as writes
  // without response.
  auto received = keyboard.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].src, 4u);
  const auto chunks = mock->written_chunks(device);
  ASSERT_GE(chunks.size(), 1u);
  for (const auto& chunk : chunks) EXPECT_LE(chunk.size(), 15u);
  bool write_options_seen = false;
  for (const auto& line : mock->log_lines()) {
    if (line.find("WriteValue") == std::string::npos) continue;
    write_options_seen = true;
    EXPECT_NE(line.find("\"type\": \"command\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"offset\": 0"), std::string::npos) << line;
    EXPECT_NE(line.find("\"prepare-authorize\": False"), std::string::npos) << line;
  }
  EXPECT_TRUE(write_options_seen);
}

TEST_F(BleLinkTest, HandshakeSkipsOtherFramesAndNotificationsReachSubscribers) {
  BluezKeyboardSpec spec;
  spec.before_slot = {frame_bytes(0x1234, {0x00}), Bytes{0x01, 0x02, 0x03}};  // another endpoint; no frame
  spec.notify_chunk = 3;                                                      // every frame spans several notifications
  spec.mtu.reset();                                                           // unreadable MTU
  const auto device = mock->add_keyboard(spec, &keyboard);

  auto link = connect_to({spec.address});
  ASSERT_TRUE(link.has_value()) << link.error().full_display();
  EXPECT_EQ(link->max_write_len, BLE_WRITE_LEN_CAP);
  auto skipped = logs.with_message("skipping non-slot-assignment frame during handshake");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("endpoint"), "4660");
  EXPECT_EQ(skipped[0].target, "korrin_host_ble");
  auto unparseable = logs.with_message("skipping unparseable frame during slot-assignment handshake");
  ASSERT_EQ(unparseable.size(), 1u);
  EXPECT_EQ(unparseable[0].level, scrivanta::platform::LogLevel::Warn);

  auto host = start_actor(runtime.executor(), into_link(std::move(*link)));
  auto subscriber = host.subscribe();
  const Bytes payload{0x02, 0x03, 0x01};
  mock->notify_frame(device, keyboard.notification(wire::kNotifySlotAssignment - 1, payload));
  auto got = run(subscriber.receive());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->endpoint, wire::kNotifySlotAssignment - 1);
  EXPECT_EQ(Bytes(got->payload.span().begin(), got->payload.span().end()), payload);
}

TEST_F(BleLinkTest, WithThePoolExhaustedEachFrameIsDroppedWithAWarning) {
  BluezKeyboardSpec spec;
  const auto device = mock->add_keyboard(spec, &keyboard);
  auto link = connect_to({spec.address});
  ASSERT_TRUE(link.has_value()) << link.error().full_display();
  std::vector<PooledFrame> held;
  while (auto slot = FramePool::global().alloc_frame(Bytes{0x01})) held.push_back(std::move(*slot));
  mock->notify_frame(device, keyboard.notification(0xfff5, Bytes{0x00}));
  mock->notify_frame(device, keyboard.notification(0xfff5, Bytes{0x01}));
  EXPECT_TRUE(
      eventually([&] { return logs.with_message("BLE frame pool exhausted; dropping inbound frame").size() == 2; }));
  held.clear();
  // Decoding goes on: the next frame is queued for the reader.
  mock->notify_frame(device, keyboard.notification(0xfff5, Bytes{0x02}));
  auto next = run(link->frames.receive());
  ASSERT_TRUE(next.has_value());
  auto header = wire::FrameHeader::decode(next->bytes());
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->payload.size(), 1u);
  EXPECT_EQ(header->payload[0], 0x02);
  auto warned = logs.with_message("BLE frame pool exhausted; dropping inbound frame");
  EXPECT_EQ(warned[0].level, scrivanta::platform::LogLevel::Warn);
  EXPECT_EQ(warned[0].target, "korrin_host_ble");
}

TEST_F(BleLinkTest, CandidatesAreTriedInOrderAndReleasedWhenUnusable) {
  BluezKeyboardSpec refuses;
  refuses.address = "0E:00:00:00:00:01";
  refuses.connect_error = "le-connection-abort-by-local";
  const auto first = mock->add_keyboard(refuses);
  BluezKeyboardSpec no_notify;
  no_notify.address = "0E:00:00:00:00:02";
  no_notify.notify_char = false;
  const auto second = mock->add_keyboard(no_notify);
  BluezKeyboardSpec good;
  good.address = "0E:00:00:00:00:03";
  const auto third = mock->add_keyboard(good, &keyboard);

  auto link = connect_to({refuses.address, no_notify.address, good.address});
  ASSERT_TRUE(link.has_value()) << link.error().full_display();
  EXPECT_EQ(link->guard->device().path, third);
  EXPECT_EQ(mock->count_calls("Connect", first), 1u);
  EXPECT_EQ(mock->count_calls("Disconnect", first), 0u);  // never connected by us
  EXPECT_EQ(mock->count_calls("Connect", second), 1u);
  EXPECT_EQ(mock->count_calls("Disconnect", second), 1u);  // released before the next one
  EXPECT_EQ(mock->count_calls("Disconnect", third), 0u);
}

TEST_F(BleLinkTest, NoUsableCandidateIsDeviceNotFound) {
  auto empty = run(connect(adapter(), {}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "Device not found");
  EXPECT_TRUE(mock->calls().empty());

  // An OS-connected keyboard without the keyboard service is left connected.
  BluezKeyboardSpec hid;
  hid.keyboard_service = false;
  hid.hid_service = true;
  hid.os_connected = true;
  const auto device = mock->add_keyboard(hid);
  auto none = connect_to({hid.address}, true);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "Device not found");
  EXPECT_EQ(mock->count_calls("Connect", device), 1u);
  EXPECT_EQ(mock->count_calls("Disconnect", device), 0u);
}

TEST_F(BleLinkTest, AFailedSubscriptionIsReportedAndTheDeviceReleased) {
  BluezKeyboardSpec spec;
  spec.notify_error = "notify refused\n\x1b[2Jforged";
  const auto device = mock->add_keyboard(spec, &keyboard);
  auto link = connect_to({spec.address});
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().display(), "Failed to subscribe to notifications");
  EXPECT_TRUE(mock->wait_call("Disconnect", device));  // from the dropped guard
  auto failed = logs.with_message("BLE notify subscribe failed");
  ASSERT_EQ(failed.size(), 1u);
  const std::string error = failed[0].field("error");
  EXPECT_NE(error.find("notify refused\\n\\u{1b}[2Jforged"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
  EXPECT_EQ(error.find('\x1b'), std::string::npos);
}

TEST_F(BleLinkTest, SlotAssignmentMustComeWithinTheWindow) {
  BluezKeyboardSpec spec;
  spec.slot_node.reset();
  const auto device = mock->add_keyboard(spec, &keyboard);
  auto clock = std::make_shared<rt::ManualClock>();
  auto a = *run(open_default_adapter(clock));
  auto connecting = rt::spawn(runtime, connect(a, {candidate_for(a, spec.address)}));
  // Once subscribed, the only sleeper is the handshake's deadline.
  ASSERT_TRUE(mock->wait_call("StartNotify", mock->notify_char_path(device)));
  run(clock->wait_for_sleepers(1));
  clock->advance(SLOT_ASSIGNMENT_TIMEOUT - 1ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(connecting.is_finished());
  clock->advance(1ms);
  auto link = join(connecting);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().display(), "Slot assignment timeout: did not receive SlotAssignmentNotification within 2s");
}

TEST_F(BleLinkTest, AMalformedSlotAssignmentFailsTheConnect) {
  BluezKeyboardSpec spec;
  spec.slot_node.reset();
  spec.before_slot = {frame_bytes(wire::kNotifySlotAssignment, {0x01, 0x04, 0x01, 0x39})};
  mock->add_keyboard(spec, &keyboard);
  auto link = connect_to({spec.address});
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().display(), "Serialization error: Bad CRC while deserializing");
  EXPECT_EQ(link.error().find<TransportError>()->wire, wire::WireError::DeserializeBadCrc);
}

TEST_F(BleLinkTest, ServicesThatNeverResolveAreGivenUp) {
  BluezKeyboardSpec spec;
  spec.resolve_on_connect = false;
  const auto device = mock->add_keyboard(spec, &keyboard);
  auto clock = std::make_shared<rt::ManualClock>();
  auto a = *run(open_default_adapter(clock));
  auto connecting = rt::spawn(runtime, connect(a, {candidate_for(a, spec.address)}));
  run(clock->wait_for_sleepers(1));
  clock->advance(SERVICE_DISCOVERY_TIMEOUT - 1s);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(connecting.is_finished());
  clock->advance(1s);
  auto link = join(connecting);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().display(), "Device not found");
  EXPECT_EQ(mock->count_calls("Disconnect", device), 1u);
}

TEST_F(BleLinkTest, SerialNumbersAreTrimmedAndReducedToTheSafeAlphabet) {
  struct Case {
    std::optional<Bytes> value;
    std::optional<std::string> serial;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},  // no Device Information service
      {text_bytes("    "), std::nullopt},
      {Bytes{0xFF, 0x41}, std::nullopt},
      {text_bytes(" KB\x1b[31m-7/../x\n"), "KB31m-7..x"},
  };
  int n = 0;
  for (const auto& c : cases) {
    BluezKeyboardSpec spec;
    spec.address = "0F:00:00:00:00:0" + std::to_string(++n);
    spec.serial = c.value;
    mock->add_keyboard(spec, &keyboard);
    auto link = connect_to({spec.address});
    ASSERT_TRUE(link.has_value()) << link.error().full_display();
    EXPECT_EQ(link->serial, c.serial) << n;
  }
}

TEST_F(BleLinkTest, AKeyboardThatGoesAwayEndsTheLink) {
  BluezKeyboardSpec spec;
  const auto device = mock->add_keyboard(spec, &keyboard);
  auto link = connect_to({spec.address});
  ASSERT_TRUE(link.has_value()) << link.error().full_display();
  auto host = start_actor(runtime.executor(), into_link(std::move(*link)));
  ASSERT_TRUE(run(korrin::host::version(host)).has_value());

  mock->drop_connection(device);
  EXPECT_TRUE(eventually([&] { return !host.is_open(); }));
  auto after = run(host.request(wire::kPrimaryNode, 2, {}, 500ms));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().display(), "transport closed (actor gone)");
}

// The keyboard disconnects while a flood of signals arrives faster than the link reads them:
// its frame queue is full (nobody reads), so every signal after the queued frames waits in the
// link's signal stream. Once the reader takes the frames, the link must still end.
TEST_F(BleLinkTest, ADisconnectAmidASignalFloodStillEndsTheLink) {
  struct Case {
    const char* what;
    bool from_the_keyboard;  // the flood comes from the keyboard itself, else from another device
  };
  const Case cases[] = {{"another device's signals", false}, {"the keyboard's own signals", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    BluezKeyboardSpec spec;
    spec.address = "12:00:00:00:00:0" + std::to_string(++n);
    const auto device = mock->add_keyboard(spec, &keyboard);
    BluezKeyboardSpec neighbour;
    neighbour.address = "12:00:00:00:01:0" + std::to_string(n);
    const auto other = mock->add_keyboard(neighbour);
    auto a = adapter();
    auto link = run(connect(a, {candidate_for(a, spec.address)}));
    ASSERT_TRUE(link.has_value()) << link.error().full_display();

    // Frames until the pump holds one it cannot queue.
    constexpr std::size_t kFrames = FRAME_QUEUE_CAPACITY + 1;
    for (std::size_t i = 0; i < kFrames; ++i) {
      mock->notify_frame(device, keyboard.notification(0xfff5, Bytes{static_cast<std::uint8_t>(i)}));
    }
    mock->flood_signals(c.from_the_keyboard ? device : other, kSignalStreamCapacity + 1000);
    mock->drop_connection(device);
    // A last signal through the same connection: once it arrived, so had everything before it.
    auto marker = a.bus->subscribe(SignalRule{.path = a.path, .interface = kProperties, .member = "PropertiesChanged"});
    mock->flood_signals(a.path, 1);
    auto marked = run(rt::timeout(rt::steady_clock(), 30s, marker->next()));
    ASSERT_TRUE(marked.has_value() && marked->has_value());

    std::size_t frames = 0;
    bool ended = false;
    while (!ended) {
      auto next = run(rt::timeout(rt::steady_clock(), 30s, link->frames.receive()));
      if (!next) break;  // still open
      if (!*next)
        ended = true;
      else
        ++frames;
    }
    EXPECT_TRUE(ended) << "the link stayed open after the keyboard disconnected";
    EXPECT_EQ(frames, kFrames);
    const auto full = logs.count("BlueZ signal stream full; dropping signal");
    if (c.from_the_keyboard) {
      EXPECT_EQ(full, 1u);  // once for the loss, not once per dropped signal
      auto stream_error = logs.with_message("BLE notification stream error; ending pump");
      ASSERT_EQ(stream_error.size(), 1u);
      EXPECT_NE(stream_error[0].field("error").find("the device is no longer connected"), std::string::npos)
          << stream_error[0].field("error");
    } else {
      EXPECT_EQ(full, 0u);  // another device's traffic never reaches the link's stream
    }
  }
}

// One keyboard's StartNotify is taken by BlueZ and never answered; another keyboard connects
// meanwhile and gets its subscription at once.
TEST_F(BleLinkTest, AStartNotifyThatNeverAnswersHoldsUpNoOtherKeyboard) {
  BluezKeyboardSpec stuck;
  stuck.address = "13:00:00:00:00:01";
  stuck.notify_hangs = true;
  const auto stuck_path = mock->add_keyboard(stuck);
  BluezKeyboardSpec good;
  good.address = "13:00:00:00:00:02";
  const auto good_path = mock->add_keyboard(good, &keyboard);
  auto a = adapter();

  auto stuck_connect = rt::spawn(runtime, connect(a, {candidate_for(a, stuck.address)}));
  ASSERT_TRUE(mock->wait_call("StartNotify", mock->notify_char_path(stuck_path)));
  auto link = run(rt::timeout(rt::steady_clock(), 30s, connect(a, {candidate_for(a, good.address)})));
  ASSERT_TRUE(link.has_value()) << "the second keyboard waited for the first one's unanswered StartNotify";
  ASSERT_TRUE(link->has_value()) << link->error().full_display();
  EXPECT_EQ((*link)->assigned_node, 4u);
  EXPECT_EQ(mock->count_calls("StartNotify", mock->notify_char_path(good_path)), 1u);
  EXPECT_FALSE(stuck_connect.is_finished());

  // Abandoned by its caller, the stuck connect releases its keyboard.
  stuck_connect.abort();
  auto abandoned = runtime.block_on(stuck_connect.join());
  ASSERT_TRUE(abandoned.has_value());
  EXPECT_FALSE(abandoned->has_value());
  EXPECT_TRUE(mock->wait_call("Disconnect", stuck_path));
  EXPECT_EQ(mock->count_calls("Disconnect", good_path), 0u);
}

// Takes the link and drops it inside the runtime.
boost::asio::awaitable<void> drop_inside(BleLink link) {
  auto dropped = std::move(link);
  co_return;
}

// Shutting the link down while it works, many rounds over one BlueZ connection, each with a
// runtime of its own: frames are arriving (in some rounds with the frame pool exhausted), the
// link is dropped from outside or inside the runtime, or the connect is abandoned at whatever
// step it has reached, and the runtime shuts down while the StopNotify and Disconnect that this
// started may still be in flight. Every abort stays inside the task it ends (one escaping would
// end the process), and no round leaves anything behind that holds up the next round's connect.
TEST_F(BleLinkTest, ShuttingTheLinkDownWhileItWorksIsCleanRoundAfterRound) {
  BluezKeyboardSpec spec;
  const auto device = mock->add_keyboard(spec, &keyboard);
  auto a = adapter();
  enum class Drop { OutsideTheRuntime, InsideTheRuntime, WithThePoolExhausted, WhileConnecting };
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Drop drop = static_cast<Drop>(round % 4);
    rt::Runtime local{rt::RuntimeOptions{.worker_threads = 4, .blocking_threads = 1}};
    // Abandoned connects give up at once, once connected, or once subscribing.
    const char* abandon_after[] = {nullptr, "Connect", "StartNotify"};
    const char* step = abandon_after[(round / 4) % 3];
    const std::string step_path = step && std::string(step) == "Connect" ? device : mock->notify_char_path(device);
    const std::size_t steps_before = step ? mock->count_calls(step, step_path) : 0;
    auto connecting =
        rt::spawn(local, rt::timeout(rt::steady_clock(), 30s, connect(a, {candidate_for(a, spec.address)})));
    if (drop == Drop::WhileConnecting) {
      if (step) {
        ASSERT_TRUE(mock->wait_call(step, step_path, steps_before + 1));
      }
      connecting.abort();
      auto abandoned = local.block_on(connecting.join());
      ASSERT_TRUE(abandoned.has_value());
      local.shutdown();
      continue;
    }
    auto link = local.block_on(connecting.join());
    ASSERT_TRUE(link.has_value() && link->has_value());
    ASSERT_TRUE(link->value().has_value()) << "the connect did not end";
    ASSERT_TRUE(link->value()->has_value()) << link->value()->error().full_display();
    BleLink open = std::move(**link->value());
    std::vector<PooledFrame> held;
    if (drop == Drop::WithThePoolExhausted) {
      while (auto slot = FramePool::global().alloc_frame(Bytes{0x01})) held.push_back(std::move(*slot));
    }
    for (std::uint8_t i = 0; i < 3; ++i) mock->notify_frame(device, keyboard.notification(0xfff5, Bytes{i}));
    if (drop == Drop::InsideTheRuntime) {
      ASSERT_TRUE(local.block_on(drop_inside(std::move(open))).has_value());
    } else {
      BleLink gone = std::move(open);
    }
    held.clear();
    local.shutdown();
  }
  // The last round's stop and disconnect may have been cut short; a connect still works.
  auto after = connect_to({spec.address});
  ASSERT_TRUE(after.has_value()) << after.error().full_display();
}

TEST_F(BleLinkTest, DroppingTheLinkDisconnectsOnlyWhatItConnected) {
  BluezKeyboardSpec ours;
  ours.address = "10:00:00:00:00:01";
  const auto ours_path = mock->add_keyboard(ours, &keyboard);
  BluezKeyboardSpec os;
  os.address = "10:00:00:00:00:02";
  os.os_connected = true;
  const auto os_path = mock->add_keyboard(os, &keyboard);

  {
    auto link = connect_to({os.address}, true);
    ASSERT_TRUE(link.has_value()) << link.error().full_display();
    auto host = start_actor(runtime.executor(), into_link(std::move(*link)));
    ASSERT_TRUE(run(korrin::host::version(host)).has_value());
  }  // the last handle goes: the actor, its tasks and the guard end
  EXPECT_TRUE(mock->wait_call("StopNotify", mock->notify_char_path(os_path)));

  // Outside the runtime a dropped guard sends nothing.
  {
    auto link = connect_to({ours.address});
    ASSERT_TRUE(link.has_value()) << link.error().full_display();
  }
  EXPECT_TRUE(mock->wait_call("StopNotify", mock->notify_char_path(ours_path)));
  EXPECT_EQ(mock->count_calls("Disconnect", ours_path), 0u);
  // Dropped inside the runtime before any actor: the guard alone disconnects.
  auto a = adapter();
  EXPECT_TRUE(run(connect_and_drop(a, {candidate_for(a, ours.address)})));
  EXPECT_TRUE(mock->wait_call("Disconnect", ours_path));
  EXPECT_EQ(mock->count_calls("Disconnect", os_path), 0u);
}

}  // namespace
}  // namespace korrin::host::ble::testing
