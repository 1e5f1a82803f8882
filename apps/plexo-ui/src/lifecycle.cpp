/*
 * Asks the background service to make way before a restart or repair, and notes the phases on
 * disk. Both commands first await prepare_daemon_for_lifecycle, which sends the request over IPC
 * and then polls the unit until it is inactive. An empty optional from it means go on, while a
 * text is the reason to stop and becomes the command's error. After that the blocking supervision
 * work runs on the runtime's pool, and its result travels back through a holder that answers the
 * caller once. The status writers replace one last-status file and extend a capped history file
 * under a process-wide lock.
 */
#include "scrivanta/plexo_ui/lifecycle.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <vector>

#include "scrivanta/ipc_client/client.hpp"
#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::plexo_ui {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = protocol::json;
using platform::LogLevel;

namespace {
constexpr std::string_view kTarget = "plexo_ui_lib";
// Covers discovery's aftermath as a whole: connecting and the call share these four seconds.
constexpr auto kAskLimit = std::chrono::seconds(4);
// Twenty checks with a 250 ms pause after each give an accepted stop about five seconds, plus the
// time the checks take.
constexpr int kStopChecks = 20;
constexpr auto kStopPause = std::chrono::milliseconds(250);

// The result goes into the JSON templates verbatim, so an absent detail becomes a bare null while
// an empty one becomes a quoted empty string.
std::string detail_json(const std::optional<std::string>& detail) {
  if (!detail) return "null";
  std::string out;
  json::append_quoted(out, *detail);
  return out;
}

std::string json_string(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// Readers and writers of the two files take turns within this process.
std::mutex& status_files_lock() {
  // A function-local static is built on first use, and C++ makes that initialisation thread-safe.
  static std::mutex lock;
  return lock;
}

std::string read_text_or_empty(const fs::path& path) {
  // A missing file, or a folder at the path, counts as empty.
  return platform::read_whole_file(path).value_or(std::string());
}

// The lines of a text as a line reader sees them: split at line feeds, no empty last line after a
// final line feed, one carriage return removed from the end of each.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb" gives "a" and "b"; "a\n\n"
  // gives "a" and an empty line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// A blocking call on the runtime's pool; an exception it throws becomes the text after `prefix`.
// The callers keep the function and the prefix in named locals: GCC 12 destroys temporaries with
// destructors that sit in a co_await expression twice.
template <class R>
asio::awaitable<std::expected<R, std::string>> on_blocking_pool(const std::function<R()>& function,
                                                                const std::string& prefix) {
  // Both live outside the try so the answer is given after it. The optional spares R a default
  // constructor.
  std::optional<R> result;
  std::string failure;
  try {
    // The pool gets a copy to consume, because `function` is only borrowed from the caller.
    std::function<R()> job = function;
    result.emplace(co_await runtime::spawn_blocking(std::move(job)));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // R may itself be an expected. An error the job returns, rather than throws, arrives here as a
  // result, and the caller has to unwrap it separately.
  if (result) co_return std::move(*result);
  co_return std::unexpected(prefix + failure);
}
}  // namespace

// Doubled braces are fmt's escape for literal ones. Each text goes in already quoted, so the
// template puts no quotes around the values.
std::string lifecycle_status_text(const LifecycleStatusRecord& r) {
  return fmt::format("{{\n  \"operation\": {},\n  \"phase\": {},\n  \"detail\": {},\n  \"unixTimestamp\": {}\n}}",
                     json_string(protocol::name_of(r.operation)), json_string(r.phase), detail_json(r.detail),
                     r.unix_timestamp);
}

// Has to stay on one line, since the history is trimmed by counting lines; a line feed inside the
// detail must therefore come out of the quoting escaped.
std::string lifecycle_history_line(const LifecycleStatusRecord& r) {
  return fmt::format("{{\"operation\":{},\"phase\":{},\"detail\":{},\"unixTimestamp\":{}}}",
                     json_string(protocol::name_of(r.operation)), json_string(r.phase), detail_json(r.detail),
                     r.unix_timestamp);
}

// `old_text` must be empty or end with a line feed, or the new record would join its last line.
// Trimming starts only once the maximum is passed and then cuts down to the kept count: with
// limits of 4 and 2, a fifth line would leave just the fourth and fifth.
std::string append_history_line(std::string_view old_text, std::string_view line) {
  std::string text(old_text);
  text.append(line);
  text.push_back('\n');
  auto lines = lines_of(text);
  if (lines.size() <= kLifecycleHistoryMaxLines) return text;
  std::string kept;
  // The index is unsigned. It cannot wrap as long as the kept count is no larger than the maximum,
  // which lines.size() exceeds here.
  for (std::size_t i = lines.size() - kLifecycleHistoryKeptLines; i < lines.size(); ++i) {
    kept.append(lines[i]);
    kept.push_back('\n');
  }
  return kept;
}

// The lock spans the read, the append and the write of the history, so two threads recording at
// once cannot drop each other's line. Nothing is reported back: status records must not hold up
// the operation they describe.
void record_lifecycle_status_in(const fs::path& folder, const LifecycleStatusRecord& record) {
  std::lock_guard lock(status_files_lock());
  // Private like the settings beside them, whatever the umask. A failure shows in the writes
  // below, which are ignored too.
  (void)platform::create_missing_private_folders(folder);
  (void)platform::write_atomically(folder / std::string(kLastLifecycleStatusFile), lifecycle_status_text(record),
                                   platform::FileVisibility::Private);
  // The whole file is read, extended and replaced, which the line cap keeps cheap.
  const fs::path history = folder / std::string(kLifecycleHistoryFile);
  (void)platform::write_atomically(history,
                                   append_history_line(read_text_or_empty(history), lifecycle_history_line(record)),
                                   platform::FileVisibility::Private);
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void record_lifecycle_status(LifecycleOperation operation, std::string_view phase, std::optional<std::string> detail) {
  auto dirs = platform::ServiceDirs::resolve();
  // Without a resolved config folder there is nowhere to write, so the record is dropped silently.
  if (!dirs) return;
  record_lifecycle_status_in(
      dirs->config, LifecycleStatusRecord{operation, std::string(phase), std::move(detail), unix_seconds_now()});
}

const json::Type& json_type(json::TypeTag<PrepareForLifecycleResponse>) {
  // Built once, on first use. activeOfflineUpdates is the one field marked json::defaulted.
  static const json::RecordType type =
      json::record<PrepareForLifecycleResponse>("PrepareForLifecycleResponse")
          .field("accepted", &PrepareForLifecycleResponse::accepted)
          .field("activeFirmwareInstalls", &PrepareForLifecycleResponse::activeFirmwareInstalls)
          .field("activeOfflineUpdates", &PrepareForLifecycleResponse::activeOfflineUpdates, json::defaulted);
  return type;
}

// The first wording is for offline updates alone: 0 and 2 speak of an update being sent to 2,
// while 1 and 2 speak of a firmware update on 3 devices.
std::string refusal_text(std::uint32_t firmware, std::uint32_t offline) {
  if (firmware == 0 && offline > 0)
    return fmt::format("An update is being sent to {} rezirivuza(s). Wait for it to finish before continuing.",
                       offline);
  // Widened before adding, since two 32-bit counts can exceed 32 bits.
  const std::uint64_t devices = std::uint64_t{firmware} + offline;
  return fmt::format("A firmware update is in progress on {} device(s). Wait for it to finish before continuing.",
                     devices);
}

std::string coordination_failed_text(std::string_view error) {
  return fmt::format(
      "Plexo couldn't safely coordinate with its running background service: {}. Try again; if this persists, "
      "restart your computer.",
      error);
}

// Drops the reason for a failed discovery; prepare_daemon_for_lifecycle takes an empty result to
// mean that no service is running.
std::optional<ipc_client::ClientEndpoints> LifecycleCoordination::default_discovery() {
  auto endpoints = ipc_client::discover_endpoints();
  if (!endpoints) return std::nullopt;
  return std::move(*endpoints);
}

// Answers whether the unit is active, or a text when that could not be found out. The synchronous
// check runs on the blocking pool so that it does not hold up the event loop.
asio::awaitable<std::expected<bool, std::string>> LifecycleCoordination::daemon_health_check() const {
  constexpr std::string_view kPrefix = "background-service health check failed: ";
  const std::function<std::expected<bool, platform::AutostartError>()> check = unit_active;
  const std::string prefix(kPrefix);
  SCRIVANTA_CO_TRY(auto active, co_await on_blocking_pool(check, prefix));
  // The line above deals with a check that threw; this one with a check that returned an error.
  // Both texts carry the same prefix.
  if (!active) co_return std::unexpected(std::string(kPrefix) + active.error().display());
  co_return *active;
}

namespace {
// Connecting and the one call; every failure as its display text.
asio::awaitable<std::expected<PrepareForLifecycleResponse, std::string>> ask_service(
    ipc_client::ClientEndpoints endpoints, LifecycleOperation operation, runtime::Clock* clock) {
  // The endpoints are taken by value, so they live in the coroutine's frame. The clock is a plain
  // pointer and must outlive the call.
  auto client = co_await ipc_client::connect(std::move(endpoints), {.clock = clock});
  if (!client) co_return std::unexpected(client.error().display());
  // Named values, not literals, inside the co_await: GCC 12 mishandles a literal there.
  std::string method = "system.prepareForLifecycle";
  json::Value params = json::Value::object({{"operation", protocol::name_of(operation)}});
  auto answer = co_await client->call<PrepareForLifecycleResponse>(std::move(method), params);
  if (!answer) co_return std::unexpected(answer.error().display());
  co_return *answer;
}

// Works on display text because ask_service has already flattened the error. -32601 is JSON-RPC's
// code for an unknown method; the wording is the second chance when the code is not in the text,
// in any ASCII letter case.
bool names_missing_method(std::string_view error) {
  if (error.find("-32601") != std::string_view::npos) return true;
  std::string lower(error);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("method not found") != std::string::npos;
}

// After silence or an error: an active unit gets `phase` recorded and `text` answered; a stopped
// one lets the caller go on.
asio::awaitable<std::optional<std::string>> after_silence_or_error(const LifecycleCoordination& c,
                                                                   LifecycleOperation op, std::string_view phase,
                                                                   std::optional<std::string> detail,
                                                                   std::string text) {
  auto active = co_await c.daemon_health_check();
  // Not knowing whether the unit runs also stops the caller: the check's error becomes the answer,
  // and no phase is recorded.
  if (!active) co_return active.error();
  if (*active) {
    c.record(op, phase, std::move(detail));
    co_return text;
  }
  // The detail is left out here, since a stopped service makes the earlier failure irrelevant.
  c.record(op, lifecycle_phase::stopped, std::nullopt);
  co_return std::nullopt;
}
}  // namespace

// Returns nothing when the caller may go on, otherwise the text to show. Going on does not prove
// that the service has stopped: it also happens when the service lacks the method, or is still
// active after the last check.
asio::awaitable<std::optional<std::string>> LifecycleCoordination::prepare_daemon_for_lifecycle(
    LifecycleOperation op) const {
  using namespace lifecycle_phase;
  record(op, preparing, std::nullopt);
  // An unset `discover` counts the same as finding no endpoints.
  auto endpoints = discover ? discover() : std::nullopt;
  if (!endpoints) {
    record(op, already_stopped, std::nullopt);
    co_return std::nullopt;
  }

  // Two layers come back: the outer one is empty when the time ran out, the inner one holds either
  // the answer or the text of an IPC error.
  auto asked = co_await runtime::timeout(*clock, kAskLimit, ask_service(std::move(*endpoints), op, clock));
  if (!asked) {
    platform::log_event(LogLevel::Warn, kTarget, "the background service did not answer the lifecycle request in time",
                        {{"operation", protocol::name_of(op)}});
    co_return co_await after_silence_or_error(*this, op, timed_out, std::nullopt, std::string(kTimedOutText));
  }
  if (!*asked) {
    const std::string error = asked->error();
    // This must be tested before the general error path, which would block the operation while the
    // unit is active. A service without the method cannot be asked, so the caller goes on at once.
    if (names_missing_method(error)) {
      record(op, predates_api, error);
      co_return std::nullopt;
    }
    platform::log_event(LogLevel::Warn, kTarget, "lifecycle coordination with the background service failed",
                        {{"operation", protocol::name_of(op)}, {"error", error}});
    co_return co_await after_silence_or_error(*this, op, failed, error, coordination_failed_text(error));
  }
  // Refers into `asked`, which lives in the coroutine's frame and so survives the awaits below.
  const PrepareForLifecycleResponse& answer = **asked;
  if (!answer.accepted) {
    record(op, refused,
           fmt::format("{} active firmware install(s), {} offline update(s)", answer.activeFirmwareInstalls,
                       answer.activeOfflineUpdates));
    co_return refusal_text(answer.activeFirmwareInstalls, answer.activeOfflineUpdates);
  }
  // Acceptance only promises a stop, so the unit is polled until it is inactive. A failed check
  // ends the wait with its error.
  for (int check = 1; check <= kStopChecks; ++check) {
    auto active = co_await daemon_health_check();
    if (!active) co_return active.error();
    if (!*active) {
      record(op, stopped, std::nullopt);
      co_return std::nullopt;
    }
    co_await runtime::sleep_for(*clock, kStopPause);
  }
  // Still active after the last pause. The service had accepted, so the operation goes on and the
  // phase alone tells the difference.
  record(op, grace_elapsed, std::nullopt);
  co_return std::nullopt;
}

asio::awaitable<CommandAnswer> LifecycleCommands::restart_daemon(bool firmware_update_in_flight) const {
  // Tested first, so a refusal here neither contacts the service nor records a phase.
  if (firmware_update_in_flight) co_return std::unexpected(std::string(kRestartInFlightText));
  // No co_await inside an if's condition: GCC 12 then destroys later locals twice.
  const auto refusal = co_await coordination.prepare_daemon_for_lifecycle(LifecycleOperation::restart);
  if (refusal) co_return std::unexpected(*refusal);
  // The job owns a copy of `supervision`, so it does not reach back into this object from the pool
  // thread.
  const std::function<std::expected<void, std::string>()> work = [work = supervision] {
    return work.restart_daemon_and_wait();
  };
  const std::string prefix = "restart task failed: ";
  // Two errors are unwrapped in turn: first a job that threw, then the error the restart itself
  // returned.
  SCRIVANTA_CO_TRY(auto restarted, co_await on_blocking_pool(work, prefix));
  SCRIVANTA_CO_TRY_VOID(std::move(restarted));
  co_return json::Value(nullptr);
}

asio::awaitable<CommandAnswer> LifecycleCommands::repair_daemon(bool firmware_update_in_flight) const {
  if (firmware_update_in_flight) co_return std::unexpected(std::string(kRepairInFlightText));
  // No co_await inside an if's condition: GCC 12 then destroys later locals twice.
  const auto refusal = co_await coordination.prepare_daemon_for_lifecycle(LifecycleOperation::repair);
  if (refusal) co_return std::unexpected(*refusal);
  const std::function<RepairOutcome()> work = [work = supervision] { return work.supervise_daemon_task(); };
  const std::string prefix = "repair task failed: ";
  SCRIVANTA_CO_TRY(auto repaired, co_await on_blocking_pool(work, prefix));
  // The repair's outcome is sent as data whatever it says; apart from the refusals above, only a
  // job that threw becomes an error.
  co_return to_json(repaired);
}

namespace {
// Answers the call once, also when the task is dropped unfinished (the runtime shutting down).
struct ReplyOnce {
  CommandReply reply;
  bool answered = false;
  explicit ReplyOnce(CommandReply r) : reply(std::move(r)) {}
  // A copy would carry its own `answered` flag and could reply a second time.
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  void answer(CommandAnswer a) {
    if (answered) return;
    // Set before the call, so a reply that leads back here finds the answer already given.
    answered = true;
    reply(std::move(a));
  }
  // Runs when the last owner lets go, which for a dropped task is the destruction of its coroutine
  // frame.
  ~ReplyOnce() {
    if (!answered) reply(std::unexpected(std::string("the application is shutting down")));
  }
};

using Work = asio::awaitable<CommandAnswer> (LifecycleCommands::*)(bool) const;

// One body serves both commands, told apart by the member pointer. The closure shares ownership of
// `commands`, and the spawned task holds its own share.
CommandBody lifecycle_body(std::shared_ptr<const LifecycleCommands> commands, Work work) {
  return [commands, work](const CommandArgs& args, CommandReply reply) {
    // Read before the task starts, because `args` is a reference that the task may outlive.
    auto in_flight = args.boolean("firmwareUpdateInFlight");
    if (!in_flight) return reply(std::unexpected(in_flight.error()));
    runtime::Runtime* rt = commands->runtime ? commands->runtime() : nullptr;
    if (!rt) return reply(std::unexpected(std::string("the application's task runtime is not running")));
    // `reply` is moved away here, so from this point on answers go through `once`. The early
    // returns above still use it directly.
    auto once = std::make_shared<ReplyOnce>(std::move(reply));
    // The lambda captures nothing and takes everything as parameters: a coroutine copies its
    // parameters into its frame, while captures would die with the temporary closure at the end of
    // this statement.
    runtime::spawn(*rt,
                   [](std::shared_ptr<const LifecycleCommands> c, Work w, bool flag,
                      std::shared_ptr<ReplyOnce> out) -> asio::awaitable<void> {
                     out->answer(co_await ((*c).*w)(flag));
                   }(commands, work, *in_flight, std::move(once)))
        .detach();
  };
}
}  // namespace

void register_lifecycle_commands(CommandHandler& handler, std::shared_ptr<const LifecycleCommands> commands) {
  handler.set_body("restart_daemon", CommandKind::asynchronous,
                   lifecycle_body(commands, &LifecycleCommands::restart_daemon));
  handler.set_body("repair_daemon", CommandKind::asynchronous,
                   lifecycle_body(commands, &LifecycleCommands::repair_daemon));
}

}  // namespace scrivanta::plexo_ui
