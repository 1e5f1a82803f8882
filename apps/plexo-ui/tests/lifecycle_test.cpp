// Lifecycle coordination: the two status files, the coordination against a scripted peer on a
// Unix socket (refusals, -32601, errors, a hang, a service that never stops) with a systemctl
// whose unit is that peer's process, and restart_daemon and repair_daemon against the real
// service, which the systemctl stand-in starts and which stops itself after accepting.

#include "scrivanta/plexo_ui/lifecycle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <mutex>
#include <thread>

#include "scrivanta/ipc_client/endpoints.hpp"
#include "scrivanta/platform/stores/discovery.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/dbusmock.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::plexo_ui {
namespace {

namespace fs = std::filesystem;
namespace json = protocol::json;
using namespace std::chrono_literals;
using testing::eventually;
using testing::file_text;
using testing::write_file;

// One fixed time for the records the tests build. The fixture's recorder and line_of both stamp
// with it, so a whole history line can be compared as text.
constexpr std::uint64_t kStamp = 1700000000;

// Splits at line feeds only. A text that ends in a line feed gives no empty last element, an empty
// text gives no elements, an empty line in the middle stays as an empty string, and a carriage
// return stays part of its line. Counts such as "fifty lines" in the tests rely on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // An unended last line still counts: the end moves to the end of the text, and the start then
    // lands one past it, which ends the loop.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Both ends are included and each line is ended, so numbered(52, 100) is 49 lines, and a range
// that runs backwards is an empty text.
std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// One record has two texts: the indented one for the latest status and the single-line one for the
// history. Both have the same member order and neither ends in a line feed.
TEST(LifecycleStatusFiles, TextsOfOneRecord) {
  struct Case {
    LifecycleStatusRecord record;
    std::string pretty;
    std::string line;
  };
  // The rows cover a detail, an absent detail (written as null, not left out), quotes and a line
  // break inside the detail, and the largest 64-bit time, which must come out digit for digit and
  // so cannot pass through a floating-point number.
  const Case cases[] = {
      {{LifecycleOperation::restart, "refused", "1 active firmware install(s), 0 offline update(s)", kStamp},
       "{\n  \"operation\": \"restart\",\n  \"phase\": \"refused\",\n  \"detail\": \"1 active firmware install(s), 0 "
       "offline update(s)\",\n  \"unixTimestamp\": 1700000000\n}",
       R"j({"operation":"restart","phase":"refused","detail":"1 active firmware install(s), 0 offline update(s)","unixTimestamp":1700000000})j"},
      {{LifecycleOperation::update, "preparing", std::nullopt, 0},
       "{\n  \"operation\": \"update\",\n  \"phase\": \"preparing\",\n  \"detail\": null,\n  \"unixTimestamp\": 0\n}",
       R"({"operation":"update","phase":"preparing","detail":null,"unixTimestamp":0})"},
      {{LifecycleOperation::repair, "coordination-failed", "said \"no\"\nthen left", 42},
       "{\n  \"operation\": \"repair\",\n  \"phase\": \"coordination-failed\",\n  \"detail\": \"said \\\"no\\\"\\nthen "
       "left\",\n  \"unixTimestamp\": 42\n}",
       R"({"operation":"repair","phase":"coordination-failed","detail":"said \"no\"\nthen left","unixTimestamp":42})"},
      {{LifecycleOperation::uninstall, "daemon-stopped", std::nullopt, 18446744073709551615u},
       "{\n  \"operation\": \"uninstall\",\n  \"phase\": \"daemon-stopped\",\n  \"detail\": null,\n  "
       "\"unixTimestamp\": "
       "18446744073709551615\n}",
       R"({"operation":"uninstall","phase":"daemon-stopped","detail":null,"unixTimestamp":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(lifecycle_status_text(c.record), c.pretty);
    // The line break in the repair row's detail must stay escaped here. A raw one would split the
    // record over two lines of the history.
    EXPECT_EQ(lifecycle_history_line(c.record), c.line);
    // Both are JSON that reads back.
    EXPECT_TRUE(json::parse(c.pretty));
    EXPECT_TRUE(json::parse(c.line));
  }
}

// The limit is applied after the new line is added. 99 old lines plus one make 100 and all stay;
// 100 plus one make 101, which is over the limit, and only the last fifty remain.
TEST(LifecycleStatusFiles, HistoryKeepsAtMostOneHundredLines) {
  struct Case {
    std::string name;
    std::string old_text;
    std::string after;
  };
  const Case cases[] = {
      {"empty", "", "new\n"},
      {"appended as read", "line 1\n", "line 1\nnew\n"},
      {"no separator after an unended line", "line 1", "line 1new\n"},
      {"ninety-nine become one hundred", numbered(1, 99), numbered(1, 99) + "new\n"},
      {"one hundred and one keep the last fifty", numbered(1, 100), numbered(52, 100) + "new\n"},
      {"carriage returns go with the cut", "a\r\n" + numbered(2, 100), numbered(52, 100) + "new\n"},
      {"carriage returns stay below the limit", "a\r\nb\r\n", "a\r\nb\r\nnew\n"},
      {"a long old file", numbered(1, 400), numbered(352, 400) + "new\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(append_history_line(c.old_text, "new"), c.after);
  }
  // The cut keeps the carriage return of no line, since each kept line is ended anew.
  std::string crlf;
  // One hundred lines with carriage returns, so that the added line makes 101 and forces the cut.
  // With 99 the old text would be kept as it is, carriage returns included.
  for (int i = 1; i <= 100; ++i) crlf += "l" + std::to_string(i) + "\r\n";
  auto cut = append_history_line(crlf, "new");
  EXPECT_EQ(lines(cut).size(), 50u);
  EXPECT_EQ(cut.find('\r'), std::string::npos);
}

// Recording creates the folder with its missing parents, replaces the latest-status file and
// extends the history. It reports nothing to its caller, so a failure shows only in what is on
// disk.
TEST(LifecycleStatusFiles, RecordingWritesBothFilesAndSwallowsFailures) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "not/yet/there";
  // Two records in a row tell the files apart: the first must survive in the history only, while
  // the second is in both.
  record_lifecycle_status_in(folder, {LifecycleOperation::restart, "preparing", std::nullopt, kStamp});
  record_lifecycle_status_in(folder, {LifecycleOperation::restart, "daemon-already-stopped", std::nullopt, kStamp + 1});
  EXPECT_EQ(file_text(folder / "last-lifecycle-status.json"),
            "{\n  \"operation\": \"restart\",\n  \"phase\": \"daemon-already-stopped\",\n  \"detail\": null,\n  "
            "\"unixTimestamp\": 1700000001\n}");
  EXPECT_EQ(file_text(folder / "lifecycle-history.jsonl"),
            "{\"operation\":\"restart\",\"phase\":\"preparing\",\"detail\":null,\"unixTimestamp\":1700000000}\n"
            "{\"operation\":\"restart\",\"phase\":\"daemon-already-stopped\",\"detail\":null,\"unixTimestamp\":"
            "1700000001}\n");

  // One hundred lines on disk and a new record: the last fifty remain, the new one last.
  write_file(folder / "lifecycle-history.jsonl", numbered(1, 100));
  record_lifecycle_status_in(folder, {LifecycleOperation::repair, "refused", "x", kStamp});
  auto kept = lines(file_text(folder / "lifecycle-history.jsonl"));
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front(), "line 52");
  EXPECT_EQ(kept.back(), R"({"operation":"repair","phase":"refused","detail":"x","unixTimestamp":1700000000})");

  // A folder that cannot be made: nothing is written, nothing fails.
  write_file(dir.path() / "a-file", "x");
  // The parent is a regular file, so no directory can be created below it. The call must return
  // normally and leave that file's content alone.
  record_lifecycle_status_in(dir.path() / "a-file/sub", {LifecycleOperation::restart, "preparing", std::nullopt, 1});
  EXPECT_EQ(file_text(dir.path() / "a-file"), "x");
  // A folder where the history file should be: the latest record is still written.
  fs::create_directories(dir.path() / "odd/lifecycle-history.jsonl");
  // The two writes are independent: a history path that cannot be read or written as a file must
  // not keep the latest record from being written.
  record_lifecycle_status_in(dir.path() / "odd", {LifecycleOperation::restart, "preparing", std::nullopt, 1});
  EXPECT_NE(file_text(dir.path() / "odd/last-lifecycle-status.json").find("\"preparing\""), std::string::npos);
}

// The variant without a folder finds the settings folder and takes the time itself, so this test
// needs a home of its own and cannot compare the time with a fixed value.
TEST(LifecycleStatusFiles, RecordingUsesTheSettingsFolderAndTheSystemClock) {
  testing::TempHome home;
  // Readings taken before and after the call bracket the stamp. All three are whole seconds, so
  // equality with either end is allowed.
  const auto before = unix_seconds_now();
  record_lifecycle_status(LifecycleOperation::update, "installing", "to 1.0.2");
  const auto after = unix_seconds_now();
  auto dirs = platform::ServiceDirs::resolve();
  ASSERT_TRUE(dirs);
  auto record = json::parse(file_text(dirs->config / "last-lifecycle-status.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["operation"], json::Value("update"));
  EXPECT_EQ((*record)["phase"], json::Value("installing"));
  EXPECT_EQ((*record)["detail"], json::Value("to 1.0.2"));
  auto stamp = (*record)["unixTimestamp"].as_u64();
  ASSERT_TRUE(stamp);
  EXPECT_GE(*stamp, before);
  EXPECT_LE(*stamp, after);
  EXPECT_EQ(lines(file_text(dirs->config / "lifecycle-history.jsonl")).size(), 1u);
}

// The wording depends on the two counts. Only zero firmware installs together with at least one
// offline update gives the offline text; any other pair gives the firmware text with the sum of
// both, so 1 and 2 name 3 devices.
TEST(LifecycleTexts, RefusalNamesTheWorkInProgress) {
  struct Case {
    std::uint32_t firmware, offline;
    std::string text;
  };
  // The last row needs a 64-bit sum: 4294967295 twice is 8589934590, while 32-bit addition would
  // wrap to 4294967294. The row with two zeros shows that the firmware wording is also the
  // fallback.
  const Case cases[] = {
      {0, 2, "An update is being sent to 2 rezirivuza(s). Wait for it to finish before continuing."},
      {1, 2, "A firmware update is in progress on 3 device(s). Wait for it to finish before continuing."},
      {1, 0, "A firmware update is in progress on 1 device(s). Wait for it to finish before continuing."},
      {0, 0, "A firmware update is in progress on 0 device(s). Wait for it to finish before continuing."},
      {4294967295u, 4294967295u,
       "A firmware update is in progress on 8589934590 device(s). Wait for it to finish before continuing."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_text(c.firmware, c.offline), c.text);
  EXPECT_EQ(coordination_failed_text("io: broken pipe"),
            "Plexo couldn't safely coordinate with its running background service: io: broken pipe. Try again; if "
            "this persists, restart your computer.");
}

// A systemctl whose unit is a process of the test's choosing, a home of its own and the records
// written with a fixed time into the settings folder.
class LifecycleFixture : public ::testing::Test {
 protected:
  // Derived fixtures call this first and then change or copy the coordination, since the recorder
  // and the discovery are only put in place here.
  void SetUp() override {
    stub = home.root() / "stub";
    fs::create_directories(stub / "bin");
    // The script is copied under the name systemctl into a folder of this test, so a test can take
    // away its execute permission without touching the source file.
    fs::copy_file(fs::path(SCRIVANTA_TEST_SOURCE_DIR) / "service_systemctl_stub.sh", stub / "bin/systemctl");
    ::chmod((stub / "bin/systemctl").c_str(), 0755);
    home.set_env("SYSTEMCTL_STUB", stub.string());
    home.set_env("PATH", (stub / "bin").string());
    // Both variables are removed so that values from the environment the tests run in do not reach
    // the code under test.
    home.set_env("APPIMAGE", std::nullopt);
    home.set_env("APPDIR", std::nullopt);
    fs::create_directories(home.home());
    // Writes through the real file code but into the test's folder and with the fixed time. It
    // holds a pointer to the fixture, as does the discovery below, so copies of the coordination
    // must not be used after the fixture is gone.
    coordination.record = [this](LifecycleOperation op, std::string_view phase, std::optional<std::string> detail) {
      record_lifecycle_status_in(status_folder(), {op, std::string(phase), std::move(detail), kStamp});
    };
    // Reads the file anew at each call. A missing or unreadable file becomes "no endpoints", which
    // the coordination takes as a service that is already stopped.
    coordination.discover = [this]() -> std::optional<ipc_client::ClientEndpoints> {
      auto endpoints = ipc_client::endpoints_from_discovery_file(discovery);
      if (!endpoints) return std::nullopt;
      return *endpoints;
    };
  }
  void TearDown() override {
    // The unit's process, when the stand-in started one: ended before its folders go.
    auto pid_text = file_text(stub / "pid");
    if (pid_text.empty() || !started_unit) return;
    const pid_t pid = std::stoi(pid_text);
    ::kill(pid, SIGTERM);
    // A polite end first, and SIGKILL only when the process is still there after the wait. The
    // check that follows fails the test if even that leaves it alive.
    if (!eventually([&] { return !process_lives(pid); })) ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !process_lives(pid); }));
  }
  // Neither gone nor a zombie.
  static bool process_lives(pid_t pid) {
    // The stat line has the form "123 (name) S ...", with the state letter after the name. A
    // process that is gone has no such file, which leaves the text empty and the search below
    // without a result.
    auto stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    // The name may itself contain parentheses and spaces, so the last closing one is searched. In
    // "12 (a) b) Z 1" the first would point at "b", the last leads to the state Z two characters
    // further on.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
  }

  fs::path status_folder() const { return home.root() / "config"; }
  std::string history() const { return file_text(status_folder() / "lifecycle-history.jsonl"); }
  std::string last_status() const { return file_text(status_folder() / "last-lifecycle-status.json"); }
  std::vector<std::string> calls() const { return lines(file_text(stub / "calls")); }
  std::size_t health_checks() const {
    std::size_t n = 0;
    // The comparison yields 0 or 1, which is added to the count. The whole line must match, so
    // restarts and other calls do not count as checks.
    for (const auto& call : calls()) n += call == "--user is-active --quiet scrivanta-plexod.service";
    return n;
  }

  // The scripted peer as the running service: its socket in the discovery file. Its process is
  // the unit's, unless it is to stop before answering: then the unit is a process of its own,
  // which the peer ends before it sends the answer.
  void start_peer(const std::string& script, bool stops_before_answering = false, std::string option = "") {
    // The peer gets the socket to listen on, the file to log requests in and the scripted answer,
    // followed by optional extras.
    std::vector<std::string> args{std::string(SCRIVANTA_TEST_SOURCE_DIR) + "/lifecycle_peer.py", socket.string(),
                                  requests.string(), script};
    if (!option.empty()) args.push_back(option);
    if (stops_before_answering) {
      // The process only has to exist as the unit until the peer ends it. It must not be the peer
      // itself, which has to live on to send its answer.
      unit = std::make_unique<testing::ChildProcess>("/bin/sleep", std::vector<std::string>{"600"},
                                                     std::vector<std::string>{}, home.root() / "unit.out",
                                                     home.root() / "unit.err");
      args.push_back("stop:" + std::to_string(unit->pid()));
    }
    peer = std::make_unique<testing::ChildProcess>("/usr/bin/python3", args, std::vector<std::string>{},
                                                   home.root() / "peer.out", home.root() / "peer.err");
    // Waits for the peer's ready line, but stops waiting when the peer has exited, so that a
    // broken script fails at once with its error output and not after the full wait.
    ASSERT_TRUE(eventually([&] { return file_text(home.root() / "peer.out") == "ready\n" || !peer->running(); }));
    ASSERT_EQ(file_text(home.root() / "peer.out"), "ready\n") << peer->err();
    write_file(stub / "pid", std::to_string(unit ? unit->pid() : peer->pid()));
    // Published last, when the peer is ready and the pid is in place, so a found discovery file
    // leads to a socket that answers.
    publish_discovery(socket);
  }
  // Tests also call this alone with a path where nobody listens, to get the stale file of a
  // service that is gone.
  void publish_discovery(const fs::path& uds) {
    platform::logs::DiscoveryFile doc;
    doc.uds_path = uds;
    ASSERT_TRUE(platform::logs::write_discovery_file(discovery, doc));
  }
  std::vector<std::string> requests_seen() const { return lines(file_text(requests)); }

  // Two layers come back: the outer one says whether the task ran to its end, the inner one is the
  // coordination's answer. An empty inner value means the caller may go on; a text is the message
  // that stops it.
  std::optional<std::string> prepare(LifecycleOperation op) {
    auto outcome = rt.block_on(coordination.prepare_daemon_for_lifecycle(op));
    EXPECT_TRUE(outcome);
    // A failed task gets a text of its own, so it cannot be mistaken for the empty answer that
    // means "go on".
    return outcome ? *outcome : std::optional<std::string>("<task failed>");
  }

  // Declared first because the paths below are built from its root, and members are initialised in
  // the order of declaration.
  testing::TempHome home;
  fs::path stub;
  fs::path socket = home.root() / "peer.sock";
  fs::path requests = home.root() / "requests";
  fs::path discovery = home.root() / "data/ipc-discovery.json";
  std::unique_ptr<testing::ChildProcess> peer;
  std::unique_ptr<testing::ChildProcess> unit;
  bool started_unit = false;
  LifecycleCoordination coordination;
  // Declared last, so it is destroyed before the coordination and the home its tasks use. Members
  // of derived fixtures go even earlier, so whatever still uses them must be finished in TearDown.
  runtime::Runtime rt{{.worker_threads = 2}};
};

// Builds an expected line with the production formatter and the fixed time. The texts themselves
// are pinned by the status file tests, so the tests below check only which records are written and
// in which order.
std::string line_of(std::string_view phase, std::optional<std::string> detail = std::nullopt,
                    LifecycleOperation op = LifecycleOperation::restart) {
  return lifecycle_history_line({op, std::string(phase), std::move(detail), kStamp});
}

// The latest-record text of the record one history line holds.
std::string pretty_of(const std::string& line) {
  auto v = json::parse(line);
  if (!v) return "<unreadable line>";
  LifecycleStatusRecord r;
  auto op = json::from_value<LifecycleOperation>((*v)["operation"]);
  if (!op) return "<unknown operation>";
  r.operation = *op;
  // Reads the phase without a check, so the line must hold it as a string, which is so for lines
  // made by line_of.
  r.phase = *(*v)["phase"].as_string();
  // A null detail is not a string and leaves the member empty, which the formatter writes as null
  // again.
  if (const auto* d = (*v)["detail"].as_string()) r.detail = *d;
  r.unix_timestamp = (*v)["unixTimestamp"].as_u64().value_or(0);
  return lifecycle_status_text(r);
}

// Runs one scripted answer per row and compares the returned text, the number of health checks,
// both status files and the request sent.
TEST_F(LifecycleFixture, AnswersOfTheServiceTable) {
  const std::string preparing = line_of("preparing");
  struct Case {
    std::string name;
    std::string script;
    // Makes start_peer use a separate unit process that the peer ends before answering.
    bool stops;                         // the service has stopped by the time its answer arrives
    std::optional<std::string> answer;  // none: the caller goes on
    std::vector<std::string> history;
    std::size_t checks;
  };
  const std::string failed_detail = "daemon returned error: -32603 busy";
  const std::string no_accepted = "json: missing field `accepted`";
  // A refusal and a service without the method are decided from the answer alone, with no health
  // check. The latter is recognised by code -32601 or by "method not found" in the message in any
  // letter case. Any other error or malformed answer is followed by one check: a unit that still
  // runs makes it a failure, a stopped one counts as daemon-stopped and the caller goes on.
  const Case cases[] = {
      {"refused: offline updates only",
       R"(result:{"accepted":false,"activeFirmwareInstalls":0,"activeOfflineUpdates":2})",
       false,
       "An update is being sent to 2 rezirivuza(s). Wait for it to finish before continuing.",
       {preparing, line_of("refused", "0 active firmware install(s), 2 offline update(s)")},
       0},
      {"refused: both",
       R"(result:{"accepted":false,"activeFirmwareInstalls":1,"activeOfflineUpdates":2})",
       false,
       "A firmware update is in progress on 3 device(s). Wait for it to finish before continuing.",
       {preparing, line_of("refused", "1 active firmware install(s), 2 offline update(s)")},
       0},
      {"refused: offline count absent, other members ignored",
       R"(result:{"extra":[1,2],"accepted":false,"activeFirmwareInstalls":2})",
       false,
       "A firmware update is in progress on 2 device(s). Wait for it to finish before continuing.",
       {preparing, line_of("refused", "2 active firmware install(s), 0 offline update(s)")},
       0},
      {"an older service",
       R"(error:{"code":-32601,"message":"Method not found"})",
       false,
       std::nullopt,
       {preparing, line_of("daemon-predates-lifecycle-api", "daemon returned error: -32601 Method not found")},
       0},
      {"method not found in another letter case",
       R"(error:{"code":-32000,"message":"METHOD NOT FOUND: system.prepareForLifecycle"})",
       false,
       std::nullopt,
       {preparing, line_of("daemon-predates-lifecycle-api",
                           "daemon returned error: -32000 METHOD NOT FOUND: system.prepareForLifecycle")},
       0},
      {"another error while the unit runs",
       R"(error:{"code":-32603,"message":"busy"})",
       false,
       coordination_failed_text(failed_detail),
       {preparing, line_of("coordination-failed", failed_detail)},
       1},
      {"another error from a service that then stopped",
       R"(error:{"code":-32603,"message":"busy"})",
       true,
       std::nullopt,
       {preparing, line_of("daemon-stopped")},
       1},
      {"an answer without accepted",
       R"(result:{"activeFirmwareInstalls":0})",
       false,
       coordination_failed_text(no_accepted),
       {preparing, line_of("coordination-failed", no_accepted)},
       1},
      {"an answer that is no object",
       R"(result:true)",
       false,
       coordination_failed_text("json: invalid type: boolean `true`, expected struct PrepareForLifecycleResponse"),
       {preparing, line_of("coordination-failed",
                           "json: invalid type: boolean `true`, expected struct PrepareForLifecycleResponse")},
       1},
      {"accepted, and the service stops",
       R"(result:{"accepted":true,"activeFirmwareInstalls":0})",
       true,
       std::nullopt,
       {preparing, line_of("daemon-stopped")},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call log, the history and the request log gather entries over time, so each row starts
    // without them; otherwise the counts of earlier rows would add up.
    fs::remove(stub / "calls");
    fs::remove(status_folder() / "lifecycle-history.jsonl");
    fs::remove(requests);
    start_peer(c.script, c.stops);
    EXPECT_EQ(prepare(LifecycleOperation::restart), c.answer);
    EXPECT_EQ(health_checks(), c.checks);
    EXPECT_EQ(lines(history()), c.history);
    EXPECT_EQ(last_status(), pretty_of(c.history.back()));
    // Exactly one request, without a handshake before it.
    EXPECT_EQ(
        requests_seen(),
        (std::vector<std::string>{
            R"({"jsonrpc":"2.0","id":1,"method":"system.prepareForLifecycle","params":{"operation":"restart"}})"}));
    // The peer is killed and waited for before the next row starts another one on the same socket
    // path.
    peer->signal(SIGKILL);
    peer->wait();
    // start_peer writes the pid of this process whenever it is set, so one kept from this row
    // would make the next row's unit a dead process.
    unit.reset();
  }
}

// Without endpoints there is nobody to ask, so the answer is "go on" at once: two records and not
// a single systemctl call.
TEST_F(LifecycleFixture, NoDiscoveryFileMeansAlreadyStopped) {
  EXPECT_EQ(prepare(LifecycleOperation::repair), std::nullopt);
  EXPECT_EQ(lines(history()),
            (std::vector<std::string>{line_of("preparing", std::nullopt, LifecycleOperation::repair),
                                      line_of("daemon-already-stopped", std::nullopt, LifecycleOperation::repair)}));
  EXPECT_TRUE(calls().empty());
}

TEST_F(LifecycleFixture, AStaleDiscoveryFileOfAStoppedUnit) {
  // Nobody listens on the socket and the unit runs nothing: the error is followed by a check.
  publish_discovery(home.root() / "nobody.sock");
  // The failed connection itself leaves no record. Since the unit turns out to be stopped, the
  // history goes straight from preparing to daemon-stopped.
  EXPECT_EQ(prepare(LifecycleOperation::restart), std::nullopt);
  EXPECT_EQ(lines(history()), (std::vector<std::string>{line_of("preparing"), line_of("daemon-stopped")}));
  EXPECT_EQ(health_checks(), 1u);
}

TEST_F(LifecycleFixture, AFailingHealthCheckIsTheAnswerAndIsNotRecorded) {
  publish_discovery(home.root() / "nobody.sock");
  ::chmod((stub / "bin/systemctl").c_str(), 0644);  // cannot be started
  // The connection error leads to a check, and the check cannot run its program. The state of the
  // unit is then unknown, so the caller gets an error instead of permission to go on.
  auto answer = prepare(LifecycleOperation::restart);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(
      answer->starts_with("background-service health check failed: autostart command `systemctl` failed "
                          "(exit None): "))
      << *answer;
  // The preparing record stays the last one: a failed check adds neither coordination-failed nor
  // daemon-stopped.
  EXPECT_EQ(lines(history()), (std::vector<std::string>{line_of("preparing")}));
}

TEST_F(LifecycleFixture, AHealthCheckFailingDuringTheStopWaitIsTheAnswer) {
  // The peer accepts, and takes systemctl's execute permission away just before it does.
  start_peer(R"(result:{"accepted":true,"activeFirmwareInstalls":0})", false,
             "unrunnable:" + (stub / "bin/systemctl").string());
  // Here the request succeeds while systemctl becomes unusable, so the failing check is one of
  // those that wait for the stop, a different path from the test above with the same error text.
  auto answer = prepare(LifecycleOperation::repair);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(
      answer->starts_with("background-service health check failed: autostart command `systemctl` failed "
                          "(exit None): "))
      << *answer;
  EXPECT_EQ(lines(history()),
            (std::vector<std::string>{line_of("preparing", std::nullopt, LifecycleOperation::repair)}));
}

// Runs the coordination on the runtime while the test moves the manual clock.
class ClockedCoordination : public LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    // Set after the base SetUp. From here on the coordination's limits and pauses pass only when a
    // test advances this clock.
    coordination.clock = &clock;
  }
  std::future<std::expected<std::optional<std::string>, runtime::TaskError>> start(LifecycleOperation op) {
    // block_on holds its thread until the task ends, so it gets a thread of its own while the test
    // thread moves the clock. The async policy is needed: a deferred call would not start before
    // get, and done would never become true.
    return std::async(std::launch::async,
                      [this, op] { return rt.block_on(coordination.prepare_daemon_for_lifecycle(op)); });
  }
  static bool done(const std::future<std::expected<std::optional<std::string>, runtime::TaskError>>& f) {
    // A wait of zero only looks at the state and does not block.
    return f.wait_for(0s) == std::future_status::ready;
  }
  runtime::ManualClock clock;
};

TEST_F(ClockedCoordination, AHungServiceTimesOutAfterFourSeconds) {
  start_peer("hang");
  auto outcome = start(LifecycleOperation::restart);
  // The request arrived and the coordination waits on the clock.
  ASSERT_TRUE(eventually([&] { return requests_seen().size() == 1 && clock.sleepers() >= 1; }));
  // One millisecond short of the limit the coordination must still be waiting. The next single
  // millisecond reaches 4000 ms and ends it, which pins the limit from both sides.
  clock.advance(3999ms);
  EXPECT_FALSE(done(outcome));
  EXPECT_EQ(lines(history()), (std::vector<std::string>{line_of("preparing")}));
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return done(outcome); }));
  auto answer = outcome.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::string(kTimedOutText));
  EXPECT_EQ(lines(history()), (std::vector<std::string>{line_of("preparing"), line_of("coordination-timed-out")}));
  // The timeout alone does not decide: the unit is checked once, and because it is the still
  // running peer, the timed-out text is the answer.
  EXPECT_EQ(health_checks(), 1u);
}

TEST_F(ClockedCoordination, AServiceThatAcceptsAndNeverStopsGetsTwentyChecks) {
  start_peer(R"(result:{"accepted":true,"activeFirmwareInstalls":0,"activeOfflineUpdates":0})");
  auto outcome = start(LifecycleOperation::update);
  // Time moves only once the answer is in (the first check has begun), so the 4 s limit of the
  // request cannot be reached; from then on every pause the coordination takes is ended.
  ASSERT_TRUE(eventually([&] { return health_checks() >= 1; }));
  std::size_t advances = 0;
  while (!done(outcome)) {
    // The clock is moved only while somebody waits on it; an advance between two pauses would end
    // neither. The wait also ends when the coordination finishes, which the next line tells apart.
    ASSERT_TRUE(eventually([&] { return done(outcome) || clock.sleepers() >= 1; }));
    if (done(outcome)) break;
    clock.advance(250ms);
    // Bounds the loop, so a coordination that pauses without end fails the test instead of running
    // forever.
    ASSERT_LE(++advances, 10000u);
  }
  auto answer = outcome.get();
  ASSERT_TRUE(answer);
  // A service that accepted but is still running after the last check does not stop the caller:
  // the answer is empty, and only the record shows that the grace period ran out.
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_GE(advances, 20u);  // one for each pause at least
  EXPECT_EQ(health_checks(), 20u);
  EXPECT_EQ(lines(history()),
            (std::vector<std::string>{line_of("preparing", std::nullopt, LifecycleOperation::update),
                                      line_of("grace-period-elapsed", std::nullopt, LifecycleOperation::update)}));
}

// The commands through the dispatch table, on the runtime.
class LifecycleCommandsTest : public LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    auto ctx = std::make_shared<CommandContext>();
    // The config folder is the same one status_folder names, so a test can prove that nothing was
    // recorded by its absence.
    ctx->dirs = platform::ServiceDirs{home.root() / "config", home.root() / "cache", home.root() / "cache/logs"};
    // Each body on a thread of its own, as the application runs them, but joined before the
    // runtime goes: the body hands its work to the runtime, whose task may answer before the
    // thread is back from handing it over, and the runtime must not be gone meanwhile.
    ctx->spawn = [this](std::function<void()> task) {
      // The lock covers the list against TearDown and against another body being added at the same
      // time, since a vector may move its elements when it grows.
      std::lock_guard lock(bodies_mutex);
      bodies.emplace_back(std::move(task));
    };
    handler = std::make_unique<CommandHandler>(ctx);
    auto commands = std::make_shared<LifecycleCommands>();
    // A copy taken after the base SetUp, so it has the test's recorder and discovery. Later
    // changes to the fixture's coordination do not reach it.
    commands->coordination = coordination;
    commands->supervision.home = home.home();
    // Reads the member at each call, so a test could change the path after the registration.
    commands->supervision.sidecar = [this]() -> std::optional<fs::path> { return sidecar; };
    // Pauses in the supervision take real time here; the manual clock belongs to the other
    // fixture.
    commands->supervision.sleep = real_sleeper();
    commands->runtime = [this] { return &rt; };
    this->commands = commands;
    register_lifecycle_commands(*handler, commands);
  }
  void TearDown() override {
    {
      std::lock_guard lock(bodies_mutex);
      // The bodies are joined before the base class ends the unit, so no command is still working
      // with it, and before the handler and the runtime are destroyed.
      for (auto& body : bodies) body.join();
      bodies.clear();
    }
    LifecycleFixture::TearDown();
  }
  // "ok:<json>" or "err:<text>", waiting for the task's answer.
  std::string call(std::string_view name, std::string_view args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed);
    // Shared with the reply, which may still be running when this call has its answer.
    struct Answers {
      std::mutex mutex;
      // Counts the replies because setting a promise a second time throws. Only the first answer
      // is kept.
      int replies = 0;
      std::promise<CommandAnswer> first;
    };
    auto answers = std::make_shared<Answers>();
    // Taken before the dispatch, so that afterwards only the reply touches the promise, whichever
    // thread it runs on.
    auto future = answers->first.get_future();
    handler->dispatch(name, *parsed, [answers](CommandAnswer a) {
      std::lock_guard lock(answers->mutex);
      if (++answers->replies == 1) answers->first.set_value(std::move(a));
    });
    // A command that does not answer gives a text no test expects, so it fails the comparison
    // instead of blocking the run.
    if (future.wait_for(120s) != std::future_status::ready) return "<no answer>";
    auto a = future.get();
    return a ? "ok:" + json::to_text(*a) : "err:" + a.error();
  }
  // A home for the real service, shared with this process, and the service as the unit.
  testing::ServiceHome& use_the_real_service_as_the_unit(std::string instance) {
    service_home = std::make_unique<testing::ServiceHome>(std::move(instance));
    testing::ServiceHome& service = *service_home;
    // The shell replaces itself with env, and env with the service, so the process started for the
    // script is the service itself and signals to its pid reach it. The -i drops the inherited
    // environment, leaving only the variables listed here.
    std::string script = "exec /usr/bin/env -i";
    // Single quotes keep spaces and dollar signs in the values as they are. A value must not
    // contain a single quote, which would end the quoting.
    for (const auto& variable : service.environment()) script += " '" + variable + "'";
    script += " '" + testing::service_binary().string() + "'\n";
    write_file(stub / "start", script);
    // From here on the pid file names a process that no ChildProcess owns, so TearDown has to end
    // it.
    started_unit = true;
    service.share_with_this_process();
    return service;
  }

  std::mutex bodies_mutex;
  std::vector<std::thread> bodies;
  std::unique_ptr<CommandHandler> handler;
  std::shared_ptr<const LifecycleCommands> commands;
  fs::path sidecar = testing::service_binary();
  std::unique_ptr<testing::ServiceHome> service_home;
};

TEST_F(LifecycleCommandsTest, InFlightFirmwareAndBadArguments) {
  struct Case {
    std::string command, args, answer;
  };
  // The flag is checked first: true is refused with the command's own text, and a missing or
  // non-boolean value is an argument error that names the command and the key.
  const Case cases[] = {
      {"restart_daemon", R"({"firmwareUpdateInFlight":true})", "err:" + std::string(kRestartInFlightText)},
      {"repair_daemon", R"({"firmwareUpdateInFlight":true})", "err:" + std::string(kRepairInFlightText)},
      {"restart_daemon", "{}",
       "err:invalid args `firmwareUpdateInFlight` for command `restart_daemon`: command restart_daemon missing "
       "required key firmwareUpdateInFlight"},
      {"repair_daemon", R"({"firmwareUpdateInFlight":"no"})",
       "err:invalid args `firmwareUpdateInFlight` for command `repair_daemon`: invalid type: string \"no\", expected "
       "a boolean"},
  };
  // A peer that would accept is running on purpose: if a command went past its argument check, the
  // request would show up in the log.
  start_peer(R"(result:{"accepted":true,"activeFirmwareInstalls":0})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    EXPECT_EQ(call(c.command, c.args), c.answer);
  }
  // Nothing recorded, nothing asked, no systemctl.
  EXPECT_FALSE(fs::exists(status_folder()));
  EXPECT_TRUE(requests_seen().empty());
  EXPECT_TRUE(calls().empty());
}

TEST_F(LifecycleCommandsTest, ARefusalIsTheCommandsErrorAndNothingRestarts) {
  // The answer is the same for both commands, while the request must carry the operation of the
  // command that asked.
  start_peer(R"(result:{"accepted":false,"activeFirmwareInstalls":1,"activeOfflineUpdates":0})");
  EXPECT_EQ(call("restart_daemon", R"({"firmwareUpdateInFlight":false})"),
            "err:A firmware update is in progress on 1 device(s). Wait for it to finish before continuing.");
  EXPECT_EQ(call("repair_daemon", R"({"firmwareUpdateInFlight":false})"),
            "err:A firmware update is in progress on 1 device(s). Wait for it to finish before continuing.");
  // A refusal needs no health check and the commands stop there, so systemctl is not called at
  // all.
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(requests_seen().size(), 2u);
  EXPECT_NE(requests_seen()[1].find(R"("params":{"operation":"repair"})"), std::string::npos);
}

TEST_F(LifecycleCommandsTest, AnOlderServiceIsRestartedAllTheSame) {
  start_peer(R"(error:{"code":-32601,"message":"Method not found"})");
  write_file(stub / "start", "exec /bin/sleep 600\n");
  started_unit = true;
  EXPECT_EQ(call("restart_daemon", R"({"firmwareUpdateInFlight":false})"), "ok:null");
  // The only is-active call comes after the restart. The coordination made none, because the
  // answer about the unknown method settles the matter without a check.
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user restart scrivanta-plexod.service",
                                               "--user is-active --quiet scrivanta-plexod.service"}));
  EXPECT_EQ(lines(history()), (std::vector<std::string>{line_of("preparing"),
                                                        line_of("daemon-predates-lifecycle-api",
                                                                "daemon returned error: -32601 Method not found")}));
}

TEST_F(LifecycleCommandsTest, RestartWorkFailureIsTheCommandsError) {
  write_file(stub / "exit-restart", "1");
  write_file(stub / "stderr-restart", "Unit scrivanta-plexod.service not found.");
  EXPECT_EQ(call("restart_daemon", R"({"firmwareUpdateInFlight":false})"),
            "err:autostart command `systemctl` failed (exit Some(1)): Unit scrivanta-plexod.service not found.");
  // Without a discovery file the coordination lets the command go on. The failure that follows
  // belongs to the restart work and leaves no record in the history.
  EXPECT_EQ(lines(history()), (std::vector<std::string>{line_of("preparing"), line_of("daemon-already-stopped")}));
}

TEST_F(LifecycleCommandsTest, WorkThatThrowsIsTheTaskFailure) {
  write_file(stub / "start", "exec /bin/sleep 600\n");
  started_unit = true;
  // The registered commands are shared and const, so a copy is changed and registered in their
  // place.
  LifecycleCommands throwing = *commands;
  throwing.supervision.sidecar = []() -> std::optional<fs::path> { throw std::runtime_error("lookup exploded"); };
  register_lifecycle_commands(*handler, std::make_shared<const LifecycleCommands>(std::move(throwing)));
  // The exception must come back as the command's error, prefixed with the task's name, and must
  // not leave the worker thread.
  EXPECT_EQ(call("restart_daemon", R"({"firmwareUpdateInFlight":false})"), "err:restart task failed: lookup exploded");
  EXPECT_EQ(call("repair_daemon", R"({"firmwareUpdateInFlight":false})"), "err:repair task failed: lookup exploded");
  // The supervision lock is free again: the next restart takes it.
  register_lifecycle_commands(*handler, commands);
  // If the lock were still held after the two exceptions, this call would get no answer within the
  // time limit.
  EXPECT_EQ(call("restart_daemon", R"({"firmwareUpdateInFlight":false})"), "ok:null");
}

// The real service: the stand-in starts it as the unit; it accepts the preparation and stops;
// the restart starts it again.
TEST_F(LifecycleCommandsTest, RestartDaemonAroundTheRealService) {
  testing::ServiceHome& service = use_the_real_service_as_the_unit("lc");
  LifecycleCommands real = *commands;
  // The defaults take the place of the test's functions, so discovery and records go through the
  // folders shared with the real service. The times are then real ones too.
  real.coordination.discover = LifecycleCoordination::default_discovery;
  real.coordination.record = record_lifecycle_status;
  auto shared = std::make_shared<const LifecycleCommands>(std::move(real));
  register_lifecycle_commands(*handler, shared);

  ASSERT_TRUE(restart_unit());
  ASSERT_TRUE(eventually([&] { return fs::exists(service.discovery()); })) << file_text(stub / "unit.err");
  const std::string first = file_text(stub / "pid");
  fs::remove(stub / "calls");

  EXPECT_EQ(call("restart_daemon", R"({"firmwareUpdateInFlight":false})"), "ok:null");
  auto seen = calls();
  // At least one check that the service has stopped, then the restart, then the readiness check.
  // The number of stop checks depends on how fast the service ends, so only the least is fixed.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), "--user is-active --quiet scrivanta-plexod.service");
  auto restart = std::find(seen.begin(), seen.end(), "--user restart scrivanta-plexod.service");
  ASSERT_NE(restart, seen.end());
  EXPECT_EQ(std::next(restart), std::prev(seen.end()));  // one readiness check: active at once
  // Another pid shows that a new process runs and the old one was not simply found active.
  EXPECT_NE(file_text(stub / "pid"), first);

  auto history_lines = lines(file_text(service.config() / "lifecycle-history.jsonl"));
  ASSERT_EQ(history_lines.size(), 2u);
  // Compared only up to the time, which comes from the system clock here. A second record of
  // daemon-stopped means the service really ended within the grace period.
  EXPECT_NE(history_lines[0].find(R"({"operation":"restart","phase":"preparing","detail":null,"unixTimestamp":)"),
            std::string::npos);
  EXPECT_NE(history_lines[1].find(R"({"operation":"restart","phase":"daemon-stopped","detail":null,"unixTimestamp":)"),
            std::string::npos);
  // The new service is up and answers.
  ASSERT_TRUE(eventually(
      [&] { return testing::uds_call(service.socket(), testing::rpc_request(1, "system.version")).has_value(); }));
}

TEST_F(LifecycleCommandsTest, RepairDaemonAroundTheRealService) {
  testing::ServiceHome& service = use_the_real_service_as_the_unit("lr");
  LifecycleCommands real = *commands;
  real.coordination.discover = LifecycleCoordination::default_discovery;
  real.coordination.record = record_lifecycle_status;
  // The repair writes the unit file below this home, where the test looks for it further down.
  real.supervision.home = service.home();
  auto shared = std::make_shared<const LifecycleCommands>(std::move(real));
  register_lifecycle_commands(*handler, shared);

  ASSERT_TRUE(restart_unit());
  ASSERT_TRUE(eventually([&] { return fs::exists(service.discovery()); })) << file_text(stub / "unit.err");
  const std::string first = file_text(stub / "pid");
  fs::remove(stub / "calls");

  EXPECT_EQ(call("repair_daemon", R"({"firmwareUpdateInFlight":false})"),
            R"(ok:{"action":null,"message":"Plexo's background service is running.","ok":true})");
  auto seen = calls();
  // The reload marks where the repair work begins. The stop checks before it vary in number, so
  // only the calls from here on are compared exactly.
  auto reload = std::find(seen.begin(), seen.end(), "--user daemon-reload");
  ASSERT_NE(reload, seen.end());
  // The order matters to systemd: the reload makes it read the unit file just written, and only
  // then is the unit enabled and started and its state asked.
  EXPECT_EQ(std::vector<std::string>(reload, seen.end()),
            (std::vector<std::string>{"--user daemon-reload", "--user enable --now scrivanta-plexod.service",
                                      "--user is-active --quiet scrivanta-plexod.service"}));
  EXPECT_NE(file_text(stub / "pid"), first);
  EXPECT_NE(file_text(service.home() / ".config/systemd/user/scrivanta-plexod.service").find("ExecStart="),
            std::string::npos);
  auto history_lines = lines(file_text(service.config() / "lifecycle-history.jsonl"));
  ASSERT_EQ(history_lines.size(), 2u);
  EXPECT_NE(history_lines[1].find(R"({"operation":"repair","phase":"daemon-stopped",)"), std::string::npos);
}

}  // namespace
}  // namespace scrivanta::plexo_ui
