// The service's JSON log lines: format, level filter, daily files and redaction on both outputs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "scrivanta/platform/log/line_window.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/log/log_format.hpp"
#include "scrivanta/platform/log/log_writer.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using scrivanta::testing::file_text;
using namespace scrivanta::platform;
using namespace std::chrono_literals;

std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int mi, int s, int micros = 0) {
  const auto days = std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d));
  return days + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) +
         std::chrono::microseconds(micros);
}

TEST(LogFormat, OneJsonObjectPerEventInFixedMemberOrder) {
  const LogField fields[] = {
      {"device_id", "korrin:1\n\"x\""}, log_unsigned("count", 3), log_bool("ok", true), {"bad", "12abc"}};
  const LogRecord record{LogLevel::Warn, "scrivanta_plexod::startup", "slot \"2\" busy", fields, {}};
  EXPECT_EQ(
      format_log_line(record, utc(2024, 5, 1, 12, 34, 56, 123456)),
      R"({"timestamp":"2024-05-01T12:34:56.123456Z","level":"WARN","fields":{"message":"slot \"2\" busy",)"
      R"("device_id":"korrin:1\n\"x\"","count":3,"ok":true,"bad":"12abc"},"target":"scrivanta_plexod::startup"})");
  EXPECT_EQ(daily_log_file_name("scrivanta-plexod.log", utc(2024, 12, 31, 23, 59, 59)),
            "scrivanta-plexod.log.2024-12-31");

  // Inside spans: the innermost as "span", all of them outermost first as "spans", each its
  // fields and then its name.
  const LogSpan spans[] = {{"outer", {log_unsigned("n", 1)}},
                           {"ipc", {{"method", "system.version"}, {"trace_id", "ab"}}}};
  const LogRecord inside{LogLevel::Info, "t", "m", {}, spans};
  EXPECT_EQ(format_log_line(inside, utc(2024, 5, 1, 0, 0, 0, 0)),
            R"({"timestamp":"2024-05-01T00:00:00.000000Z","level":"INFO","fields":{"message":"m"},"target":"t",)"
            R"("span":{"method":"system.version","trace_id":"ab","name":"ipc"},)"
            R"("spans":[{"n":1,"name":"outer"},{"method":"system.version","trace_id":"ab","name":"ipc"}]})");
}

// A value is written with the type it was given: a number as a number however it was held, text
// as text even when it reads like a number, a bool as a boolean.
TEST(LogFormat, FieldValuesKeepTheirType) {
  struct Case {
    LogField field;
    const char* written;
  };
  const Case cases[] = {
      {{"code", -32004}, R"("code":-32004)"},
      {{"suppressed", std::uint64_t{18446744073709551615u}}, R"("suppressed":18446744073709551615)"},
      {{"lagged", std::size_t{7}}, R"("lagged":7)"},
      {{"file_schema_version", std::uint32_t{3}}, R"("file_schema_version":3)"},
      {{"endpoint", std::uint16_t{0x0102}}, R"("endpoint":258)"},
      {{"short", std::int16_t{-5}}, R"("short":-5)"},
      {{"ratio", 0.1}, R"("ratio":0.1)"},
      {{"big", 1e300}, R"("big":1e+300)"},
      {{"nan", std::numeric_limits<double>::quiet_NaN()}, R"("nan":"NaN")"},
      {{"ok", false}, R"("ok":false)"},
      {{"digits", "12"}, R"("digits":"12")"},
      {{"word", std::string("true")}, R"("word":"true")"},
      {{"view", std::string_view("-1")}, R"("view":"-1")"},
  };
  for (const Case& c : cases) {
    const LogRecord record{LogLevel::Info, "t", "m", std::span<const LogField>(&c.field, 1), {}};
    const std::string line = format_log_line(record, utc(2024, 5, 1, 0, 0, 0));
    EXPECT_NE(line.find(std::string(R"("message":"m",)") + c.written + "}"), std::string::npos)
        << c.field.name << ": " << line;
  }
  // Nothing lets a caller claim a type for text it formatted itself, and a character is not
  // silently a number.
  static_assert(!std::is_constructible_v<LogField, std::string, std::string, LogValueKind>);
  static_assert(!std::is_constructible_v<LogField, std::string, char>);
  static_assert(std::is_constructible_v<LogField, std::string, bool>);
}

// However large the values a caller hands over, a line stays within its bound: a text past the
// field bound is cut to its start and marked with its length, and a line whose fields together
// still pass the line bound has every text cut shorter; a line written whole is cut likewise.
TEST(LogFormat, LinesAndFieldsAreCutAtTheirBounds) {
  const std::string huge(1 << 20, 'x');
  const std::string many_fields_value(kLogFieldLimit, 'y');
  struct Case {
    const char* name;
    std::vector<LogField> fields;
    std::string shown;  // in the line
  };
  const std::vector<Case> cases = {
      {"a short text whole", {{"error", "short"}}, R"("error":"short")"},
      {"a text at the field bound whole", {{"error", many_fields_value}}, R"("error":")" + many_fields_value + "\""},
      {"a text of 1 MB cut",
       {{"error", huge}},
       R"("error":")" + std::string(kLogFieldLimit, 'x') + "…(1048576 bytes)\""},
      {"eight texts at the field bound cut shorter", std::vector<LogField>(8, LogField("f", many_fields_value)),
       R"("f":")" + std::string(kLogFieldLimitInLongLine, 'y') + "…(4096 bytes)\""},
  };
  for (const Case& c : cases) {
    const LogRecord record{LogLevel::Warn, "t", "m", c.fields, {}};
    const std::string line = format_log_line(record, utc(2024, 5, 1, 0, 0, 0));
    EXPECT_LE(line.size(), kLogLineLimit) << c.name;
    EXPECT_NE(line.find(c.shown), std::string::npos) << c.name << ": " << line.substr(0, 300);
  }
  EXPECT_EQ(bounded_log_line("short"), "short");
  EXPECT_EQ(bounded_log_line(huge), std::string(kLogLineLimit, 'x') + "…(1048576 bytes)");
}

TEST(LogFilter, DirectivesAndFallback) {
  struct Case {
    const char* text;
    bool parses;
    LogLevel level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"debug", true, LogLevel::Debug, "scrivanta_plexod", true},
      {"debug", true, LogLevel::Trace, "scrivanta_plexod", false},
      {"warn,scrivanta_ipc_server=trace", true, LogLevel::Trace, "scrivanta_ipc_server::transport", true},
      {"warn,scrivanta_ipc_server=trace", true, LogLevel::Info, "scrivanta_plexod", false},
      {"scrivanta_ipc_server=trace", true, LogLevel::Info, "scrivanta_plexod", true},  // plain level info
      {"scrivanta_ipc_server=trace", true, LogLevel::Trace, "scrivanta_ipc_serverx", false},
      {"info,a=off", true, LogLevel::Error, "a::b", false},
      {"info,a=off,a::b=debug", true, LogLevel::Debug, "a::b::c", true},
      {"nonsense level=", false, LogLevel::Info, "x", true},
      {"=debug", false, LogLevel::Info, "x", true},
      {"", false, LogLevel::Info, "x", true},
  };
  for (const Case& c : cases) {
    auto filter = LogFilter::parse(c.text);
    EXPECT_EQ(filter.has_value(), c.parses) << c.text;
    const LogFilter used = filter.value_or(LogFilter::info());
    EXPECT_EQ(used.enabled(c.level, c.target), c.enabled) << c.text << " " << c.target;
  }
  EXPECT_FALSE(LogFilter::info().enabled(LogLevel::Debug, "x"));
  EXPECT_EQ(LogFilter::parse("warn,a=trace")->most_verbose(), LogLevel::Trace);
}

struct Writer {
  scrivanta::testing::TempDir dir;
  fs::path logs = dir.path() / "logs";
  fs::path err_path = dir.path() / "stderr";
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ~Writer() { ::close(err_fd); }
  std::shared_ptr<LogWriter> start(LogFilter filter = LogFilter::info()) {
    return LogWriter::start({.logs_folder = logs, .stderr_fd = err_fd, .filter = filter});
  }
};

TEST(LogWriter, DailyFilesByUtcDateAndRedactionOnBothOutputs) {
  Writer w;
  auto writer = w.start();
  ASSERT_TRUE(writer->has_file());
  const LogField secret[] = {{"header", "Authorization: Bearer eyJhbGciOi.secret"}, {"token", "abc123"}};
  writer->write({LogLevel::Info, "t", "before midnight", secret}, utc(2030, 1, 1, 23, 59, 59));
  writer->write({LogLevel::Info, "t", "after midnight", {}}, utc(2030, 1, 2, 0, 0, 1));
  writer->write({LogLevel::Debug, "t", "filtered out", {}}, utc(2030, 1, 2, 0, 0, 2));
  writer->stop();

  const std::string first = file_text(w.logs / "scrivanta-plexod.log.2030-01-01");
  const std::string second = file_text(w.logs / "scrivanta-plexod.log.2030-01-02");
  EXPECT_NE(first.find("before midnight"), std::string::npos);
  EXPECT_EQ(first.find("after midnight"), std::string::npos);
  EXPECT_NE(second.find("after midnight"), std::string::npos);
  EXPECT_EQ(second.find("filtered out"), std::string::npos);
  EXPECT_TRUE(first.ends_with("}\n"));
  const std::string err = file_text(w.err_path);
  for (const std::string& text : {first, err}) {
    EXPECT_EQ(text.find("eyJhbGciOi"), std::string::npos) << text;
    EXPECT_EQ(text.find("abc123"), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
  }
  struct stat st {};
  ASSERT_EQ(::stat((w.logs / "scrivanta-plexod.log.2030-01-01").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A day that logs past the file limit goes on in numbered files whose names sort in writing
// order, a restart goes on in the newest of them, and the folder stays within its limit: the
// oldest files go, whatever their names, the file being written never.
TEST(LogWriter, FilesRollOverAtTheirLimitAndTheFolderKeepsToItsLimit) {
  Writer w;
  constexpr std::uint64_t kFileLimit = 4096;
  constexpr std::uint64_t kFolderLimit = 16384;
  fs::create_directories(w.logs);
  scrivanta::testing::write_file(w.logs / "left-over.log", std::string(kFolderLimit + 1, 'x'));
  const auto day = utc(2030, 1, 1, 12, 0, 0);
  auto start = [&] {
    return LogWriter::start(
        {.logs_folder = w.logs, .stderr_fd = -1, .file_limit_bytes = kFileLimit, .folder_limit_bytes = kFolderLimit});
  };
  auto writer = start();
  ASSERT_TRUE(writer->has_file());
  EXPECT_FALSE(fs::exists(w.logs / "left-over.log")) << "the folder is trimmed when the writer starts";
  constexpr int kLines = 1000;
  for (int i = 0; i < kLines; ++i) {
    const LogField n[] = {{"n", i}};
    writer->write({LogLevel::Info, "t", "a line of a burst", n}, day);
  }
  writer->stop();

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(w.logs))
    if (entry.path().filename().string().starts_with("scrivanta-plexod.log.2030-01-01")) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 1u);
  std::uint64_t total = 0;
  std::vector<int> numbers;
  for (const auto& file : files) {
    const std::string text = file_text(file);
    EXPECT_LE(text.size(), kFileLimit) << file;
    total += text.size();
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("\"n\":");
      ASSERT_NE(at, std::string::npos) << line;
      numbers.push_back(std::stoi(line.substr(at + 4)));
    }
  }
  EXPECT_LE(total, kFolderLimit + kFileLimit);
  EXPECT_EQ(files.back().filename().string().size(), std::string("scrivanta-plexod.log.2030-01-01.000001").size());
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), kLines - 1) << "the newest lines are kept";
  EXPECT_GT(numbers.front(), 0) << "the oldest lines went";
  for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "in writing order";

  // A restart writes on in the newest file of the day.
  const std::string newest_before = file_text(files.back());
  writer = start();
  writer->write({LogLevel::Info, "t", "after the restart", {}}, day);
  writer->stop();
  EXPECT_EQ(file_text(files.back()).find(newest_before), 0u);
  EXPECT_NE(file_text(files.back()).find("after the restart"), std::string::npos);
}

TEST(LogWriter, PrivatePathsAreRedacted) {
  Writer w;
  auto writer = w.start();
  const LogField path[] = {{"path", "/home/someone/.config/scrivantaplexo/keymap.json"}};
  writer->write({LogLevel::Info, "t", "saved", path}, std::chrono::system_clock::now());
  writer->stop();
  const std::string err = file_text(w.err_path);
  EXPECT_EQ(err.find("someone"), std::string::npos) << err;
  EXPECT_NE(err.find("/home/<user>/.config"), std::string::npos) << err;
}

TEST(LogWriter, WithoutAFileStandardErrorStillGetsEveryLine) {
  Writer w;
  fs::create_directories(w.dir.path());
  { std::ofstream(w.logs) << "a file where the folder should be"; }
  std::string error;
  auto writer = LogWriter::start({.logs_folder = w.logs, .stderr_fd = w.err_fd}, &error);
  EXPECT_FALSE(writer->has_file());
  EXPECT_FALSE(error.empty());
  writer->write({LogLevel::Error, "t", "still here", {}}, std::chrono::system_clock::now());
  writer->stop();
  EXPECT_NE(file_text(w.err_path).find("still here"), std::string::npos);
}

TEST(LogWriter, FullQueueDropsInsteadOfWaiting) {
  Writer w;
  auto writer = LogWriter::start({.logs_folder = w.logs, .queue_capacity = 1, .stderr_fd = -1});
  for (int i = 0; i < 2000; ++i) writer->write({LogLevel::Info, "t", "line", {}}, std::chrono::system_clock::now());
  writer->stop();
  std::size_t lines = 0;
  for (const auto& entry : fs::directory_iterator(w.logs)) {
    const std::string text = file_text(entry.path());
    lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  EXPECT_EQ(lines + writer->dropped(), 2000u);
}

// Standard error that nobody reads: once its pipe is full, lines for it are dropped and counted
// while the file still gets every one, the logging threads never wait, and stop() still returns.
TEST(LogWriter, AnUnreadStandardErrorDropsLinesInsteadOfBlocking) {
  Writer w;
  std::signal(SIGPIPE, SIG_IGN);  // as in the service
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  auto writer = LogWriter::start({.logs_folder = w.logs, .stderr_fd = pipe_fds[1], .stderr_queue_capacity = 8});
  constexpr int kLines = 10000;
  auto logged = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) {
      const LogField n[] = {{"n", i}};
      writer->write({LogLevel::Info, "t", "line", n}, std::chrono::system_clock::now());
    }
  });
  ASSERT_EQ(logged.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "logging waited for standard error";
  writer->flush();
  EXPECT_GT(writer->stderr_dropped(), 0u);
  EXPECT_EQ(writer->dropped(), 0u);
  auto stopped = std::async(std::launch::async, [&] { writer->stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "stop waited for standard error";
  std::size_t in_file = 0;
  for (const auto& entry : fs::directory_iterator(w.logs)) {
    const std::string text = file_text(entry.path());
    in_file += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  EXPECT_EQ(in_file, static_cast<std::size_t>(kLines));
  // What reached the pipe are whole lines, the first ones in order.
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  std::string piped;
  char buffer[65536];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    piped.append(buffer, static_cast<std::size_t>(n));
  ASSERT_FALSE(piped.empty());
  EXPECT_NE(piped.find(R"("n":0})"), std::string::npos);
  // The thread left blocked in its write now fails (EPIPE) and ends. The write end stays open:
  // that thread may still use its number, which must not name another file meanwhile.
  ::close(pipe_fds[0]);
}

// A task that logs after stop() (a service's last lines while its tasks wind down) must not be
// held by a standard error nobody reads: with the pipe full and the output thread stuck in its
// write, the line is given up rather than waited for.
TEST(LogWriter, ALineAfterStopIsNotHeldByAFullStandardError) {
  Writer w;
  std::signal(SIGPIPE, SIG_IGN);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // Fill the pipe through a second, non-blocking description of its write end, so the writer's
  // own descriptor stays blocking as a real standard error is.
  const int filler =
      ::open(("/proc/self/fd/" + std::to_string(pipe_fds[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string chunk(4096, 'x');
  while (::write(filler, chunk.data(), chunk.size()) > 0) {}
  ::close(filler);
  auto writer = LogWriter::start({.logs_folder = w.logs, .stderr_fd = pipe_fds[1], .stderr_queue_capacity = 8});
  writer->write({LogLevel::Info, "t", "before stop", {}}, std::chrono::system_clock::now());
  writer->stop();
  // Left on its own thread: if the write waits for the pipe, it never comes back.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([writer, done] {
    writer->write({LogLevel::Info, "t", "after stop", {}}, std::chrono::system_clock::now());
    done->set_value();
  }).detach();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a line after stop() waited for standard error";
  // The write end stays open for the threads that may still hold its number.
  ::close(pipe_fds[0]);
}

// A thread left running to the process's end (one waiting on a keychain that may never answer)
// may log while the process exits. Whatever a line passes through (the installed sink, the path
// redaction, the writer behind it) must still be there while exit() destroys static objects.
TEST(LogWriter, ThreadsLeftToTheProcessEndLogSafelyThroughItsExit) {
  // Each round runs in a fresh copy of this program, which leaves four threads logging and exits.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Writer w;
  const auto leave_threads_logging_and_exit = [&] {
    auto writer = LogWriter::start({.logs_folder = w.logs, .stderr_fd = -1});
    install_log_writer(writer);
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
    for (int i = 0; i < 4; ++i) {
      std::thread([home] {
        for (;;) log_event(LogLevel::Warn, "t", "keychain unavailable", {{"path", home + "/.config/x"}});
      }).detach();
    }
    writer->flush();
    writer->stop();  // the service's last step before it returns from main
    std::exit(0);
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EXIT(leave_threads_logging_and_exit(), ::testing::ExitedWithCode(0), "");
  }
}

// A window that admits `lines` lines and then holds every one back until the test opens the next.
class CountedWindow final : public LogLineWindow {
 public:
  explicit CountedWindow(std::uint64_t lines) : lines_(lines) {}
  std::optional<std::uint64_t> admit(std::string_view, std::string_view) const override {
    std::lock_guard lock(mutex_);
    if (admitted_ >= lines_) {
      ++held_back_;
      return std::nullopt;
    }
    ++admitted_;
    return std::exchange(held_back_, 0);
  }
  void open_next() {
    std::lock_guard lock(mutex_);
    admitted_ = 0;
  }

 private:
  const std::uint64_t lines_;
  mutable std::mutex mutex_;
  mutable std::uint64_t admitted_ = 0;
  mutable std::uint64_t held_back_ = 0;
};

// Work bound to a window of lines writes its lines within it: a line the writer would write takes
// a place, one it would not (a target it filters out) takes none; a line held back is not written,
// and the next one written carries the count, added to its own `suppressed` when it has one. Work
// outside the scope is not counted, nor is a line that records a change to what the user stored,
// which a window that tells no kind of line from another always writes.
TEST(LogLineWindow, TheLinesOfWorkInItsScopeAreWrittenWithinItsWindow) {
  Writer w;
  auto writer = w.start(*LogFilter::parse("info,quiet=off"));
  install_log_writer(writer);
  auto window = std::make_shared<CountedWindow>(2);
  scrivanta::runtime::Runtime runtime({.worker_threads = 1});
  const auto in_scope = [&](auto body) {
    auto done = runtime.block_on(kLogLineWindow.scope(std::shared_ptr<const LogLineWindow>(window), body()));
    ASSERT_TRUE(done);
  };
  in_scope([]() -> boost::asio::awaitable<void> {
    log_event(LogLevel::Info, "quiet", "never written", {});
    for (int i = 0; i < 5; ++i) log_event(LogLevel::Warn, "t", "a call's line", {{"call", i}});
    log_stored_change(LogLevel::Info, "t", "a stored change", {{"call", 9}});
    co_return;
  });
  log_event(LogLevel::Warn, "t", "outside every scope", {});
  window->open_next();
  in_scope([]() -> boost::asio::awaitable<void> {
    log_event(LogLevel::Warn, "t", "a counted line", {{"suppressed", 4}});
    log_event(LogLevel::Warn, "t", "a call's line", {{"call", 5}});
    co_return;
  });
  writer->stop();
  set_log_sink({});
  std::string text;
  for (const auto& entry : fs::directory_iterator(w.logs)) text += file_text(entry.path());
  EXPECT_EQ(text.find("never written"), std::string::npos);
  EXPECT_NE(text.find(R"("call":0)"), std::string::npos);
  EXPECT_NE(text.find(R"("call":1)"), std::string::npos);
  for (const char* held : {R"("call":2)", R"("call":3)", R"("call":4)"}) EXPECT_EQ(text.find(held), std::string::npos);
  EXPECT_NE(text.find("outside every scope"), std::string::npos);
  EXPECT_NE(text.find(R"("message":"a stored change","call":9)"), std::string::npos)
      << "a change to what the user stored is written past a full window, and takes no place in it";
  EXPECT_NE(text.find(R"("message":"a counted line","suppressed":7)"), std::string::npos) << text;
  const auto last = text.find(R"("call":5)");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(text.find("suppressed", last), std::string::npos) << "nothing was held back since the last line";
}

}  // namespace
