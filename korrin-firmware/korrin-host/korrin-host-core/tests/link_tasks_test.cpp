// The link writer and reader tasks and the framing of the three link kinds, driven directly with
// fake USB endpoints and a fake GATT characteristic.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "log_capture.hpp"
#include "scrivanta/korrin_host_core/link_tasks.hpp"
#include "scrivanta/korrin_wire/cobs.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "stepped_clock.hpp"

namespace korrin::host::testing {
namespace {

namespace rt = scrivanta::runtime;
using namespace std::chrono_literals;
using scrivanta::testing::SimKeyboard;

// Bulk endpoints whose OUT transfers are recorded and whose IN transfers come from a script.
class FakeUsbIo final : public UsbBulkIo {
 public:
  // Both directions report this one packet size, 64 unless a test gives another. The zero-length
  // transfer test depends on it, because it looks for framed lengths that are multiples of 64.
  explicit FakeUsbIo(std::size_t packet = 64) : packet_(packet) {}
  std::size_t out_max_packet_size() const override { return packet_; }
  std::size_t in_max_packet_size() const override { return packet_; }

  // Stores every transfer as an entry of its own, an empty one included, so a zero-length transfer
  // shows up in transfers() as an empty vector. The lock can be held to the end because the body
  // never suspends.
  boost::asio::awaitable<std::expected<void, std::error_code>> bulk_out(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mutex_);
    out_.emplace_back(data.begin(), data.end());
    co_return std::expected<void, std::error_code>();
  }
  // Plays back the fed chunks in order, one per transfer. Once the script is empty it fails with
  // no_such_device, and that error is what ends the read loops and the reader task in these tests.
  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> bulk_in(std::span<std::uint8_t> buffer) override {
    std::vector<std::uint8_t> chunk;
    {
      std::lock_guard lock(mutex_);
      if (in_.empty()) co_return std::unexpected(std::make_error_code(std::errc::no_such_device));
      chunk = std::move(in_.front());
      // The chunk leaves the queue before its remainder goes back to the front, which keeps the
      // byte order. A 600-byte chunk read into a 512-byte buffer gives 512 bytes now and 88 on the
      // next call.
      in_.pop_front();
      // A chunk longer than the transfer comes in several transfers.
      if (chunk.size() > buffer.size()) in_.emplace_front(chunk.begin() + buffer.size(), chunk.end());
    }
    // The chunk itself is not shortened when its tail is put back, so the copy has to be limited
    // to the buffer here.
    const std::size_t n = std::min(chunk.size(), buffer.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    co_return n;
  }

  void feed(std::vector<std::uint8_t> chunk) {
    std::lock_guard lock(mutex_);
    in_.push_back(std::move(chunk));
  }
  // Hands out a copy made under the lock, so a test can inspect it without holding the mutex.
  std::vector<std::vector<std::uint8_t>> transfers() const {
    std::lock_guard lock(mutex_);
    return out_;
  }

 private:
  std::size_t packet_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> out_;
  std::deque<std::vector<std::uint8_t>> in_;
};

// Accepts every write and keeps the writes apart, so that a test can see where the sender cut a
// frame and not just which bytes it sent.
class FakeCharacteristic final : public BleWriteTarget {
 public:
  boost::asio::awaitable<std::expected<void, BleError>> write_without_response(
      std::span<const std::uint8_t> chunk) override {
    std::lock_guard lock(mutex_);
    writes_.emplace_back(chunk.begin(), chunk.end());
    co_return std::expected<void, BleError>();
  }
  std::vector<std::vector<std::uint8_t>> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> writes_;
};

// Reserves the largest COBS size plus two bytes for the delimiters before and after the frame,
// then cuts the vector to the length actually produced. Tests compare whole link output with this
// result.
std::vector<std::uint8_t> framed(std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> out(wire::cobs_max_encoded_size(frame.size()) + 2);
  auto r = wire::cobs_frame(frame, out);
  out.resize(r->size());
  return out;
}

// Builds a complete encoded frame that has not been through COBS. A channel link takes it as it
// is, while USB input must pass it through framed() first.
std::vector<std::uint8_t> frame_with_payload(std::size_t payload_size, std::uint8_t fill = 0x11) {
  std::vector<std::uint8_t> payload(payload_size, fill);
  return SimKeyboard::encode_frame(wire::FrameHeader{1, 3, 2, 5, wire::FrameKind::Response, payload});
}

class LinkTasksTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the log capture and the clock go before the
  // runtime. Shutting the runtime down here stops its work while both still exist.
  void TearDown() override { runtime.shutdown(); }

  // Blocks the test thread until the coroutine has finished, so consecutive calls happen strictly
  // in order. A task that has to run beside the test is spawned instead.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto result = runtime.block_on(std::move(op));
    if constexpr (!std::is_void_v<T>) return std::move(result.value());
  }

  // Makes a correlated request frame with fixed addressing, where just the size and the deadline
  // vary. The clock moves by explicit steps, so a deadline of now() is already reached and one of
  // now() + 1s stays ahead.
  actor::OutboundFrame item(std::size_t payload_size, Instant deadline) {
    actor::OutboundFrame f;
    f.dst = 1;
    f.src = 3;
    f.endpoint = 2;
    f.seq = 9;
    f.payload = std::vector<std::uint8_t>(payload_size, 0x22);
    f.deadline = deadline;
    // Repeats the endpoint and sequence number set above, so that a send failure can be matched to
    // its request.
    f.completion = actor::OutboundFrame::Correlated{2, 9};
    // Shared ownership lets a test keep a pointer to the state and read it after the frame has
    // been moved into the queue.
    f.send_state = std::make_shared<SendState>();
    return f;
  }

  // Runs the writer over `items` until its queue is closed; the send failures it reported.
  std::vector<actor::SendFailure> write_all(std::unique_ptr<actor::LinkWriteSide> side,
                                            std::vector<actor::OutboundFrame> items) {
    // Everything is queued before the writer starts and the failures are read after it ends, so
    // neither queue is drained meanwhile. A test can therefore pass at most 64 items.
    auto [queue_tx, queue_rx] = rt::make_queue<actor::OutboundFrame>(64);
    auto [fail_tx, fail_rx] = rt::make_queue<actor::SendFailure>(64);
    for (auto& i : items) EXPECT_TRUE(queue_tx.try_send(std::move(i)));
    { auto closing = std::move(queue_tx); }
    // The sending end is already gone at this point. The writer drains what is queued, sees the
    // closed queue and returns; with the sender still open it would wait for more and this call
    // would block.
    run(actor::writer_task(std::move(side), std::move(queue_rx), std::move(fail_tx), clock));
    std::vector<actor::SendFailure> failures;
    while (auto f = fail_rx.try_receive()) failures.push_back(std::move(*f));
    return failures;
  }

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
  LogCapture logs;
};

TEST_F(LinkTasksTest, ExpiredAndAbandonedItemsAreDiscardedUnwritten) {
  auto io = std::make_shared<FakeUsbIo>();
  std::vector<actor::OutboundFrame> items;
  items.push_back(item(4, clock->now()));  // deadline reached
  // Its deadline is still a second away, so the abandoned send state is the one reason the writer
  // has to discard it.
  auto abandoned = item(4, clock->now() + 1s);
  (void)abandoned.send_state->try_abandon();
  items.push_back(std::move(abandoned));
  // Taken before the vector is moved into write_all, since items[0] can't be read afterwards.
  auto expired_state = items[0].send_state;
  auto failures = write_all(actor::make_usb_write_side(io, 512), std::move(items));
  EXPECT_TRUE(io->transfers().empty());
  // Nobody abandoned this item beforehand: the writer itself changed the state when it found the
  // deadline reached.
  EXPECT_EQ(expired_state->value(), SendStateValue::Abandoned);
  ASSERT_EQ(failures.size(), 2u);
  // Both causes are reported as the same error type, and the sequence number is kept so the
  // waiting request can be found.
  for (const auto& f : failures) {
    EXPECT_NE(f.error.find<ExpiredUnsent>(), nullptr);
    EXPECT_EQ(f.seq, 9u);
  }
  // The abandoned item logs the deadline text too, although its own deadline had not passed, hence
  // two entries.
  EXPECT_EQ(logs.with_message("discarding queued frame: caller deadline passed before transmission").size(), 2u);
  EXPECT_EQ(logs.with_message("transport send failed").size(), 2u);
}

// An item with a Confirm completion is answered through its oneshot slot and not through the
// failure queue, so the two paths must not both report the same item.
TEST_F(LinkTasksTest, ConfirmItemGetsItsOutcomeDirectly) {
  auto io = std::make_shared<FakeUsbIo>();
  auto expired = item(4, clock->now());
  auto [slot_tx, slot_rx] = rt::make_oneshot<ConfirmResult>();
  expired.completion = ActorRequest::Confirm{std::move(slot_tx)};
  expired.send_state = nullptr;  // checked against its deadline only
  std::vector<actor::OutboundFrame> items;
  items.push_back(std::move(expired));
  auto failures = write_all(actor::make_usb_write_side(io, 512), std::move(items));
  EXPECT_TRUE(failures.empty());
  auto outcome = slot_rx.try_receive();
  // Two layers are checked: the slot must have been filled, and the result in it must be a
  // failure.
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(
      outcome->error().display(),
      "transport send skipped: request expired in the writer queue before transmission (an earlier write stalled)");
}

// A 600-byte payload cannot fit the 512-byte frame limit. The deadline is ahead, so the failure
// comes from encoding and not from expiry, and each link kind wraps it in its own error text.
TEST_F(LinkTasksTest, OversizedFrameFailsOnEveryLinkWithoutWriting) {
  const auto later = clock->now() + 1s;
  {
    auto io = std::make_shared<FakeUsbIo>();
    std::vector<actor::OutboundFrame> items;
    items.push_back(item(600, later));
    auto failures = write_all(actor::make_usb_write_side(io, 512), std::move(items));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].error.display(), "USB transport send failed");
    const auto* codec = failures[0].error.find<CodecError>();
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->kind, CodecError::Kind::Serialization);
    EXPECT_EQ(codec->wire, wire::WireError::SerializeBufferFull);
    EXPECT_TRUE(io->transfers().empty());
  }
  {
    auto characteristic = std::make_shared<FakeCharacteristic>();
    auto [frames_tx, frames_rx] = rt::make_queue<PooledFrame>(10);
    // The write length of 253 would allow a frame to go out in several chunks, so the empty write
    // list below shows that encoding fails before the first chunk is sent.
    auto split = actor::split_link(Link{BlePort{characteristic, 253, std::move(frames_rx), 4, nullptr}});
    std::vector<actor::OutboundFrame> items;
    items.push_back(item(600, later));
    auto failures = write_all(std::move(split.write), std::move(items));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].error.display(), "BLE transport send failed");
    const auto* transport = failures[0].error.find<TransportError>();
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->kind, TransportError::Kind::Serialization);
    EXPECT_TRUE(characteristic->writes().empty());
  }
  {
    auto [link, peer] = make_channel_link();
    auto split = actor::split_link(Link{std::move(link)});
    std::vector<actor::OutboundFrame> items;
    items.push_back(item(600, later));
    auto failures = write_all(std::move(split.write), std::move(items));
    ASSERT_EQ(failures.size(), 1u);
    // Unlike the USB and BLE cases, the channel error has no general send-failed text in front, so
    // the full chain is compared.
    EXPECT_EQ(failures[0].error.full_display(), "channel marshall: The serialize buffer is full");
    EXPECT_EQ(peer.frames.size(), 0u);
  }
}

TEST_F(LinkTasksTest, BleFrameIsWrittenInChunksOfTheWriteLength) {
  auto characteristic = std::make_shared<FakeCharacteristic>();
  auto [frames_tx, frames_rx] = rt::make_queue<PooledFrame>(10);
  auto split = actor::split_link(Link{BlePort{characteristic, 253, std::move(frames_rx), 4, nullptr}});
  std::vector<actor::OutboundFrame> items;
  items.push_back(item(290, clock->now() + 1s));
  // Computed while the item is still in the vector, because the next call moves it away.
  const auto expected = framed(SimKeyboard::encode_frame(items[0].header()));
  // These two bounds make sure the chosen payload needs exactly two writes of at most 253 bytes.
  // If the header size changed enough to break that, the test would stop here and not at a
  // confusing count.
  ASSERT_GT(expected.size(), 253u);
  ASSERT_LT(expected.size(), 506u);
  EXPECT_TRUE(write_all(std::move(split.write), std::move(items)).empty());
  const auto writes = characteristic->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size(), 253u);
  // Joining the chunks and comparing them with the expected frame shows that no byte is lost,
  // repeated or padded at the cut.
  std::vector<std::uint8_t> joined = writes[0];
  joined.insert(joined.end(), writes[1].begin(), writes[1].end());
  EXPECT_EQ(joined, expected);
}

TEST_F(LinkTasksTest, UsbWriteEndingOnAPacketBoundaryIsFollowedByAZeroLengthTransfer) {
  // Find payload sizes whose framed length is a multiple of 64, and one that is not.
  std::optional<std::size_t> boundary, inside;
  // The framed length depends on the header encoding and the COBS overhead, so suitable payload
  // sizes are searched for and not written down. The limit of 400 stays below the 512-byte frame
  // size.
  for (std::size_t n = 1; n < 400 && (!boundary || !inside); ++n) {
    auto probe = item(n, clock->now() + 1s);
    const auto length = framed(SimKeyboard::encode_frame(probe.header())).size();
    if (length % 64 == 0 && !boundary) boundary = n;
    if (length % 64 != 0 && !inside) inside = n;
  }
  ASSERT_TRUE(boundary && inside);
  for (auto [size, zlp] : {std::pair{*boundary, true}, std::pair{*inside, false}}) {
    auto io = std::make_shared<FakeUsbIo>(64);
    std::vector<actor::OutboundFrame> items;
    items.push_back(item(size, clock->now() + 1s));
    const auto expected = framed(SimKeyboard::encode_frame(items[0].header()));
    EXPECT_TRUE(write_all(actor::make_usb_write_side(io, 512), std::move(items)).empty());
    auto transfers = io->transfers();
    ASSERT_FALSE(transfers.empty());
    // For a framed length of 128 the last transfer must be empty; for 130 it must hold data. How
    // the writer divides the data before that is left open.
    EXPECT_EQ(transfers.back().empty(), zlp) << "payload " << size;
    std::vector<std::uint8_t> joined;
    // An empty transfer adds nothing to the joined bytes, so the same comparison works for both
    // sizes.
    for (auto& t : transfers) joined.insert(joined.end(), t.begin(), t.end());
    EXPECT_EQ(joined, expected);
  }
}

TEST_F(LinkTasksTest, ClosingTheWriterQueueProcessesEveryQueuedItem) {
  auto io = std::make_shared<FakeUsbIo>();
  std::vector<actor::OutboundFrame> items;
  for (int i = 0; i < 5; ++i) items.push_back(item(4, clock->now() + 1s));
  // An expired item at the end of the queue shows that the writer still checks deadlines while it
  // drains a closed queue.
  items.push_back(item(4, clock->now()));
  EXPECT_EQ(write_all(actor::make_usb_write_side(io, 512), std::move(items)).size(), 1u);
  std::size_t frames = 0;
  // COBS removes zeros from the frame body, which leaves two delimiters per frame: ten zeros mean
  // five frames. The division is done per transfer, so it relies on these small frames not being
  // split between transfers.
  for (auto& t : io->transfers()) frames += static_cast<std::size_t>(std::count(t.begin(), t.end(), 0)) / 2;
  EXPECT_EQ(frames, 5u);
}

// The USB read side over scripted IN transfers.
struct UsbStreamCase {
  const char* name;
  // One inner vector is one IN transfer, so the cases control where reads fall relative to frame
  // boundaries.
  std::vector<std::vector<std::uint8_t>> chunks;
  std::size_t frames;  // frames received before the stream ends
  std::size_t overflow_warnings;
  std::size_t cobs_warnings;
};

TEST_F(LinkTasksTest, UsbStreamFraming) {
  const auto good = framed(frame_with_payload(8));
  std::vector<std::uint8_t> oversized = framed(frame_with_payload(520));  // 513+ decoded bytes
  std::vector<std::uint8_t> broken = {0x00, 0x05, 0x11, 0x00};            // a delimiter inside a 4-byte run
  auto cat = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // In the COBS error case the good frame goes without its leading delimiter. The zero that ends
  // the broken frame also opens the next one, so a reader that swallowed it while resyncing would
  // lose the good frame.
  const std::vector<UsbStreamCase> cases = {
      {"two delimiters in a row", {{0x00, 0x00}, good}, 1, 0, 0},
      {"frame split over reads", {{good.begin(), good.begin() + 3}, {good.begin() + 3, good.end()}}, 1, 0, 0},
      {"two frames in one read", {cat({good, good})}, 2, 0, 0},
      {"oversized frame then a good one", {cat({oversized, good})}, 1, 1, 0},
      {"COBS error then a good one", {cat({broken, {good.begin() + 1, good.end()}})}, 1, 0, 1},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps warnings of earlier cases out of the counts.
    LogCapture local;
    auto io = std::make_shared<FakeUsbIo>();
    for (auto& chunk : c.chunks) io->feed(chunk);
    // One read side serves the whole case, because partly received frames and leftover bytes must
    // carry over from one receive() to the next.
    auto side = actor::make_usb_read_side(io, 512);
    std::size_t frames = 0;
    for (;;) {
      auto got = run(side->receive());
      if (!got) {
        EXPECT_EQ(got.error().display(), "USB transport receive failed") << c.name;
        break;
      }
      // Decoding checks that the content survived, not merely that a frame was delimited.
      auto decoded = inbound_frame_from_slot(*got, clock->now());
      EXPECT_TRUE(decoded) << c.name;
      ++frames;
    }
    EXPECT_EQ(frames, c.frames) << c.name;
    EXPECT_EQ(local.with_message("COBS decode buffer overflow; discarding frame").size(), c.overflow_warnings)
        << c.name;
    const auto cobs = local.with_message("COBS decode error; resyncing to next frame");
    EXPECT_EQ(cobs.size(), c.cobs_warnings) << c.name;
    for (const auto& e : cobs) {
      EXPECT_EQ(e.target, "korrin_host_usb");
      EXPECT_EQ(e.field("error"), "frame with invalid format, written 0 to decoded buffer");
    }
  }
}

TEST_F(LinkTasksTest, ExhaustedPoolDropsAUsbFrameButEndsAChannelLink) {
  // Takes every slot of the process-wide pool. Keeping the frames in this vector is what holds the
  // slots.
  std::vector<PooledFrame> held;
  while (auto slot = FramePool::global().alloc_frame(std::vector<std::uint8_t>{1})) held.push_back(std::move(*slot));
  ASSERT_EQ(held.size(), kFramePoolSlots);
  {
    auto io = std::make_shared<FakeUsbIo>();
    io->feed(framed(frame_with_payload(8)));
    auto got = run(actor::make_usb_read_side(io, 512)->receive());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full_display(), "USB transport receive failed: Allocation failure");
    const auto* codec = got.error().find<CodecError>();
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->kind, CodecError::Kind::AllocationFailure);
  }
  {
    auto io = std::make_shared<FakeUsbIo>();
    io->feed(framed(frame_with_payload(8)));
    auto [in_tx, in_rx] = rt::make_queue<actor::InboundItem>(32);
    run(actor::reader_task(actor::make_usb_read_side(io, 512), std::move(in_tx), clock));
    // The reader survives the exhausted pool and goes on to the next read. That one finds the
    // script empty, so the log has one drop and then one shutdown.
    EXPECT_EQ(logs.with_message("frame pool exhausted; dropping one inbound frame").size(), 1u);
    EXPECT_EQ(logs.with_message("transport receive failed; actor shutting down").size(), 1u)
        << "ends at the read error";
  }
  {
    auto [link, peer] = make_channel_link();
    auto split = actor::split_link(Link{std::move(link)});
    ASSERT_TRUE(peer.inbound.try_send(frame_with_payload(8)));
    auto got = run(split.read->receive());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full_display(), "channel frame: FramePoolError");
  }
  // Gives the slots back, as the pool is shared with the other tests in this process.
  held.clear();
  EXPECT_EQ(FramePool::global().free_slots(), kFramePoolSlots);
}

TEST_F(LinkTasksTest, ChannelFrameSizeLimit) {
  auto [link, peer] = make_channel_link();
  auto split = actor::split_link(Link{std::move(link)});
  // The two sizes sit on either side of the slab limit. The bytes are no valid frame, which
  // doesn't matter here because the read side looks at the length and leaves decoding to a later
  // step.
  ASSERT_TRUE(peer.inbound.try_send(std::vector<std::uint8_t>(512, 0x01)));
  ASSERT_TRUE(peer.inbound.try_send(std::vector<std::uint8_t>(513, 0x01)));
  auto accepted = run(split.read->receive());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->bytes().size(), 512u);
  auto refused = run(split.read->receive());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_display(), "channel frame larger than a slab");
  { auto gone = std::move(peer.inbound); }
  // The refused frame did not end the read side; this error comes from the sender having been
  // dropped.
  auto closed = run(split.read->receive());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().full_display(), "channel transport closed");
}

// The reader races the actor's end once for its whole life: it still stops while its link stays
// open and silent, and it rings the actor's bell for each frame it hands over and once at its end.
TEST_F(LinkTasksTest, ReaderEndsWithTheActorWhileItsLinkStaysOpen) {
  auto [link, peer] = make_channel_link();
  auto split = actor::split_link(Link{std::move(link)});
  auto [in_tx, in_rx] = rt::make_queue<actor::InboundItem>(32);
  auto [bell_tx, bell_rx] = rt::make_queue<std::monostate>(1);
  // Spawned and not run in place, because the reader would not return while both the link and the
  // actor are there.
  auto reader =
      rt::spawn(runtime, actor::reader_task(std::move(split.read), std::move(in_tx), clock, actor::ActorBell(bell_tx)));
  ASSERT_TRUE(peer.inbound.try_send(frame_with_payload(4)));
  auto first = run(in_rx.receive());
  ASSERT_TRUE(first && first->is_frame);
  // The bell queue has room for one entry. Taking the first ring out here means that the one found
  // at the end must be new.
  EXPECT_TRUE(run(bell_rx.receive())) << "rung for the frame";
  { auto actor_gone = std::move(in_rx); }
  // Uses real time, so a reader that hangs fails the test after five seconds instead of blocking
  // it.
  auto ended = run(rt::timeout(rt::steady_clock(), 5s, reader.join()));
  ASSERT_TRUE(ended) << "the reader outlived its actor";
  EXPECT_TRUE(*ended);
  EXPECT_EQ(logs.with_message("actor gone; releasing transport receiver").size(), 1u);
  EXPECT_TRUE(bell_rx.try_receive()) << "rung at its end";
  EXPECT_FALSE(peer.inbound.try_send(frame_with_payload(4))) << "the reader let go of the link";
}

TEST_F(LinkTasksTest, UndecodableFrameIsDroppedSilentlyWithoutATap) {
  ASSERT_FALSE(tap_installed());
  auto [link, peer] = make_channel_link();
  auto split = actor::split_link(Link{std::move(link)});
  auto bad = frame_with_payload(4);
  // Flipping the last byte breaks the checksum but keeps the length, so the frame passes the read
  // side and fails at decoding.
  bad.back() ^= 0xFF;  // outer CRC
  ASSERT_TRUE(peer.inbound.try_send(bad));
  ASSERT_TRUE(peer.inbound.try_send(frame_with_payload(4)));
  { auto gone = std::move(peer.inbound); }
  auto [in_tx, in_rx] = rt::make_queue<actor::InboundItem>(32);
  run(actor::reader_task(std::move(split.read), std::move(in_tx), clock));
  std::size_t frames = 0;
  // The bad frame must leave no trace in the queue, so what arrives is one item and it is a frame.
  while (auto item = in_rx.try_receive()) {
    EXPECT_TRUE(item->is_frame);
    ++frames;
  }
  EXPECT_EQ(frames, 1u);
  // The dropped frame has to return its pool slot as well, or each bad frame would shrink the
  // pool.
  EXPECT_EQ(FramePool::global().free_slots(), kFramePoolSlots);
}

}  // namespace
}  // namespace korrin::host::testing
