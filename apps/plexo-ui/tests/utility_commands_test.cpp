/*
 * Drives the utility commands and the file dialogs through a real command handler and compares
 * each answer, as text, with the exact JSON or error expected. The fixtures replace the clock, the
 * task spawner, the opener tools and the folders, so times, file names and side effects are
 * predictable. A call goes from JSON text through dispatch to a callback, and the tests then look
 * at what it left behind: log entries, submitted events, recorded tool calls or files. Two tests
 * build their own handler instead, one to go through the crash-report client and one to use the
 * default spawn. The dialog tests depend on order, because a path must come back from a save
 * dialog before it may be written.
 */
#include "scrivanta/plexo_ui/utility_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "scrivanta/platform/stores/preferences_store.hpp"
#include "scrivanta/plexo_ui/file_dialogs.hpp"
#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/launch_stubs.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::plexo_ui {
namespace {

namespace fs = std::filesystem;
namespace json = protocol::json;
using testing::LaunchToolCall;

// A parse failure is recorded with the offending text and a JSON null takes its place, so a typing
// slip in a test's JSON fails that test instead of dereferencing an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value(nullptr);
}

// What a call answered: the JSON text of a success, or "error: <text>".
std::string shown(const CommandAnswer& answer) {
  if (!answer) return "error: " + answer.error();
  return json::to_text(*answer);
}

// The handler keeps pointers to the ring and the budget and callbacks that capture the fixture. It
// is declared after all of them, so it is destroyed before anything it refers to.
class UtilityCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // PATH may be unset, and a std::string must not be built from a null pointer, so an unset PATH
    // is kept as an empty string.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (stubs.folder().string() + ":" + old_path_).c_str(), 1);
    auto context = std::make_shared<CommandContext>();
    context->ui_log = &ring;
    // Asynchronous bodies run on the calling thread, so each call has answered when it returns.
    context->spawn = [](std::function<void()> task) { task(); };
    handler = std::make_unique<CommandHandler>(context);
    UtilityCommands deps;
    deps.ui_log = &ring;
    deps.budget = &budget;
    // The lock is needed because the inline spawn runs this callback on whichever thread
    // dispatched, and one test dispatches from eight threads at once.
    deps.submit = [this](platform::CrashEvent event) {
      std::lock_guard lock(mutex);
      submitted.push_back(std::move(event));
    };
    deps.cache = cache.path();
    // Reads the member at call time, so a test can assign `folders` after registration and the
    // next command sees the new value.
    deps.folders = [this] { return folders; };
    deps.now = [] {
      using namespace std::chrono;
      // The same instant as `now_ms` below: 2025-01-31 08:45:02 UTC is 1738313102 seconds after
      // the epoch. Share card names show it as 2025-01-31-084502, log entries as the millisecond
      // count, so the two must be changed together.
      return system_clock::time_point(sys_days{year{2025} / 1 / 31} + hours{8} + minutes{45} + seconds{2});
    };
    deps.now_ms = [] { return std::uint64_t{1738313102000}; };
    register_utility_commands(*handler, std::move(deps));
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // Relies on the inline spawn: the callback captures locals by reference, and `answer` is read as
  // soon as dispatch returns. With a spawn that ran the body later, those references would dangle.
  CommandAnswer call(std::string_view name, std::string_view args, std::string_view window = "main") {
    std::optional<CommandAnswer> answer;
    int answers = 0;
    handler->dispatch(
        name, parse(args),
        [&](CommandAnswer a) {
          ++answers;
          answer = std::move(a);
        },
        window);
    // Exactly one callback per dispatch is part of what every test here checks. Zero or two
    // answers fail even when the text is right, and zero answers come back as the error "no
    // answer".
    EXPECT_EQ(answers, 1) << name;
    return answer.value_or(std::unexpected(std::string("no answer")));
  }

  // The openers were started without waiting for them, so they record in any order: sorted.
  std::vector<LaunchToolCall> opener_calls(std::size_t expected) {
    // Waits for at least `expected` records but returns all of them, so a surplus call shows up in
    // the caller's comparison.
    EXPECT_TRUE(testing::eventually([&] { return stubs.calls().size() >= expected; }));
    return sorted(stubs.calls());
  }
  static std::vector<LaunchToolCall> sorted(std::vector<LaunchToolCall> calls) {
    // Orders by arguments alone, which is enough as long as the compared calls have different
    // arguments.
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.args < b.args; });
    return calls;
  }

  testing::LaunchToolStubs stubs;
  testing::TempDir cache;
  // Empty unless a test sets it; only the Downloads test does.
  std::optional<UserFolders> folders;
  UiLogRing ring;
  UiErrorReportBudget budget;
  std::mutex mutex;
  std::vector<platform::CrashEvent> submitted;
  std::unique_ptr<CommandHandler> handler;

 private:
  std::string old_path_;
};

TEST_F(UtilityCommandsTest, ConsoleLevelsAndTheirRefusals) {
  struct Case {
    std::string level;  // JSON
    std::string answer;
    std::string stored;  // the entry's level, empty when nothing is stored
  };
  // The message tests use the same frame for each argument: argument name, command name, then the
  // reader's own text.
  const std::string prefix = "error: invalid args `level` for command `ui_console_log`: ";
  // A level is accepted as a bare string or as a map whose single key is the level and whose value
  // is null. The names are case-sensitive, so "WARN" is refused. An unknown key is reported as an
  // unknown variant, while a map with no key or two keys is refused for its shape.
  const Case cases[] = {
      {R"("trace")", "null", "trace"},
      {R"("debug")", "null", "debug"},
      {R"("info")", "null", "info"},
      {R"("warn")", "null", "warn"},
      {R"("error")", "null", "error"},
      {R"({"warn":null})", "null", "warn"},
      {R"("warning")", prefix + "unknown variant `warning`, expected one of `trace`, `debug`, `info`, `warn`, `error`",
       ""},
      {R"("WARN")", prefix + "unknown variant `WARN`, expected one of `trace`, `debug`, `info`, `warn`, `error`", ""},
      {R"({"loud":null})", prefix + "unknown variant `loud`, expected one of `trace`, `debug`, `info`, `warn`, `error`",
       ""},
      {R"({"warn":1})", prefix + "invalid type: integer `1`, expected unit", ""},
      {R"({"warn":null,"info":null})", prefix + "invalid value: map, expected map with a single key", ""},
      {R"({})", prefix + "invalid value: map, expected map with a single key", ""},
      {"3", prefix + "invalid type: integer `3`, expected string or map", ""},
      {"null", prefix + "invalid type: null, expected string or map", ""},
  };
  for (const auto& c : cases) {
    // The ring is shared by all rows, so each one is judged by growth: a refused level must leave
    // the count as it was, an accepted one must add exactly one entry.
    const std::size_t before = ring.tail(std::nullopt).size();
    EXPECT_EQ(shown(call("ui_console_log", R"({"message":"hello","level":)" + c.level + "}")), c.answer) << c.level;
    const auto entries = ring.tail(std::nullopt);
    if (c.stored.empty()) {
      EXPECT_EQ(entries.size(), before) << c.level;
    } else {
      ASSERT_EQ(entries.size(), before + 1) << c.level;
      // The whole entry is compared: the time comes from `now_ms`, and the target is "webview::"
      // followed by the window label, here the default "main" of call().
      EXPECT_EQ(entries.back(), (UiLogEntry{1738313102000, c.stored, "webview::main", "hello"}));
    }
  }
  // A missing key gets the same prefix as a malformed value, with the argument's name in it.
  EXPECT_EQ(shown(call("ui_console_log", R"({"message":"x"})")),
            prefix + "command ui_console_log missing required key level");
  EXPECT_EQ(shown(call("ui_console_log", R"({"level":"info"})")),
            "error: invalid args `message` for command `ui_console_log`: command ui_console_log missing required key "
            "message");
}

TEST_F(UtilityCommandsTest, ConsoleLinesAreCutAndCarryTheirWindow) {
  const std::string euro = "\u20ac";  // three bytes
  struct Case {
    std::string message, stored;
  };
  // The mark takes 15 bytes, three for the ellipsis and twelve for the rest, and is added after
  // the cut rather than counted in the 4096 bytes.
  const std::string mark = "\u2026 [truncated]";
  // The limit is 4096 bytes, not characters, and a cut never splits a UTF-8 sequence. With 4094
  // letters and a euro sign the text is 4097 bytes, so the cut falls back to 4094. With 4093
  // letters the sign ends exactly at 4096 and stays; adding "bc" makes 4098 bytes, and only those
  // two letters are dropped.
  const Case cases[] = {
      {std::string(5000, 'a'), std::string(4096, 'a') + mark},
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {std::string(4097, 'a'), std::string(4096, 'a') + mark},
      // The character across the limit goes whole.
      {std::string(4095, 'a') + euro, std::string(4095, 'a') + mark},
      {std::string(4094, 'a') + euro, std::string(4094, 'a') + mark},
      {std::string(4093, 'a') + euro, std::string(4093, 'a') + euro},
      {std::string(4094, 'a') + euro + "b", std::string(4094, 'a') + mark},
      {std::string(4093, 'a') + euro + "bc", std::string(4093, 'a') + euro + mark},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string args;
    // Quotes and escapes the message, so it can be spliced into the argument text as a JSON
    // string.
    json::append_quoted(args, c.message);
    ASSERT_EQ(shown(call("ui_console_log", R"({"level":"info","message":)" + args + "}", "typing-speed-widget")),
              "null");
    // tail(1) gives the newest entry, the one this call has just stored.
    const auto entry = ring.tail(1).at(0);
    // Compared as a whole, shown only by its length and its end.
    EXPECT_TRUE(entry.message == c.stored)
        << c.message.size() << " bytes in, " << entry.message.size() << " stored, ending "
        << entry.message.substr(entry.message.size() > 20 ? entry.message.size() - 20 : 0);
    // The largest possible entry is 4096 + 15 = 4111 bytes.
    EXPECT_LE(entry.message.size(), 4096u + mark.size());
    EXPECT_EQ(entry.target, "webview::typing-speed-widget");
  }
  // The ring's own redaction still applies to console lines.
  ASSERT_EQ(shown(call("ui_console_log", R"({"level":"warn","message":"Authorization: Bearer abc.def"})")), "null");
  // Only the absence of the token is checked, not the text that replaces it; the message is
  // printed on failure to show what was kept.
  EXPECT_EQ(ring.tail(1).at(0).message.find("abc.def"), std::string::npos) << ring.tail(1).at(0).message;
}

// Through the application's own crash-report client: the report counts either way, but only
// leaves with the user's consent, and then only its checked parts.
TEST(UtilityCommandsWithTheClient, ReportsLeaveOnlyWithConsent) {
  testing::TempHome home;
  auto dirs = *platform::ServiceDirs::resolve();
  ASSERT_TRUE(dirs.create_all());
  std::mutex mutex;
  std::vector<std::string> envelopes;
  // The last argument stands in for the network: it keeps each envelope and reports success. It
  // takes the lock because it may run on a thread other than the test's.
  auto client = std::make_shared<const CrashReportClient>(dirs, "67e55044-10b1-426f-9247-bb680e5fe0c8",
                                                          [&](const platform::CrashDsn&, const std::string& envelope) {
                                                            std::lock_guard lock(mutex);
                                                            envelopes.push_back(envelope);
                                                            return true;
                                                          });
  // Must hold before going on, since the flush calls below dereference the reporter.
  ASSERT_TRUE(client->reporter());
  auto context = std::make_shared<CommandContext>();
  context->spawn = [](std::function<void()> task) { task(); };
  CommandHandler handler(context);
  UiErrorReportBudget budget;
  UtilityCommands deps;
  deps.budget = &budget;
  deps.submit = submit_to(client);
  register_utility_commands(handler, std::move(deps));
  // The frame's file has a host, a directory and a query string so that the checks at the end can
  // tell whether more than the bare file name leaves.
  const auto report =
      parse(R"({"report":{"kind":"TypeError","message":"m","mechanism":"react",)"
            R"("frames":[{"function":"render","file":"https://host/secret/path/app.js?token=abc","line":3}]}})");
  // True only for a call that was answered, succeeded and returned null. The command gives the
  // same answer with and without consent, so the page cannot tell the two apart.
  auto answer = [&] {
    std::optional<CommandAnswer> got;
    handler.dispatch("report_ui_error", report, [&](CommandAnswer a) { got = std::move(a); });
    return got && *got && (*got)->is_null();
  };

  ASSERT_TRUE(answer());  // no preferences file: no consent
  // Without waiting for the queue to drain, an empty envelope list would prove nothing, because
  // sending might simply not have happened yet.
  ASSERT_TRUE(client->reporter()->flush(std::chrono::seconds(10)));
  EXPECT_TRUE(envelopes.empty());
  // The budget counts a report when it is handed to the client, so one dropped for lack of consent
  // still uses a place.
  EXPECT_EQ(budget.submitted(), 1u);

  platform::preferences::Preferences prefs;
  prefs.telemetry = platform::preferences::TelemetryConsent{true, false};
  // Saved after the client was built and without rebuilding it, so the test also requires that a
  // change of consent takes effect during the run.
  ASSERT_TRUE(platform::preferences::save_preferences(dirs, prefs));
  ASSERT_TRUE(answer());
  ASSERT_TRUE(client->reporter()->flush(std::chrono::seconds(10)));
  std::lock_guard lock(mutex);
  // One envelope, not two: the report made before consent was dropped, not held back and sent
  // later.
  ASSERT_EQ(envelopes.size(), 1u);
  const std::string& sent = envelopes[0];
  EXPECT_NE(sent.find(R"("platform":"javascript")"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("type":"ui.react")"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("filename":"app.js")"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("function":"render")"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("secret"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("token=abc"), std::string::npos) << sent;
  EXPECT_EQ(budget.submitted(), 2u);
}

TEST(UtilityCommandsOnTasks, TheWindowLabelTravelsWithTheTask) {
  // The default spawn: each asynchronous body on a thread of its own, after dispatch returned.
  UiLogRing ring;
  // No spawn is set here, unlike in the fixture, so the ring and the answers are reached from
  // other threads.
  auto context = std::make_shared<CommandContext>();
  CommandHandler handler(context);
  UtilityCommands deps;
  deps.ui_log = &ring;
  register_utility_commands(handler, std::move(deps));
  std::vector<std::future<CommandAnswer>> answers;
  for (std::string window : {"main", "typing-speed-widget"}) {
    // Shared between this loop and the callback, so the promise outlives the iteration that made
    // it and is still there when the task answers.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    answers.push_back(promise->get_future());
    handler.dispatch(
        "ui_console_log", parse(R"({"level":"debug","message":"m"})"),
        [promise](CommandAnswer a) { promise->set_value(std::move(a)); }, window);
    window.assign(64, 'x');  // the caller's text is gone before the task runs
  }
  for (auto& answer : answers) {
    // A bounded wait turns a task that never answers into a failed test rather than a hang. Once
    // both answers have arrived, both entries are in the ring and can be read.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(shown(answer.get()), "null");
  }
  std::vector<std::string> targets;
  for (const auto& entry : ring.tail(std::nullopt)) targets.push_back(entry.target);
  // The two tasks may finish in either order, so the labels are compared sorted.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"webview::main", "webview::typing-speed-widget"}));
}

TEST_F(UtilityCommandsTest, ErrorReportArgumentsAreRefusedWithTheReadersTexts) {
  const std::string prefix = "error: invalid args `report` for command `report_ui_error`: ";
  struct Case {
    std::string args, answer;
  };
  // A report may be an object or an array of exactly four values: kind, message, mechanism,
  // frames. A frame follows the same rule with function, file, line and column. Too few and too
  // many elements have different texts: three give "invalid length 3, expected struct ... with 4
  // elements", five give "expected fewer elements in array".
  const Case cases[] = {
      {R"({})", prefix + "command report_ui_error missing required key report"},
      {R"({"report":"boom"})", prefix + "invalid type: string \"boom\", expected struct UiErrorReport"},
      {R"({"report":["TypeError","x","react"]})",
       prefix + "invalid length 3, expected struct UiErrorReport with 4 elements"},
      {R"({"report":["TypeError","x","react",[],1]})", prefix + "invalid length 5, expected fewer elements in array"},
      {R"({"report":[1,"x","react",[]]})", prefix + "invalid type: integer `1`, expected a string"},
      {R"({"report":{"message":"x","mechanism":"react","frames":[]}})", prefix + "missing field `kind`"},
      {R"({"report":{"kind":"E","mechanism":"react","frames":[]}})", prefix + "missing field `message`"},
      {R"({"report":{"kind":"E","message":"x","frames":[]}})", prefix + "missing field `mechanism`"},
      {R"({"report":{"kind":"E","message":"x","mechanism":"react"}})", prefix + "missing field `frames`"},
      {R"({"report":{"kind":"E","message":"x","mechanism":"crash","frames":[]}})",
       prefix + "unknown variant `crash`, expected one of `onerror`, `unhandledrejection`, `react`"},
      {R"({"report":{"kind":"E","message":"x","mechanism":"react","frames":{}}})",
       prefix + "invalid type: map, expected a sequence"},
      {R"({"report":{"kind":"E","message":"x","mechanism":"react","frames":[{"line":-1}]}})",
       prefix + "invalid value: integer `-1`, expected u64"},
      {R"({"report":{"kind":"E","message":"x","mechanism":"react","frames":[{"column":1.5}]}})",
       prefix + "invalid type: floating point `1.5`, expected u64"},
      {R"({"report":{"kind":"E","message":"x","mechanism":"react","frames":[{"function":7}]}})",
       prefix + "invalid type: integer `7`, expected a string"},
      {R"({"report":{"kind":"E","message":"x","mechanism":"react","frames":[["f","a.js",1]]}})",
       prefix + "invalid length 3, expected struct UiFrame with 4 elements"},
      {R"({"report":{"kind":"E","message":"x","mechanism":"react","frames":[["f","a.js",1,2,3]]}})",
       prefix + "invalid length 5, expected fewer elements in array"},
      {R"({"report":{"kind":"E","message":"x","mechanism":"react","frames":[true]}})",
       prefix + "invalid type: boolean `true`, expected struct UiFrame"},
      // Members are read in key order: "frames" comes before "kind".
      {R"({"report":{"kind":5,"message":"x","mechanism":"react","frames":5}})",
       prefix + "invalid type: integer `5`, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(call("report_ui_error", c.args)), c.answer) << c.args;
  // Refused arguments must not reach the client or use up the budget, otherwise malformed calls
  // could crowd out real reports.
  EXPECT_TRUE(submitted.empty());
  EXPECT_EQ(budget.submitted(), 0u);
}

TEST_F(UtilityCommandsTest, ErrorReportsBecomeEventsFiftyARun) {
  // Mixes the accepted forms: a mechanism as a single-key map, a frame as an object, a frame as an
  // array with nulls, and a frame with an unknown member, which is ignored.
  const std::string report =
      R"({"report":{"kind":"TypeError","message":"x is undefined at /home/ann/notes","mechanism":{"react":null},)"
      R"("frames":[{"function":"outer","file":"plexo://localhost/assets/app.js?v=1","line":10,"column":2},)"
      R"(["inner",null,null,7],{"function":null,"extra":"ignored"}]}})";
  ASSERT_EQ(shown(call("report_ui_error", report)), "null");
  ASSERT_EQ(submitted.size(), 1u);
  const auto& exception = submitted[0].exception.at(0);
  EXPECT_EQ(submitted[0].platform, "javascript");
  EXPECT_EQ(exception.type, "TypeError");
  // The user name in a home path is replaced before the event is submitted, so the message leaves
  // without it.
  EXPECT_EQ(exception.value, "x is undefined at /home/<user>/notes");
  // The mechanism's name is prefixed with "ui.", so the variant `react` becomes "ui.react".
  EXPECT_EQ(exception.mechanism->type, "ui.react");
  EXPECT_EQ(exception.mechanism->handled, true);
  const auto& frames = exception.stacktrace->frames;
  // The event holds the frames in reverse: the report lists outer, inner and a nameless one, so
  // index 0 is the nameless frame and index 2 is outer. Nulls in a frame become unset fields, not
  // empty strings or zeros.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_FALSE(frames[0].function);
  EXPECT_EQ(frames[1].function, "inner");
  EXPECT_EQ(frames[1].colno, 7u);
  EXPECT_FALSE(frames[1].lineno);
  EXPECT_EQ(frames[2].function, "outer");
  EXPECT_EQ(frames[2].filename, "app.js");
  EXPECT_EQ(frames[2].lineno, 10u);

  // The array form, and reports up to the fiftieth, all reach the client; the rest answer null
  // and submit nothing.
  for (int i = 2; i <= 55; ++i)
    EXPECT_EQ(shown(call("report_ui_error", R"({"report":["Error","x","onerror",[]]})")), "null") << i;
  // One report above and 54 in the loop make 55 calls. The first 49 of the loop fill the budget to
  // 50, and the last five are answered like the others but submit nothing.
  EXPECT_EQ(submitted.size(), 50u);
  // The counter stops at the limit instead of going on to count the refused attempts.
  EXPECT_EQ(budget.submitted(), 50u);
}

TEST_F(UtilityCommandsTest, ConcurrentReportsNeverPassTheLimit) {
  std::vector<std::thread> threads;
  // Atomic because the callbacks of all eight threads add to it.
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        handler->dispatch("report_ui_error", parse(R"({"report":["Error","x","onerror",[]]})"),
                          [&](CommandAnswer a) { answered += a && a->is_null(); });
    });
  // After the joins no thread can touch `submitted` any more, so it is read below without the
  // lock.
  for (auto& t : threads) t.join();
  // 8 threads with 20 calls each give 160 answers, all null, while exactly 50 events pass. A
  // budget that checked and counted in separate steps could let more through when two threads meet
  // at the last place.
  EXPECT_EQ(answered.load(), 160);
  EXPECT_EQ(submitted.size(), 50u);
}

TEST_F(UtilityCommandsTest, SettingsAddressesGoToTheOpenerOnly) {
  const std::string meta = "error: refusing to open settings URL with shell metacharacters: ";
  struct Case {
    std::string url, answer;
  };
  // An address must begin exactly with one of the two settings schemes, so upper case, a leading
  // space or a leading dash is refused. After that, certain characters are refused wherever they
  // stand, while a space is accepted. The NUL row gives its length, 12 for the scheme and 3 for
  // the rest, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"ms-settings:privacy", "null"},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy", "null"},
      {"ms-settings:with space", "null"},
      {"ms-settings:privacy;rm -rf", meta + "ms-settings:privacy;rm -rf"},
      {"ms-settings:a%20b", meta + "ms-settings:a%20b"},
      {"ms-settings:a&b", meta + "ms-settings:a&b"},
      {"ms-settings:a|b", meta + "ms-settings:a|b"},
      {"ms-settings:$(id)", meta + "ms-settings:$(id)"},
      {"ms-settings:`id`", meta + "ms-settings:`id`"},
      {"ms-settings:a'b", meta + "ms-settings:a'b"},
      {"ms-settings:a\"b", meta + "ms-settings:a\"b"},
      {"ms-settings:a<b>", meta + "ms-settings:a<b>"},
      {"ms-settings:a^b", meta + "ms-settings:a^b"},
      {"ms-settings:a\nb", meta + "ms-settings:a\nb"},
      {"ms-settings:a\rb", meta + "ms-settings:a\rb"},
      {std::string("ms-settings:a\0b", 15), meta + std::string("ms-settings:a\0b", 15)},
      {"https://example.com/", "error: refusing to open non-settings URL: https://example.com/"},
      {"MS-SETTINGS:privacy", "error: refusing to open non-settings URL: MS-SETTINGS:privacy"},
      {" ms-settings:privacy", "error: refusing to open non-settings URL:  ms-settings:privacy"},
      {"-ms-settings:x", "error: refusing to open non-settings URL: -ms-settings:x"},
      {"", "error: refusing to open non-settings URL: "},
  };
  std::vector<LaunchToolCall> expected;
  for (const auto& c : cases) {
    std::string args = R"({"url":)";
    // Escaping matters here: several addresses contain quotes, line breaks or a NUL, which would
    // not be valid inside a JSON string as they stand.
    json::append_quoted(args, c.url);
    EXPECT_EQ(shown(call("ipc_open_settings_url", args + "}")), c.answer) << c.url;
    if (c.answer != "null") continue;
    // The address must arrive as one argument, unchanged; the row with a space would show if it
    // were split.
    expected.push_back({"xdg-open", {c.url}});
    // One opener at a time: the stand-in's record is not written in one piece, so two openers
    // recording at once could mix their lines.
    opener_calls(expected.size());
  }
  // Comparing the full record, not only its size, also shows any opener recorded for a refused
  // address.
  EXPECT_EQ(opener_calls(expected.size()), sorted(expected));

  // No opener on the desktop: the start failure is the answer.
  stubs.remove("xdg-open");
  ::setenv("PATH", stubs.folder().c_str(), 1);
  // PATH now names only the stub folder, from which the opener has been removed, so the start
  // fails with ENOENT, number 2 on Linux. TearDown restores the old PATH.
  EXPECT_EQ(shown(call("ipc_open_settings_url", R"({"url":"ms-settings:privacy"})")),
            "error: open settings URL: No such file or directory (os error 2)");
  EXPECT_EQ(shown(call("ipc_open_settings_url", R"({"url":5})")),
            "error: invalid args `url` for command `ipc_open_settings_url`: invalid type: integer `5`, expected a "
            "string");
}

TEST_F(UtilityCommandsTest, PathsOutsideRemovableRootsAreRefusedUnresolved) {
  // These fail the first test, whatever exists on this machine; nothing is opened.
  const std::string outside = "error: refusing to open a path outside a removable volume";
  // The roots are matched by whole path components, so "/mediax/usb" and "/runmedia" do not count
  // as being under /media or /run/media, and "/run" alone is too short. "/etc/../media" is refused
  // although it would resolve to /media, because the text is not resolved at this point.
  const std::string paths[] = {"/home", "/mediax/usb",   "/run/mediax", "/run",     "media/usb", "/",
                               "",      "/etc/../media", "/var/mnt/x",  "/runmedia"};
  for (const auto& path : paths) {
    std::string args = R"({"path":)";
    json::append_quoted(args, path);
    EXPECT_EQ(shown(call("ipc_open_path", args + "}")), outside) << path;
  }
  // The root itself is accepted, not only what lies below it. Repeated slashes and "." components
  // make no difference.
  EXPECT_TRUE(under_removable_root("/media"));
  EXPECT_TRUE(under_removable_root("/media/"));
  EXPECT_TRUE(under_removable_root("//media//usb"));
  EXPECT_TRUE(under_removable_root("/./mnt/x"));
  EXPECT_TRUE(under_removable_root("/run/media/ann"));
  EXPECT_TRUE(under_removable_root("/mnt/../etc"));  // the first test looks at the path as given
  // Without the "." this reads run, x, media; the component after "run" has to be "media" itself,
  // not a later one.
  EXPECT_FALSE(under_removable_root("/run/./x/media"));
  EXPECT_EQ(stubs.calls(), std::vector<LaunchToolCall>{});
}

TEST_F(UtilityCommandsTest, LoginItemsOpensNothing) {
  // Null here means only that the call was accepted, not that a settings page has appeared.
  EXPECT_EQ(shown(call("open_login_items_settings", "{}")), "null");
  EXPECT_EQ(stubs.calls(), std::vector<LaunchToolCall>{});
}

std::string png_base64() {
  // Twelve bytes are enough for these tests, so write_share_image must not be expected to check
  // that the whole image can be decoded. Twelve bytes also encode to 16 characters without
  // padding.
  const std::vector<std::uint8_t> png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};
  return protocol::base64_encode(png);
}

TEST_F(UtilityCommandsTest, ShareCardsAreWrittenAndCheckedThroughTheTable) {
  const fs::path share = cache.path() / "share";
  // The raw string needs its own delimiter, because the stem ends in a parenthesis followed by a
  // quote, which would close a plain raw string.
  const std::string args = R"j({"stem":"My card (1)","destination":"cache","pngBase64":")j" + png_base64() + R"("})";
  // Spaces and parentheses in the stem each become a dash, so "My card (1)" gives "My-card--1-";
  // another dash and the time follow.
  const std::string first = (share / "My-card--1--2025-01-31-084502.png").string();
  // The clock stands still, so every later card of this stem collides with the first name and
  // takes a numbered suffix, starting at 2.
  const std::string second = (share / "My-card--1--2025-01-31-084502-2.png").string();
  EXPECT_EQ(shown(call("write_share_image", args)), "\"" + first + "\"");
  EXPECT_EQ(shown(call("write_share_image", args)), "\"" + second + "\"");

  // Seven writes of one stem leave five; another stem's card stays.
  testing::write_file(share / "other-2020-01-01-000000.png", "o");
  std::string last;
  for (int i = 0; i < 5; ++i) {
    auto answer = call("write_share_image", args);
    ASSERT_TRUE(answer && answer->as_string());
    last = *answer->as_string();
  }
  // Writes three to five add the suffixes -3 to -5. The sixth makes six cards, so the oldest,
  // without a suffix, is removed. The seventh finds that name free, takes it, and pushes out the
  // card with suffix -2.
  EXPECT_EQ(last, first);
  std::size_t mine = 0;
  for (const auto& entry : fs::directory_iterator(share))
    mine += entry.path().filename().string().starts_with("My-card--1--");
  EXPECT_EQ(mine, 5u);
  EXPECT_TRUE(fs::exists(share / "other-2020-01-01-000000.png"));

  struct Case {
    std::string path, answer;
  };
  // What counts is the last component of the path, looked up among the cards in the share folder.
  // "/somewhere/else/other-2020-01-01-000000.png" is therefore accepted, because a card of that
  // name exists there, while an unknown name is not. An accepted card still ends in an error,
  // since there is no share sheet here.
  const Case sheets[] = {
      {last, "error: no share sheet on this platform"},
      {second, "error: not a share card"},  // the sixth write pruned the first, the seventh took its name
      {"/somewhere/else/other-2020-01-01-000000.png", "error: no share sheet on this platform"},
      {"/somewhere/else/never-written.png", "error: not a share card"},
      {"/somewhere/else/picture.jpg", "error: not a share card"},
      {share.string() + "/..", "error: not a share card"},
  };
  for (const auto& c : sheets) {
    std::string sheet = R"({"title":"t","path":)";
    json::append_quoted(sheet, c.path);
    EXPECT_EQ(shown(call("show_share_sheet", sheet + "}")), c.answer) << c.path;
  }
  EXPECT_EQ(shown(call("show_share_sheet", R"({"path":"/x/a.png"})")),
            "error: invalid args `title` for command `show_share_sheet`: command show_share_sheet missing required key "
            "title");
}

TEST_F(UtilityCommandsTest, DownloadsAreNeverPruned) {
  testing::TempDir home;
  folders = UserFolders{home.path(), home.path() / "Downloads"};
  const std::string args = R"({"stem":"w","destination":{"downloads":null},"pngBase64":")" + png_base64() + R"("})";
  // Seven writes exceed the five that the cache destination keeps, so pruning would be noticed.
  // The Downloads folder is not created by the test; the command has to make it.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(call("write_share_image", args));
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(home.path() / "Downloads")) ++count;
  EXPECT_EQ(count, 7u);
  // Cards for Downloads must not leave a copy or an empty folder in the cache.
  EXPECT_FALSE(fs::exists(cache.path() / "share"));

  // No Downloads folder configured: the home folder itself.
  folders = UserFolders{home.path(), std::nullopt};
  // The plain name without a suffix is expected, because the seven earlier cards lie in Downloads
  // and do not collide with one in the home folder.
  EXPECT_EQ(shown(call("write_share_image", args)), "\"" + (home.path() / "w-2025-01-31-084502.png").string() + "\"");
}

TEST_F(UtilityCommandsTest, ShareImageRefusalsChangeNothing) {
  const std::string prefix = "error: invalid args `destination` for command `write_share_image`: ";
  struct Case {
    std::string args, answer;
  };
  const std::string png = png_base64();
  // The first image is valid base64 but fails the PNG check after decoding. The second has 11
  // characters, which is not a multiple of four, so it already fails in decoding because its
  // padding is missing.
  const Case cases[] = {
      {R"({"stem":"x","destination":"cache","pngBase64":"/9j/4AAQSkZJRg=="})", "error: card image is not a PNG"},
      {R"({"stem":"x","destination":"cache","pngBase64":"iVBORw0KGgo"})",
       "error: card image is not valid base64: invalid input length"},
      {R"({"stem":"x","destination":"desktop","pngBase64":")" + png + R"("})",
       prefix + "unknown variant `desktop`, expected `cache` or `downloads`"},
      {R"({"stem":"x","pngBase64":")" + png + R"("})",
       prefix + "command write_share_image missing required key destination"},
      {R"({"stem":1,"destination":"cache","pngBase64":")" + png + R"("})",
       "error: invalid args `stem` for command `write_share_image`: invalid type: integer `1`, expected a string"},
      {R"({"stem":"x","destination":"cache"})",
       "error: invalid args `pngBase64` for command `write_share_image`: command write_share_image missing required "
       "key pngBase64"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(call("write_share_image", c.args)), c.answer) << c.args;
  // Not even the folder may exist, so every check has to come before the first change on disk.
  EXPECT_FALSE(fs::exists(cache.path() / "share"));
}

// ---- the file dialogs and the one write they permit ----

std::string describe(const DialogRequest& r) {
  // Flattens a request into kind|title|folder|name|filters so that a whole request fits into one
  // expected string. A dash marks a folder or name that is not set; a missing title is simply
  // empty.
  std::string kind = r.kind == DialogKind::save_file ? "save" : r.kind == DialogKind::open_file ? "open" : "folder";
  std::string out = kind + "|" + r.title + "|" + r.folder.value_or("-") + "|" + r.name.value_or("-") + "|";
  for (const auto& f : r.filters) {
    out += f.name + ":";
    for (const auto& e : f.extensions) out += e + ",";
  }
  return out;
}

TEST(FileDialogs, ReadsTheDialogArguments) {
  struct Case {
    std::string_view operation;
    std::string_view args;
    std::string want;  // describe() of the request, or "error: <text>"
  };
  // A default path is split according to the dialog. Saving "/tmp/out/frames.ndjson" starts in
  // /tmp/out with the name filled in, and a bare name sets no folder. Opening a file keeps only
  // the folder part, while the folder picker takes the whole path as its starting folder. An
  // extension must be plain, so "*.hex" and an empty one are refused.
  const Case cases[] = {
      {"dialog:save", R"({"defaultPath":"frames.ndjson","filters":[{"name":"NDJSON","extensions":["ndjson"]}]})",
       "save||-|frames.ndjson|NDJSON:ndjson,"},
      {"dialog:save", R"({"defaultPath":"/tmp/out/frames.ndjson","title":"Export"})",
       "save|Export|/tmp/out|frames.ndjson|"},
      {"dialog:save", "{}", "save||-|-|"},
      {"dialog:open", R"({"filters":[{"name":"Firmware image","extensions":["hex","elf"]}],"multiple":false})",
       "open||-|-|Firmware image:hex,elf,"},
      {"dialog:open", R"({"defaultPath":"/srv/images/a.hex"})", "open||/srv/images|-|"},
      // The folder picker is the open dialog choosing a folder; extensions mean nothing there.
      {"dialog:open", R"({"directory":true,"defaultPath":"/srv/images","filters":[{"name":"x","extensions":["a"]}]})",
       "folder||/srv/images|-|"},
      {"dialog:open", R"({"multiple":true})", "error: dialog:open: only one file or folder can be chosen"},
      {"dialog:open", R"({"directory":"yes"})", "error: dialog:open: directory must be a boolean"},
      {"dialog:save", R"({"filters":{"name":"x"}})", "error: dialog:save: filters must be a list"},
      {"dialog:save", R"({"filters":[{"name":"x"}]})",
       "error: dialog:save: a filter needs a name and a list of extensions"},
      {"dialog:save", R"({"filters":[{"name":"x","extensions":["*.hex"]}]})",
       "error: dialog:save: a filter extension must be a plain file name extension"},
      {"dialog:save", R"({"filters":[{"name":"x","extensions":[""]}]})",
       "error: dialog:save: a filter extension must be a plain file name extension"},
      {"dialog:save", R"({"title":7})", "error: dialog:save: title must be a string"},
      {"dialog:save", R"({"defaultPath":3})", "error: dialog:save: defaultPath must be a path"},
      {"dialog:save", "[]", "error: dialog:save: the arguments must be an object"},
      {"dialog:message", "{}", "error: dialog:message is not a dialog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + std::string(c.args));
    auto request = read_dialog_request(c.operation, parse(c.args));
    EXPECT_EQ(request ? describe(*request) : "error: " + request.error(), c.want);
  }
}

// A chooser the test scripts: it records what it was asked and answers `pick`.
struct ScriptedChooser {
  std::optional<std::string> pick;
  std::vector<DialogRequest> asked;
  // The returned function refers to this object, which must outlive it. It calls `done` before
  // returning, so a dialog has its answer at once.
  DialogChooser chooser() {
    return [this](const DialogRequest& request, std::function<void(std::optional<std::string>)> done) {
      asked.push_back(request);
      done(pick);
    };
  }
};

// dialog() and write() take separate routes and meet only in `chosen`: a save dialog records its
// path there and the write command looks it up.
class WriteDebugFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = std::make_shared<CommandContext>();
    context->spawn = [](std::function<void()> task) { task(); };
    handler = std::make_unique<CommandHandler>(context);
    // The handler gets the address of the same object that run_dialog_operation fills; with a
    // copy, no write would ever be permitted.
    register_file_dialog_commands(*handler, {.chosen = &chosen});
  }

  // Runs a dialog whose user picks `pick` (nullopt: cancels); the operation's answer.
  std::string dialog(std::string_view operation, std::optional<std::string> pick, std::string_view args = "{}") {
    scripted.pick = std::move(pick);
    std::optional<CommandAnswer> answer;
    run_dialog_operation(operation, parse(args), scripted.chooser(), chosen,
                         [&](CommandAnswer a) { answer = std::move(a); });
    return answer ? shown(*answer) : "no answer";
  }

  std::string write(const fs::path& path, std::string_view body) {
    std::optional<CommandAnswer> answer;
    // The path is sent as its plain text, without normalising, so tests can offer different
    // spellings of one file.
    json::Value args = json::Value::object({{"path", path.string()}, {"body", std::string(body)}});
    handler->dispatch("write_debug_frames_ndjson", args, [&](CommandAnswer a) { answer = std::move(a); });
    return answer ? shown(*answer) : "no answer";
  }

  static std::string refused(const fs::path& path) {
    return "error: refusing to write " + path.string() + ": it was not chosen in a save dialog";
  }

  testing::TempDir dir;
  // Declared before the handler, so it outlives the handler that points to it.
  SaveDialogPaths chosen;
  ScriptedChooser scripted;
  std::unique_ptr<CommandHandler> handler;
};

TEST_F(WriteDebugFrames, WritesOnlyWhereASaveDialogOfThisRunPointed) {
  const fs::path target = dir.path() / "frames.ndjson";
  // Nothing chosen yet: refused, and no file appears.
  EXPECT_EQ(write(target, "{}\n"), refused(target));
  EXPECT_FALSE(fs::exists(target));

  // Cancelled dialogs and open dialogs (file or folder) give no write permission.
  EXPECT_EQ(dialog("dialog:save", std::nullopt), "null");
  // An open dialog returns the picked path just as a save dialog does, so the answer alone says
  // nothing about permission; the refused writes below show the difference.
  EXPECT_EQ(dialog("dialog:open", target.string()), json::to_text(json::Value(target.string())));
  EXPECT_EQ(dialog("dialog:open", dir.path().string(), R"({"directory":true})"),
            json::to_text(json::Value(dir.path().string())));
  EXPECT_EQ(write(target, "{}\n"), refused(target));
  EXPECT_EQ(write(dir.path(), "{}\n"), refused(dir.path()));

  // Bad arguments answer their error and show no dialog.
  EXPECT_EQ(dialog("dialog:open", target.string(), R"({"multiple":true})"),
            "error: dialog:open: only one file or folder can be chosen");
  // Three dialogs were shown: the cancelled save and the two opens. The call with "multiple" was
  // refused before the chooser was asked.
  EXPECT_EQ(scripted.asked.size(), 3u);

  // The save dialog's answer may be written, privately, and again; a look-alike path may not.
  EXPECT_EQ(dialog("dialog:save", target.string(), R"({"defaultPath":"frames.ndjson"})"),
            json::to_text(json::Value(target.string())));
  ASSERT_TRUE(scripted.asked.back().name);
  EXPECT_EQ(*scripted.asked.back().name, "frames.ndjson");
  EXPECT_EQ(write(target, "{\"a\":1}\n{\"a\":2}\n"), "null");
  EXPECT_EQ(testing::file_text(target), "{\"a\":1}\n{\"a\":2}\n");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // Owner read and write only: the exported frames must not be readable by other users of the
  // machine.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The permission is not used up by the first write, and an empty body replaces the old content
  // instead of leaving it or being refused.
  EXPECT_EQ(write(target, ""), "null");
  EXPECT_EQ(testing::file_text(target), "");
  // The chosen path is compared by its spelling. The last two forms would lead to the chosen file
  // if they were resolved, yet they are refused like the unrelated first one.
  for (const fs::path& other : {dir.path() / "frames.ndjson.x", dir.path() / "." / "frames.ndjson",
                                dir.path() / "other" / ".." / "frames.ndjson"}) {
    EXPECT_EQ(write(other, "x"), refused(other));
  }
  EXPECT_EQ(testing::file_text(target), "");
}

TEST_F(WriteDebugFrames, ReplacesALinkAtTheChosenPathWithoutWritingThroughIt) {
  const fs::path elsewhere = dir.path() / "elsewhere.txt";
  testing::write_file(elsewhere, "keep me");
  const fs::path link = dir.path() / "link.ndjson";
  fs::create_symlink(elsewhere, link);
  ASSERT_EQ(dialog("dialog:save", link.string()), json::to_text(json::Value(link.string())));
  // The link itself is replaced by a regular file. A write that followed it would have changed
  // elsewhere.txt, a file the user never picked in the dialog.
  EXPECT_EQ(write(link, "{}\n"), "null");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(testing::file_text(link), "{}\n");
  EXPECT_EQ(testing::file_text(elsewhere), "keep me");
}

TEST_F(WriteDebugFrames, ReportsBadArgumentsAndFailedWrites) {
  const fs::path gone = dir.path() / "no-such-folder" / "frames.ndjson";
  ASSERT_EQ(dialog("dialog:save", gone.string()), json::to_text(json::Value(gone.string())));
  const std::string failed = write(gone, "{}\n");
  // A chosen path passes the permission check even if its folder does not exist, so this is the
  // failure of the write itself, not a refusal. Only the start of the text is fixed here, since
  // the rest is the reason for the failure.
  EXPECT_TRUE(failed.starts_with("error: write " + gone.string() + ": ")) << failed;
  EXPECT_FALSE(fs::exists(gone));

  struct Case {
    std::string_view args;
    std::string want;
  };
  // "/tmp/x" was never chosen, yet the answer is about the body: arguments are read before the
  // permission is checked.
  const Case cases[] = {
      {R"({"body":"x"})",
       "error: invalid args `path` for command `write_debug_frames_ndjson`: command write_debug_frames_ndjson "
       "missing required key path"},
      {R"({"path":"/tmp/x","body":5})",
       "error: invalid args `body` for command `write_debug_frames_ndjson`: invalid type: integer `5`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    std::optional<CommandAnswer> answer;
    // Goes to the handler directly, because write() always sends both arguments as strings and
    // could not produce these calls.
    handler->dispatch("write_debug_frames_ndjson", parse(c.args), [&](CommandAnswer a) { answer = std::move(a); });
    ASSERT_TRUE(answer) << c.args;
    EXPECT_EQ(shown(*answer), c.want) << c.args;
  }
}

}  // namespace
}  // namespace scrivanta::plexo_ui
