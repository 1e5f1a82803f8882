// The offline-update coordinator and flow records: the start-up sweep, phases and progress
// events, anomalies, held and discarded cache files, and the release server's outcomes.

#include "scrivanta/update_orchestrator/drafting_offline/offline_updater.hpp"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "offline_fakes.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {
namespace {

namespace fs = std::filesystem;
using fakes::RecordingSink;
using fakes::ScriptedDevice;
using scrivanta::testing::LogCapture;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;

// Creating an updater also sweeps the cache folder, so files for the sweep test have to be in
// place before this is called. No timings are passed, which is why the fixed values can be checked
// on the result.
std::shared_ptr<OfflineUpdater> updater_at(const fs::path& cache, std::string host = "desk") {
  return OfflineUpdater::create(nullptr, nullptr, cache, std::move(host));
}

// The variable belongs to the whole process, so it is unset again at the end to keep the last
// case's value out of later tests.
TEST(OfflineUpdater, EachInstanceHasACacheFolderOfItsOwn) {
  struct Case {
    const char* instance;  // nullptr: unset
    const char* folder;
  };
  // Unset, empty and "default" share the plain folder. Other names are lowercased and lose
  // characters such as '/' and '.', so "a/../b" becomes "ab" and cannot lead out of the cache
  // folder.
  const Case cases[] = {{nullptr, "drafting-offline"},
                        {"", "drafting-offline"},
                        {"default", "drafting-offline"},
                        {"Work-2", "drafting-offline-work-2"},
                        {"a/../b", "drafting-offline-ab"}};
  for (const auto& c : cases) {
    if (c.instance)
      ::setenv("SCRIVANTA_PLEXO_INSTANCE", c.instance, 1);
    else
      ::unsetenv("SCRIVANTA_PLEXO_INSTANCE");
    EXPECT_EQ(offline_cache_dir("/home/u/.cache/scrivanta"), fs::path("/home/u/.cache/scrivanta") / c.folder)
        << (c.instance ? c.instance : "(unset)");
  }
  ::unsetenv("SCRIVANTA_PLEXO_INSTANCE");
}

TEST(OfflineUpdater, TheSweepRemovesOnlyOtherProcessesTemporaryFiles) {
  TempDir dir;
  const fs::path cache = dir.path() / "drafting-offline";
  const std::string me = std::to_string(::getpid());
  // Differs from this process's id only in the number, so a file can be told apart only by
  // comparing the whole id.
  const std::string other = std::to_string(::getpid() + 1);
  struct Entry {
    std::string name;
    bool removed;
  };
  // Two things decide: the ending (.writing or .downloading) and the part before it. A file with
  // such an ending stays only if that part is this process's id followed by a numeric sequence.
  // Four entries are marked as removed, the count expected in the log below.
  const std::vector<Entry> entries = {
      {"aa.tar." + other + "-3.writing", true},
      {"bb." + me + "-0.downloading", false},
      {"cc.txt", false},
      {"dd." + other + "-1.downloading", true},
      {"ee.abc-1.writing", true},         // no process id: not ours
      {"ff." + me + "-x.writing", true},  // no sequence number: not ours
      {"gg.writing.bak", false},
      {std::string(64, 'a'), false},
  };
  for (const auto& e : entries) write_file(cache / e.name, "x");
  // The name fits the pattern for removal, but it is a directory, and the sweep takes only files.
  // It needs the cache folder to exist, so it comes after the files are written.
  fs::create_directory(cache / ("folder." + other + "-1.writing"));
  // Starts before the updater is created, because the sweep logs during creation.
  LogCapture logs;
  auto updater = updater_at(cache);
  for (const auto& e : entries) EXPECT_EQ(!fs::exists(cache / e.name), e.removed) << e.name;
  EXPECT_TRUE(fs::exists(cache / ("folder." + other + "-1.writing")));
  const auto swept = logs.with_message("offline update: removed temp files an earlier run left");
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0].field("swept"), "4");
  EXPECT_EQ(swept[0].target, "scrivanta_update_orchestrator::drafting_offline");

  // Nothing to sweep, or no folder at all: no line.
  LogCapture quiet;
  // The first updater has already removed what could go. What remains, including this process's
  // own download and the folder, must not count as swept.
  updater_at(cache);
  updater_at(dir.path() / "absent");
  EXPECT_EQ(quiet.count("offline update: removed temp files an earlier run left"), 0u);
}

TEST(OfflineUpdater, FixedTimingsAndHostName) {
  TempDir dir;
  // An empty host name is replaced by a readable one; a given name is kept, as the "desk" check
  // shows.
  auto updater = updater_at(dir.path(), "");
  EXPECT_EQ(updater->host_name, "this computer");
  EXPECT_EQ(updater->server_wait_cap, std::chrono::seconds(120));
  EXPECT_EQ(updater->progress_interval, std::chrono::milliseconds(250));
  EXPECT_EQ(updater->verify_deadline, std::chrono::seconds(1200));
  EXPECT_EQ(updater_at(dir.path(), "desk")->host_name, "desk");
  // One key gives the same gate each time, and another key gives a different one, so downloads
  // under different keys do not share a gate.
  EXPECT_EQ(updater->download_gate("a"), updater->download_gate("a"));
  EXPECT_NE(updater->download_gate("a"), updater->download_gate("b"));
}

TEST(OfflineFlow, PhasesLogOnChangeAndAlwaysEmit) {
  TempDir dir;
  auto updater = updater_at(dir.path());
  ScriptedDevice device("usb:X");
  RecordingSink sink;
  OfflineFlow flow(updater, device, sink);
  flow.from_version = "1.0";
  flow.to_version = "2.0";
  LogCapture logs;
  // A new flow is already in Preparing, so this is no change and writes no log line. It still
  // sends an event, which is why two events are expected below.
  set_phase(flow, Phase::Preparing, 0, 0, std::nullopt);
  EXPECT_EQ(logs.count("offline update phase"), 0u);
  set_phase(flow, Phase::Downloading, 5, 10, OfflineUpdateError::ServerBusy);
  const auto changed = logs.with_message("offline update phase");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].level, platform::LogLevel::Debug);
  EXPECT_EQ(changed[0].field("from"), "Preparing");
  EXPECT_EQ(changed[0].field("to"), "Downloading");
  EXPECT_EQ(changed[0].field("reason"), "ServerBusy");
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  // The flow has had no device status, so the state is kNoDeviceState. The last field, the needed
  // size, stays empty because the reason is not NoSpace.
  EXPECT_EQ(events[1], (ProgressRecord{"usb:X", "1.0", "2.0", Phase::Downloading, 5, 10, kNoDeviceState,
                                       OfflineUpdateError::ServerBusy, std::nullopt}));
  EXPECT_EQ(flow.phase, Phase::Downloading);
  // Two spellings of a phase: snake case for the API and the enumerator's own spelling for the
  // log.
  EXPECT_EQ(api_text(Phase::AwaitingConfirmation), "awaiting_confirmation");
  EXPECT_EQ(log_name(Phase::UpToDate), "UpToDate");
}

TEST(OfflineFlow, ProgressClampsAndNeededBytes) {
  TempDir dir;
  ScriptedDevice device;
  RecordingSink sink;
  OfflineFlow flow(updater_at(dir.path()), device, sink);
  // The needed size is reported only if this flag is set and the reason is NoSpace. The two later
  // snapshots each take away one of these conditions.
  flow.needed_known = true;
  flow.needed_bytes = 1ull << 40;
  // All three values exceed 32 bits and must stop at 4294967295. Plain narrowing would wrap
  // instead: 2^33 would become 0, and 5000000000 would become 705032704.
  const auto big = progress_snapshot(flow, Phase::Sending, 1ull << 33, 5000000000ull, OfflineUpdateError::NoSpace);
  EXPECT_EQ(big.bytes_done, 4294967295u);
  EXPECT_EQ(big.bytes_total, 4294967295u);
  EXPECT_EQ(big.needed_bytes, 4294967295u);
  EXPECT_EQ(progress_snapshot(flow, Phase::Sending, 1, 2, OfflineUpdateError::Busy).needed_bytes, std::nullopt);
  flow.needed_known = false;
  EXPECT_EQ(progress_snapshot(flow, Phase::Sending, 1, 2, OfflineUpdateError::NoSpace).needed_bytes, std::nullopt);
  EXPECT_TRUE(sink.events().empty());  // a snapshot is not sent
}

TEST(OfflineFlow, AnomaliesAreLoggedAndForwarded) {
  TempDir dir;
  ScriptedDevice device;
  RecordingSink sink;
  OfflineFlow flow(updater_at(dir.path()), device, sink);
  LogCapture logs;
  anomaly(flow, OfflineUpdateError::ServerRefused, "archive grant is missing a planned file");
  const auto warned = logs.with_message("offline update anomaly");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, platform::LogLevel::Warn);
  // This line writes the reason in snake case, while the phase line writes "ServerBusy" in the
  // enumerator's spelling. Searches in the logs have to allow for both.
  EXPECT_EQ(warned[0].field("reason"), "server_refused");
  EXPECT_EQ(warned[0].field("detail"), "archive grant is missing a planned file");
  ASSERT_EQ(sink.anomalies().size(), 1u);
  EXPECT_EQ(sink.anomalies()[0].first, OfflineUpdateError::ServerRefused);
}

TEST(OfflineFlow, HeldFilesSurviveADiscardUntilTheOtherFlowEnds) {
  TempDir dir;
  auto updater = updater_at(dir.path());
  ScriptedDevice a("a"), b("b");
  RecordingSink sink;
  const fs::path file = dir.path() / "shared";
  write_file(file, "x");
  // Held by pointer so that this flow can be ended in the middle of the test while the second one
  // lives on.
  auto first = std::make_unique<OfflineFlow>(updater, a, sink);
  OfflineFlow second(updater, b, sink);
  hold_path(*first, file);
  // A flow holds a path at most once, so the count tells how many flows use the file and not how
  // often it was asked for.
  hold_path(*first, file);  // once per flow
  hold_path(second, dir.path() / "." / "shared");
  // Paths compare component by component: "./" makes another entry.
  EXPECT_EQ(updater->held_paths->count(file), 1u);
  EXPECT_EQ(updater->held_paths->count(dir.path() / "." / "shared"), 1u);
  hold_path(second, file);
  EXPECT_EQ(updater->held_paths->count(file), 2u);
  LogCapture logs;
  // The call names no flow, so it can go only by the count: two holders mean that someone else
  // still needs the file, and it is kept.
  discard_file(*updater, file);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(logs.count("offline update: a damaged bundle's file is in use by another flow; kept"), 1u);
  // Copied out first, because the flow is destroyed on the next line and the flag must still be
  // readable afterwards.
  const auto ended = first->ended;
  first.reset();
  EXPECT_TRUE(ended->load());
  // Ending a flow gives back its hold, which leaves only that of the second flow.
  EXPECT_EQ(updater->held_paths->count(file), 1u);
  // One hold does not stop the removal, since a flow that discards a bundle may be holding it
  // itself.
  discard_file(*updater, file);
  EXPECT_FALSE(fs::exists(file));
}

TEST(OfflineUpdater, ServerOutcomes) {
  TempDir dir;
  auto updater = updater_at(dir.path());
  // No entry at all differs from an entry with nothing to report: after clear_server_flags the
  // verdict is {false, nullopt}, not empty.
  EXPECT_EQ(updater->server_verdict("d"), std::nullopt);
  updater->note_run_outcome("d", OfflineUpdateError::ServerBusy);
  EXPECT_EQ(updater->server_verdict("d"), (ServerVerdict{false, OfflineUpdateError::ServerBusy}));
  // The new outcome replaces the old verdict as a whole: ServerBusy is gone once the flag is set
  // without a reason.
  updater->note_server_outcome("d", std::nullopt, true);
  EXPECT_EQ(updater->server_verdict("d"), (ServerVerdict{true, std::nullopt}));
  updater->clear_server_flags("d");
  EXPECT_EQ(updater->server_verdict("d"), (ServerVerdict{false, std::nullopt}));
  updater->note_run_outcome("d", OfflineUpdateError::HostInternal);  // not the server's doing
  EXPECT_EQ(updater->server_verdict("d"), (ServerVerdict{false, std::nullopt}));
  // A lost device says nothing about the server, so the call is ignored entirely, including its
  // true flag, and no entry is made.
  updater->note_server_outcome("e", OfflineUpdateError::DeviceDisconnected, true);
  EXPECT_EQ(updater->server_verdict("e"), std::nullopt);
  updater->note_server_outcome("e", OfflineUpdateError::OffersDisabled, false);
  EXPECT_EQ(updater->server_verdict("e"), (ServerVerdict{false, OfflineUpdateError::OffersDisabled}));
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::drafting_offline
