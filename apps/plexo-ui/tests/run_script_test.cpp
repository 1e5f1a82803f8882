// scripts/run in a copy of the checkout whose set-up, build, application and service are
// stand-ins that record what they were given, and a systemctl stand-in that plays a user manager
// that answers or none: who starts the service, with which development-keyboard setting, when the
// application starts, and that the service the script started ends with the application.
#include <gtest/gtest.h>

#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::plexo_ui {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::file_text;

class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path source = fs::path(SCRIVANTA_TEST_SOURCE_DIR) / "../../../scripts";
    fs::create_directories(tree() / "scripts");
    for (const char* name : {"run", "service-paths"}) fs::copy_file(source / name, tree() / "scripts" / name);
    script("scripts/setup", "exit 0\n");
    script("scripts/build", "echo \"$*\" > " + log("build") + "\n");
    // The service: holds its lock as the real one does, writes its discovery file once up, and
    // removes it when stopped.
    script("build-release/apps/plexo-ui/scrivanta-plexod",
           "d=$HOME/.local/share/scrivantaplexo; mkdir -p $d\n"
           "echo \"fake=${SCRIVANTA_FAKE_DEVICE-unset}\" >> " +
               log("service") +
               "\n"
               "exec 9>$d/plexod.sock.lock; flock -n 9 || exit 1\n"
               "[ -n \"$SERVICE_FAILS\" ] && exit 3\n"
               "trap 'rm -f $d/ipc-discovery.json; echo stopped >> " +
               log("service") +
               "; exit 0' TERM\n"
               "sleep 0.2; echo '{}' > $d/ipc-discovery.json\n"
               "while :; do sleep 0.05; done\n");
    script("build-release/apps/plexo-ui/scrivanta-plexo",
           "d=$HOME/.local/share/scrivantaplexo\n"
           "echo \"args=$* up=$([ -e $d/ipc-discovery.json ] && echo yes || echo no)\" >> " +
               log("app") + "\n");
    // systemctl: a user manager answers when MANAGER is set; the unit is active when ACTIVE is.
    script("stub/systemctl", "echo \"$*\" >> " + log("systemctl") +
                                 "\n"
                                 "[ -n \"$MANAGER\" ] || exit 1\n"
                                 "case \"$*\" in *is-active*) [ -n \"$ACTIVE\" ];; *) exit 0;; esac\n");
  }

  fs::path tree() const { return dir.path() / "checkout"; }
  std::string log(const std::string& name) const { return (dir.path() / (name + ".log")).string(); }
  std::string logged(const std::string& name) const { return file_text(log(name)); }

  void script(const std::string& path, const std::string& body) {
    testing::write_file(tree() / path, "#!/bin/bash\n" + body);
    fs::permissions(tree() / path, fs::perms::owner_all);
  }

  testing::Finished run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env{"HOME=" + (dir.path() / "home").string(),
                                 "PATH=" + (tree() / "stub").string() + ":/usr/bin:/bin"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    ChildProcess p(tree() / "scripts/run", args, env, dir.path() / "run.out", dir.path() / "run.err");
    return p.wait(std::chrono::seconds(60));
  }

  testing::TempDir dir;
};

TEST_F(RunScript, WithoutAUserManagerTheScriptStartsAndStopsTheService) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string service;
    std::string app;
    std::string said;
  };
  const std::string line = "run: no systemd user manager here, so this script starts the service (" +
                           (tree() / "build-release/apps/plexo-ui/scrivanta-plexod").string() +
                           ") and stops it when the application ends";
  const std::vector<Case> cases{
      {{}, {}, "fake=unset\nstopped\n", "args= up=yes\n", line + "\n"},
      {{"--dev-keyboard", "scrivanta-plexo://typing-test"},
       {},
       "fake=1\nstopped\n",
       "args=scrivanta-plexo://typing-test up=yes\n",
       line + "; the service has the development keyboard\n"},
      {{},
       {"SCRIVANTA_FAKE_DEVICE=1"},
       "fake=1\nstopped\n",
       "args= up=yes\n",
       line + "; the service has the development keyboard\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + ::testing::PrintToString(c.env));
    for (const char* name : {"service", "app", "build"}) fs::remove(log(name));
    auto done = run(c.args, c.env);
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.out, c.said);
    EXPECT_EQ(logged("build"), "--dir " + (tree() / "build-release").string() + " scrivanta-plexo scrivanta-plexod\n");
    EXPECT_EQ(logged("app"), c.app);
    EXPECT_EQ(logged("service"), c.service);
    EXPECT_FALSE(fs::exists(dir.path() / "home/.local/share/scrivantaplexo/ipc-discovery.json"));
  }
}

TEST_F(RunScript, AServiceThatAlreadyRunsIsUsedAndOneThatFailsEndsTheRun) {
  {
    // Another service holds the lock: the script starts none of its own.
    fs::create_directories(dir.path() / "home/.local/share/scrivantaplexo");
    // One process holds the lock (the shell becomes the sleep), so the lock goes with it.
    const std::string lock = (dir.path() / "home/.local/share/scrivantaplexo/plexod.sock.lock").string();
    ChildProcess holder("/bin/sh", {"-c", "exec 9>'" + lock + "' && flock 9 && exec sleep 30"}, {"PATH=/usr/bin:/bin"},
                        dir.path() / "holder.out", dir.path() / "holder.err");
    ASSERT_TRUE(testing::eventually([&] {
      ChildProcess probe("/usr/bin/flock", {"-n", lock, "true"}, {"PATH=/usr/bin:/bin"}, dir.path() / "probe.out",
                         dir.path() / "probe.err");
      return probe.wait().exit_code != 0;
    }));
    auto done = run({});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.out,
              "run: no systemd user manager here; a service already runs for you, and the application uses it\n");
    EXPECT_EQ(logged("service"), "");
    EXPECT_EQ(logged("app"), "args= up=no\n");
  }
  auto done = run({}, {"SERVICE_FAILS=1"});
  EXPECT_EQ(done.exit_code, 1);
  EXPECT_EQ(done.err, "run: the service ended before it was up; see its lines above\n");
  EXPECT_EQ(logged("app"), "args= up=no\n");  // only the first run's
}

TEST_F(RunScript, WithAUserManagerTheApplicationStartsTheUnit) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string said;
    std::string systemctl;
  };
  const std::string line =
      "run: the application starts the service through your systemd user manager (scrivanta-plexod.service)";
  const std::string set = "--user set-environment SCRIVANTA_FAKE_DEVICE=1\n";
  const std::string unset = "--user unset-environment SCRIVANTA_FAKE_DEVICE\n";
  const std::string active = "--user is-active --quiet scrivanta-plexod.service\n";
  const std::string restart = "--user restart scrivanta-plexod.service\n";
  const std::string show = "--user show-environment\n";
  const std::vector<Case> cases{
      {{}, {"MANAGER=1"}, line + "\n", show},
      // The unit is not running yet: the application starts it with the manager's environment.
      {{"--dev-keyboard"},
       {"MANAGER=1"},
       line + ", with the development keyboard until it ends\n",
       show + set + active + unset + active},
      // A running unit is restarted to take the keyboard up, and again at the end without it.
      {{"--dev-keyboard"},
       {"MANAGER=1", "ACTIVE=1"},
       line + ", with the development keyboard until it ends\n",
       show + set + active + restart + unset + active + restart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + ::testing::PrintToString(c.env));
    for (const char* name : {"service", "app", "systemctl"}) fs::remove(log(name));
    auto done = run(c.args, c.env);
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.out, c.said);
    EXPECT_EQ(logged("systemctl"), c.systemctl);
    EXPECT_EQ(logged("app"), "args= up=no\n");
    EXPECT_EQ(logged("service"), "");  // the script starts none itself
  }
}

}  // namespace
}  // namespace scrivanta::plexo_ui
