#include "scrivanta/plexod/service.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/ipc_server/method_manifest.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/log/log_prune.hpp"
#include "scrivanta/platform/os/autostart.hpp"
#include "scrivanta/platform/os/free_memory.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/platform/stores/discovery.hpp"
#include "scrivanta/platform/stores/start_failure.hpp"
#include "scrivanta/plexod/command_line.hpp"
#include "scrivanta/plexod/crash_reports.hpp"
#include "scrivanta/plexod/lifecycle_client.hpp"
#include "scrivanta/plexod/listeners.hpp"
#include "scrivanta/plexod/logging.hpp"
#include "scrivanta/plexod/registration.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/signals.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::plexod {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::log_event;
using platform::LogLevel;

constexpr std::string_view kTarget = "scrivanta_plexod";
constexpr auto kManagedStopPoll = std::chrono::milliseconds(250);

std::mutex arguments_mutex;
std::vector<std::string> process_args;  // without the program name

std::vector<std::string> process_arguments() {
  std::lock_guard lock(arguments_mutex);
  return process_args;
}

using platform::couldnt_load;

// Every connection, open file and device takes a descriptor, and a user service starts with a
// soft limit of 1,024 whatever its hard limit: the service takes all that the hard limit allows.
// Where it cannot, it says so and goes on with the limit it has; its listeners bound what they
// hold well below 1,024 either way.
void raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  int failed = ::setrlimit(RLIMIT_NOFILE, &raised) == 0 ? 0 : errno;
  if (failed != 0 && limit.rlim_max == RLIM_INFINITY) {
    // No process may have more descriptors than the kernel's own bound.
    unsigned long long most = 0;
    if (std::ifstream("/proc/sys/fs/nr_open") >> most && most > limit.rlim_cur) {
      raised.rlim_cur = static_cast<rlim_t>(most);
      failed = ::setrlimit(RLIMIT_NOFILE, &raised) == 0 ? 0 : errno;
    }
  }
  if (failed != 0) {
    log_event(LogLevel::Warn, kTarget, "could not raise the limit of open files",
              {{"error", std::strerror(failed)},
               platform::log_unsigned("soft", limit.rlim_cur),
               platform::log_unsigned("hard", limit.rlim_max)});
  }
}

std::string_view channel_variant_name(protocol::UpdateChannel channel) {
  switch (channel) {
    case protocol::UpdateChannel::alpha: return "Alpha";
    case protocol::UpdateChannel::beta: return "Beta";
    case protocol::UpdateChannel::release: return "Release";
  }
  return "Release";
}

std::string_view origin_name(platform::preferences::PreferencesOrigin origin) {
  switch (origin) {
    case platform::preferences::PreferencesOrigin::File: return "File";
    case platform::preferences::PreferencesOrigin::Created: return "Created";
    case platform::preferences::PreferencesOrigin::RecoveredFromMalformed: return "RecoveredFromMalformed";
  }
  return "File";
}

// Prints the manifest and ends the process; answers only when the write fails.
Error print_manifest_and_exit(const ipc_server::dispatcher::MethodRouter& router, const fs::path& scratch) {
  std::string text = ipc_server::method_manifest::from_router(router).to_pretty_json();
  if (text.empty() || text.back() != '\n') text += '\n';
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
  const int write_errno = errno;
  if (written != text.size()) return Error::io(platform::IoError::from_errno(write_errno ? write_errno : EIO));
  if (std::fflush(stdout) != 0) return Error::io(platform::IoError::from_errno(errno));
  std::error_code ignored;
  fs::remove_all(scratch, ignored);  // the scratch folders of manifest mode
  std::_Exit(0);
}

// Restores nothing: once the body leaves, SIGTERM no longer ends the process (the signal
// listeners put back the default action when they go).
struct IgnoreSigtermWhenDone {
  bool armed = false;
  ~IgnoreSigtermWhenDone() {
    if (armed) std::signal(SIGTERM, SIG_IGN);
  }
};

asio::awaitable<void> managed_stop(const RegisteredService& ctx) {
  auto firmware_active = [&ctx] { return ctx.firmware_installs ? ctx.firmware_installs->active() : 0; };
  const std::uint64_t firmware = firmware_active();
  const std::uint64_t offline = ctx.offline_updates ? ctx.offline_updates->active() : 0;
  if (firmware + offline != 0) {
    log_event(LogLevel::Warn, kTarget, "managed stop waiting for active firmware install(s) to finish",
              {platform::log_unsigned("active", firmware), platform::log_unsigned("active_offline_updates", offline)});
  }
  auto& clock = runtime::steady_clock();
  while (firmware_active() + (ctx.offline_updates ? ctx.offline_updates->active() : 0) != 0) {
    co_await runtime::sleep_until(clock, clock.now() + kManagedStopPoll);
  }
}

}  // namespace

void shutdown_cleanup(const std::vector<std::function<void()>>& steps, const std::optional<fs::path>& uds_path) {
  for (const auto& step : steps) {
    try {
      step();
    } catch (const std::exception& e) {
      log_event(LogLevel::Warn, kTarget, "shutdown step failed", {{"error", e.what()}});
    }
  }
  remove_ipc_endpoints(uds_path);
}

asio::awaitable<Result<void>> run_service(platform::ServiceDirs dirs, bool manifest_mode,
                                          protocol::UpdateChannel channel) {
  auto executor = co_await asio::this_coro::executor;

  if (auto created = dirs.create_all(); !created) {
    co_return std::unexpected(Error::io(created.error()).context("Couldn’t create Plexo’s settings and log folders"));
  }
  // The single-instance lock, before any file of the service is written and any task starts: a
  // second instance of the same name leaves the running one's files and devices alone.
  std::optional<InstanceLock> instance_lock;
  if (!manifest_mode) {
    auto socket = platform::socket_path();
    if (!socket)
      co_return std::unexpected(Error::message("could not determine user directories for the current platform"));
    // The socket's folder also holds the discovery file, which hands out the service's token.
    if (auto secured = platform::create_own_folder(socket->parent_path()); !secured) {
      co_return std::unexpected(
          Error::io(secured.error()).context("Couldn’t open Plexo’s local connection for the app"));
    }
    auto taken = InstanceLock::acquire(instance_lock_path(*socket));
    if (!taken) {
      if (is_address_in_use(taken.error())) co_return std::unexpected(Error::already_running(taken.error()));
      co_return std::unexpected(Error::io(taken.error()).context("Couldn’t open Plexo’s local connection for the app"));
    }
    instance_lock.emplace(std::move(*taken));
  }
  // The device-simulation options are recognised, and refused by this build.
  if (auto simulation = check_simulation_options(process_arguments(), process_environment()); !simulation) {
    co_return std::unexpected(Error::message(simulation.error()));
  }
  auto install_id = platform::install_id::load_or_create(dirs);
  if (!install_id) {
    co_return std::unexpected(
        Error::io(install_id.error()).context(couldnt_load(dirs.config / platform::install_id::kFileName)));
  }
  auto ble = platform::ble_devices::BleRegistry::load(dirs);
  if (!ble) {
    co_return std::unexpected(
        Error::from_source(ble.error()).context(couldnt_load(dirs.config / platform::ble_devices::kFileName)));
  }
  auto loaded = platform::preferences::load_preferences(dirs);
  if (!loaded) {
    co_return std::unexpected(
        Error::from_source(loaded.error()).context(couldnt_load(dirs.config / platform::preferences::kFileName)));
  }
  log_event(LogLevel::Info, kTarget, "preferences loaded", {{"origin", std::string(origin_name(loaded->second))}});
  const bool crash_consent = loaded->first.telemetry ? loaded->first.telemetry->crash_reports : false;
  const bool usage_consent = loaded->first.telemetry ? loaded->first.telemetry->usage_telemetry : false;
  // Crash reports never start in manifest mode.
  std::optional<CrashReportGuard> crash_guard = init_crash_reports(!manifest_mode, dirs, *install_id, crash_consent);
  if (const std::size_t removed = platform::prune_old_logs(dirs.logs); removed > 0) {
    log_event(LogLevel::Info, kTarget, "pruned aged log files", {platform::log_unsigned("removed", removed)});
  }
  log_event(LogLevel::Info, kTarget, "scrivanta-plexod starting",
            {{"version", std::string(kDaemonVersion)},
             {"channel", std::string(channel_variant_name(channel))},
             platform::log_bool("crash_reports", crash_consent),
             platform::log_bool("usage_telemetry", usage_consent)});

  // The method registry, family by family.
  auto settings = ipc_server::dispatcher::HandshakeSettings::current_release(std::string(kBuildId));
  settings.channel = channel;
  std::unique_ptr<ipc_server::dispatcher::MethodRouter> router = ipc_server::dispatcher::register_system(settings);
  auto [stop_tx, stop_rx] = runtime::make_queue<ipc_server::lifecycle::StopRequest>(1);
  ServiceStart start;
  start.dirs = dirs;
  start.manifest_mode = manifest_mode;
  start.executor = executor;
  start.install_id = *install_id;
  start.ble_registry = std::move(*ble);
  start.ble_rescans_before_clients = start.ble_registry ? start.ble_registry->rescan_count() : 0;
  start.preferences = loaded->first;
  start.stop_requests = std::move(stop_tx);
  SCRIVANTA_CO_TRY(RegisteredService registered, register_families(*router, start));
  auto ctx = std::make_unique<RegisteredService>(std::move(registered));
  // Every method is served as the clients' copy of the method table describes it.
  ipc_server::method_manifest::check_against_table(*router);

  // Manifest mode ends here.
  if (manifest_mode) co_return std::unexpected(print_manifest_and_exit(*router, dirs.config.parent_path()));

  std::shared_ptr<const ipc_server::dispatcher::MethodRouter> registry = std::move(router);

  // The stop signals are read from before the socket and the discovery file exist: whoever finds
  // either may stop the service at once, and that stop must be the orderly one, not the signal's
  // default action, which would leave both behind.
  IgnoreSigtermWhenDone ignore_sigterm;
  std::optional<runtime::SignalListener> sigterm;
  try {
    sigterm.emplace(executor, std::initializer_list<int>{SIGTERM});
  } catch (const std::exception& e) {
    co_return std::unexpected(Error::message(e.what()).context("install SIGTERM handler"));
  }
  ignore_sigterm.armed = true;
  auto sigint = std::make_unique<runtime::SignalListener>(executor, std::initializer_list<int>{SIGINT});

  // Listeners.
  auto token = platform::logs::new_discovery_token();
  if (!token) platform::logs::panic(fmt::format("could not retrieve random bytes for uuid: {}", token.error().text));
  auto socket = platform::socket_path();
  if (!socket)
    co_return std::unexpected(Error::message("could not determine user directories for the current platform"));
  ListenerConfig config;
  config.uds_path = *socket;
  config.token = *token;
  config.ws_addr = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0);
  config.client_tokens = ctx->client_tokens;
  config.router = registry;
  config.lock = std::move(instance_lock);
  auto endpoints = start_listeners(executor, std::move(config));
  if (!endpoints) {
    if (is_address_in_use(endpoints.error())) co_return std::unexpected(Error::already_running(endpoints.error()));
    co_return std::unexpected(
        Error::io(endpoints.error()).context("Couldn’t open Plexo’s local connection for the app"));
  }
  const std::string ws_addr = fmt::format("127.0.0.1:{}", endpoints->ws_addr.port());
  auto discovery_path = platform::discovery_file_path();
  if (!discovery_path) {
    remove_ipc_endpoints(endpoints->uds_path);
    co_return std::unexpected(Error::message("could not determine user directories for the current platform"));
  }
  platform::logs::DiscoveryFile record;
  record.ws_url = fmt::format("ws://{}/", ws_addr);
  record.uds_path = endpoints->uds_path;
  record.token = *token;
  if (auto written = platform::logs::publish_discovery_file(record); !written) {
    remove_ipc_endpoints(endpoints->uds_path);
    co_return std::unexpected(Error::io(written.error())
                                  .context(fmt::format("Couldn’t write {}, which tells the app how to reach Plexo",
                                                       platform::path_text(*discovery_path))));
  }
  log_event(LogLevel::Info, kTarget, "IPC listeners up",
            {{"ws_addr", ws_addr},
             {"uds_path", endpoints->uds_path ? platform::path_text(*endpoints->uds_path) : std::string("none")},
             {"pipe_name", "none"}});
  (void)platform::logs::take_start_in_progress();
  platform::logs::clear_start_failure_record();
  // The device tasks begin once the clients can connect: the listeners need none of them, and
  // their start (libusb and its event thread, the udev enumeration, the watchers) would otherwise
  // stand between an exec and the first answer. A device attached at start is found a moment
  // later, as one plugged in then would be.
  for (const DeviceTaskStart& task : device_task_table()) task.start(start, *ctx);
  if (std::getenv("SCRIVANTA_FAKE_DEVICE") != nullptr) {
    log_event(LogLevel::Warn, kTarget,
              "SCRIVANTA_FAKE_DEVICE set — emitting SYNTHETIC debug frames (dev-only; never active in production)");
    ctx->running.spawn(synthetic_frame_task(ctx->debug_frames, runtime::steady_clock()));
  }
  for (const auto& begin : ctx->running.after_listeners) begin();
  ctx->running.after_listeners.clear();

  // Wait for a stop.
  {
    auto cause = co_await runtime::select(sigint->next(), sigterm->next(), stop_rx.receive());
    if (cause.index() == 1) co_await managed_stop(*ctx);
    // The clients' connections end in order: the answers still on their way out (the stop's
    // own among them, when a client asked for it) are written, then each WebSocket closes with
    // its closing handshake; bounded, so a client that does not answer cannot hold the stop.
    co_await ipc_server::transport::close_connections(*endpoints->server);
    // A Ctrl-C counts from here on only; the listener is replaced before the old one goes, so
    // Ctrl-C never falls back to its default action meanwhile.
    auto cleanup_sigint = std::make_unique<runtime::SignalListener>(executor, std::initializer_list<int>{SIGINT});
    sigint.reset();

    // Shutdown. SIGTERM is no longer read: it changes nothing from here on.
    log_event(LogLevel::Info, kTarget, "scrivanta-plexod shutting down");
    auto steps = ctx->running.shutdown_steps;
    auto uds_path = endpoints->uds_path;
    auto cleanup = runtime::spawn_blocking([steps = std::move(steps), uds_path] { shutdown_cleanup(steps, uds_path); });
    auto ended = co_await runtime::select(std::move(cleanup), cleanup_sigint->next());
    if (ended.index() == 0) {
      log_event(LogLevel::Debug, kTarget, "graceful shutdown cleanup complete");
    } else {
      log_event(LogLevel::Warn, kTarget, "second interrupt during shutdown; forcing exit (cleanup may be incomplete)");
    }
  }
  // Release the body's state; the presence task's handle is let go without stopping it.
  ctx.reset();
  crash_guard.reset();
  co_return Result<void>{};
}

// The service mode: logging, the panic hook, the body, and what a failed start leaves behind.
asio::awaitable<Result<int>> run_service_mode(platform::ServiceDirs dirs) {
  // The log writer would make a missing log folder (and the cache folders above it) after the
  // umask; made here first, they are private from the start. Only missing folders are made:
  // existing ones are checked, and narrowed with a warning, once the log file can hold that
  // warning, and a failure here is the start's error further on.
  (void)platform::create_missing_private_folders(dirs.logs);
  LoggingGuard logging = init_logging(dirs.logs);
  install_panic_hook();
  raise_open_files_limit();
  auto result = co_await run_service(dirs, false, protocol::UpdateChannel::release);
  if (result) {
    logging.release();
    co_return 0;
  }
  if (platform::logs::take_start_in_progress()) {
    if (result.error().kind() == Error::Kind::AlreadyRunning) {
      log_event(LogLevel::Info, "scrivanta_plexod::startup", "not starting: this instance is already running",
                {{"error", result.error().text()}});
    } else {
      platform::logs::record_start_failure(start_failure_reason(result.error()));
    }
  }
  logging.release();
  co_return std::unexpected(result.error());
}

// --prepare-lifecycle=<operation>: 0 prepared, 3 refused.
asio::awaitable<Result<int>> run_prepare_lifecycle(std::string operation_text) {
  auto operation = parse_lifecycle_operation(operation_text);
  if (!operation) co_return std::unexpected(Error::message("unknown lifecycle operation: " + operation_text));
  SCRIVANTA_CO_TRY(auto outcome, co_await request_lifecycle_preparation(*operation));
  if (outcome.prepared) co_return 0;
  const std::string message = fmt::format(
      "refusing lifecycle transition: {} firmware install(s) or offline update(s) are active\n", outcome.active);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fflush(stderr);
  co_return 3;
}

// --dump-methods: the manifest of a registry built against scratch folders.
asio::awaitable<Result<int>> run_manifest_mode(platform::ServiceDirs dirs, fs::path scratch) {
  auto result = co_await run_service(dirs, true, protocol::UpdateChannel::release);
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  if (result) co_return std::unexpected(Error::message("manifest mode ended without a manifest"));
  co_return std::unexpected(result.error());
}

// An answer that needs no waiting, as an awaitable.
asio::awaitable<Result<int>> immediate(Result<int> result) { co_return result; }

asio::awaitable<Result<int>> async_main(std::vector<std::string> args) {
  {
    std::lock_guard lock(arguments_mutex);
    process_args = args;
  }
  const CommandLine line = read_command_line(args);
  // Only the service mode logs; the other modes' output is what they print.
  const bool service_mode = !line.dump_methods && !line.unknown_dump_option && !line.install_autostart &&
                            !line.uninstall_autostart && !line.prepare_lifecycle;
  if (!service_mode) platform::set_log_sink([](const platform::LogRecord&) {});
  if (!line.dump_methods && line.unknown_dump_option) {
    return immediate(std::unexpected(Error::message(unknown_dump_option_message(*line.unknown_dump_option))));
  }

  platform::ServiceDirs dirs;
  std::optional<fs::path> scratch;
  if (line.dump_methods) {
    std::error_code ec;
    fs::path pattern = fs::temp_directory_path(ec) / ".tmpXXXXXX";
    std::string buffer = pattern.string();
    if (ec || ::mkdtemp(buffer.data()) == nullptr) {
      const int e = ec ? ec.value() : errno;
      return immediate(
          std::unexpected(Error::io(platform::IoError::from_errno(e)).context("scratch dir for --dump-methods")));
    }
    scratch = fs::path(buffer);
    dirs.config = *scratch / "settings";
    dirs.cache = *scratch / "cache";
    dirs.logs = dirs.cache / "logs";
  } else {
    auto resolved = platform::ServiceDirs::resolve();
    if (!resolved) {
      return immediate(
          std::unexpected(Error::message("could not determine user directories for the current platform")));
    }
    dirs = *resolved;
  }

  if (line.install_autostart) {
    if (auto installed = platform::install_autostart(); !installed) {
      return immediate(std::unexpected(Error::message(installed.error().display()).context("install autostart entry")));
    }
    return immediate(0);
  }
  if (line.uninstall_autostart) {
    if (auto removed = platform::uninstall_autostart(); !removed) {
      return immediate(std::unexpected(Error::message(removed.error().display()).context("remove autostart entry")));
    }
    return immediate(0);
  }
  if (line.prepare_lifecycle) return run_prepare_lifecycle(*line.prepare_lifecycle);
  if (line.dump_methods) return run_manifest_mode(dirs, *scratch);
  return run_service_mode(dirs);
}

int service_main(int argc, char** argv) {
  // A client that goes away must not end the service with SIGPIPE; writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Before the worker threads take arenas of their own: a burst of large messages must not
  // leave megabytes of free memory behind in each of them.
  platform::os::limit_free_memory_kept();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::optional<Result<int>> outcome;
  try {
    runtime::Runtime runtime{{.poll_before_sleep = kLoopPollBeforeSleep, .poll_while = kLoopPollWhile}};
    auto ran = runtime.block_on(async_main(std::move(args)));
    runtime.shutdown();
    if (!ran) {
      outcome = std::unexpected(Error::message(ran.error().message()));
    } else {
      outcome = std::move(*ran);
    }
  } catch (const std::exception& e) {
    outcome = std::unexpected(Error::message(e.what()).context("build the asynchronous runtime"));
  }
  if (!*outcome) {
    const std::string report = "Error: " + outcome->error().report() + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return **outcome;
}

}  // namespace scrivanta::plexod
