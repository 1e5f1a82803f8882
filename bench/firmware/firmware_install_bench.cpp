// A firmware install against its floor, in one run: a whole 1 MiB install (verify, restore point,
// 4096 chunks of 256 bytes, finalize, restart, come-back pings, version check) through the device
// manager, the Korrin session and the host actor over the in-memory channel link to the simulated
// keyboard, beside the same 4096 chunk frames pushed raw through that link and answered. The
// counter "ratio" of the install is its time over the raw frames' time from the same run.
//
// The install's pauses (500 ms between pings) pass on a paced clock, so what is measured is the
// work, not the waiting.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "keyboard_rig.hpp"
#include "paced_clock.hpp"
#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/firmware/coordinator.hpp"
#include "scrivanta/ipc_server/firmware/install_progress.hpp"
#include "scrivanta/ipc_server/firmware/install_task.hpp"
#include "scrivanta/korrin_driver/korrin_family_surface.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/update_orchestrator/bundle.hpp"

namespace {

using namespace std::chrono_literals;
namespace dd = scrivanta::device_driver;
namespace fw = scrivanta::ipc_server::firmware;
namespace kw = korrin::wire;
namespace rt = scrivanta::runtime;
namespace uo = scrivanta::update_orchestrator;
using Bytes = std::vector<std::uint8_t>;
using scrivanta::testing::SimKeyboard;
using scrivanta::testing::SimKeyboardChannel;

// Must stay a multiple of kChunkBytes: the raw loop cuts the image with subspan(at, kChunkBytes),
// which has no room for a shorter last piece. Here 1048576 / 256 gives exactly 4096 frames.
constexpr std::size_t kImageBytes = 1 << 20;
constexpr std::size_t kChunkBytes = 256;
constexpr std::size_t kFrames = kImageBytes / kChunkBytes;

// An Ed25519 key made for the run, and the bundle of `image` signed with it.
struct Signer {
  // Owned by the Signer and freed in its destructor; the key exists only in memory, so bundles
  // from one run do not verify against the keyring of another.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ~Signer() { EVP_PKEY_free(key); }
  uo::signing::PublicKey public_key() const {
    uo::signing::PublicKey out{};
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t length = out.size();
    EVP_PKEY_get_raw_public_key(key, out.data(), &length);
    return out;
  }
  Bytes sign(std::string_view message) const {
    Bytes signature(64);
    std::size_t length = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing. For the same reason the
    // message has to go through the one-shot EVP_DigestSign, not update and final calls.
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(context, signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(context);
    return signature;
  }
  // The signature covers only the manifest's canonical bytes; the image is tied to it through
  // primary_sha256. The hash therefore has to be in the manifest before sign() runs, and a
  // manifest field changed after that would no longer match the signature.
  Bytes bundle(const std::string& version, const Bytes& image) const {
    uo::bundle::FwBundleManifest manifest;
    manifest.format = uo::bundle::kBundleFormat;
    manifest.version = version;
    auto sum = scrivanta::platform::crypto::digest(scrivanta::platform::crypto::DigestAlgorithm::Sha256, image);
    manifest.primary_sha256 = scrivanta::protocol::hex_lower(*sum);
    uo::bundle::FwBundle bundle;
    bundle.manifest = manifest;
    bundle.signature_ed25519 = scrivanta::protocol::base64_encode(sign(manifest.canonical_bytes()));
    bundle.primary_image_b64 = scrivanta::protocol::base64_encode(image);
    const std::string text = scrivanta::protocol::json::to_text(bundle);
    return Bytes(text.begin(), text.end());
  }
};

std::vector<std::uint8_t> chunk_frame(std::uint32_t offset, std::span<const std::uint8_t> data, std::uint32_t seq) {
  // Backs the encoded payload, so it has to live until encode_frame has built the frame from it.
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  auto payload = kw::encode(kw::DfuRequest{kw::DfuRequest::Chunk{offset, data}}, buffer);
  return SimKeyboard::encode_frame(kw::FrameHeader{
      kw::kPrimaryNode, kw::kHostNode, kw::wire_id(kw::PrimaryEndpoint::Dfu), seq, kw::FrameKind::Request, *payload});
}

// Stays 0 when a filter leaves the raw benchmark out, and the install then reports no ratio. If
// the benchmark runs more than once, the last run's figure stands.
double g_raw_seconds = 0;  // the raw frames' time per 1 MiB, from this run

// The floor: each chunk frame handed to the link, taken by the keyboard, answered and decoded.
void BM_RawChunkFramesThroughTheLink(benchmark::State& state) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  SimKeyboard keyboard;
  auto [link, far_end] = SimKeyboardChannel::start(runtime.executor(), keyboard);
  const Bytes image = SimKeyboard::firmware_image(kw::VersionResponse{1, 5, 0}, kImageBytes);
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The coroutine holds the link and the image by reference, which is sound because block_on
    // keeps this frame waiting until it has finished.
    auto ok = runtime.block_on([](korrin::host::ChannelLink& l, const Bytes& img) -> boost::asio::awaitable<bool> {
      std::uint32_t seq = 1;
      for (std::size_t at = 0; at < img.size(); at += kChunkBytes) {
        // One frame is in flight at a time: the next is built only after this one's answer was
        // read. The receiving half is kept for the length of the step but not awaited; the answer
        // from the inbound queue is what ends the step.
        auto [done, settled] = rt::make_oneshot<korrin::host::ChannelOutcome>();
        auto bytes = chunk_frame(static_cast<std::uint32_t>(at), std::span(img).subspan(at, kChunkBytes), seq++);
        korrin::host::ChannelFrame frame{std::move(bytes), std::move(done)};
        if (!co_await l.frames.send(std::move(frame))) co_return false;
        auto answer = co_await l.inbound.receive();
        if (!answer) co_return false;
        auto header = kw::FrameHeader::decode(*answer);
        if (!header || !kw::decode<kw::DfuResponse>(header->payload)->success) co_return false;
      }
      co_return true;
    }(link, image));
    // The outer check is for block_on's own outcome, the inner one for the coroutine's false,
    // given when the link closed or the keyboard refused a chunk.
    if (!ok || !*ok) state.SkipWithError("a raw chunk frame failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  g_raw_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kImageBytes));
  state.counters["frames"] = static_cast<double>(kFrames);
  // The far end was started on this runtime's executor, so it goes before the shutdown.
  far_end.reset();
  runtime.shutdown();
}
// Real time, because much of the work runs on the runtime's threads and this thread's CPU time
// would miss it.
BENCHMARK(BM_RawChunkFramesThroughTheLink)->Unit(benchmark::kMillisecond)->UseRealTime();

// Calls finish() after the install has returned, whichever step it ended at, so pacing is not left
// going for an install that is over. The clock is a plain pointer and must outlive the task; the
// benchmark joins the task in each iteration.
boost::asio::awaitable<void> install_then_finish(fw::InstallInputs inputs, fw::test::PacedClock* clock) {
  co_await fw::run_firmware_install(std::move(inputs));
  clock->finish();
}

void BM_WholeInstallOfOneMebibyte(benchmark::State& state) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 2}};
  scrivanta::testing::TempDir home;
  fw::test::PacedClock clock;
  auto manager = dd::DeviceManager::create({.executor = runtime.executor(),
                                            .clock = &clock,
                                            .wall_clock_ms = {},
                                            .family_surface = scrivanta::korrin_driver::korrin_family});
  auto coordinator = fw::FirmwareUpdateCoordinator::create(runtime.executor());
  Signer signer;
  // Holds the public half of the key that signs the bundle below, so the install's verification
  // can succeed.
  auto keyring = std::make_shared<const uo::signing::Keyring>(
      *uo::signing::Keyring::from_entries({{"0.0.0", "bench", signer.public_key()}}));
  SimKeyboard keyboard;
  auto rig = std::make_unique<fw::test::SimKeyboardRig>(
      keyboard, fw::test::SimKeyboardRig::Options{runtime.executor(), manager, dd::Transport::Usb, nullptr});
  const std::string device_id = *runtime.block_on(rig->attach());
  // Built once, outside the timed part, so hashing, signing and base64 encoding do not count.
  // Version and size match the raw benchmark's image.
  const Bytes bundle = signer.bundle("1.5.0", SimKeyboard::firmware_image(kw::VersionResponse{1, 5, 0}, kImageBytes));
  // Nothing reads this queue while an install runs; it is drained after each one. Its 4160 places
  // leave room for one notification per chunk and 64 more.
  auto [tx, rx] = rt::make_queue<scrivanta::ipc_server::Notification>(kFrames + 64);
  std::size_t restarts = 0;
  double total = 0;
  for (auto _ : state) {
    fw::InstallInputs inputs;
    inputs.subscription_id = "bench";
    inputs.device_id = device_id;
    inputs.bundle = bundle;
    inputs.session = rig->session();
    // Claimed afresh for each install, since the claim moves into the task along with the other
    // inputs.
    inputs.claim = manager->try_claim_exclusive(device_id);
    inputs.manager = manager;
    inputs.data_root = home.path();
    inputs.keyring = keyring;
    inputs.coordinator = coordinator;
    inputs.notifications = scrivanta::ipc_server::dispatcher::NotificationSink(tx);
    inputs.clock = &clock;
    // The previous iteration ended with finish(), so the clock is made ready again before the new
    // task can wait on it.
    clock.rearm();
    const auto start = std::chrono::steady_clock::now();
    auto task = rt::spawn(runtime.executor(), install_then_finish(std::move(inputs), &clock));
    // The rig and keyboard live through all iterations, so the count is cumulative: the second
    // install waits for restart 2, not 1.
    ++restarts;
    // Runs on this thread beside the install. While the install's record says activating, the
    // callback waits for the keyboard's restart to settle; at other steps it returns at once.
    clock.pace({500ms}, [&] {
      auto last = fw::active_install_lookup(coordinator->records, device_id);
      if (last && last->step == scrivanta::api::FirmwareStep::activating) rig->wait_settled(restarts);
    });
    (void)runtime.block_on(task.join());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The record is read after the join, so it shows the final step; a failed install is caught
    // here, not by the join.
    auto last = fw::active_install_lookup(coordinator->records, device_id);
    if (!last || last->step != scrivanta::api::FirmwareStep::done) state.SkipWithError("the install did not end done");
    while (rx.try_receive()) {}
  }
  const double seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kImageBytes));
  // Mean install time over mean raw time: 0.05 s against 0.02 s would give 2.5.
  if (g_raw_seconds > 0) state.counters["ratio"] = seconds / g_raw_seconds;
  // The rig uses the manager and both use the runtime's executor, hence this order.
  rig.reset();
  manager.reset();
  runtime.shutdown();
}
BENCHMARK(BM_WholeInstallOfOneMebibyte)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Benchmarks run in the order they are registered, so the raw frames are timed before the install
// that divides by them.
BENCHMARK_MAIN();
