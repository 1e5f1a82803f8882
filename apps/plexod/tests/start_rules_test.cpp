// The pure rules of the start: the command line, the simulation options, error chains and the
// start-failure reason.

#include <gtest/gtest.h>

#include <map>

#include "scrivanta/plexod/command_line.hpp"
#include "scrivanta/plexod/error.hpp"

namespace {

using namespace scrivanta::plexod;
using scrivanta::platform::IoError;
using scrivanta::platform::IoErrorKind;

// Feeds argument lists and made-up environments to the functions that decide how the daemon
// starts, and compares what they return without launching a process. env_of supplies the
// environment: its lookup keeps its own copy of the map, so it outlives the argument, and it tells
// an unset name (nullopt) from one set to an empty string. Two tests walk tables of cases and name
// the failing row through SCOPED_TRACE. The others check the order in which a serial is chosen,
// and how an error's outer text and root cause are joined.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto found = vars.find(std::string(name));
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

TEST(CommandLine, ModesAreWholeExactArguments) {
  // In the optional columns {} means the option was not recognised, while "" means it was given
  // with an empty value. So "--prepare-lifecycle=" yields an empty string and
  // "--prepare-lifecycle" yields nothing.
  struct Case {
    std::vector<std::string> args;
    bool dump;
    std::optional<std::string> bad_dump;
    bool install, uninstall;
    std::optional<std::string> prepare;
  };
  // Options are collected independently: a bad dump format is remembered even when a good one
  // follows, and install and uninstall can both be set. For --prepare-lifecycle the first value
  // wins, so restart then update gives restart. Matching is case-sensitive and needs the leading
  // dashes.
  const std::vector<Case> cases = {
      {{}, false, {}, false, false, {}},
      {{"--dump-methods"}, true, {}, false, false, {}},
      {{"--dump-methods=json"}, true, {}, false, false, {}},
      {{"--dump-methods=yaml"}, false, "--dump-methods=yaml", false, false, {}},
      {{"--dump-methods=yaml", "--dump-methods"}, true, "--dump-methods=yaml", false, false, {}},
      {{"--DUMP-METHODS", "dump-methods"}, false, {}, false, false, {}},
      {{"--uninstall-autostart", "--install-autostart"}, false, {}, true, true, {}},
      {{"x", "--prepare-lifecycle=restart", "--prepare-lifecycle=update"}, false, {}, false, false, "restart"},
      {{"--prepare-lifecycle="}, false, {}, false, false, ""},
      {{"--prepare-lifecycle"}, false, {}, false, false, {}},
  };
  for (const Case& c : cases) {
    const CommandLine line = read_command_line(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(line.dump_methods, c.dump);
    EXPECT_EQ(line.unknown_dump_option, c.bad_dump);
    EXPECT_EQ(line.install_autostart, c.install);
    EXPECT_EQ(line.uninstall_autostart, c.uninstall);
    EXPECT_EQ(line.prepare_lifecycle, c.prepare);
  }
  // The command line keeps the operation as raw text and this second step turns it into a value.
  // Names must match exactly, so the empty text recorded for "--prepare-lifecycle=" names no
  // operation.
  EXPECT_EQ(parse_lifecycle_operation("uninstall"), LifecycleOperation::Uninstall);
  EXPECT_EQ(parse_lifecycle_operation("Update"), std::nullopt);
  EXPECT_EQ(parse_lifecycle_operation(""), std::nullopt);
  EXPECT_TRUE(unknown_dump_option_message("--dump-methods=yaml")
                  .starts_with("--dump-methods=yaml: this build can't render that; regenerate the manifest with `"));
}

// Only the start of the message, compared with starts_with. The backtick directly after
// --simulate-ostrel, looked for separately below, does not occur in this part, so that search
// proves something about the text that follows.
constexpr std::string_view kRefusal =
    "--simulate-korrin / --simulate-ostrel / --simulate-wendal / --simulate-sarnetor need a daemon built with the "
    "`sim` feature";

TEST(Simulation, EveryPathEndsInTheRightMessage) {
  // Valid simulation options still end in an error, the refusal, while malformed ones get a
  // message of their own. A row expecting the refusal therefore also proves that its serial and
  // rate were accepted.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> error;  // none: the start goes on; "refusal": the refusal
  };
  const std::string refusal = "refusal";
  // The rows sit on the limits: an 11-letter serial is one too long, rates 1 and 400 pass, 0 and
  // 401 fail, and 99999999999, too big for 32 bits, must be rejected and not wrapped. Empty
  // arguments differ by option: "--simulate-korrin=" falls back to the serial variable, but
  // "--simulate-typing=" hides the rate variable, so its "x" is never reported. When an option is
  // repeated the last one counts, so bad-1 is not judged. A typing rate needs korrin itself;
  // ostrel does not do.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, std::nullopt},
      {"other simulate name", {"--simulate-keyboards"}, {}, std::nullopt},
      {"short prefix alone", {"--simulate-"}, {}, std::nullopt},
      {"korrin argument", {"--simulate-korrin"}, {}, refusal},
      {"korrin variable", {}, {{"SCRIVANTA_PLEXO_SIMULATE", "korrin"}}, refusal},
      {"variable with blanks and empty piece", {}, {{"SCRIVANTA_PLEXO_SIMULATE", " korrin ,, ostrel "}}, refusal},
      {"capital model",
       {},
       {{"SCRIVANTA_PLEXO_SIMULATE", "Korrin"}},
       "SCRIVANTA_PLEXO_SIMULATE=Korrin: only `korrin`, `ostrel`, `wendal` and `sarnetor` can be simulated"},
      {"serial of 11",
       {"--simulate-ostrel=ABCDEFGHIJK"},
       {},
       "simulated serial `ABCDEFGHIJK` must be 1–10 ASCII letters/digits"},
      {"serial with hyphen",
       {"--simulate-wendal=QV-1"},
       {},
       "simulated serial `QV-1` must be 1–10 ASCII letters/digits"},
      {"variable serial used when the argument is empty",
       {"--simulate-korrin="},
       {{"SCRIVANTA_PLEXO_SIMULATE_SERIAL", "bad-serial"}},
       "simulated serial `bad-serial` must be 1–10 ASCII letters/digits"},
      {"argument serial wins", {"--simulate-korrin=KO1"}, {{"SCRIVANTA_PLEXO_SIMULATE_SERIAL", "bad-serial"}}, refusal},
      {"later argument replaces", {"--simulate-sarnetor=bad-1", "--simulate-sarnetor=QZ1"}, {}, refusal},
      {"rate 1", {"--simulate-korrin", "--simulate-typing=1"}, {}, refusal},
      {"rate 400 with plus", {"--simulate-korrin", "--simulate-typing=+400"}, {}, refusal},
      {"rate 0", {"--simulate-korrin", "--simulate-typing=0"}, {}, "simulated typing rate `0` is not 1–400 wpm"},
      {"rate 401", {"--simulate-korrin", "--simulate-typing=401"}, {}, "simulated typing rate `401` is not 1–400 wpm"},
      {"lone plus", {"--simulate-korrin", "--simulate-typing=+"}, {}, "simulated typing rate `+` is not 1–400 wpm"},
      {"negative", {"--simulate-korrin", "--simulate-typing=-5"}, {}, "simulated typing rate `-5` is not 1–400 wpm"},
      {"overflow",
       {"--simulate-korrin", "--simulate-typing=99999999999"},
       {},
       "simulated typing rate `99999999999` is not 1–400 wpm"},
      {"rate from the variable",
       {"--simulate-korrin"},
       {{"SCRIVANTA_PLEXO_SIMULATE_TYPING_WPM", "x"}},
       "simulated typing rate `x` is not 1–400 wpm"},
      {"empty argument rate hides the variable",
       {"--simulate-korrin", "--simulate-typing="},
       {{"SCRIVANTA_PLEXO_SIMULATE_TYPING_WPM", "x"}},
       refusal},
      {"rate without keyboard", {"--simulate-typing=80"}, {}, "--simulate-typing needs --simulate-korrin"},
      {"rate without keyboard but with ostrel",
       {"--simulate-ostrel", "--simulate-typing=80"},
       {},
       "--simulate-typing needs --simulate-korrin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = check_simulation_options(c.args, env_of(c.env));
    if (!c.error) {
      // The streamed error() is evaluated only when the check fails, which is when the outcome
      // really holds an error.
      EXPECT_TRUE(outcome.has_value()) << outcome.error();
    } else if (*c.error == refusal) {
      // ASSERT and not EXPECT, because the next lines read error(), which a successful outcome
      // does not have.
      ASSERT_FALSE(outcome.has_value());
      EXPECT_TRUE(outcome.error().starts_with(kRefusal)) << outcome.error();
      EXPECT_NE(outcome.error().find("--simulate-ostrel`"), std::string::npos);
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), *c.error);
    }
  }
}

TEST(Simulation, SerialFallsBackToVariableThenDefault) {
  // Only ostrel's variable is set, which shows that it does not leak to the other models. An empty
  // argument counts as none, so korrin gets its default, while KO7 is used as given. The defaults
  // are nine or ten characters long, within the limit of ten for a serial.
  auto env = env_of({{"SCRIVANTA_PLEXO_SIMULATE_OSTREL_SERIAL", "QL42"}});
  EXPECT_EQ(resolve_simulated_serial("korrin", std::string(""), env), "KOSIM0001");
  EXPECT_EQ(resolve_simulated_serial("korrin", std::string("KO7"), env), "KO7");
  EXPECT_EQ(resolve_simulated_serial("ostrel", std::nullopt, env), "QL42");
  EXPECT_EQ(resolve_simulated_serial("wendal", std::nullopt, env), "QVSIM00001");
  EXPECT_EQ(resolve_simulated_serial("sarnetor", std::nullopt, env), "QZSIM00001");
}

TEST(Errors, ChainReportAndStartFailureReason) {
  const Error permission = Error::io(IoError{IoErrorKind::PermissionDenied, 13, "Permission denied (os error 13)"});
  // context gives a new error with its own text on top and the earlier one as its cause; text()
  // then shows the top and root_text() the innermost.
  const Error loaded = permission.context("Couldn’t load /h/.config/x/preferences.json");
  EXPECT_EQ(loaded.text(), "Couldn’t load /h/.config/x/preferences.json");
  EXPECT_EQ(loaded.root_text(), "Permission denied (os error 13)");
  // The reason is one line, top text and root joined by a colon, whereas report() spreads the
  // chain over several lines.
  EXPECT_EQ(start_failure_reason(loaded),
            "Couldn’t load /h/.config/x/preferences.json: Permission denied (os error 13)");
  EXPECT_EQ(loaded.report(),
            "Couldn’t load /h/.config/x/preferences.json\n\nCaused by:\n    Permission denied (os error 13)");

  // The top text already ends with the root's text, so the root is not appended again; otherwise
  // this would read "top: cause: cause".
  const Error ends_with_root = Error::message("cause").context("top: cause");
  EXPECT_EQ(start_failure_reason(ends_with_root), "top: cause");
  EXPECT_EQ(start_failure_reason(Error::message("alone")), "alone");

  const Error running = Error::already_running(
      IoError{IoErrorKind::Other, 98, "another scrivanta-plexod is already listening on the UDS socket"});
  // The kind has to be checked before any context is added, since wrapping turns it into a plain
  // Message, as the last expectation shows.
  EXPECT_EQ(running.kind(), Error::Kind::AlreadyRunning);
  EXPECT_EQ(running.text(),
            "another scrivanta-plexod of this instance is already running: another scrivanta-plexod is already "
            "listening on the UDS socket");
  EXPECT_EQ(running.context("outer").kind(), Error::Kind::Message);  // recognised at the top only
}

}  // namespace
