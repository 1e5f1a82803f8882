/*
 * Runs the command handler in process against a temporary home and compares its answers, flattened
 * to one string, with the exact text expected. The fixture's context runs spawned tasks inline, so
 * a command has answered by the time dispatch returns. The tests steer results through state that
 * context points at: the log ring, the discovery file and the config directory. Argument
 * conversion is checked apart from dispatch on a bare CommandArgs, and the last test swaps in a
 * queueing spawn to look at the moment between start and answer.
 */
#include "scrivanta/plexo_ui/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "scrivanta/platform/stores/discovery.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::plexo_ui {
namespace {

namespace json = protocol::json;
using testing::TempDir;
using testing::write_file;

// Text that does not parse fails the test but still yields a default Value, so the caller carries
// on instead of dereferencing an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// "ok:<json>" or "err:<text>".
std::string answer_text(const CommandAnswer& answer) {
  return answer ? "ok:" + json::to_text(*answer) : "err:" + answer.error();
}

// gtest builds a new fixture object for each test, so ring entries and bodies set on the handler
// do not carry over.
class Commands : public ::testing::Test {
 protected:
  Commands() {
    auto ctx = std::make_shared<CommandContext>();
    ctx->dirs = platform::ServiceDirs{home.home() / "config", home.home() / "cache", home.home() / "cache/logs"};
    ctx->install_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // The context holds a plain pointer to the ring. The ring is declared before context and
    // handler, so it is destroyed after both.
    ctx->ui_log = &ring;
    // Captures this and reads the member at each call, so a test may create, replace or remove the
    // file at any time.
    ctx->discovery_path = [this] { return std::optional(discovery); };
    // Running the task inside spawn is what lets call() read the answer straight after dispatch.
    ctx->spawn = [](std::function<void()> task) { task(); };
    context = ctx;
    handler = std::make_unique<CommandHandler>(ctx);
  }

  // Counts the replies as well as keeping the last one: a command that never replies returns "<no
  // answer>", and one that replies twice fails the count even if its last text is right. The
  // callback refers to locals of this call, so it must not fire after the return.
  std::string call(std::string_view name, std::string_view args = "{}") {
    std::optional<CommandAnswer> answer;
    int replies = 0;
    handler->dispatch(name, parse(args), [&](CommandAnswer a) {
      ++replies;
      answer = std::move(a);
    });
    EXPECT_EQ(replies, 1) << name;
    return answer ? answer_text(*answer) : "<no answer>";
  }

  testing::TempHome home;
  UiLogRing ring;
  // Uses home in its initialiser, so it has to stay declared after it.
  std::filesystem::path discovery = home.root() / "data/ipc-discovery.json";
  std::shared_ptr<const CommandContext> context;
  std::unique_ptr<CommandHandler> handler;
};

TEST_F(Commands, PageCallsAndTheirAnswers) {
  // Gives m0, m1 and m2 the times 1000, 1001 and 1002, so an answer shows which end of the ring
  // was cut and in what order the rest came.
  for (int i = 0; i < 3; ++i) ring.write_entry({std::uint64_t(1000 + i), "info", "t", "m" + std::to_string(i)});
  struct Case {
    std::string_view name;
    std::string_view args;
    std::string answer;
  };
  const std::string disclosure =
      R"(["Crash stack trace (function names, file basenames, line numbers).","Operating system name and version.",)"
      R"("Scrivanta Plexo version.","An anonymous install identifier (random UUIDv4 generated on first launch).",)"
      "\"A coarse focused-app class (e.g. \\\"editor\\\") \u2014 never the app name.\"]";
  // The comparison is on text, so the key order here is part of the expectation.
  const auto entry = [](int i) {
    return "{\"level\":\"info\",\"message\":\"m" + std::to_string(i) +
           "\",\"target\":\"t\",\"timestamp_ms\":" + std::to_string(1000 + i) + "}";
  };
  // For ui_logs_tail, a missing or null maxLines and a limit above the three entries give them
  // all; 2 keeps the newest two, oldest first, and 0 gives an empty list. 4294967296 is one past
  // the largest u32, so like -1 it is an invalid value, while 1.5 and "5" are an invalid type.
  // Names are not trimmed: "host_os " is unknown, and its space shows up doubled in the error.
  const Case cases[] = {
      {"host_os", "{}", "ok:\"linux\""},
      {"host_os", "{\"ignored\":1}", "ok:\"linux\""},
      {"get_install_id", "{}", "ok:\"67e55044-10b1-426f-9247-bb680e5fe0c8\""},
      {"factory_mode_enabled", "{}", "ok:false"},
      {"internal_build", "{}", "ok:false"},
      {"bench_power_enabled", "{}", "ok:false"},
      {"focus_shortcuts_status", "{}", "ok:{\"off\":false,\"on\":false}"},
      {"telemetry_disclosure", "{}", "ok:" + disclosure},
      {"open_focus_shortcut", "{\"which\":\"on\"}", "ok:null"},
      {"open_focus_shortcut", "{\"which\":\"off\"}", "ok:null"},
      {"open_focus_shortcut", "{\"which\":\"ON\"}", "err:unknown focus shortcut: ON"},
      {"open_focus_shortcut", "{}",
       "err:invalid args `which` for command `open_focus_shortcut`: command open_focus_shortcut missing required key "
       "which"},
      {"open_focus_shortcut", "{\"which\":3}",
       "err:invalid args `which` for command `open_focus_shortcut`: invalid type: integer `3`, expected a string"},
      {"ui_logs_tail", "{}", "ok:[" + entry(0) + "," + entry(1) + "," + entry(2) + "]"},
      {"ui_logs_tail", "{\"maxLines\":null}", "ok:[" + entry(0) + "," + entry(1) + "," + entry(2) + "]"},
      {"ui_logs_tail", "{\"maxLines\":10}", "ok:[" + entry(0) + "," + entry(1) + "," + entry(2) + "]"},
      {"ui_logs_tail", "{\"maxLines\":2}", "ok:[" + entry(1) + "," + entry(2) + "]"},
      {"ui_logs_tail", "{\"maxLines\":0}", "ok:[]"},
      {"ui_logs_tail", "{\"maxLines\":-1}",
       "err:invalid args `maxLines` for command `ui_logs_tail`: invalid value: integer `-1`, expected u32"},
      {"ui_logs_tail", "{\"maxLines\":1.5}",
       "err:invalid args `maxLines` for command `ui_logs_tail`: invalid type: floating point `1.5`, expected u32"},
      {"ui_logs_tail", "{\"maxLines\":4294967296}",
       "err:invalid args `maxLines` for command `ui_logs_tail`: invalid value: integer `4294967296`, expected u32"},
      {"ui_logs_tail", "{\"maxLines\":\"5\"}",
       "err:invalid args `maxLines` for command `ui_logs_tail`: invalid type: string \"5\", expected u32"},
      {"hotkeys_get", "{}", "ok:[]"},
      {"daemon_ws_endpoint", "{}", "ok:null"},
      {"get_onboarding_complete", "{}", "ok:false"},
      // Unknown names, exact byte-wise.
      {"HOST_OS", "{}", "err:Command HOST_OS not found"},
      {"host_os ", "{}", "err:Command host_os  not found"},
      {"", "{}", "err:Command  not found"},
      {"plugin:window|set_size", "{}", "err:Command plugin:window|set_size not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.args));
    EXPECT_EQ(call(c.name, c.args), c.answer);
  }
}

TEST_F(Commands, NamesWithoutBodiesAnswerAsUnknown) {
  // Pins the size of the table, so adding or removing a name means changing this number too.
  EXPECT_EQ(command_names().size(), 40u);
  for (auto name : command_names()) {
    EXPECT_GE(name.size(), 7u);
    EXPECT_LE(name.size(), 26u);
    // Only names without a body are called, since the others would really run here. A listed name
    // without a body gets the same text as a name that is not listed at all.
    if (!handler->has_body(name)) {
      EXPECT_EQ(call(name), "err:Command " + std::string(name) + " not found");
    }
  }
  // A body can be given only to a name of the table.
  handler->set_body("not_a_command", CommandKind::immediate, [](const CommandArgs&, CommandReply r) { r(1); });
  EXPECT_FALSE(handler->has_body("not_a_command"));
}

TEST_F(Commands, ArgumentTypesTakeTheirValuesOrFailWithTheReadersText) {
  struct Case {
    std::string_view args;
    std::string boolean, u64, channel;
  };
  const std::string pre = "invalid args `k` for command `c`: ";
  // Each row reads one value three ways. 18446744073709551615 is the largest u64 and still reads;
  // -5 is an integer out of range, so u64 calls it an invalid value where the boolean reader calls
  // it an invalid type. A channel may also be an object with one key and null inside, so
  // {"alpha":null} gives alpha and {"beta":1} fails on the 1. A null under the key is a type
  // error, not a missing key, and an array counts as lacking the key.
  const Case cases[] = {
      {"{\"k\":true}", "true", "err:" + pre + "invalid type: boolean `true`, expected u64",
       "err:" + pre + "invalid type: boolean `true`, expected enum UpdateChannel"},
      {"{\"k\":18446744073709551615}",
       "err:" + pre + "invalid type: integer `18446744073709551615`, expected a boolean", "18446744073709551615",
       "err:" + pre + "invalid type: integer `18446744073709551615`, expected enum UpdateChannel"},
      {"{\"k\":-5}", "err:" + pre + "invalid type: integer `-5`, expected a boolean",
       "err:" + pre + "invalid value: integer `-5`, expected u64",
       "err:" + pre + "invalid type: integer `-5`, expected enum UpdateChannel"},
      {"{\"k\":\"beta\"}", "err:" + pre + "invalid type: string \"beta\", expected a boolean",
       "err:" + pre + "invalid type: string \"beta\", expected u64", "beta"},
      {"{\"k\":{\"alpha\":null}}", "err:" + pre + "invalid type: map, expected a boolean",
       "err:" + pre + "invalid type: map, expected u64", "alpha"},
      {"{\"k\":\"nightly\"}", "err:" + pre + "invalid type: string \"nightly\", expected a boolean",
       "err:" + pre + "invalid type: string \"nightly\", expected u64",
       "err:" + pre + "unknown variant `nightly`, expected one of `release`, `beta`, `alpha`"},
      {"{\"k\":{\"beta\":1}}", "err:" + pre + "invalid type: map, expected a boolean",
       "err:" + pre + "invalid type: map, expected u64",
       "err:" + pre + "invalid type: integer `1`, expected unit variant"},
      {"{\"k\":null}", "err:" + pre + "invalid type: null, expected a boolean",
       "err:" + pre + "invalid type: null, expected u64",
       "err:" + pre + "invalid type: null, expected enum UpdateChannel"},
      {"{}", "err:" + pre + "command c missing required key k", "err:" + pre + "command c missing required key k",
       "err:" + pre + "command c missing required key k"},
      {"[1]", "err:" + pre + "command c missing required key k", "err:" + pre + "command c missing required key k",
       "err:" + pre + "command c missing required key k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto value = parse(c.args);
    CommandArgs args("c", value);
    auto b = args.boolean("k");
    EXPECT_EQ(b ? (*b ? "true" : "false") : "err:" + b.error(), c.boolean);
    auto n = args.u64("k");
    EXPECT_EQ(n ? std::to_string(*n) : "err:" + n.error(), c.u64);
    auto ch = args.channel("k");
    EXPECT_EQ(ch ? *ch : "err:" + ch.error(), c.channel);
  }
}

// Every refusal here answers null rather than an error, so the page cannot tell a rejected file
// from an absent one. The token may be missing and is then passed on as null; a missing ws_url
// leaves no endpoint.
TEST_F(Commands, DiscoveryFileBelievedOnlyWhenPrivateAndLoopback) {
  platform::logs::DiscoveryFile good{"ws://127.0.0.1:40123/", std::nullopt, std::nullopt, "tok-1"};
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string answer;
  };
  // An ASSERT inside this lambda leaves only the lambda, so the row's own comparison still runs
  // after a failed write.
  auto write = [&](platform::logs::DiscoveryFile doc) {
    ASSERT_TRUE(platform::logs::write_discovery_file(discovery, doc));
  };
  const Case cases[] = {
      {"missing", [] {}, "ok:null"},
      {"valid", [&] { write(good); }, "ok:{\"token\":\"tok-1\",\"url\":\"ws://127.0.0.1:40123/\"}"},
      {"no token",
       [&] {
         auto doc = good;
         doc.token.reset();
         write(doc);
       },
       "ok:{\"token\":null,\"url\":\"ws://127.0.0.1:40123/\"}"},
      {"no ws_url",
       [&] {
         auto doc = good;
         doc.ws_url.reset();
         write(doc);
       },
       "ok:null"},
      {"remote ws_url",
       [&] {
         auto doc = good;
         doc.ws_url = "ws://198.51.100.7:40123/";
         write(doc);
       },
       "ok:null"},
      {"lookalike host",
       [&] {
         auto doc = good;
         // This host merely begins with the loopback address, so a check on the text's prefix
         // without the end of the host would accept it.
         doc.ws_url = "ws://127.0.0.1.evil.example:40123/";
         write(doc);
       },
       "ok:null"},
      {"not ws",
       [&] {
         auto doc = good;
         doc.ws_url = "http://127.0.0.1:40123/";
         write(doc);
       },
       "ok:null"},
      {"writable by others",
       [&] {
         // The content is the valid one, so the null can come only from the file's mode.
         write(good);
         ::chmod(discovery.c_str(), 0666);
       },
       "ok:null"},
      {"malformed", [&] { write_file(discovery, "{\"ws_url\": 5"); }, "ok:null"},
      {"a folder",
       [&] {
         std::filesystem::remove_all(discovery);
         std::filesystem::create_directories(discovery);
       },
       "ok:null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the row before left, be it a file or a folder, so that "missing" really finds
    // nothing.
    std::filesystem::remove_all(discovery);
    c.prepare();
    // Gives the written files an owner-only mode, so that a null in these rows comes from the
    // content. The permission row must keep its 0666, and a folder would lose its search bit.
    if (c.name != "malformed" && c.name != "missing" && c.name != "a folder" && c.name != "writable by others")
      ::chmod(discovery.c_str(), 0600);
    EXPECT_EQ(call("daemon_ws_endpoint"), c.answer);
  }
}

// The same handler answers true and then false after the file is rewritten, so the flag follows
// the file at each call. Malformed settings read as not complete, not as an error.
TEST_F(Commands, OnboardingFlagFromSettingsAndMalformedSettingsRebuilt) {
  write_file(context->dirs.config / "settings.json", "{\"schema_version\":1,\"onboarding_complete\":true}");
  EXPECT_EQ(call("get_onboarding_complete"), "ok:true");
  write_file(context->dirs.config / "settings.json", "{not json");
  EXPECT_EQ(call("get_onboarding_complete"), "ok:false");
}

TEST_F(Commands, AsynchronousBodiesRunAsTasksAndAnswerOnce) {
  // A copy of the fixture's context, so that only spawn differs.
  auto ctx = std::make_shared<CommandContext>(*context);
  std::vector<std::function<void()>> queued;
  // Holds the task instead of running it, which keeps the command started but unanswered until the
  // test runs it.
  ctx->spawn = [&](std::function<void()> task) { queued.push_back(std::move(task)); };
  CommandHandler async(ctx);
  async.set_body("restart_daemon", CommandKind::asynchronous, [](const CommandArgs& args, CommandReply reply) {
    auto busy = args.boolean("firmwareUpdateInFlight");
    if (!busy) return reply(std::unexpected(busy.error()));
    reply(json::Value(*busy));
  });
  std::vector<std::string> answers;
  // The parsed arguments are a temporary that is gone when this statement ends, yet the body reads
  // them later from the queued task, so the handler has to keep them alive itself.
  EXPECT_TRUE(async.invoke("restart_daemon", parse("{\"firmwareUpdateInFlight\":true}"),
                           [&](CommandAnswer a) { answers.push_back(answer_text(a)); }));
  EXPECT_TRUE(answers.empty());  // started, not yet answered
  // Has to be an ASSERT, because the next line indexes the queue.
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  EXPECT_EQ(answers, std::vector<std::string>{"ok:true"});
}

}  // namespace
}  // namespace scrivanta::plexo_ui
