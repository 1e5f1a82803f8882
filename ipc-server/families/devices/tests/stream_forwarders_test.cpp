// The device streams' encoders and the draft-progress bridge, driven by hand: every aux control
// and its refusals, the matrix and key-code forms, a draft-progress report with and without its
// optional members, and the bridge's filtering, waiting, lag and ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay_fixture.hpp"
#include "scrivanta/ipc_server/device_streams.hpp"
#include "scrivanta/ipc_server/stream_draft_progress.hpp"

namespace scrivanta::ipc_server::devices {
namespace {

using scrivanta::testing::eventually;
using subscription::Encoded;
using subscription::text;
namespace dd = device_driver;

std::string encoded_text(const Encoded& encoded) { return encoded ? text(*encoded) : "error: " + encoded.error(); }

TEST(StreamEncoders, AuxControlsAndTheirRefusals) {
  const std::vector<std::pair<dd::AuxButtonEvent, std::string>> cases = {
      {{0, 0, 0}, R"({"kind":"timer-toggle"})"},
      {{1, 0, 0}, R"({"kind":"timer-reset"})"},
      {{2, 0, 0}, R"({"kind":"tallyglass-toggle"})"},
      {{3, 1, 0}, R"({"kind":"joystick-click","pressed":true})"},
      {{3, 0, 0}, R"({"kind":"joystick-click","pressed":false})"},
      {{3, 2, 0}, "error: joystick click state 2 is neither 0 nor 1"},
      {{4, 0, 0}, R"({"direction":"up","kind":"joystick-tilt"})"},
      {{4, 1, 0}, R"({"direction":"down","kind":"joystick-tilt"})"},
      {{4, 2, 0}, R"({"direction":"left","kind":"joystick-tilt"})"},
      {{4, 3, 0}, R"({"direction":"right","kind":"joystick-tilt"})"},
      {{4, 4, 0}, "error: joystick tilt direction 4 is not one of 0 to 3"},
      {{5, 0xFF, 3}, R"({"dir":-1,"kind":"joystick-rotate","ticks":3})"},
      {{5, 0x80, 255}, R"({"dir":-128,"kind":"joystick-rotate","ticks":255})"},
      {{5, 1, 0}, R"({"dir":1,"kind":"joystick-rotate","ticks":0})"},
      {{6, 0, 0}, R"({"kind":"power-button"})"},
      {{7, 0, 0}, R"({"gesture":"tap","kind":"special"})"},
      {{7, 1, 0}, R"({"gesture":"tap-back","kind":"special"})"},
      {{7, 2, 0}, R"({"gesture":"hold","kind":"special"})"},
      {{7, 3, 0}, "error: special gesture 3 is not one of 0 to 2"},
      {{8, 0, 0}, "error: aux control 8 is not one of 0 to 7"},
  };
  for (const auto& [event, expected] : cases) {
    EXPECT_EQ(encoded_text(subscription::encode_aux_button(event)), expected)
        << int(event.button) << "/" << int(event.action);
  }
}

TEST(StreamEncoders, MatrixPositionsAndKeyCodes) {
  // The row and column come from their own fields, not from a packed key number.
  EXPECT_EQ(encoded_text(subscription::encode_key_press({.down = true, .key = 0x0102, .layer = 4, .row = 7, .col = 9})),
            R"({"col":9,"pressed":true,"row":7})");
  EXPECT_EQ(encoded_text(subscription::encode_keyswitch({.key = 0x0305, .closed = false, .row = 3, .col = 5})),
            R"({"col":5,"pressed":false,"row":3})");
  EXPECT_EQ(encoded_text(subscription::encode_keyswitch({.key = 0xFFFF, .closed = true, .row = 255, .col = 255})),
            R"({"col":255,"pressed":true,"row":255})");
  EXPECT_EQ(encoded_text(subscription::encode_keycode({.code = 30, .down = false})), R"({"code":30,"pressed":false})");
  EXPECT_EQ(encoded_text(subscription::encode_keycode({.code = 65535, .down = true})),
            R"({"code":65535,"pressed":true})");
}

TEST(StreamEncoders, DraftProgressWithAndWithoutItsOptionalMembers) {
  DraftProgressEvent bare;
  bare.device_id = "sarnetor:D1";
  bare.slug = "a";
  bare.text = "";
  DraftProgressEvent full = bare;
  full.title = "Chapter \"1\"";
  full.folder = "novel";
  full.chunk_count = 0;
  full.bytes_received = 4294967295u;
  full.bytes_total = 4294967295u;
  full.chunk_index = 12;
  full.text = "line\n";
  EXPECT_EQ(encoded_text(encode_draft_progress(bare)),
            R"({"bytes_received":0,"bytes_total":0,"chunk_count":null,"chunk_index":0,"device_id":"sarnetor:D1",)"
            R"("folder":null,"slug":"a","text":"","title":null})");
  EXPECT_EQ(encoded_text(encode_draft_progress(full)),
            R"({"bytes_received":4294967295,"bytes_total":4294967295,"chunk_count":0,"chunk_index":12,)"
            R"("device_id":"sarnetor:D1","folder":"novel","slug":"a","text":"line\n","title":"Chapter \"1\""})");
}

// ---- The bridge ----

class BridgeTest : public subscription::RelayFixture {
 protected:
  DraftProgressItem report(std::string device_id, std::uint32_t chunk) {
    auto r = std::make_shared<DraftProgressEvent>();
    r->device_id = std::move(device_id);
    r->slug = "s";
    r->chunk_index = chunk;
    return r;
  }
  // Starts a bridge for `device_id` and answers the channel's receiving end.
  runtime::Receiver<DraftProgressItem> start(std::string device_id) {
    auto [tx, rx] = runtime::make_queue<DraftProgressItem>(kDraftProgressChannelDepth);
    std::move(runtime::spawn(runtime_, bridge_draft_progress(std::move(device_id), broadcast.subscribe(), std::move(tx),
                                                             std::string(kDraftProgressEvent))))
        .detach();
    return std::move(rx);
  }
  std::optional<DraftProgressItem> next(runtime::Receiver<DraftProgressItem>& rx) { return run(rx.receive()); }
  // Reports 0 to 64 of the device: the channel holds 64 of them and the bridge waits for room
  // (with the 65th in hand, or about to take it).
  void fill_and_hold(const runtime::Receiver<DraftProgressItem>& rx) {
    for (std::uint32_t i = 0; i <= kDraftProgressChannelDepth; ++i) broadcast.send(report("sarnetor:D1", i));
    ASSERT_TRUE(eventually([&] { return rx.size() == kDraftProgressChannelDepth; }));
    published = kDraftProgressChannelDepth + 1;
  }
  // More than the broadcast keeps, all while the bridge waits.
  void publish_past_the_broadcast() {
    for (std::size_t i = 0; i <= kDraftProgressCapacity; ++i) broadcast.send(report("sarnetor:D1", published++));
  }

  DraftProgressSender broadcast{kDraftProgressCapacity};
  std::uint32_t published = 0;
};

TEST_F(BridgeTest, PassesItsDeviceReportsByReferenceInOrder) {
  auto rx = start("sarnetor:D1");
  const auto mine = report("sarnetor:D1", 1);
  broadcast.send(report("sarnetor:D10", 0));  // a longer id with the same start is another device
  broadcast.send(report("SARNETOR:D1", 0));
  broadcast.send(mine);
  broadcast.send(report("sarnetor:D1", 2));
  auto first = next(rx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get(), mine.get()) << "the shared record, not a copy";
  EXPECT_EQ((*next(rx))->chunk_index, 2u);
  EXPECT_EQ(rx.try_receive().has_value(), false);
}

TEST_F(BridgeTest, ALaggingSubscriberLosesTheWholeStream) {
  auto rx = start("sarnetor:D1");
  // Nobody reads the channel: it fills at 64 and the bridge waits with the next report in hand...
  fill_and_hold(rx);
  // ...while the broadcast overwrites what this subscriber has not taken yet.
  publish_past_the_broadcast();
  std::vector<std::uint32_t> received;
  while (auto item = next(rx)) received.push_back((*item)->chunk_index);
  // The channel's 64, and the one in the bridge's hand if it had taken it before the overwrite.
  EXPECT_THAT(received.size(), ::testing::AnyOf(kDraftProgressChannelDepth, kDraftProgressChannelDepth + 1))
      << "the stream ends instead of resuming with a gap";
  for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], i) << "what came is the start, unspliced";
  const auto lagged = log.with_message("subscriber lagged the broadcast; ending stream rather than splicing");
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_EQ(lagged[0].target, "scrivanta_ipc_server::devices");
  EXPECT_EQ(lagged[0].field("method"), "device.drafts.progress.event");
  EXPECT_GT(std::stoul(lagged[0].field("skipped")), 0u);
  EXPECT_TRUE(eventually([&] { return broadcast.receiver_count() == 0; }));
  // Reading goes on; the ended subscriber gets nothing more.
  broadcast.send(report("sarnetor:D1", 999));
  EXPECT_FALSE(rx.try_receive().has_value());
}

TEST_F(BridgeTest, EndsSilentlyWhenItsForwarderOrTheBroadcastIsGone) {
  {  // the forwarder's end, with no report ever published
    auto rx = start("sarnetor:D1");
    EXPECT_EQ(broadcast.receiver_count(), 1u);
    rx = {};
    EXPECT_TRUE(eventually([&] { return broadcast.receiver_count() == 0; }));
  }
  {  // the forwarder's end while the bridge waits for room in the full channel
    auto rx = start("sarnetor:D1");
    for (std::uint32_t i = 0; i <= kDraftProgressChannelDepth; ++i) broadcast.send(report("sarnetor:D1", i));
    EXPECT_TRUE(eventually([&] { return rx.size() == kDraftProgressChannelDepth; }));
    rx = {};
    EXPECT_TRUE(eventually([&] { return broadcast.receiver_count() == 0; }));
  }
  {  // the broadcast's end closes the channel
    DraftProgressSender own{kDraftProgressCapacity};
    auto [tx, rx] = runtime::make_queue<DraftProgressItem>(kDraftProgressChannelDepth);
    std::move(runtime::spawn(runtime_, bridge_draft_progress("sarnetor:D1", own.subscribe(), std::move(tx),
                                                             std::string(kDraftProgressEvent))))
        .detach();
    own.close();
    EXPECT_EQ(next(rx), std::nullopt);
  }
  EXPECT_EQ(log.count("subscriber lagged the broadcast; ending stream rather than splicing"), 0u);
}

// The bridge and its forwarder as the subscribe method starts them: a lag ends the subscription
// and takes its entry out of the registry.
TEST_F(BridgeTest, ALagEndsTheForwarderAndItsEntry) {
  subscription::FakeConnection connection(2);  // a client that does not read: its queue is full
  subscription::RegistryHandle registry = std::make_shared<subscription::SubscriptionRegistry>();
  auto rx = start("sarnetor:D1");
  std::function<Encoded(const DraftProgressItem&)> encoder = [](const DraftProgressItem& item) {
    return encode_draft_progress(*item);
  };
  // Held back before the forwarder runs: nothing drains the channel yet.
  fill_and_hold(rx);
  publish_past_the_broadcast();
  const std::string id =
      run(subscription::start_device_stream<DraftProgressItem>(registry, std::string(kDraftProgressEvent),
                                                               connection.info, std::move(rx), std::move(encoder)))
          .value();
  EXPECT_TRUE(eventually([&] { return registry_size(registry) == 0; }));
  EXPECT_EQ(log.count("subscriber lagged the broadcast; ending stream rather than splicing"), 1u);
  const auto ended = log.with_message("stream closed by driver; ending subscription");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("subscription_id"), id);
  EXPECT_GT(log.count("notification dropped (slow client)"), 0u) << "the slow client lost events, not the service";
  EXPECT_EQ(connection.take_all().size(), 2u);
}

}  // namespace
}  // namespace scrivanta::ipc_server::devices
