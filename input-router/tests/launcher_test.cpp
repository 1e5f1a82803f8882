// The launch rules as one table: each target of a launcher-app or launcher-url action, and what
// the launcher does with it: the argument vector it runs (recorded by stand-ins for gtk-launch and
// xdg-open that are the only programs on PATH) or its exact refusal.

#include <gtest/gtest.h>

#include <cstdlib>

#include "scrivanta/input_router/launcher.hpp"
#include "scrivanta/testing/launch_stubs.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace {

using namespace scrivanta::input_router;
using scrivanta::testing::LaunchToolCall;

// Checks which program the launcher starts for a target, with which arguments, or with which exact
// text it refuses. Stub tools in a temporary folder record their calls, and a guard object points
// PATH at that folder for the length of a scope, so no installed tool can be reached. The large
// table runs each case with fresh stubs and compares the recorded calls, the result and the
// captured log. Two smaller tests cover the fallback from gtk-launch to xdg-open and the function
// that runs one tool.
struct PathGuard {
  // The old value is copied into a string before the body calls setenv, which may invalidate the
  // pointer getenv gave. The null check is needed because a std::string cannot be built from a
  // null pointer.
  explicit PathGuard(const std::string& path) : saved(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() { setenv("PATH", saved.c_str(), 1); }
  std::string saved;
};

enum class Kind { App, Url };
// How the gtk-launch stub behaves in a case; the xdg-open stub works throughout the table.
enum class Gtk { Works, MissingId, OtherFailure, Absent };

struct Case {
  const char* what;
  Kind kind;
  std::string target;
  // Passed to open_url only; launch_app takes no confirmation.
  bool confirmed = false;
  Gtk gtk = Gtk::Works;
  // The calls expected, in order. An empty list means that the target was refused before a tool
  // ran, or that the tool was not there to record anything.
  std::vector<LaunchToolCall> runs;
  std::optional<std::string> refusal;  // the LaunchError's display text; none: success
  // Null demands that the launcher logs nothing at all.
  const char* warning = nullptr;       // the launcher's warning, when one is expected
};

TEST(LaunchRules, TargetsToArgumentVectorsOrExactRefusals) {
  // Used twice: as the stub's error output and as the tail of the expected refusal.
  const std::string kMissing = "gtk-launch: no such application org.example.Gone";
  const Case cases[] = {
      // Applications: gtk-launch receives a desktop id and nothing else.
      {"desktop id", Kind::App, "org.example.Editor", false, Gtk::Works, {{"gtk-launch", {"org.example.Editor"}}}, {}},
      {"desktop id with digits and underscores",
       Kind::App,
       "app_2-x",
       false,
       Gtk::Works,
       {{"gtk-launch", {"app_2-x"}}},
       {}},
      {"leading hyphen", Kind::App, "-help", false, Gtk::Works, {}, "invalid launch target: -help"},
      {"semicolon", Kind::App, "a;b", false, Gtk::Works, {}, "invalid launch target: a;b"},
      {"shell characters", Kind::App, "$(id)", false, Gtk::Works, {}, "invalid launch target: $(id)"},
      {"line feed", Kind::App, "app\nx", false, Gtk::Works, {}, "invalid launch target: app\nx"},
      {"empty", Kind::App, "", false, Gtk::Works, {}, "invalid launch target: "},
      {"a name with a space is no desktop id and no URL",
       Kind::App,
       "My Editor",
       false,
       Gtk::Works,
       {},
       "invalid launch target: My Editor"},
      {"a path is no desktop id and no URL",
       Kind::App,
       "/usr/bin/xterm",
       false,
       Gtk::Works,
       {},
       "invalid launch target: /usr/bin/xterm"},
      {"an https target goes to xdg-open, never to gtk-launch",
       Kind::App,
       "https://example.org/",
       false,
       Gtk::Works,
       {{"xdg-open", {"https://example.org/"}}},
       {}},
      {"a file: target cannot pass as an application",
       Kind::App,
       "file:///etc/passwd",
       false,
       Gtk::Works,
       {},
       "invalid launch target: file:///etc/passwd"},
      {"an untrusted scheme cannot pass as an application",
       Kind::App,
       "ssh://host",
       false,
       Gtk::Works,
       {},
       "invalid launch target: ssh://host"},
      {"missing desktop id: no xdg-open for a bare id",
       Kind::App,
       "org.example.Gone",
       false,
       Gtk::MissingId,
       {{"gtk-launch", {"org.example.Gone"}}},
       "OS refused launch: `gtk-launch` exited with exit status: 1: " + kMissing,
       "gtk-launch: no such .desktop id (or gtk-launch absent); the target is no URL the launch policy allows, so "
       "xdg-open is not tried"},
      {"other gtk-launch failure is not retried",
       Kind::App,
       "org.example.Broken",
       false,
       Gtk::OtherFailure,
       {{"gtk-launch", {"org.example.Broken"}}},
       "OS refused launch: `gtk-launch` exited with exit status: 2: Segfault",
       "gtk-launch failed (not a missing-id error); not falling back to xdg-open"},
      {"gtk-launch absent",
       Kind::App,
       "org.example.Editor",
       false,
       Gtk::Absent,
       {},
       "OS refused launch: spawn `gtk-launch`: No such file or directory (os error 2)",
       "gtk-launch: no such .desktop id (or gtk-launch absent); the target is no URL the launch policy allows, so "
       "xdg-open is not tried"},
      // URLs: the one URL policy decides, xdg-open gets the URL as its only argument.
      {"https",
       Kind::Url,
       "https://example.org/a b?c=d",
       false,
       Gtk::Works,
       {{"xdg-open", {"https://example.org/a b?c=d"}}},
       {}},
      {"scheme in capitals is trusted",
       Kind::Url,
       "HTTPS://EXAMPLE.ORG",
       false,
       Gtk::Works,
       {{"xdg-open", {"HTTPS://EXAMPLE.ORG"}}},
       {}},
      {"mailto",
       Kind::Url,
       "mailto:someone@example.org",
       false,
       Gtk::Works,
       {{"xdg-open", {"mailto:someone@example.org"}}},
       {}},
      {"own scheme",
       Kind::Url,
       "scrivanta-plexo://open",
       false,
       Gtk::Works,
       {{"xdg-open", {"scrivanta-plexo://open"}}},
       {}},
      {"unlisted scheme unconfirmed",
       Kind::Url,
       "ftp://example.org",
       false,
       Gtk::Works,
       {},
       "URL scheme `ftp` is not on the allowlist and not confirmed by the binding"},
      {"unlisted scheme confirmed",
       Kind::Url,
       "ftp://example.org",
       true,
       Gtk::Works,
       {{"xdg-open", {"ftp://example.org"}}},
       {}},
      {"file: unconfirmed",
       Kind::Url,
       "FILE:///tmp/notes.txt",
       false,
       Gtk::Works,
       {},
       "URL scheme `file` is not on the allowlist and not confirmed by the binding"},
      {"file: confirmed",
       Kind::Url,
       "file:///tmp/notes.txt",
       true,
       Gtk::Works,
       {{"xdg-open", {"file:///tmp/notes.txt"}}},
       {}},
      {"no scheme unconfirmed",
       Kind::Url,
       "example.org/page",
       false,
       Gtk::Works,
       {},
       "URL scheme `example.org/page` is not on the allowlist and not confirmed by the binding"},
      {"javascript even confirmed",
       Kind::Url,
       "javascript:alert(1)",
       true,
       Gtk::Works,
       {},
       "URL scheme `javascript` is permanently denied and cannot be launched"},
      {"data even confirmed",
       Kind::Url,
       "Data:text/html,hi",
       true,
       Gtk::Works,
       {},
       "URL scheme `data` is permanently denied and cannot be launched"},
      {"vbscript",
       Kind::Url,
       "vbscript:msgbox",
       false,
       Gtk::Works,
       {},
       "URL scheme `vbscript` is permanently denied and cannot be launched"},
      {"leading hyphen", Kind::Url, "--help", true, Gtk::Works, {}, "invalid launch target: --help"},
      {"control character",
       Kind::Url,
       "https://example.org/\tx",
       false,
       Gtk::Works,
       {},
       "invalid launch target: https://example.org/\tx"},
  };
  scrivanta::testing::LaunchToolStubs stubs;
  // Declared after the stubs, so PATH is restored before their folder object is destroyed.
  PathGuard path(stubs.folder().string());
  // Built once, before the per-case folders exist, so the launcher has to look the tools up on
  // PATH at each launch.
  launcher::LinuxLauncher launcher;
  EXPECT_EQ(launcher.name(), "linux xdg-open");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh stubs keep one case's calls and failures out of the next. The inner guard saves the
    // outer stub folder as PATH and puts it back at the end of each round.
    scrivanta::testing::LaunchToolStubs local;
    PathGuard local_path(local.folder().string());
    switch (c.gtk) {
      case Gtk::Works: break;
      // The added spaces and line feed must be gone from the refusal, which expects the bare
      // message after the exit status.
      case Gtk::MissingId: local.fail("gtk-launch", 1, "  " + kMissing + "\n"); break;
      // A different status and a message that does not speak of a missing id lead to the other
      // warning, the one about not falling back.
      case Gtk::OtherFailure: local.fail("gtk-launch", 2, "Segfault\n"); break;
      // With the stub folder as the whole of PATH, removing the stub makes the start itself fail,
      // hence the refusal with os error 2 and no recorded call.
      case Gtk::Absent: local.remove("gtk-launch"); break;
    }
    // Created after the stubs are set up, right before the launch, so that the captured events
    // belong to this case.
    scrivanta::testing::LogCapture logs;
    auto result = c.kind == Kind::App ? launcher.launch_app(c.target) : launcher.open_url(c.target, c.confirmed);
    // Compares arguments as well as tool names, so a URL split at its space would fail here.
    EXPECT_EQ(local.calls(), c.runs);
    if (c.refusal) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), *c.refusal);
    } else {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(result.has_value()) << result.error().display();
    }
    if (c.warning) {
      auto lines = logs.with_message(c.warning);
      // Has to be fatal, since the next lines index the first entry.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].field("target"), c.target);
      EXPECT_EQ(lines[0].target, "scrivanta_input_router::launcher");
    } else {
      EXPECT_TRUE(logs.events().empty());
    }
  }
}

TEST(LaunchRules, FallbackToXdgOpenCarriesOnlyAPolicyApprovedUrl) {
  // A desktop id never contains ":", so it never passes as a URL; this checks the other half: the
  // retry that would hand xdg-open a bare id (which it would open as a file) never happens, even
  // when xdg-open is there and gtk-launch says the id is missing.
  scrivanta::testing::LaunchToolStubs stubs;
  PathGuard path(stubs.folder().string());
  // The name notes.txt is accepted as a desktop id, so gtk-launch does run and its failure is what
  // could trigger a retry.
  stubs.fail("gtk-launch", 1, "gtk-launch: no such desktop file: notes.txt");
  launcher::LinuxLauncher launcher;
  auto result = launcher.launch_app("notes.txt");
  EXPECT_FALSE(result.has_value());
  // The single recorded call is the proof: an xdg-open attempt would have appeared as a second
  // entry.
  EXPECT_EQ(stubs.calls(), (std::vector<LaunchToolCall>{{"gtk-launch", {"notes.txt"}}}));
}

TEST(RunLaunchTool, OutcomesOfTheChildProcess) {
  scrivanta::testing::LaunchToolStubs stubs;
  PathGuard path(stubs.folder().string());
  stubs.fail("xdg-open", 1, "  no such file\n");
  auto failed = launcher::run_launch_tool("xdg-open", "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, LaunchError::Kind::OsRefused);
  EXPECT_TRUE(failed.error().text.starts_with("`xdg-open` exited with ")) << failed.error().text;
  EXPECT_TRUE(failed.error().text.ends_with(": no such file")) << failed.error().text;

  // The byte ff cannot occur in UTF-8, so the refusal carries the replacement character U+FFFD
  // instead, which is the three bytes EF BF BD. The space after each escape matters, because the b
  // of byte is itself a hex digit and would be read as part of it.
  stubs.fail("xdg-open", 3, "bad \xff byte");
  EXPECT_EQ(launcher::run_launch_tool("xdg-open", "x").error().text,
            "`xdg-open` exited with exit status: 3: bad \xEF\xBF\xBD byte");

  auto missing = launcher::run_launch_tool("no-such-tool", "x");
  ASSERT_FALSE(missing.has_value());
  // Only the prefix is compared; what follows is the system's own error text.
  EXPECT_TRUE(missing.error().text.starts_with("spawn `no-such-tool`: ")) << missing.error().text;

  // Replaces the failure set above for the same tool.
  stubs.succeed("xdg-open");
  EXPECT_TRUE(launcher::run_launch_tool("xdg-open", "one argument; $(not run)").has_value());
  // Failed runs are recorded too, so the list already holds earlier calls and only the last one
  // counts. The spaces, semicolon and $( ) arrive as one untouched argument, which shows that no
  // shell reads them.
  EXPECT_EQ(stubs.calls().back(), (LaunchToolCall{"xdg-open", {"one argument; $(not run)"}}));
  // Text before the colon is lowercased, so HtTp:x gives http and :x gives an empty scheme.
  // Without a colon the whole text comes back with its capitals kept.
  EXPECT_EQ(launcher::refused_scheme_text("HtTp:x"), "http");
  EXPECT_EQ(launcher::refused_scheme_text(":x"), "");
  EXPECT_EQ(launcher::refused_scheme_text("NoColon"), "NoColon");
}

}  // namespace
