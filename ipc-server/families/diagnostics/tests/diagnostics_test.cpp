// diagnostics.logs.tail over log folders the tests write: selection, truncation flags, the
// backwards chunked walk, redaction, params, and the permits and deadline on a manual clock.

#include "scrivanta/ipc_server/diagnostics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>

#include <fmt/format.h>

#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/files.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server::diagnostics {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::RouterHarness;
using ::testing::StartsWith;

// 2030-06-01T12:00:00Z
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1906545600));

std::string line(std::string_view timestamp, std::string_view level, std::string_view message,
                 std::string_view target = "scrivanta_plexod") {
  return fmt::format(R"({{"timestamp":"{}","level":"{}","target":"{}","fields":{{"message":"{}"}}}})", timestamp, level,
                     target, message);
}

// A log folder the test appends lines to.
class TempLogs {
 public:
  void write(std::string_view name, const std::vector<std::string>& lines, std::string_view end = "\n") {
    std::ofstream out(dir / name, std::ios::binary | std::ios::app);
    for (const auto& l : lines) out << l << end;
  }
  ::scrivanta::testing::TempDir folder;
  fs::path dir = folder.path();
};

class LogTail : public ::testing::Test {
 protected:
  LogTail() {
    LogTailOptions options;
    options.wall_clock = [] { return kNow; };
    options.paths = platform::PathRedactionContext::for_home("/home/alice");
    dispatcher::register_diagnostics(*h.router, std::make_shared<const LogFileSource>(LogFileSource{logs.dir}),
                                     std::move(options));
    h.info.capabilities->grant_or_narrow({dispatcher::Capability::Diagnostics});
  }
  json::Value tail(std::string_view params = "null") { return h.result("diagnostics.logs.tail", params); }
  std::vector<std::string> messages(const json::Value& answer) {
    std::vector<std::string> out;
    for (const auto& e : *answer["entries"].as_array()) out.push_back(*e["message"].as_string());
    return out;
  }
  std::vector<std::string> numbered(int from, int to, std::string_view level = "INFO") {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(line("2030-06-01T11:59:00Z", level, fmt::format("m{}", i)));
    return out;
  }

  TempLogs logs;
  RouterHarness h;
};

TEST_F(LogTail, EmptyFolderAndMissingFolder) {
  EXPECT_EQ(json::to_text(tail()), R"({"entries":[],"recent_truncated":false,"tail_truncated":false})");
  RouterHarness other;
  dispatcher::register_diagnostics(*other.router,
                                   std::make_shared<const LogFileSource>(LogFileSource{logs.dir / "absent"}));
  other.info.capabilities->grant_or_narrow({dispatcher::Capability::Diagnostics});
  EXPECT_THAT(other.call("diagnostics.logs.tail"),
              StartsWith(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"read logs: )"));
}

TEST_F(LogTail, NewestLinesOldestFirstAcrossDailyFiles) {
  logs.write("scrivanta-plexod.log.2030-05-31", numbered(1, 300));
  logs.write("scrivanta-plexod.log.2030-06-01", numbered(301, 600));
  logs.write("other.log", numbered(9000, 9010));  // not a log file of ours
  auto answer = tail();
  auto got = messages(answer);
  ASSERT_EQ(got.size(), 500u);
  EXPECT_EQ(got.front(), "m101");
  EXPECT_EQ(got.back(), "m600");
  EXPECT_EQ(answer["tail_truncated"], json::Value(true));
  EXPECT_EQ(answer["recent_truncated"], json::Value(false));
  // Exactly the number of lines there are: nothing older exists.
  answer = tail(R"({"max_lines":600})");
  EXPECT_EQ(messages(answer).size(), 600u);
  EXPECT_EQ(answer["tail_truncated"], json::Value(false));
  const auto& first = (*answer["entries"].as_array())[0];
  EXPECT_EQ(json::to_text(first),
            R"({"level":"info","message":"m1","raw":")" +
                std::string("{\\\"timestamp\\\":\\\"2030-06-01T11:59:00Z\\\",\\\"level\\\":\\\"INFO\\\",\\\"target\\\":"
                            "\\\"scrivanta_plexod\\\",\\\"fields\\\":{\\\"message\\\":\\\"m1\\\"}}") +
                R"(","target":"scrivanta_plexod","timestamp":"2030-06-01T11:59:00Z"})");
}

TEST_F(LogTail, LimitsAndFlags) {
  logs.write("scrivanta-plexod.log.2030-06-01", numbered(1, 3000));
  struct Case {
    const char* params;
    std::size_t entries;
    bool tail_truncated;
    bool recent_truncated;
  };
  const Case cases[] = {
      {R"({"max_lines":0})", 0, true, false},
      {R"({"max_lines":5000})", 2000, true, false},
      {R"([5])", 5, true, false},
      {R"({"max_lines":5,"recent_lines":50})", 5, true, false},  // recent_lines alone does nothing
      {R"({"max_lines":null,"min_level":null})", 500, true, false},
  };
  for (const auto& c : cases) {
    auto answer = tail(c.params);
    EXPECT_EQ(messages(answer).size(), c.entries) << c.params;
    EXPECT_EQ(answer["tail_truncated"], json::Value(c.tail_truncated)) << c.params;
    EXPECT_EQ(answer["recent_truncated"], json::Value(c.recent_truncated)) << c.params;
  }
  EXPECT_EQ(messages(tail(R"({"max_lines":3})")), (std::vector<std::string>{"m2998", "m2999", "m3000"}));
}

TEST_F(LogTail, MinLevelWithRecentLines) {
  std::vector<std::string> lines;
  lines.push_back(line("2030-06-01T11:00:00Z", "WARN", "old-warn"));
  lines.push_back(line("2030-06-01T11:00:00Z", "ERROR", "old-error"));
  for (int i = 0; i < 5; ++i) lines.push_back(line("2030-06-01T11:00:00Z", "DEBUG", fmt::format("d{}", i)));
  lines.push_back(line("2030-06-01T11:00:00Z", "warn", "new-warn"));
  lines.push_back(line("2030-06-01T11:00:00Z", "Trace", "t-last"));
  lines.push_back("not json at all");
  logs.write("scrivanta-plexod.log.2030-06-01", lines);
  auto answer = tail(R"({"min_level":"warn","recent_lines":3})");
  EXPECT_EQ(messages(answer),
            (std::vector<std::string>{"old-warn", "old-error", "new-warn", "t-last", "not json at all"}));
  EXPECT_EQ(answer["recent_truncated"], json::Value(true));
  EXPECT_EQ(answer["tail_truncated"], json::Value(false));
  const auto& last = answer["entries"].as_array()->back();
  EXPECT_EQ(json::to_text(last),
            R"({"level":"info","message":"not json at all","raw":"not json at all","target":"","timestamp":""})");
  EXPECT_EQ((*answer["entries"].as_array())[3]["level"], json::Value("trace"));
  // Positional: max_lines, max_age_hours, min_level, recent_lines.
  EXPECT_EQ(messages(tail(R"([1, null, "error"])")), (std::vector<std::string>{"old-error"}));
}

TEST_F(LogTail, MaxAgeDropsOldAndUndatedLines) {
  logs.write(
      "scrivanta-plexod.log.2030-06-01",
      {line("2030-06-01T10:59:59Z", "INFO", "too-old"), line("2030-06-01T11:00:00Z", "INFO", "edge"),
       line("2030-06-01T13:30:00+02:00", "INFO", "offset"), line("garbage", "INFO", "undated"),
       R"({"level":"info","fields":{"message":"no-timestamp"}})", line("2030-06-01T11:59:59.5Z", "INFO", "late")});
  EXPECT_EQ(messages(tail(R"({"max_age_hours":1})")), (std::vector<std::string>{"edge", "offset", "late"}));
  EXPECT_THAT(h.call("diagnostics.logs.tail", R"({"max_age_hours":4294967295})"),
              StartsWith(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"read logs: )"));
}

TEST_F(LogTail, LongLinesAcrossChunksCarriageReturnsAndBadBytes) {
  const std::string long_message(200000, 'x');
  logs.write("scrivanta-plexod.log.2030-06-01",
             {line("2030-06-01T11:00:00Z", "INFO", "before"), line("2030-06-01T11:00:00Z", "INFO", long_message),
              std::string("plain \xff bytes"), "   ", line("2030-06-01T11:00:00Z", "INFO", "crlf")},
             "\r\n");
  auto got = messages(tail());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "before");
  EXPECT_EQ(got[1], long_message);
  EXPECT_EQ(got[2], "plain \xEF\xBF\xBD bytes");
  EXPECT_EQ(got[3], "crlf");
}

TEST_F(LogTail, SecretsAndPrivatePathsNeverComeBack) {
  logs.write(
      "scrivanta-plexod.log.2030-06-01",
      {line("2030-06-01T11:00:00Z", "INFO", "call with Authorization: Bearer eyJhbGciOi.secret-part"),
       R"({"timestamp":"2030-06-01T11:00:00Z","level":"INFO","fields":{"message":"saved","access_token":"tok-123456","path":"/home/alice/Documents/draft.txt"}})",
       line("2030-06-01T11:00:00Z", "INFO", "issued spct_0123456789abcdef for /home/bob/x")});
  const std::string answer = json::to_text(tail());
  for (const char* secret :
       {"eyJhbGciOi", "secret-part", "tok-123456", "spct_0123456789abcdef", "/home/alice", "/home/bob"}) {
    EXPECT_EQ(answer.find(secret), std::string::npos) << secret << " in " << answer;
  }
  EXPECT_THAT(answer, HasSubstr("/home/<user>/Documents/draft.txt"));
  EXPECT_THAT(answer, HasSubstr("<redacted>"));
}

TEST_F(LogTail, ParamsAndAccess) {
  for (const char* params : {R"({"max_lines":-1})", R"({"min_level":"WARN"})", R"({"min_level":"fatal"})", R"("x")"}) {
    EXPECT_THAT(
        h.call("diagnostics.logs.tail", params),
        StartsWith(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"diagnostics.logs.tail params: )"))
        << params;
  }
  auto route = h.router->find("diagnostics.logs.tail");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->access(), dispatcher::Access::Requires(dispatcher::Capability::Diagnostics));
  EXPECT_EQ(*route->declared_bound(), std::chrono::milliseconds(10000));
}

TEST(LineHeader, DecodedWithoutATree) {
  struct Case {
    const char* line;
    std::optional<std::string> timestamp, level;
  };
  const Case cases[] = {
      {R"({"timestamp":"t1","level":"WARN"})", "t1", "WARN"},
      {R"( { "fields" : {"level":"nested","a":[1,{"b":"}"}]}, "level" : "debug" , "timestamp":"t\u0032"} )", "t2",
       "debug"},
      {R"({"level":5,"timestamp":"t"})", "t", std::nullopt},
      {R"(["timestamp","t"])", std::nullopt, std::nullopt},
      {R"({"timestamp":"unterminated)", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto header = scan_line_header(c.line);
    EXPECT_EQ(header.timestamp, c.timestamp) << c.line;
    EXPECT_EQ(header.level, c.level) << c.line;
  }
  EXPECT_EQ(level_of(std::string("eRrOr")), protocol::LogLevel::error);
  EXPECT_EQ(level_of(std::string("fatal")), protocol::LogLevel::info);
  EXPECT_EQ(level_of(std::nullopt), protocol::LogLevel::info);
}

TEST(Rfc3339, Instants) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
    std::uint32_t nanos = 0;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2030-06-01T12:00:00Z", 1906545600},
      {"2030-06-01T14:00:00+02:00", 1906545600},
      {"2030-06-01t12:00:00.25z", 1906545600, 250000000},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2030-06-01T12:00:00", std::nullopt},
      {"2030-06-01T24:00:00Z", std::nullopt},
      {"2030-6-01T12:00:00Z", std::nullopt},
      {"2030-06-01T12:00:00Zjunk", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto at = parse_rfc3339(c.text);
    if (!c.seconds) {
      EXPECT_FALSE(at) << c.text;
      continue;
    }
    ASSERT_TRUE(at) << c.text;
    EXPECT_EQ(at->seconds, *c.seconds) << c.text;
    EXPECT_EQ(at->nanos, c.nanos) << c.text;
  }
}

// Two reads at a time; a third waits for a permit; a call that gets nothing within the deadline
// answers the timeout text while its read keeps its permit until it ends.
TEST(LogTailPermits, TwoReadsAtATimeAndTheDeadlineOnTheClock) {
  runtime::ManualClock clock;
  auto permits = std::make_shared<runtime::Semaphore>(kReadPermits);
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> reading{0};
  LogTailOptions options;
  options.clock = &clock;
  options.permits = permits;
  options.read = [&](const TailReadContext&,
                     const DiagnosticsLogsTailRequest&) -> std::expected<diagnostics::LogTail, std::string> {
    reading++;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return release; });
    return diagnostics::LogTail{};
  };
  RouterHarness h;
  dispatcher::register_diagnostics(*h.router, std::make_shared<const LogFileSource>(LogFileSource{"/nonexistent"}),
                                   std::move(options));
  h.info.capabilities->grant_or_narrow({dispatcher::Capability::Diagnostics});
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"diagnostics.logs.tail"})";
  auto call = [&] { return runtime::spawn(h.runtime, testing::serve_text(*h.router, request, h.info)); };
  auto first = call();
  auto second = call();
  while (reading < 2) std::this_thread::yield();
  auto third = call();
  // Every call sleeps on the clock until its deadline: the two readers and the waiting third.
  h.runtime.block_on(clock.wait_for_sleepers(3));
  EXPECT_EQ(permits->available(), 0u);
  EXPECT_EQ(reading, 2);
  clock.advance(kTailDeadline);
  const std::string timed_out =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"the logs couldn't be read in time; try again"}})";
  for (auto* task : {&first, &second, &third}) {
    auto answer = h.runtime.block_on(task->join());
    ASSERT_TRUE(answer && *answer && **answer);
    EXPECT_EQ(***answer, timed_out);
  }
  // The two reads still hold their permits, so a fourth call also waits.
  EXPECT_EQ(permits->available(), 0u);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  h.runtime.block_on(permits->acquire(2))->release();
  EXPECT_EQ(h.call("diagnostics.logs.tail"),
            R"({"jsonrpc":"2.0","id":1,"result":{"entries":[],"recent_truncated":false,"tail_truncated":false}})");
}

}  // namespace
}  // namespace scrivanta::ipc_server::diagnostics
