#pragma once
// What the install tests share: firmware bundles signed with a minisign key the test makes, a
// clock that tests move only past an install's pauses, and the simulated keyboard held by a real
// device manager on the in-process channel link (followed through its restart by the rig), with
// an install run as firmware.update runs it: recorded as the device's claim in the coordinator.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../../../../update-orchestrator/tests/signers.hpp"
#include "keyboard_rig.hpp"
#include "paced_clock.hpp"
#include "scrivanta/api/firmware_results.hpp"
#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/firmware/coordinator.hpp"
#include "scrivanta/ipc_server/firmware/install_progress.hpp"
#include "scrivanta/ipc_server/firmware/install_task.hpp"
#include "scrivanta/ipc_server/notification.hpp"
#include "scrivanta/korrin_driver/korrin_family_surface.hpp"
#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/update_orchestrator/bundle.hpp"
#include "scrivanta/update_orchestrator/signing.hpp"

namespace scrivanta::ipc_server::firmware::test {

using namespace std::chrono_literals;
namespace dd = device_driver;
namespace kw = korrin::wire;
namespace rt = runtime;
namespace uo = update_orchestrator;
using scrivanta::testing::SimKeyboard;

using Bytes = std::vector<std::uint8_t>;

inline const kw::VersionResponse kOld{1, 4, 2};
inline const kw::VersionResponse kNew{1, 5, 0};
inline constexpr char kNewText[] = "1.5.0";

inline std::string sha256_hex(const Bytes& bytes) {
  auto sum = platform::crypto::digest(platform::crypto::DigestAlgorithm::Sha256, bytes);
  EXPECT_TRUE(sum);
  return sum ? protocol::hex_lower(*sum) : std::string();
}

// A bundle file of `version` with these images, its manifest signed by minisign (legacy mode).
inline Bytes make_bundle(uo::testing::Signers& signers, const std::string& version, const Bytes& primary,
                         const std::optional<Bytes>& motor = std::nullopt) {
  uo::bundle::FwBundleManifest manifest;
  manifest.format = uo::bundle::kBundleFormat;
  manifest.version = version;
  manifest.primary_sha256 = sha256_hex(primary);
  if (motor) manifest.motor_sha256 = sha256_hex(*motor);
  uo::bundle::FwBundle bundle;
  bundle.manifest = manifest;
  bundle.signature_ed25519 = protocol::base64_encode(signers.minisign_sign(manifest.canonical_bytes(), "bundle"));
  bundle.primary_image_b64 = protocol::base64_encode(primary);
  if (motor) bundle.motor_image_b64 = protocol::base64_encode(*motor);
  const std::string text = protocol::json::to_text(bundle);
  return Bytes(text.begin(), text.end());
}

// One event as the tests compare it.
struct Step {
  api::FirmwareStep step;
  std::optional<std::string> mcu;
  std::optional<int> percent;
  std::optional<std::string> message;
  bool operator==(const Step&) const = default;
};

inline std::string describe(const Step& s) {
  return api::name(s.step) + " " + s.mcu.value_or("-") + " " + (s.percent ? std::to_string(*s.percent) : "-") + " " +
         s.message.value_or("-");
}
inline void PrintTo(const Step& s, std::ostream* out) { *out << describe(s); }
inline std::string describe(const std::vector<Step>& steps) {
  std::string out;
  for (const auto& s : steps) out += describe(s) + "\n";
  return out;
}

class InstallFixture : public ::testing::Test {
 protected:
  ~InstallFixture() override {
    rig.reset();
    manager.reset();
    runtime.shutdown();
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto result = runtime.block_on(std::move(op));
    if (!result) ADD_FAILURE() << "the operation did not finish";
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // The keyboard on the link, registered; its device id.
  std::string attach(dd::Transport transport = dd::Transport::Usb) {
    rig.emplace(keyboard, SimKeyboardRig::Options{runtime.executor(), manager, transport, nullptr});
    device_id = run(rig->attach());
    return device_id;
  }

  InstallInputs inputs_for(Bytes bundle) {
    InstallInputs in;
    in.subscription_id = "9f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
    in.device_id = device_id;
    in.bundle = std::move(bundle);
    in.session = rig->session();
    in.claim = manager->try_claim_exclusive(device_id);
    EXPECT_TRUE(in.claim.has_value());
    in.manager = manager;
    in.data_root = home.path();
    in.keyring = keyring;
    in.coordinator = coordinator;
    in.notifications = dispatcher::NotificationSink(notifications_tx);
    in.storage = storage;
    in.clock = &clock;
    return in;
  }

  static boost::asio::awaitable<void> install_then_finish(std::string device_id,
                                                          std::shared_ptr<FirmwareUpdateCoordinator> coordinator,
                                                          InstallInputs inputs, PacedClock* clock) {
    co_await install_task_future(std::move(device_id), std::move(coordinator), std::move(inputs));
    clock->finish();
  }

  // Starts the install under the install guard and records it as the device's claim, as
  // firmware.update does: the release at its end waits for the guard, so it finds the claim.
  static boost::asio::awaitable<void> start_claimed(std::shared_ptr<FirmwareUpdateCoordinator> coordinator,
                                                    std::string device_id, InstallInputs inputs, PacedClock* clock) {
    auto locked = co_await coordinator->lock_claims();
    auto body = install_then_finish(device_id, coordinator, std::move(inputs), clock);
    auto task = rt::spawn(coordinator->executor(), std::move(body));
    locked.claims().insert_or_assign(device_id, std::move(task));
    locked.publish_count();
  }

  // Runs the install as firmware.update starts it (its task recorded as the device's claim) and
  // lets its pauses pass; once the primary MCU was reset, no pause passes before the rig has
  // followed the restart. The events sent, in order.
  std::vector<Step> install(Bytes bundle, std::initializer_list<rt::Clock::duration> steps = {500ms}) {
    clock.rearm();
    // Counted before the install starts: it runs at once, and one that reaches the primary's reset
    // without a pause restarts the keyboard before this thread would read the count.
    const std::size_t restarts_before = keyboard.state().restarts;
    run(start_claimed(coordinator, device_id, inputs_for(std::move(bundle)), &clock));
    pauses = clock.pace(steps, [&] {
      auto last = active_install_lookup(coordinator->records, device_id);
      if (last && last->step == api::FirmwareStep::activating && last->mcu == "primary")
        rig->wait_settled(restarts_before + 1);
    });
    return drain();
  }

  std::vector<Step> drain() {
    std::vector<Step> steps;
    for (;;) {
      auto n = notifications_rx.try_receive();
      if (!n) break;
      frames.push_back(permission::notification_frame(*n).value_or(""));
      auto event = protocol::json::from_value<api::FirmwareProgress>(n->params.value());
      EXPECT_TRUE(event);
      if (!event) continue;
      EXPECT_EQ(event->device_id, device_id);
      std::optional<int> percent;
      if (event->progress_percent) percent = *event->progress_percent;
      steps.push_back(Step{event->step, event->mcu, percent, event->message});
    }
    return steps;
  }

  // Waits (an upper bound in real time, never a pace) until the coordinator holds no claim.
  bool claims_released() {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (coordinator->active() != 0) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return !manager->is_claimed_exclusive(device_id);
  }

  // The primary-MCU writing steps of an image written in chunks with these percentages.
  static std::vector<Step> primary_stage(std::vector<int> percents, std::string mcu = "primary") {
    std::vector<Step> out{{api::FirmwareStep::erasing, mcu, 0, std::nullopt}};
    for (int p : percents) out.push_back({api::FirmwareStep::writing, mcu, p, std::nullopt});
    out.push_back({api::FirmwareStep::activating, mcu, 100, std::nullopt});
    return out;
  }

  scrivanta::testing::TempDir home;
  uo::testing::Signers signers{home.path() / "signers"};
  std::shared_ptr<const uo::signing::Keyring> keyring = [this] {
    auto k = uo::signing::Keyring::from_entries({{"0.0.0", "test", signers.minisign_key()}});
    EXPECT_TRUE(k);
    return std::make_shared<const uo::signing::Keyring>(std::move(*k));
  }();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 2}};
  PacedClock clock;
  std::shared_ptr<dd::DeviceManager> manager =
      dd::DeviceManager::create({.executor = runtime.executor(),
                                 .clock = &clock,
                                 .wall_clock_ms = {},
                                 .family_surface = korrin_driver::korrin_family});
  std::shared_ptr<FirmwareUpdateCoordinator> coordinator = FirmwareUpdateCoordinator::create(runtime.executor());
  std::shared_ptr<platform::device_storage::DeviceStorage> storage =
      std::make_shared<platform::device_storage::DeviceStorage>(home.path());
  rt::Sender<Notification> notifications_tx;
  rt::Receiver<Notification> notifications_rx;
  SimKeyboard keyboard;
  std::optional<SimKeyboardRig> rig;
  std::string device_id;
  std::size_t pauses = 0;
  std::vector<std::string> frames;

 public:
  InstallFixture() {
    auto [tx, rx] = rt::make_queue<Notification>(4096);
    notifications_tx = std::move(tx);
    notifications_rx = std::move(rx);
    keyboard.configure([](SimKeyboard::State& s) {
      s.version = kOld;
      s.battery = kw::BatteryResponse{kw::BatteryResponse::Status{90, 4000}};
    });
  }
};

}  // namespace scrivanta::ipc_server::firmware::test
