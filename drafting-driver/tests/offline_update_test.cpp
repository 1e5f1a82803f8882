// The offline-update steps of a drafting session against the simulated drafting device over the
// channel link: the gate, the status family, the plan, the attestation with its chain cache, the
// release notes and the chunk sender (on the link's manual clock, so a silent chunk's 10 s pass
// by hand).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include "drafting_fixture.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/drafting_driver/offline_update/file_source.hpp"
#include "scrivanta/drafting_driver/offline_update/steps.hpp"
#include "scrivanta/korrin_wire/wire_io.hpp"
#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::drafting_driver::testing {
namespace {

namespace ou = offline_update;
using dd::OfflineState;
using dd::TransferKind;

// The capability bit that opens the offline-update steps: a session whose bits lack it gets the
// Unsupported error in GateSendsNothing. The shift starts from a 64-bit one because bit 41 does
// not fit a 32-bit int.
constexpr std::uint64_t kOffline = std::uint64_t{1} << 41;

// Gives an empty vector when the digest call fails, so a caller that compares sums sees a mismatch
// and not a crash.
SimBytes sha256(std::span<const std::uint8_t> bytes) {
  auto sum = platform::crypto::digest(platform::crypto::DigestAlgorithm::Sha256, bytes);
  return sum ? *sum : SimBytes{};
}

// The array form of the same sum, for requests that take a fixed 32-byte digest. The copy runs
// over what sha256 returned, so an empty sum leaves the array zeroed.
dd::Sha256Bytes digest_array(std::span<const std::uint8_t> bytes) {
  dd::Sha256Bytes out{};
  const auto sum = sha256(bytes);
  std::copy(sum.begin(), sum.end(), out.begin());
  return out;
}

// Reproducible bytes: the standard fixes the output of mt19937 for a given seed, so a second call
// with the same size and seed yields the same image. Tests use this to build an expected value
// again in place. Different seeds keep chain, signature and image apart.
SimBytes pattern(std::size_t size, std::uint32_t seed = 7) {
  std::mt19937 random(seed);
  SimBytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// An update file held in memory (small test images only), counting what the sender asks of it.
class MemorySource final : public dd::ImageSource {
 public:
  explicit MemorySource(SimBytes bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<std::expected<void, std::string>> seek(std::uint64_t offset) override {
    // Recorded before the failure check, so a refused seek is listed too.
    seeks.push_back(offset);
    if (fail_seek) co_return std::unexpected(std::string("disk gone"));
    position_ = offset;
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<void, std::string>> read_exact(std::span<std::uint8_t> out) override {
    largest_read = std::max(largest_read, out.size());
    // A read that would pass the end fails whole: nothing is copied and the position stays. With
    // 1000 bytes held and the position at 768, a read of 384 fails while one of 232 succeeds.
    if (fail_read || position_ + out.size() > bytes_.size()) co_return std::unexpected(std::string("short read"));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), out.size(), out.begin());
    // Reads run on from each other, so the sender needs a seek only where it starts or goes back.
    position_ += out.size();
    co_return std::expected<void, std::string>{};
  }
  std::vector<std::uint64_t> seeks;
  std::size_t largest_read = 0;
  bool fail_seek = false;
  bool fail_read = false;

 private:
  SimBytes bytes_;
  std::uint64_t position_ = 0;
};

// A file source that remembers the largest read it served.
class CountingSource final : public dd::ImageSource {
 public:
  // Holds a reference, so the wrapped source must outlive this one.
  explicit CountingSource(dd::ImageSource& inner) : inner_(inner) {}
  asio::awaitable<std::expected<void, std::string>> seek(std::uint64_t offset) override {
    co_return co_await inner_.seek(offset);
  }
  asio::awaitable<std::expected<void, std::string>> read_exact(std::span<std::uint8_t> out) override {
    largest_read = std::max(largest_read, out.size());
    // Counts what was asked for, before the inner source has answered. Bytes read a second time
    // count twice, which lets a test compare the total with the file size to rule out re-reading.
    total_read += out.size();
    co_return co_await inner_.read_exact(out);
  }
  std::size_t largest_read = 0;
  std::uint64_t total_read = 0;

 private:
  dd::ImageSource& inner_;
};

// One chunk request as the device received it, reduced to what the tests check: the data itself is
// replaced by its length and by whether the digest sent along fits it.
struct SentChunk {
  std::uint32_t job = 0;
  std::uint64_t offset = 0;
  std::size_t length = 0;
  bool digest_matches = false;
  friend bool operator==(const SentChunk&, const SentChunk&) = default;
};

// Decodes the fields in wire order: job, offset, length-prefixed data, length-prefixed digest. The
// last payload byte is the checksum and is cut off first, so the payload must have at least that
// byte.
SentChunk read_sent_chunk(const SimBytes& payload) {
  korrin::wire::WireReader in(std::span<const std::uint8_t>(payload).first(payload.size() - 1));
  SentChunk c;
  c.job = *in.varint_u32();
  c.offset = *in.varint_u64();
  auto n = *in.varint_u64();
  auto data = *in.bytes(n);
  auto m = *in.varint_u64();
  auto digest = *in.bytes(m);
  c.length = data.size();
  // The digest covers this chunk's data alone, not the image up to it, so it is computed again
  // here from the received bytes.
  c.digest_matches = sha256(data) == SimBytes(digest.begin(), digest.end());
  return c;
}

// The request without its trailing checksum byte, to compare with bodies written by hand.
SimBytes body_of(const scrivanta::testing::SimReceivedFrame& frame) {
  return SimBytes(frame.payload.begin(), frame.payload.end() - 1);
}

// A scripted chunk answer: the status code first, then how many bytes of the transfer the device
// claims to have. The count is a total from the start of the image, not the size of the last
// chunk.
SimStep ack(std::uint32_t status, std::uint64_t received) {
  return SimDrafting::body_step(SimDrafting::u32_body({status, received}));
}

// Session and device helpers shared by two fixtures, one on a running clock and one whose clock
// the test moves. The base class depends on the template parameter, so its members are reached
// through this->.
template <class Fixture>
class OfflineBase : public Fixture {
 protected:
  // Each call makes a new session with empty caches on the same simulated device. Capabilities are
  // set directly and not fetched, which is why a test can expect that the device has received
  // nothing at all.
  std::shared_ptr<DraftingSession> session(std::uint64_t bits = kOffline, dd::Transport transport = dd::Transport::Usb,
                                           std::vector<std::string> names = {}) {
    auto s = new_drafting_session(DraftingSessionOptions{"wendal:usb:39b6:0021:W", dd::DeviceFamily::wendal,
                                                         this->host(), std::string("W"), nullptr, transport});
    s->set_capability_bits(bits);
    // The cached names are stored together with the capability bits they belong to. Without names
    // the cache stays unset, and the release-notes step is then refused.
    if (!names.empty()) s->capability_names_cache().set(dd::CachedCapabilityNames{bits, names});
    return s;
  }
  // The device holds job 7 of `size` bytes, received from `received` on.
  void hold_job(std::uint64_t size, std::uint64_t received = 0, std::uint32_t window = 1, std::uint32_t chunk = 384) {
    // Changes just the job fields. Image bytes, lost answers and the rest of the offline state
    // stay as they were, so a test that resumes part way must fill in the bytes already held.
    this->device.configure([&](SimDrafting::State& s) {
      s.offline.state = 1;
      s.offline.job = 7;
      // The wire kind is the flow's kind plus one, so 1 is an update file and 0 is left to mean no
      // job.
      s.offline.job_kind = 1;
      s.offline.expected = size;
      s.offline.received = received;
      s.offline.window = window;
      s.offline.chunk_size = chunk;
    });
  }
  // Decodes each chunk request since the fixture started, in order of arrival. A test with several
  // rows must skip the requests of earlier rows by a count taken beforehand.
  std::vector<SentChunk> sent_chunks() const {
    std::vector<SentChunk> out;
    for (const auto& f : this->device.received_on(ou::proc::kChunk)) out.push_back(read_sent_chunk(f.payload));
    return out;
  }
};

using OfflineUpdate = OfflineBase<DraftingFixture>;
using OfflineChunks = OfflineBase<ManualClockDraftingFixture>;

// Checks the conversion from raw answer to typed status with no device involved. Codes outside the
// known range must map to an unknown or absent value instead of being cast to an enumerator that
// does not exist.
TEST(OfflineStatusView, FieldsBecomeTheTypedStatus) {
  struct Case {
    const char* name;
    OfflineStatusAnswer answer;
    std::function<void(const dd::OfflineStatus&)> check;
  };
  // Starts from a default answer and changes the fields the row is about, so the other fields keep
  // their defaults.
  auto with = [](auto change) {
    OfflineStatusAnswer a;
    change(a);
    return a;
  };
  using K = std::vector<TransferKind>;
  const Case cases[] = {
      {"state 12 is unknown, reason 40 unknown_device_reason", with([](auto& a) {
         a.state = 12;
         a.reason = 40;
       }),
       [](const dd::OfflineStatus& s) {
         EXPECT_EQ(s.state, OfflineState::Unknown);
         // An unlisted reason code still says that there was a reason. Code 0 means none and gives
         // an empty optional, as the next row shows.
         EXPECT_EQ(s.reason, dd::DeviceReason::UnknownDeviceReason);
       }},
      {"reason 0 is none, 27 attest_unavailable, 28 staging", with([](auto& a) { a.state = 7; }),
       [](const dd::OfflineStatus& s) {
         EXPECT_EQ(s.state, OfflineState::Failed);
         EXPECT_EQ(s.reason, std::nullopt);
         EXPECT_EQ(protocol::api_text(*dd::device_reason_from_wire(27)), "attest_unavailable");
         EXPECT_EQ(protocol::api_text(*dd::device_reason_from_wire(28)), "staging");
       }},
      {"job kinds 1 to 3 are the flow's 0 to 2", with([](auto& a) { a.job_kind = 3; }),
       [](const dd::OfflineStatus& s) { EXPECT_EQ(s.job_kind, TransferKind::Third); }},
      {"job kind 0 is none", with([](auto& a) { a.job_kind = 0; }),
       [](const dd::OfflineStatus& s) { EXPECT_EQ(s.job_kind, std::nullopt); }},
      {"job kind 7 is none", with([](auto& a) { a.job_kind = 7; }),
       [](const dd::OfflineStatus& s) { EXPECT_EQ(s.job_kind, std::nullopt); }},
      {"outcome 0 is none", with([](auto& a) { a.install_outcome = 0; }),
       [](const dd::OfflineStatus& s) { EXPECT_EQ(s.install_outcome, std::nullopt); }},
      {"outcome 3 rolled back", with([](auto& a) { a.install_outcome = 3; }),
       [](const dd::OfflineStatus& s) { EXPECT_EQ(s.install_outcome, dd::InstallOutcome::RolledBack); }},
      {"outcome 7 failed", with([](auto& a) { a.install_outcome = 7; }),
       [](const dd::OfflineStatus& s) { EXPECT_EQ(s.install_outcome, dd::InstallOutcome::Failed); }},
      {"kinds 0xE", with([](auto& a) { a.accepted_kinds = 0xE; }),
       [](const dd::OfflineStatus& s) {
         // Bit n of the mask stands for wire kind n. 0xE is binary 1110, so bits 1, 2 and 3 give
         // the three kinds in rising order.
         EXPECT_EQ(s.accepted_kinds, (K{TransferKind::UpdateFile, TransferKind::ArchivesBundle, TransferKind::Third}));
       }},
      {"kinds 0x6", with([](auto& a) { a.accepted_kinds = 0x6; }),
       [](const dd::OfflineStatus& s) {
         EXPECT_EQ(s.accepted_kinds, (K{TransferKind::UpdateFile, TransferKind::ArchivesBundle}));
       }},
      {"kinds 0x9", with([](auto& a) { a.accepted_kinds = 0x9; }),
       [](const dd::OfflineStatus& s) { EXPECT_EQ(s.accepted_kinds, (K{TransferKind::Third})); }},
      {"kinds 0x1", with([](auto& a) { a.accepted_kinds = 0x1; }),
       [](const dd::OfflineStatus& s) { EXPECT_TRUE(s.accepted_kinds.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(ou::to_offline_status(c.answer));
  }
}

// Pins the request bytes: a tag (0 status, 1 begin, 2 commit, 3 cancel), the fields of that
// request, and a checksum byte. It also pins where a long version string is cut so that it stays
// valid UTF-8.
TEST(OfflineRequestBody, FormsAndTheVersionCut) {
  auto payload = [](ou::OfflineRequest r) { return *encode_payload(ou::offline_request_body(r)); };
  // The checksum of the single byte 0x00 is 0x00 as well, so a status request is two zero bytes.
  EXPECT_EQ(payload(ou::Status{}), (SimBytes{0x00, 0x00}));
  // 300 as a varint: the low seven bits are 0x2C, sent as 0xAC with the continuation bit, then 300
  // >> 7 = 2.
  EXPECT_EQ(payload(ou::Commit{300}), SimDrafting::with_crc({0x02, 0xAC, 0x02}));
  EXPECT_EQ(payload(ou::Cancel{5}), SimDrafting::with_crc({0x03, 0x05}));

  struct Case {
    std::string version;
    std::string sent;
  };
  // Two bytes in UTF-8, written as escapes so that the lengths in the rows do not depend on the
  // source encoding. After 63 letters the text is 65 bytes and the whole character is dropped;
  // after 62 it is exactly 64 and is kept.
  const std::string e_acute = "\xC3\xA9";
  const Case cases[] = {
      {std::string(70, 'v'), std::string(64, 'v')},
      {std::string(80, 'w'), std::string(64, 'w')},
      {std::string(63, 'x') + e_acute, std::string(63, 'x')},  // the 64th byte falls inside "é"
      {std::string(62, 'y') + e_acute, std::string(62, 'y') + e_acute},
  };
  for (const auto& c : cases) {
    dd::Sha256Bytes digest{};
    digest.fill(0xAB);
    SimBytes expected{0x01, 0x02};  // Begin, the archives bundle's kind plus one
    // The order of these calls is the field order on the wire: digest with its length, transfer
    // size, then the version with its length.
    SimDrafting::put_bytes(expected, digest);
    SimDrafting::put_u32(expected, 1000);
    SimDrafting::put_text(expected, c.sent);
    EXPECT_EQ(payload(ou::Begin{TransferKind::ArchivesBundle, digest, 1000, c.version}),
              SimDrafting::with_crc(expected))
        << c.version;
  }
}

// The gate runs first and sends nothing: the capability before the link.
TEST_F(OfflineUpdate, GateSendsNothing) {
  struct Case {
    std::uint64_t bits;
    dd::Transport transport;
    dd::OperationError error;
  };
  // The first two rows differ in transport and expect the same error, so a missing capability is
  // reported ahead of a wrong link. In the third row the capability is there and the transport
  // alone causes the refusal.
  const Case cases[] = {
      {0,
       dd::Transport::Usb,
       {dd::OperationErrorKind::Unsupported, "device firmware does not advertise offline-update"}},
      {0,
       dd::Transport::Ble,
       {dd::OperationErrorKind::Unsupported, "device firmware does not advertise offline-update"}},
      {kOffline, dd::Transport::Ble, dd::message_error("offline update needs a USB connection")},
  };
  MemorySource source(pattern(10));
  for (const auto& c : cases) {
    // The notes capability is given in each row, so the notes step fails for the same reason as
    // the other seven and not for its own missing name.
    auto s = session(c.bits, c.transport, {"offline-update-notes"});
    std::vector<dd::OpResult<int>> results;
    // The steps return different result types. Folding each into a result of int keeps the error,
    // the one part the loop compares.
    auto keep = [&](auto r) { results.push_back(r ? dd::OpResult<int>(0) : std::unexpected(r.error())); };
    keep(run(s->offline_update_status()));
    keep(run(s->offline_update_begin(TransferKind::UpdateFile, {}, 10, "1.0")));
    keep(run(s->offline_update_commit(7)));
    keep(run(s->offline_update_cancel(7)));
    keep(run(s->offline_update_plan()));
    keep(run(s->offline_update_attest("POST", "/v1/offer", {}, "n")));
    keep(run(s->offline_update_notes(7, "1.0", "notes")));
    keep(run(s->offline_update_chunks(7, source, 0, 10, {})));
    for (const auto& r : results) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Checked once after the rows, over everything the device received on any endpoint, so a refused
  // step that had sent a request would show here.
  EXPECT_TRUE(device.received().empty());
  // Without the named capability the notes are refused as well.
  auto plain = session(kOffline);
  // The offline-update bit and USB are both in place, so the named capability is the only thing
  // this call lacks.
  auto notes = run(plain->offline_update_notes(7, "1.0", "notes"));
  ASSERT_FALSE(notes);
  EXPECT_EQ(notes.error(), (dd::OperationError{dd::OperationErrorKind::Unsupported,
                                               "device firmware does not advertise offline-update-notes"}));
  // The refusal is decided from what the session holds; the device is not asked for its capability
  // names.
  EXPECT_TRUE(device.received().empty());
}

// A transfer is 1 to 1073741824 bytes (2^30), both ends included. One step outside either end is
// refused on the host, before a request goes out.
TEST_F(OfflineUpdate, BeginSizeBounds) {
  auto s = session();
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1073741825}}) {
    auto r = run(s->offline_update_begin(TransferKind::UpdateFile, {}, size, "1.0"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, fmt::format("offline update: transfer size {} is out of range", size));
  }
  EXPECT_TRUE(device.received_on(ou::proc::kStatusFamily).empty());
  for (std::uint64_t size : {std::uint64_t{1}, std::uint64_t{1073741824}}) {
    auto r = run(s->offline_update_begin(TransferKind::UpdateFile, {}, size, "1.0"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->state, OfflineState::Receiving);
    // The second begin reaches a device that still holds the first job, and the answer already
    // carries the new size, so the new transfer has replaced the old one.
    EXPECT_EQ(r->expected, size);
  }
  // Two requests for the two accepted sizes; the refused ones added none.
  EXPECT_EQ(device.received_on(ou::proc::kStatusFamily).size(), 2u);
}

// Begin, commit and the cancel through the device's model; each answer is the typed status.
TEST_F(OfflineUpdate, StatusFamilyRoundTrip) {
  // One session for the whole run, and the order matters: begin creates job 7 in the model, and
  // the chunks, the commit and the cancel all name that job.
  auto s = session();
  const SimBytes image = pattern(1000);
  auto idle = run(s->offline_update_status());
  ASSERT_TRUE(idle) << idle.error().text;
  EXPECT_EQ(idle->state, OfflineState::Idle);
  EXPECT_EQ(idle->udid, "U-1");
  EXPECT_EQ(idle->accepted_kinds, (std::vector<TransferKind>{TransferKind::UpdateFile, TransferKind::ArchivesBundle}));

  auto begun = run(s->offline_update_begin(TransferKind::UpdateFile, digest_array(image), image.size(), "3.2.0"));
  ASSERT_TRUE(begun) << begun.error().text;
  EXPECT_EQ(begun->state, OfflineState::Receiving);
  EXPECT_EQ(begun->job, 7u);
  EXPECT_EQ(begun->job_kind, TransferKind::UpdateFile);
  EXPECT_EQ(device.state().offline.begun_version, "3.2.0");
  // The model kept the digest of the whole image from the begin request, apart from the digest
  // that goes with each chunk.
  EXPECT_EQ(device.state().offline.begun_digest, sha256(image));

  // A kind the device does not take is its refusal, in the status.
  auto third = run(s->offline_update_begin(TransferKind::Third, {}, 5, "x"));
  ASSERT_TRUE(third);
  // The call succeeds although the device refused, so a caller has to look at the reason in the
  // status. The refusal leaves the earlier job in place: the chunks for job 7 below still go
  // through.
  EXPECT_EQ(third->reason, dd::DeviceReason::UnsupportedKind);

  MemorySource source(image);
  auto sent = run(s->offline_update_chunks(7, source, 0, image.size(), {}));
  ASSERT_TRUE(sent) << sent.error().text;
  // An empty optional means that the device has every byte. Otherwise the sender returns the
  // status that made it stop.
  EXPECT_EQ(*sent, std::nullopt);
  auto committed = run(s->offline_update_commit(7));
  ASSERT_TRUE(committed) << committed.error().text;
  EXPECT_EQ(committed->state, OfflineState::Verifying);
  EXPECT_EQ(device.state().offline.last_commit, 7u);

  auto cancelled = run(s->offline_update_cancel(7));
  ASSERT_TRUE(cancelled) << cancelled.error().text;
  EXPECT_EQ(cancelled->state, OfflineState::Idle);
  // A cancelled job reads as Idle with a reason, which tells it apart from a device that never had
  // one.
  EXPECT_EQ(cancelled->reason, dd::DeviceReason::Cancelled);
  EXPECT_EQ(device.state().offline.last_cancel, 7u);
  const auto bodies = device.received_on(ou::proc::kStatusFamily);
  EXPECT_EQ(bodies.back().payload, SimDrafting::with_crc({0x03, 0x07}));
}

TEST_F(OfflineUpdate, StatusAnswersAtTheirEdges) {
  auto s = session();
  // Two scripted answers, used in order: a body with no fields, and raw bytes whose checksum does
  // not fit.
  device.script(ou::proc::kStatusFamily, {SimDrafting::body_step({}), SimStep(SimAction::Raw, 0, {0x01, 0x00})});
  auto empty = run(s->offline_update_status());
  ASSERT_TRUE(empty) << empty.error().text;
  // Fields missing from the body read as zero: state 0 is Idle, reason 0 is none and job 0 is no
  // job.
  EXPECT_EQ(empty->state, OfflineState::Idle);
  EXPECT_EQ(empty->reason, std::nullopt);
  EXPECT_EQ(empty->job, 0u);
  auto bad = run(s->offline_update_status());
  ASSERT_FALSE(bad);
  // The text names the endpoint by number, so this line also pins 93 as the status family's.
  EXPECT_EQ(bad.error().text, "proc 93 decode: Bad CRC while deserializing");
  EXPECT_EQ(device.received_on(ou::proc::kStatusFamily).front().payload, (SimBytes{0x00, 0x00}));
}

// Plans and attestations, good and bad: what the step gives or the exact error.
TEST_F(OfflineUpdate, PlanAndAttestationAnswers) {
  using Plan = std::vector<SimDrafting::OfflinePlanRow>;
  // Rows that differ in path and size, with origin codes running 0 to 4 and starting over. The
  // digest has the 32 bytes that a plan row must carry.
  auto rows = [](std::size_t n) {
    Plan plan;
    for (std::size_t i = 0; i < n; ++i) {
      plan.push_back({static_cast<std::uint32_t>(i % 5), "pool/p" + std::to_string(i), 100 + i, SimBytes(32, 7)});
    }
    return plan;
  };
  // One table for two endpoints; the attest flag picks the one that is scripted, called and
  // counted. The number of requests matters as much as the error text, because it shows how early
  // the step gave up.
  struct Case {
    const char* name;
    std::function<void(SimDrafting::State&)> setup;
    std::vector<SimStep> script;  // of the endpoint asked, before the model
    bool attest;
    std::string error;            // empty: success
    std::size_t requests;         // on the endpoint asked
    std::size_t result_rows = 0;  // plans
  };
  // The device hands out the chain in parts of 200 bytes, so 500 bytes take three requests: from
  // 0, from 200 and from 400.
  const SimBytes chain = pattern(500, 3);
  const SimBytes signature = pattern(64, 4);
  auto attestable = [=](SimDrafting::State& s) {
    s.offline.chain = chain;
    s.offline.signature = signature;
  };
  // A well-formed part with the wrong place in it: the leading fields are zero or empty, then come
  // offset 150 and 50 bytes of data. It is scripted as the second answer, when the host has 200
  // bytes and expects offset 200.
  SimBytes wrong_offset_part;
  for (std::uint64_t v : {0, 0, 0, 0, 0}) SimDrafting::put_u32(wrong_offset_part, v);
  SimDrafting::put_bytes(wrong_offset_part, {});
  SimDrafting::put_u32(wrong_offset_part, 150);
  SimDrafting::put_bytes(wrong_offset_part, SimBytes(50, 1));

  const Case cases[] = {
      {"three rows as pages of 2 and 1", [&](auto& s) { s.offline.plan = rows(3); }, {}, false, "", 2, 3},
      {"a page with more rows than the total",
       [&](auto& s) {
         s.offline.plan = rows(4);
         // Pages hold two rows, so the second page brings the collected rows to four. The plan
         // ends at the announced total of three and the surplus row is dropped.
         s.offline.plan_total = 3;
       },
       {},
       false,
       "",
       2,
       3},
      {"an empty plan", [](auto&) {}, {}, false, "", 1, 0},
      {"a first page empty while the total is 3",
       [&](auto& s) { s.offline.plan_total = 3; },
       {},
       false,
       "offline update plan: device stopped at row 0 of 3",
       1},
      {"a 31-byte row digest at row 5",
       [&](auto& s) {
         s.offline.plan = rows(8);
         // With two rows to a page, row 5 arrives on the third page, hence three requests. The row
         // number in the error counts from the start of the plan, not of the page.
         s.offline.plan[5].sha256 = SimBytes(31, 2);
       },
       {},
       false,
       "offline update plan: row 5 carries a 31-byte digest",
       3},
      {"too many rows",
       [&](auto& s) {
         // The announced total is far above anything the step will collect, and the model keeps
         // sending full pages. After 3333 pages of six the host has 19998 rows; page 3334 makes it
         // 20004 and ends the run.
         s.offline.plan_total = 4000000000u;
         s.offline.plan_endless = true;
         s.offline.plan_page_rows = 6;
       },
       {},
       false,
       "offline update plan: device answered too many rows",
       3334},
      {"a chain in three parts", attestable, {}, true, "", 3},
      {"a part at the wrong offset",
       attestable,
       {SimStep{}, SimDrafting::body_step(wrong_offset_part)},
       true,
       "offline update attest: device answered offset 150 (50 bytes) for 200",
       2},
      {"a 31-byte chain digest",
       [=](auto& s) {
         attestable(s);
         // The length is checked on the first answer, before more of the chain is fetched.
         s.offline.chain_digest = SimBytes(31, 0);
       },
       {},
       true,
       "offline update attest: chain digest is not 32 bytes",
       1},
      {"a chain that does not match its digest",
       [=](auto& s) {
         attestable(s);
         // A digest of the right length over other bytes. The mismatch can be noticed only when
         // the whole chain is there, so this row takes three requests where the 31-byte one takes
         // one.
         s.offline.chain_digest = sha256(signature);
       },
       {},
       true,
       "offline update attest: chain doesn't match its digest",
       3},
      {"algorithm 4",
       [=](auto& s) {
         attestable(s);
         s.offline.algorithm = 4;
       },
       {},
       true,
       "offline update attest: unknown algorithm 4",
       1},
      {"a blob over 16384 bytes",
       [=](auto& s) {
         // 16321 + 64 = 16385, one byte over the ceiling, which counts chain and signature
         // together. The first answer tells the size, so the rest of the chain is not requested.
         s.offline.chain = SimBytes(16321, 1);
         s.offline.signature = SimBytes(64, 2);
       },
       {},
       true,
       "offline update attest: 16385-byte blob is over the ceiling",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimDrafting fresh_state;
    device.configure([&](SimDrafting::State& s) {
      // Puts the offline state back to its defaults, so that what one row sets up does not reach
      // the next.
      s.offline = fresh_state.state().offline;
      c.setup(s);
    });
    const std::uint16_t endpoint = c.attest ? ou::proc::kAttest : ou::proc::kPlan;
    device.script(endpoint, c.script);
    // The device's record of requests grows over all rows, so each row counts from here.
    const std::size_t before = device.received_on(endpoint).size();
    // A new session for each row, because a session keeps the chain it has fetched. With a shared
    // one, later rows would skip the requests they are meant to test.
    auto s = session();
    if (c.attest) {
      auto r = run(s->offline_update_attest("POST", "/v1/offer", digest_array(chain), "nonce-1"));
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().text;
        const auto* attested = std::get_if<dd::Attested>(&*r);
        ASSERT_NE(attested, nullptr);
        EXPECT_EQ(attested->signature, signature);
        EXPECT_EQ(attested->chain, chain);
        EXPECT_EQ(attested->algorithm, 1);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error);
      }
    } else {
      auto r = run(s->offline_update_plan());
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().text;
        const auto model = device.state().offline.plan;
        // Compared with the row's own number and not with the model's plan, which holds four rows
        // in the case where three are kept.
        ASSERT_EQ(r->size(), c.result_rows);
        for (std::size_t i = 0; i < r->size(); ++i) {
          EXPECT_EQ((*r)[i].path, model[i].path);
          EXPECT_EQ((*r)[i].size, model[i].size);
          EXPECT_EQ((*r)[i].origin_code, model[i].origin);
        }
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error);
      }
    }
    EXPECT_EQ(device.received_on(endpoint).size() - before, c.requests);
  }
  // The pages were asked from row 0, then from the rows collected.
  device.configure([&](SimDrafting::State& s) { s.offline.plan = rows(3); });
  device.script(ou::proc::kPlan, {});
  const std::size_t before = device.received_on(ou::proc::kPlan).size();
  ASSERT_TRUE(run(session()->offline_update_plan()));
  const auto asked = device.received_on(ou::proc::kPlan);
  ASSERT_EQ(asked.size() - before, 2u);
  EXPECT_EQ(body_of(asked[before]), SimBytes{0x00});
  // The second page starts at row 2, the number of rows collected so far.
  EXPECT_EQ(body_of(asked[before + 1]), SimBytes{0x02});
}

TEST_F(OfflineUpdate, PlanOriginsAndDigests) {
  device.configure([](SimDrafting::State& s) {
    // Four rows span more than one page. Each digest is filled with the row's own number, so the
    // check on its first byte would notice a digest attached to the wrong row.
    s.offline.plan = {{1, "a", 1, SimBytes(32, 1)},
                      {2, "b", 2, SimBytes(32, 2)},
                      {3, "c", 3, SimBytes(32, 3)},
                      {9, "d", 4, SimBytes(32, 4)}};
  });
  auto plan = run(session()->offline_update_plan());
  ASSERT_TRUE(plan) << plan.error().text;
  ASSERT_EQ(plan->size(), 4u);
  const dd::PlanOrigin origins[] = {dd::PlanOrigin::Maker, dd::PlanOrigin::DebianSecurity, dd::PlanOrigin::Debian,
                                    dd::PlanOrigin::Unknown};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*plan)[i].origin, origins[i]);
    EXPECT_EQ((*plan)[i].sha256[0], i + 1);
  }
  // An unknown origin keeps its raw code next to the Unknown value, so the number is not lost.
  EXPECT_EQ((*plan)[3].origin_code, 9u);
}

// The offer carries the request to sign; the device's refusals are results, not errors; a second
// attestation with the chain the session holds fetches only the signature.
TEST_F(OfflineUpdate, AttestationOfferRefusalsAndTheChainCache) {
  const SimBytes chain = pattern(500, 5);
  const SimBytes signature = pattern(64, 6);
  device.configure([&](SimDrafting::State& s) {
    s.offline.chain = chain;
    s.offline.signature = signature;
  });
  auto s = session();
  dd::Sha256Bytes body_digest{};
  body_digest.fill(0x11);
  auto first = run(s->offline_update_attest("POST", "/v1/drafting/offer", body_digest, "n-42"));
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_EQ(device.received_on(ou::proc::kAttest).size(), 3u);
  // The offer's body: tag 0, method, path, the digest of the request body and the nonce, each text
  // or digest with its length in front.
  SimBytes offer{0x00};
  SimDrafting::put_text(offer, "POST");
  SimDrafting::put_text(offer, "/v1/drafting/offer");
  SimDrafting::put_bytes(offer, body_digest);
  SimDrafting::put_text(offer, "n-42");
  const auto asked = device.received_on(ou::proc::kAttest);
  EXPECT_EQ(body_of(asked[0]), offer);
  // 0xC8 0x01 is the varint of 200: 0x48 + (1 << 7). In the next request 0x90 0x03 is 0x10 + (3 <<
  // 7) = 400.
  EXPECT_EQ(body_of(asked[1]), (SimBytes{0x01, 0x09, 0xC8, 0x01}));  // part of attestation 9 from 200
  EXPECT_EQ(body_of(asked[2]), (SimBytes{0x01, 0x09, 0x90, 0x03}));  // from 400

  // Same digest and chain length: the first part alone holds the signature.
  device.configure([&](SimDrafting::State& st) { st.offline.signature = pattern(64, 8); });
  auto second = run(s->offline_update_attest("POST", "/v1/drafting/grant", body_digest, "n-43"));
  ASSERT_TRUE(second) << second.error().text;
  // One request more than the three of the first attestation: the offer itself, with no part
  // requests after it.
  EXPECT_EQ(device.received_on(ou::proc::kAttest).size(), 4u);
  EXPECT_EQ(std::get<dd::Attested>(*second).chain, chain);
  // The signature was changed in the model between the calls, so this shows that the chain alone
  // comes from the cache.
  EXPECT_EQ(std::get<dd::Attested>(*second).signature, pattern(64, 8));

  struct Refusal {
    std::function<void(SimDrafting::State&)> setup;
    dd::NotAttested expected;
  };
  // The rows build on each other, since the state is not reset between them. A row therefore has
  // to undo what the one before it set when that would decide the answer first.
  const Refusal refusals[] = {
      {[](auto& st) { st.offline.attest_status = 27; }, {dd::DeviceReason::AttestUnavailable}},
      {[](auto& st) { st.offline.attest_status = 40; }, {dd::DeviceReason::UnknownDeviceReason}},
      {[](auto& st) {
         // Clears the refusal of the row above, so the missing signature is what decides. There is
         // no device code to report, hence no reason.
         st.offline.attest_status = 0;
         st.offline.signature.clear();
       },
       {std::nullopt}},
      {[](auto& st) {
         // Puts a signature back, so that the attestation number 0 is the one thing wrong here.
         st.offline.signature = SimBytes(8, 1);
         st.offline.attestation = 0;
       },
       {std::nullopt}},
  };
  for (const auto& r : refusals) {
    device.configure(r.setup);
    auto result = run(s->offline_update_attest("POST", "/p", body_digest, "n"));
    // A device that will not attest still gives a successful result, holding NotAttested. Errors
    // are kept for failed exchanges and malformed answers.
    ASSERT_TRUE(result) << result.error().text;
    ASSERT_TRUE(std::holds_alternative<dd::NotAttested>(*result));
    EXPECT_EQ(std::get<dd::NotAttested>(*result), r.expected);
  }
}

TEST_F(OfflineUpdate, ReleaseNotesInPieces) {
  const std::vector<std::string> names{"offline-update-notes"};
  auto s = session(kOffline, dd::Transport::Usb, names);
  std::string notes(700, 'n');
  // The letters repeat every 26 bytes and 320 is not a multiple of 26, so the pieces start at a, i
  // and q. Pieces swapped or written at a wrong offset would give a different text.
  for (std::size_t i = 0; i < notes.size(); ++i) notes[i] = static_cast<char>('a' + i % 26);
  auto kept = run(s->offline_update_notes(7, "3.2.0", notes));
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_TRUE(kept->kept());
  EXPECT_EQ(kept->display(), "offline update notes: kept");
  EXPECT_EQ(device.state().offline.notes, notes);
  std::vector<std::size_t> pieces;
  for (const auto& f : device.received_on(ou::proc::kNotes)) {
    korrin::wire::WireReader in(std::span<const std::uint8_t>(f.payload).first(f.payload.size() - 1));
    EXPECT_EQ(*in.varint_u32(), 7u);
    // The version goes with every piece. It is read past here to reach the offset.
    auto vlen = *in.varint_u64();
    (void)in.bytes(vlen);
    const auto offset = *in.varint_u32();
    // Offsets count bytes of the whole text: 0, 320 and 640.
    EXPECT_EQ(offset, pieces.empty() ? 0u : 320u * pieces.size());
    EXPECT_EQ(*in.varint_u32(), 700u);
    pieces.push_back(*in.varint_u64());
  }
  // 320 + 320 + 60 = 700; the last piece is as long as what remains.
  EXPECT_EQ(pieces, (std::vector<std::size_t>{320, 320, 60}));

  struct Case {
    std::vector<SimStep> answers;
    std::string text;  // the error, or the outcome's display
    // Compared only when the step returns an outcome; rows that end in an error leave it at 0.
    std::uint8_t verdict = 0;
  };
  auto answer = [](std::uint32_t status, std::uint32_t count) {
    return SimDrafting::body_step(SimDrafting::u32_body({status, count}));
  };
  // Answer 1 asks for more and must report exactly what was sent: 300 after 320 bytes is an error,
  // and so is a 1 after the last piece. Answer 2 is an error while pieces remain. Answers 3 and 6
  // end the step as verdicts 1 and 4, and the codes 0 and 9 both become verdict 5.
  const Case cases[] = {
      {{answer(1, 300)}, "offline update notes: device answered 1 with 300 received at 320 of 700"},
      {{answer(1, 320), answer(1, 640), answer(1, 700)},
       "offline update notes: device answered 1 with 700 received at 700 of 700"},
      {{answer(2, 320)}, "offline update notes: device answered 2 with 320 received at 320 of 700"},
      {{answer(3, 0)}, "offline update notes: device answered 3", 1},
      {{answer(1, 320), answer(6, 320)}, "offline update notes: device answered 6", 4},
      {{answer(0, 0)}, "offline update notes: no verdict", 5},
      {{answer(9, 0)}, "offline update notes: no verdict", 5},
  };
  for (const auto& c : cases) {
    device.script(ou::proc::kNotes, c.answers);
    auto r = run(s->offline_update_notes(7, "3.2.0", notes));
    if (r) {
      EXPECT_EQ(r->display(), c.text);
      EXPECT_EQ(r->verdict, c.verdict) << c.text;
    } else {
      EXPECT_EQ(r.error().text, c.text);
    }
  }
  // One byte outside each end of the accepted range; 1 and 65536 are still inside it.
  for (std::size_t size : {std::size_t{0}, std::size_t{65537}}) {
    auto r = run(s->offline_update_notes(7, "3.2.0", std::string(size, 'x')));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, fmt::format("offline update notes: {} bytes is outside 1..=65536", size));
  }
}

// The chunk sender against one scripted answer sequence per row: the offsets it sent, the
// progress it reported and how it ended. A 1000-byte image goes as chunks at 0, 384 and 768.
TEST_F(OfflineChunks, AnswerSequencesToTheirEnd) {
  struct Case {
    const char* name;
    std::vector<SimStep> chunk_answers;   // then the device's model
    std::vector<SimStep> status_answers;  // then the model
    std::uint32_t window = 1;
    // Indexes from 0 within the row. The device receives these chunks but stays silent, and the
    // test moves the clock past the chunk timeout for each.
    std::vector<std::size_t> lost = {};  // chunk requests whose answer never comes
    std::vector<std::uint64_t> offsets;  // of the chunks sent
    std::vector<std::uint64_t> progress;
    std::string error;  // empty: ends with `final_state` (none: complete)
    std::optional<OfflineState> final_state = std::nullopt;
    // One read at the start is the normal case. A second follows when the sender ends early with a
    // status, or when it lost track of the device's count and has to ask again.
    std::size_t status_reads = 1;
    // False where scripted answers claim bytes that the model never stored; the sender finishes,
    // but the model's image is incomplete.
    bool device_holds_image = true;  // with a complete end: the model kept every byte
  };
  // A default step hands that request to the device's model, so a script can let some chunks
  // through before it interferes.
  const SimStep model;
  SimBytes failed_status;
  // State 7 reads as Failed. This is the second status read in the rows for codes 5 and 9, where
  // the sender stops and returns it.
  for (std::uint64_t v : {7, 11, 7, 1, 384, 1000}) SimDrafting::put_u32(failed_status, v);
  // Eight refusals at one offset are tolerated and the ninth ends the transfer, so the row expects
  // nine sends at offset 0.
  std::vector<SimStep> nine_refusals(9, ack(2, 0));
  // The device's count swings between 384 and 0, so the sender goes back to offset 0 again and
  // again. The error comes with the ninth drop, and the last 384 in the script is not reached.
  std::vector<SimStep> back_and_forth{ack(1, 384)};
  for (int i = 0; i < 9; ++i) {
    back_and_forth.push_back(ack(1, 0));
    back_and_forth.push_back(ack(1, 384));
  }
  std::vector<std::uint64_t> back_and_forth_offsets{0};
  std::vector<std::uint64_t> back_and_forth_progress{0, 384};
  for (int i = 0; i < 9; ++i) {
    // The sends are 0, then 384 and 0 eight times over, then 384: 18 chunks. The ninth drop stops
    // the sender before it would send from 0 again. Progress shows 384 after each return but does
    // not report the drops to 0.
    back_and_forth_offsets.push_back(384);
    if (i < 8) back_and_forth_offsets.push_back(0);
    if (i < 8) back_and_forth_progress.push_back(384);
  }
  // With four in flight and code 3, chunks 0, 384 and 768 are out when the counts 384, 384 and 768
  // come back; sending resumes once, at the highest count, 768. In the silent row the chunk at 384
  // arrived and its answer was lost. The second status read reports 768, so that chunk is not sent
  // again.
  const Case cases[] = {
      {"all accepted", {}, {}, 1, {}, {0, 384, 768}, {0, 384, 768, 1000}, ""},
      {"all accepted, four in flight", {}, {}, 4, {}, {0, 384, 768}, {0, 384, 768, 1000}, ""},
      {"received ahead", {model, ack(1, 1000)}, {}, 1, {}, {0, 384}, {0, 384, 1000}, "", std::nullopt, 1, false},
      {"received behind", {model, ack(1, 384), model}, {}, 1, {}, {0, 384, 384, 768}, {0, 384, 768, 1000}, ""},
      {"code 2 goes on from the highest count", {ack(2, 0)}, {}, 1, {}, {0, 0, 384, 768}, {0, 384, 768, 1000}, ""},
      {"code 3 among four in flight",
       {model, ack(3, 384), ack(1, 768), ack(1, 1000)},
       {},
       4,
       {},
       {0, 384, 768, 768},
       {0, 384, 768, 1000},
       "",
       std::nullopt,
       1,
       false},
      {"code 4", {ack(4, 0)}, {}, 1, {}, {0}, {0}, "", OfflineState::Receiving, 2},
      {"code 5", {ack(5, 0)}, {SimDrafting::body_step(failed_status)}, 1, {}, {0}, {0}, "", OfflineState::Failed, 2},
      {"code 6", {ack(6, 0)}, {}, 1, {}, {0}, {0}, "", OfflineState::Receiving, 2},
      {"code 7 with two in flight",
       {model, ack(7, 384)},
       {},
       2,
       {},
       {0, 384, 768},
       {0, 384},
       "",
       OfflineState::Receiving,
       2},
      {"code 0 re-reads the status",
       {ack(0, 0)},
       {},
       1,
       {},
       {0, 0, 384, 768},
       {0, 384, 768, 1000},
       "",
       std::nullopt,
       2},
      {"code 9 with the job gone",
       {ack(9, 0)},
       {SimDrafting::body_step(failed_status)},
       1,
       {},
       {0},
       {0},
       "",
       OfflineState::Failed,
       2},
      {"an error frame is read as no answer",
       {SimStep(SimAction::Busy)},
       {},
       1,
       {},
       {0, 0, 384, 768},
       {0, 384, 768, 1000},
       "",
       std::nullopt,
       2},
      {"an unreadable answer is read as no answer",
       {SimStep(SimAction::Raw, 0, {0x01, 0x00})},
       {},
       1,
       {},
       {0, 0, 384, 768},
       {0, 384, 768, 1000},
       "",
       std::nullopt,
       2},
      {"silence, then resume at the checkpoint",
       {},
       {},
       1,
       {1},
       {0, 384, 768},
       {0, 384, 768, 1000},
       "",
       std::nullopt,
       2},
      {"more than 8 refusals at one offset",
       nine_refusals,
       {},
       1,
       {},
       std::vector<std::uint64_t>(9, 0),
       {0},
       "offline update: device kept refusing chunks at offset 0"},
      {"a ninth regression",
       back_and_forth,
       {},
       1,
       {},
       back_and_forth_offsets,
       back_and_forth_progress,
       "offline update: device's received count went backwards 9 times (last to offset 0)"},
      {"a count above the size",
       {ack(1, 1001)},
       {},
       1,
       {},
       {0},
       {0},
       "offline update: device reports 1001 bytes of a 1000-byte transfer"},
      {"a count above the size after code 2",
       {ack(2, 4096)},
       {},
       1,
       {},
       {0},
       {0},
       "offline update: device reports 4096 bytes of a 1000-byte transfer"},
  };
  const SimBytes image = pattern(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimDrafting fresh;
    device.configure([&](SimDrafting::State& s) {
      // Resets the offline state first. hold_job below then sets the job on top of it; the other
      // way round the reset would wipe the job.
      s.offline = fresh.state().offline;
      s.offline.lost_answers = c.lost;
    });
    hold_job(image.size(), 0, c.window);
    device.script(ou::proc::kChunk, c.chunk_answers);
    // The sender reads the status before its first chunk, and that read must show the job held by
    // the model. The scripted statuses therefore begin with the second read.
    std::vector<SimStep> status_script{model};  // the first status read
    status_script.insert(status_script.end(), c.status_answers.begin(), c.status_answers.end());
    device.script(ou::proc::kStatusFamily, c.status_answers.empty() ? std::vector<SimStep>{} : status_script);
    const std::size_t chunks_before = device.received_on(ou::proc::kChunk).size();
    const std::size_t status_before = device.received_on(ou::proc::kStatusFamily).size();

    MemorySource source(image);
    std::vector<std::uint64_t> progress;
    auto s = session();
    // Runs as a task of its own, because the test has to move the clock while the sender is
    // waiting.
    auto task = rt::spawn(
        runtime, s->offline_update_chunks(7, source, 0, image.size(), [&](std::uint64_t n) { progress.push_back(n); }));
    for (std::size_t lost : c.lost) {
      ASSERT_TRUE(device.wait_received_on(ou::proc::kChunk, chunks_before + lost + 1));
      // The chunk may reach the device before the sender has started its timer. Advancing the
      // clock too early would start the wait from the later time, and the timeout would not come.
      run(clock->wait_for_sleepers(1));
      clock->advance(ou::kChunkTimeout);
    }
    auto joined = runtime.block_on(task.join());
    ASSERT_TRUE(joined && *joined);
    const auto& result = **joined;

    std::vector<std::uint64_t> offsets;
    const auto all = sent_chunks();
    // Skips the chunks of earlier rows, which are still in the device's record.
    for (std::size_t i = chunks_before; i < all.size(); ++i) {
      offsets.push_back(all[i].offset);
      EXPECT_EQ(all[i].job, 7u);
      EXPECT_TRUE(all[i].digest_matches);
      // An upper bound and not an equality, because the last chunk is 1000 - 768 = 232 bytes.
      EXPECT_LE(all[i].length, 384u);
    }
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(progress, c.progress);
    EXPECT_EQ(device.received_on(ou::proc::kStatusFamily).size() - status_before, c.status_reads);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, c.error);
      // A failed transfer has no result to look into, so the checks on how it ended are skipped.
      continue;
    }
    ASSERT_TRUE(result) << result.error().text;
    if (!c.final_state) {
      EXPECT_EQ(*result, std::nullopt);
      if (c.device_holds_image) {
        EXPECT_EQ(device.state().offline.image, image);
      }
    } else {
      ASSERT_TRUE(result->has_value());
      // The sender stopped because of the device and returned its latest status, from which the
      // caller can tell why.
      EXPECT_EQ((*result)->state, *c.final_state);
    }
  }
}

// The status read at the start decides everything: whether the job is still there, whether its
// size agrees with the host, and from which byte to send.
TEST_F(OfflineChunks, StartFromTheDevicesStatus) {
  const SimBytes image = pattern(5000);
  auto s = session();
  // No job, or another one: the status comes back and nothing is sent.
  for (std::uint32_t job : {0u, 8u}) {
    device.configure([&](SimDrafting::State& st) {
      // Job 0 goes with the idle state; job 8 is a live transfer that belongs to someone else's
      // begin.
      st.offline.state = job == 0 ? 0 : 1;
      st.offline.job = job;
      st.offline.expected = image.size();
    });
    MemorySource source(image);
    auto r = run(s->offline_update_chunks(7, source, 0, image.size(), {}));
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_TRUE(r->has_value());
    // The returned status names the device's own job, so the caller can see that job 7 is gone.
    EXPECT_EQ((*r)->job, job);
  }
  EXPECT_TRUE(device.received_on(ou::proc::kChunk).empty());

  // Another transfer size is an error.
  hold_job(4999);
  MemorySource source(image);
  auto other = run(s->offline_update_chunks(7, source, 0, image.size(), {}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "offline update: device holds a 4999-byte transfer, host is sending 5000");

  // A checkpoint of 4096 while the host thinks 0: the debug line, and sending starts there.
  // Window 0 and chunk size 0 read as one chunk of 384 bytes at a time.
  hold_job(image.size(), 4096, 0, 0);
  // Gives the model the 4096 bytes it claims to have. The sender skips them, so the comparison
  // with the full image could not succeed otherwise.
  device.configure([&](SimDrafting::State& st) { st.offline.image.assign(image.begin(), image.begin() + 4096); });
  scrivanta::testing::LogCapture logs;
  std::vector<std::uint64_t> progress;
  MemorySource resumed(image);
  auto r = run(s->offline_update_chunks(7, resumed, 0, image.size(), [&](std::uint64_t n) { progress.push_back(n); }));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, std::nullopt);
  // The offset passed in was 0; the source is moved straight to the device's count, and the bytes
  // before it are not read.
  EXPECT_EQ(resumed.seeks.front(), 4096u);
  // Steps of 384 from the checkpoint: 4096, 4480, 4864, and then the last 136 bytes.
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{4096, 4480, 4864, 5000}));
  EXPECT_EQ(device.state().offline.image, image);
  auto lines = logs.with_message("offline update: resuming at the device's checkpoint");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "scrivanta_drafting_driver::offline_update");
  EXPECT_EQ(lines[0].field("host"), "0");
  EXPECT_EQ(lines[0].field("device"), "4096");
}

// Each step waits 2 s of the link's clock for its answer, a chunk 10 s; not a moment less.
TEST_F(OfflineChunks, TimeLimitsOfTheSteps) {
  struct Case {
    std::uint16_t proc;
    // Each step has its own result type. Wrapping the call so that it yields a text lets one loop
    // spawn and check them all. The coroutines use the captures of these lambdas, which live in
    // the table until the test ends.
    std::function<asio::awaitable<std::string>(std::shared_ptr<DraftingSession>)> call;
  };
  auto text = [](auto result) -> std::string { return result ? "answered" : result.error().text; };
  const Case cases[] = {
      {ou::proc::kStatusFamily,
       [=](auto s) -> asio::awaitable<std::string> { co_return text(co_await s->offline_update_status()); }},
      {ou::proc::kPlan,
       [=](auto s) -> asio::awaitable<std::string> { co_return text(co_await s->offline_update_plan()); }},
      {ou::proc::kAttest,
       [=](auto s) -> asio::awaitable<std::string> {
         co_return text(co_await s->offline_update_attest("POST", "/p", {}, "n"));
       }},
      {ou::proc::kNotes,
       [=](auto s) -> asio::awaitable<std::string> {
         co_return text(co_await s->offline_update_notes(7, "1", "notes"));
       }},
  };
  auto s = session(kOffline, dd::Transport::Usb, {"offline-update-notes"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proc);
    // Silences one request. The model answers again afterwards, so the step's own timeout is the
    // only thing that ends this wait.
    device.script(c.proc, {SimStep(SimAction::Silent)});
    const std::size_t before = device.received_on(c.proc).size();
    auto task = rt::spawn(runtime, c.call(s));
    ASSERT_TRUE(device.wait_received_on(c.proc, before + 1));
    // Waits until the step's timer is registered on the manual clock, so that the advance below is
    // measured from the start of the wait.
    run(clock->wait_for_sleepers(1));
    // Stops one millisecond short to show that the limit is not shorter; the last millisecond
    // below then shows that it is not longer.
    clock->advance(ou::kStepTimeout - std::chrono::milliseconds(1));
    EXPECT_FALSE(task.is_finished());
    clock->advance(std::chrono::milliseconds(1));
    auto joined = runtime.block_on(task.join());
    ASSERT_TRUE(joined && *joined);
    EXPECT_EQ(**joined, fmt::format("proc {} request: timeout waiting for response", c.proc));
  }

  // A silent chunk: the status is asked again only once its 10 s have passed.
  device.script(ou::proc::kStatusFamily, {});
  hold_job(1000);
  // The answer to the first chunk is lost; the later ones are answered, so the transfer recovers
  // after one timeout.
  device.configure([](SimDrafting::State& st) { st.offline.lost_answers = {0}; });
  scrivanta::testing::LogCapture logs;
  MemorySource source(pattern(1000));
  const std::size_t status_before = device.received_on(ou::proc::kStatusFamily).size();
  auto task = rt::spawn(runtime, s->offline_update_chunks(7, source, 0, 1000, {}));
  ASSERT_TRUE(device.wait_received_on(ou::proc::kChunk, 1));
  run(clock->wait_for_sleepers(1));
  clock->advance(ou::kChunkTimeout - std::chrono::milliseconds(1));
  // The one status read so far is the one made before the first chunk.
  EXPECT_EQ(device.received_on(ou::proc::kStatusFamily).size(), status_before + 1);
  clock->advance(std::chrono::milliseconds(1));
  auto joined = runtime.block_on(task.join());
  ASSERT_TRUE(joined && *joined);
  ASSERT_TRUE(**joined) << (**joined).error().text;
  EXPECT_EQ(device.received_on(ou::proc::kStatusFamily).size(), status_before + 2);
  auto unanswered = logs.with_message("offline update: chunk unanswered; re-reading status");
  ASSERT_EQ(unanswered.size(), 1u);
  EXPECT_EQ(unanswered[0].field("offset"), "0");
  // Proc 94 is the chunk endpoint. The timeout is logged and not returned, because the sender goes
  // on from the status it reads next.
  EXPECT_EQ(unanswered[0].field("error"), "proc 94 request: timeout waiting for response");
}

// A source that fails ends the transfer with an error that says whether the seek or the read
// failed. The sender does not retry, unlike with a chunk the device leaves unanswered.
TEST_F(OfflineChunks, SourceFailures) {
  hold_job(1000);
  auto s = session();
  MemorySource cannot_seek(pattern(1000));
  cannot_seek.fail_seek = true;
  auto a = run(s->offline_update_chunks(7, cannot_seek, 0, 1000, {}));
  ASSERT_FALSE(a);
  // The source is positioned even for a start at 0, so one left elsewhere by an earlier use is
  // still read from the right place.
  EXPECT_EQ(a.error().text, "offline update: seek source to 0: disk gone");
  MemorySource cannot_read(pattern(1000));
  cannot_read.fail_read = true;
  auto b = run(s->offline_update_chunks(7, cannot_read, 0, 1000, {}));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text, "offline update: read source: short read");
  // A file shorter than the transfer it was begun with.
  scrivanta::testing::TempDir dir;
  // The first chunk's 384 bytes are in the file, but the second needs bytes up to 768 and the file
  // ends at 500. The host said 1000, so the gap is noticed during the transfer.
  scrivanta::testing::write_file(dir.path() / "short.bin", std::string(500, 'a'));
  auto file = ou::FileImageSource::open(dir.path() / "short.bin");
  ASSERT_TRUE(file) << file.error();
  auto c = run(s->offline_update_chunks(7, **file, 0, 1000, {}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "offline update: read source: the file ends at 500 bytes");
}

// A whole update file streamed from disk, four chunks in flight: the device holds exactly the
// file (its SHA-256 as `sha256sum` computes it), the sender never read more than one chunk at a
// time, and the commit verifies.
TEST_F(OfflineChunks, StreamsAFileFromDisk) {
  scrivanta::testing::TempDir dir;
  const auto path = dir.path() / "update.bin";
  // 300001 is 781 chunks of 384 bytes and 97 more, so the file ends in a short chunk.
  const SimBytes image = pattern(300001, 11);
  {
    // The enclosing block closes the stream, and so flushes it, before sha256sum and the file
    // source read the file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  scrivanta::testing::ChildProcess sum("/usr/bin/sha256sum", {path.string()}, {}, dir.path() / "sum.out",
                                       dir.path() / "sum.err");
  const auto summed = sum.wait();
  ASSERT_EQ(summed.exit_code, 0) << sum.err();
  // The tool prints the 64 hex digits first, then the file name.
  const std::string hex = sum.out().substr(0, 64);

  auto s = session();
  auto begun = run(s->offline_update_begin(TransferKind::UpdateFile, digest_array(image), image.size(), "3.2.0"));
  ASSERT_TRUE(begun) << begun.error().text;
  // Must be set before the sender starts, since it takes the window from the device's status.
  device.configure([](SimDrafting::State& st) { st.offline.window = 4; });
  auto file = ou::FileImageSource::open(path);
  ASSERT_TRUE(file) << file.error();
  // Wraps the file source to see the size of the sender's reads; file and wrapper both stay alive
  // until the transfer is over.
  CountingSource counting(**file);
  std::vector<std::uint64_t> progress;
  auto sent = run(
      s->offline_update_chunks(begun->job, counting, 0, image.size(), [&](std::uint64_t n) { progress.push_back(n); }));
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(*sent, std::nullopt);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0u);
  EXPECT_EQ(progress.back(), image.size());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // Sorted and without equal neighbours means strictly rising: each report tells of new bytes
  // accepted.
  EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end());
  EXPECT_EQ(counting.largest_read, 384u);
  // The total equals the file size, so no part was read twice, even with four chunks in flight.
  EXPECT_EQ(counting.total_read, image.size());

  const SimBytes held = device.state().offline.image;
  const SimBytes held_sum = sha256(held);
  std::string held_hex;
  // Two lower-case digits for each byte with a leading zero where needed, which is the form
  // sha256sum prints.
  for (auto b : held_sum) held_hex += fmt::format("{:02x}", b);
  EXPECT_EQ(held_hex, hex);
  auto committed = run(s->offline_update_commit(begun->job));
  ASSERT_TRUE(committed) << committed.error().text;
  // Commit answers as soon as the device has begun to verify, so Verifying is the expected state
  // here and not a finished install.
  EXPECT_EQ(committed->state, OfflineState::Verifying);
}

}  // namespace
}  // namespace scrivanta::drafting_driver::testing
