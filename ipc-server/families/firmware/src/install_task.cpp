#include "scrivanta/ipc_server/firmware/install_task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/ipc_server/firmware/device_lookups.hpp"
#include "scrivanta/ipc_server/firmware/install_progress.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/update_orchestrator/bundle.hpp"

namespace scrivanta::ipc_server::firmware {

namespace asio = boost::asio;
namespace dd = device_driver;
namespace ds = platform::device_storage;
namespace manifest = update_orchestrator::manifest;
namespace trace = device_driver::trace;
using platform::LogLevel;
using update_orchestrator::bundle::FwBundle;

namespace {

using Percent = std::optional<std::uint8_t>;
using Text = std::optional<std::string>;

constexpr Percent kFull = std::uint8_t{100};

Text mcu_text(std::string_view mcu) { return std::string(mcu); }

// One chunk operation of the write loop: the offset in the image and a copy of the chunk.
using ChunkWrite = std::function<dd::AsyncOp<void>(std::uint64_t, std::vector<std::uint8_t>)>;

struct ChunkFailure {
  std::uint64_t offset = 0;
  std::string error;
  Percent last_percent;
};

// Writes the image chunk by chunk, each awaited before the next, announcing the state after each
// chunk before it is sent. Nothing is retried and nothing follows a failed chunk.
asio::awaitable<std::expected<void, ChunkFailure>> write_image(const InstallContext& context,
                                                               const std::vector<std::uint8_t>& image,
                                                               std::size_t chunk_size, ChunkWrite write,
                                                               std::string_view mcu) {
  std::uint64_t written = 0;
  std::uint64_t remaining = image.size();
  const std::uint64_t total = std::max<std::uint64_t>(image.size(), 1);
  Percent last_percent;
  while (remaining > 0) {
    const std::uint64_t length = std::min<std::uint64_t>(chunk_size, remaining);
    const std::uint64_t percent = std::min<std::uint64_t>(100, (written + length) * 100 / total);
    last_percent = static_cast<std::uint8_t>(percent);
    emit_install_step(context, FirmwareStep::writing, last_percent, std::nullopt, mcu_text(mcu));
    const auto begin = image.begin() + static_cast<std::ptrdiff_t>(written);
    std::vector<std::uint8_t> chunk(begin, begin + static_cast<std::ptrdiff_t>(length));
    auto sent = co_await write(written, std::move(chunk));
    if (!sent) co_return std::unexpected(ChunkFailure{written, sent.error().display(), last_percent});
    written += length;
    remaining -= length;
  }
  co_return std::expected<void, ChunkFailure>();
}

// Calls release_install_claim however the task ends: to its end, or dropped before it.
struct ClaimRelease {
  ClaimRelease(std::shared_ptr<FirmwareUpdateCoordinator> coordinator, std::string device_id)
      : coordinator(std::move(coordinator)), device_id(std::move(device_id)) {}
  std::shared_ptr<FirmwareUpdateCoordinator> coordinator;
  std::string device_id;
  ClaimRelease(const ClaimRelease&) = delete;
  ClaimRelease& operator=(const ClaimRelease&) = delete;
  ~ClaimRelease() {
    if (coordinator) release_install_claim(std::move(coordinator), std::move(device_id));
  }
};

}  // namespace

std::string mixed_mcu_note(std::string text, bool motor_updated, const std::optional<std::string>& motor_version) {
  if (!motor_updated) return text;
  return fmt::format(
      "{} \xE2\x80\x94 NOTE: the motor MCU was already updated to {}; the device now has mixed-MCU firmware. Re-run "
      "the update over USB to converge both MCUs.",
      text, motor_version ? std::string_view(*motor_version) : kUnknownMotorVersion);
}

std::string rollback_hint(const std::filesystem::path& data_root, std::string_view folder, std::string text) {
  if (auto snapshot = latest_pre_update_snapshot(data_root, folder))
    return fmt::format("{}; rollback available from snapshot {}", text, *snapshot);
  return text + "; no rollback snapshot available";
}

std::expected<void, std::string> ping_session_blocking(dd::SessionHandle session) {
  std::optional<asio::io_context> loop;
  try {
    loop.emplace(1);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("ping runtime build: {}", e.what()));
  }
  std::optional<dd::OpResult<protocol::json::Value>> answer;
  std::exception_ptr failure;
  // The ping's own waits may be completed from other threads; the loop runs until its answer.
  auto work = asio::make_work_guard(*loop);
  asio::co_spawn(*loop, session->ping(), [&](std::exception_ptr thrown, dd::OpResult<protocol::json::Value> result) {
    if (thrown)
      failure = thrown;
    else
      answer.emplace(std::move(result));
    work.reset();
  });
  try {
    loop->run();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("ping failed"));
    }
  }
  if (!answer) return std::unexpected(std::string("ping ended without an answer"));
  if (!*answer) return std::unexpected(answer->error().display());
  return {};
}

std::optional<manifest::Battery> preflight_battery(const dd::DeviceSnapshot& snapshot) {
  if (!snapshot.battery) return std::nullopt;
  manifest::Battery battery;
  battery.level_known = snapshot.battery->percent.has_value();
  battery.level = snapshot.battery->percent.value_or(0);
  return battery;
}

manifest::Transport preflight_transport(dd::Transport transport) {
  switch (transport) {
    case dd::Transport::Usb: return manifest::Transport::Usb;
    case dd::Transport::Ble: return manifest::Transport::BluetoothLe;
    case dd::Transport::Parcelon: return manifest::Transport::CloudDocument;
  }
  return manifest::Transport::CloudDocument;
}

asio::awaitable<void> run_firmware_install(InstallInputs inputs) {
  runtime::Clock& clock = inputs.clock ? *inputs.clock : inputs.manager->clock();
  const std::string device_id = inputs.device_id;
  const std::string folder = ds::device_dir_name(device_id);
  InstallContext context{device_id, inputs.subscription_id, inputs.coordinator->records, inputs.notifications};
  auto emit = [&](FirmwareStep step, Percent percent, Text message, std::string_view mcu) {
    emit_install_step(context, step, percent, std::move(message), mcu.empty() ? Text() : mcu_text(mcu));
  };
  auto fail = [&](Percent percent, std::string message, std::string_view mcu) {
    emit(FirmwareStep::failed, percent, std::move(message), mcu);
  };

  std::size_t chunk_size = std::max<std::size_t>(inputs.chunk_size, 1);
  if (inputs.session->transport() == dd::Transport::Ble) chunk_size = std::min(chunk_size, kBleChunkCap);

  trace::log(LogLevel::Info, kFirmwareTarget, "firmware install started",
             {{"device_id", device_id},
              {"subscription_id", inputs.subscription_id},
              {"bundle_bytes", static_cast<std::uint64_t>(inputs.bundle.size())}});
  emit(FirmwareStep::verifying, std::nullopt, std::nullopt, {});

  const std::string_view bundle_bytes(reinterpret_cast<const char*>(inputs.bundle.data()), inputs.bundle.size());
  auto bundle = FwBundle::parse_and_verify(bundle_bytes, *inputs.keyring);
  if (!bundle) {
    fail(std::nullopt, "bundle verification failed: " + bundle.error().display(), {});
    co_return;
  }
  // The file is no longer needed once its images are decoded.
  inputs.bundle = {};
  auto primary = bundle->primary_image();
  if (!primary) {
    fail(std::nullopt, "bundle primary image decode failed: " + primary.error().display(), {});
    co_return;
  }
  if (primary->empty()) {
    fail(std::nullopt, "bundle primary image is empty", {});
    co_return;
  }
  const std::string& bundle_version = bundle->manifest.version;

  co_await write_restore_point(inputs.manager, inputs.data_root, device_id, inputs.wall_clock_ms);

  bool motor_updated = false;
  std::optional<std::string> motor_version;
  auto motor = bundle->motor_image();
  if (!motor) {
    fail(std::nullopt, "bundle motor image decode failed: " + motor.error().display(), kMotorMcu);
    co_return;
  }
  if (*motor && !(*motor)->empty()) {
    auto surface = inputs.manager->family_surface_of(*inputs.session);
    if (!surface || !*surface) {
      fail(std::nullopt, "bundle carries a motor image but this device has no motor surface", kMotorMcu);
      co_return;
    }
    std::shared_ptr<dd::FamilySurface> family = *surface;
    emit(FirmwareStep::erasing, std::uint8_t{0}, std::nullopt, kMotorMcu);
    ChunkWrite motor_chunk = [family](std::uint64_t offset, std::vector<std::uint8_t> chunk) {
      return family->motor_dfu_chunk(offset, std::move(chunk));
    };
    auto written = co_await write_image(context, **motor, chunk_size, std::move(motor_chunk), kMotorMcu);
    if (!written) {
      fail(written.error().last_percent,
           fmt::format("motor write_chunk @ {}: {}", written.error().offset, written.error().error), kMotorMcu);
      co_return;
    }
    auto finalized = co_await family->motor_dfu_finalize();
    if (!finalized) {
      fail(kFull, "motor finalize: " + finalized.error().display(), kMotorMcu);
      co_return;
    }
    emit(FirmwareStep::activating, kFull, std::nullopt, kMotorMcu);
    auto reset = co_await family->motor_reset();
    if (!reset) {
      fail(kFull, "motor reset: " + reset.error().display(), kMotorMcu);
      co_return;
    }
    const auto deadline = clock.now() + kMotorComeBackLimit;
    std::optional<std::string> reported;
    while (!reported) {
      if (clock.now() >= deadline) {
        fail(kFull, "motor MCU did not come back within 30s after DFU reset", kMotorMcu);
        co_return;
      }
      co_await runtime::sleep_for(clock, kMotorPollPause);
      auto answer = co_await family->motor_version();
      if (answer) reported = std::move(*answer);
    }
    trace::log(LogLevel::Info, kFirmwareTarget, "motor MCU back after DFU reset",
               {{"device_id", device_id}, {"motor_version", *reported}});
    motor_updated = true;
    motor_version = reported;
    if (*reported != bundle_version) {
      trace::log(LogLevel::Warn, kFirmwareTarget,
                 "motor version after DFU does not match the bundle version (possible A/B revert or version skew)",
                 {{"device_id", device_id}, {"motor_version", *reported}, {"expected", bundle_version}});
    }
  }
  auto noted = [&](std::string text) { return mixed_mcu_note(std::move(text), motor_updated, motor_version); };

  auto before_flash = co_await fresh_device_summary(inputs.manager, device_id);
  if (before_flash) {
    auto battery =
        manifest::check_battery(preflight_transport(before_flash->transport), preflight_battery(*before_flash));
    if (!battery.passed()) {
      fail(kFull, noted("aborting before the primary flash: " + *battery.reason), kPrimaryMcu);
      co_return;
    }
  }

  emit(FirmwareStep::erasing, std::uint8_t{0}, std::nullopt, kPrimaryMcu);
  dd::SessionHandle session = inputs.session;
  ChunkWrite primary_chunk = [session](std::uint64_t offset, std::vector<std::uint8_t> chunk) {
    // Images are far below 4 GiB (the bundle file is capped below 100 MiB).
    return session->firmware_chunk_write(static_cast<std::uint32_t>(offset), std::move(chunk));
  };
  auto written = co_await write_image(context, *primary, chunk_size, std::move(primary_chunk), kPrimaryMcu);
  if (!written) {
    fail(written.error().last_percent,
         noted(fmt::format("write_chunk @ {}: {}", written.error().offset, written.error().error)), kPrimaryMcu);
    co_return;
  }
  auto finalized = co_await session->firmware_finalize();
  if (!finalized) {
    fail(kFull, noted("finalize: " + finalized.error().display()), kPrimaryMcu);
    co_return;
  }
  emit(FirmwareStep::activating, kFull, std::nullopt, kPrimaryMcu);
  auto reset = co_await session->primary_reset();
  if (!reset) {
    fail(kFull, noted("primary reset: " + reset.error().display()), kPrimaryMcu);
    co_return;
  }
  // The device restarts and comes back with a new session; this one is dead.
  session.reset();
  inputs.session.reset();

  const auto start = clock.now();
  unsigned good = 0;
  std::uint8_t attempts = 0;
  while (clock.now() - start < kDeviceComeBackBudget && good < kGoodPingsNeeded) {
    if (attempts < std::numeric_limits<std::uint8_t>::max()) ++attempts;
    auto ping = co_await runtime::timeout(clock, kPingLimit, ping_device(inputs.manager, device_id));
    if (ping && *ping) ++good;
    if (good < kGoodPingsNeeded && clock.now() - start < kDeviceComeBackBudget)
      co_await runtime::sleep_for(clock, kPingPause);
  }
  if (good < kGoodPingsNeeded) {
    fail(kFull,
         noted(rollback_hint(inputs.data_root, folder,
                             fmt::format("device did not come back ({}/{})", good, static_cast<unsigned>(attempts)))),
         {});
    co_return;
  }

  bool confirmed = false;
  auto after = co_await fresh_device_summary(inputs.manager, device_id);
  if (after && after->firmware_version) {
    if (*after->firmware_version != bundle_version) {
      fail(
          kFull,
          noted(rollback_hint(
              inputs.data_root, folder,
              fmt::format("the device came back on {}, not the expected {} \xE2\x80\x94 the new image did not activate "
                          "(A/B reverted a bad image, or the swap was lost)",
                          *after->firmware_version, bundle_version))),
          {});
      co_return;
    }
    confirmed = true;
  } else {
    trace::log(LogLevel::Warn, kFirmwareTarget,
               "post-update version unreadable; reporting success on liveness alone (could not confirm activation)",
               {{"device_id", device_id}});
  }

  keymap::KeymapContext keymap_context{inputs.manager, inputs.storage};
  auto restored = co_await auto_restore_after_update(keymap_context, inputs.data_root, device_id);

  trace::log(LogLevel::Info, kFirmwareTarget, "firmware install complete",
             {{"device_id", device_id}, {"subscription_id", inputs.subscription_id}});
  Text message = restored;
  if (!message && !confirmed) message = "installed; could not read the version back to confirm activation";
  emit(FirmwareStep::done, kFull, std::move(message), {});
}

asio::awaitable<void> install_task_future(std::string device_id, std::shared_ptr<FirmwareUpdateCoordinator> coordinator,
                                          InstallInputs inputs) {
  ClaimRelease release(std::move(coordinator), std::move(device_id));
  co_await run_firmware_install(std::move(inputs));
}

}  // namespace scrivanta::ipc_server::firmware
