// The application's update road through its real window: the shell with the front-end under Xvfb,
// driven by WebKitWebDriver, on a private session bus; a loopback HTTPS release server with a test
// CA offering a newer release signed by minisign with the key this shell trusts; the real service
// as the unit of a systemctl stand-in; a temporary file as the AppImage the shell runs from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <regex>

#include "minisign_signer.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/stores/settings.hpp"
#include "scrivanta/plexo_ui/lifecycle.hpp"
#include "scrivanta/plexo_ui/self_update.hpp"
#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/dbus_session.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/temp_home.hpp"
#include "scrivanta/testing/xvfb.hpp"
#include "update_stub.hpp"

#if defined(PLEXO_UPDATE_ROAD_BINARY) && defined(PLEXO_SCREENSHOT)

namespace scrivanta::plexo_ui {
namespace {

namespace fs = std::filesystem;
namespace json = protocol::json;
using testing::ChildProcess;
using testing::eventually;
using testing::file_text;
using ::testing::HasSubstr;
using testing::write_file;

constexpr const char* kOffered = "1.2.0";

bool process_lives(pid_t pid) {
  auto stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

void end_process(const std::string& pid_text) {
  if (pid_text.empty()) return;
  const pid_t pid = std::stoi(pid_text);
  if (pid <= 1 || !process_lives(pid)) return;
  ::kill(pid, SIGTERM);
  if (!eventually([&] { return !process_lives(pid); }, std::chrono::seconds(30))) ::kill(pid, SIGKILL);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

json::Value run_step(const std::vector<std::string>& argv) {
  json::Value a = json::Value::array({});
  for (const auto& s : argv) a.push_back(s);
  return json::Value::object({{"run", a}});
}

json::Value script_step(const std::string& body) { return json::Value::object({{"script", body}}); }

class UpdateRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    fs::create_directories(home.root() / "bus");
    bus = testing::PrivateSessionBus::start(home.root() / "bus", &why);
    ASSERT_TRUE(bus) << why;
    x = testing::XvfbDisplay::start(home.root() / "x", {.window_manager = true}, &why);
    ASSERT_TRUE(x) << why;
    fs::create_directories(home.home());
    fs::create_directories(home.root() / "run");
    fs::permissions(home.root() / "run", fs::perms::owner_all);
    fs::create_directories(results);

    // The systemctl stand-in runs the real service as the unit. Two holds let the test look
    // between the steps: while hold-restart exists a restart waits for release-restart (and says
    // so in restart-held), and while hold-start exists the unit's process waits for release-start
    // before it becomes the service.
    fs::create_directories(stub / "bin");
    fs::copy_file(fs::path(SCRIVANTA_TEST_SOURCE_DIR) / "service_systemctl_stub.sh", stub / "systemctl_stub.sh");
    write_file(stub / "bin/systemctl",
               "#!/bin/sh\n"
               "d=\"$SYSTEMCTL_STUB\"\n"
               "if [ \"$2\" = restart ] && [ -f \"$d/hold-restart\" ]; then\n"
               "  echo \"$*\" > \"$d/restart-held\"\n"
               "  n=0; while [ ! -f \"$d/release-restart\" ] && [ $n -lt 2400 ]; do /bin/sleep 0.05; n=$((n+1)); done\n"
               "fi\n"
               "exec /bin/sh \"$d/systemctl_stub.sh\" \"$@\"\n");
    ::chmod((stub / "bin/systemctl").c_str(), 0755);
    std::string service = "d=\"" + stub.string() +
                          "\"\nif [ -f \"$d/hold-start\" ]; then n=0; while [ ! -f \"$d/release-start\" ] && "
                          "[ $n -lt 2400 ]; do /bin/sleep 0.05; n=$((n+1)); done; fi\nexec /usr/bin/env -i";
    for (const auto& v :
         {"HOME=" + home.home().string(), std::string("PATH=/usr/bin:/bin"),
          "XDG_RUNTIME_DIR=" + (home.root() / "run").string(), "TMPDIR=" + home.root().string(),
          std::string("SCRIVANTA_FAKE_DEVICE=1"),
          // Firmware checks meet a closed loopback port, never the build's server.
          "SCRIVANTA_FIRMWARE_SERVER_BASE=http://127.0.0.1:" + std::to_string(testing::free_loopback_port())})
      service += " '" + v + "'";
    service += " '" + testing::service_binary().string() + "'\n";
    write_file(stub / "start", service);

    // The installation the shell runs from.
    fs::create_directories(appimage.parent_path());
    write_file(appimage, "the running AppImage, 1.0.1");
    ::chmod(appimage.c_str(), 0755);

    env = {"HOME=" + home.home().string(),
           "DISPLAY=" + x->display(),
           "DBUS_SESSION_BUS_ADDRESS=" + bus->address(),
           "PATH=" + (stub / "bin").string() + ":/usr/bin:/bin",
           "SYSTEMCTL_STUB=" + stub.string(),
           "XDG_RUNTIME_DIR=" + (home.root() / "run").string(),
           "APPIMAGE=" + appimage.string(),
           "WEBKIT_DISABLE_COMPOSITING_MODE=1",
           "LIBGL_ALWAYS_SOFTWARE=1",
           "NO_AT_BRIDGE=1",
           std::string(kUpdateBaseVariable) + "=https://127.0.0.1:" + release_port(),
           std::string(kUpdateCaVariable) + "=" + releases.ca().string()};
  }

  void TearDown() override {
    end_process(first_line(file_text(home.root() / "relaunched")));
    if (driver) {
      driver->signal(SIGTERM);
      driver->wait(std::chrono::seconds(10));
    }
    // The unit's process, whichever the stand-in started last.
    write_file(stub / "release-start", "");
    write_file(stub / "release-restart", "");
    end_process(file_text(stub / "pid"));
  }

  // The shell lands on the service's device overview; and the onboarding is done.
  void prepare_settings() {
    auto dirs = platform::ServiceDirs::resolve();
    ASSERT_TRUE(dirs);
    ASSERT_TRUE(dirs->create_all());
    config = dirs->config;
    auto user = platform::settings::UserSettings::defaults();
    user.onboarding_complete = true;
    ASSERT_TRUE(user.save(*dirs));
  }

  // Starts the service as the unit through the stand-in and waits for it; answers its process id.
  std::string start_service() {
    ChildProcess enable("/bin/sh",
                        {(stub / "bin/systemctl").string(), "--user", "enable", "--now", "scrivanta-plexod.service"},
                        env, home.root() / "enable.out", home.root() / "enable.err");
    EXPECT_EQ(enable.wait().exit_code, 0) << enable.err();
    auto discovery = platform::discovery_file_path();
    EXPECT_TRUE(discovery);
    if (!discovery) return {};
    EXPECT_TRUE(eventually([&] { return fs::exists(*discovery); }, std::chrono::seconds(60)))
        << file_text(stub / "unit.err");
    return file_text(stub / "pid");
  }

  // Runs the steps in one WebDriver session of the shell (webdriver_plan.py).
  std::unique_ptr<ChildProcess> start_plan(const json::Value& plan) {
    const int port = testing::free_loopback_port();
    driver = std::make_unique<ChildProcess>("/usr/bin/WebKitWebDriver",
                                            std::vector<std::string>{"--port=" + std::to_string(port)}, env,
                                            home.root() / "driver.out", home.root() / "driver.err");
    write_file(home.root() / "plan.json", json::to_text(plan));
    return std::make_unique<ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{(fs::path(SCRIVANTA_TEST_SOURCE_DIR) / "webdriver_plan.py").string(),
                                 std::to_string(port), PLEXO_UPDATE_ROAD_BINARY, (home.root() / "plan.json").string(),
                                 (home.root() / "out.json").string()},
        env, home.root() / "runner.out", home.root() / "runner.err");
  }

  // One answer per step, once the runner ended.
  std::vector<json::Value> finish_plan(ChildProcess& runner) {
    auto done = runner.wait(std::chrono::minutes(4));
    EXPECT_EQ(done.exit_code, 0) << file_text(home.root() / "runner.err") << file_text(home.root() / "driver.err");
    auto out = json::parse(file_text(home.root() / "out.json"));
    std::vector<json::Value> steps;
    if (out && out->as_array())
      for (const auto& r : *out->as_array()) steps.push_back(r);
    return steps;
  }

  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

  std::string release_port() const {
    const std::string base = releases.https("x", "");
    return base.substr(base.rfind(':') + 1);
  }

  // The release: a program that says it was started, and by what, then becomes the shell.
  // Padded so that its download comes in many pieces.
  std::string release_program() const {
    std::string text = "#!/bin/sh\n# Scrivanta Plexo 1.2.0, as the update road's release server offers it\n";
    const fs::path said = home.root() / "relaunched";
    text += "printf '%s\\n%s\\n%s\\n' \"$$\" \"$0\" \"$*\" > '" + said.string() + ".tmp'\n";
    text += "/bin/mv '" + said.string() + ".tmp' '" + said.string() + "'\n";
    text += "exec '" PLEXO_UPDATE_ROAD_BINARY "' >> '" + (home.root() / "relaunched.out").string() + "' 2>> '" +
            (home.root() / "relaunched.err").string() + "'\n";
    while (text.size() < 3 * 1024 * 1024) text += "# " + std::string(76, '=') + "\n";
    return text;
  }

  // Publishes the signed release and the channel's manifest; answers the release's bytes.
  std::string offer_release() {
    const std::string name = "Plexo-1.2.0.AppImage";
    const fs::path file = releases.dir() / "www/releases" / name;
    const std::string bytes = release_program();
    write_file(file, bytes);
    const fs::path keys = PLEXO_ROAD_KEYS;
    const auto made = update_orchestrator::minisign_signer::run_minisign(
        home.root(), {"-S", "-s", (keys / "release.key").string(), "-m", file.string(), "-x",
                      file.string() + ".minisig", "-t", "timestamp:1700000000\tfile:" + name});
    EXPECT_EQ(made.exit_code, 0) << made.out << made.err;
    const std::string signature = file_text(file.string() + ".minisig");
    json::Value manifest = json::Value::object(
        {{"version", kOffered},
         {"pub_date", "2026-12-01T00:00:00Z"},
         {"platforms",
          json::Value::object(
              {{"linux-x86_64",
                json::Value::object({{"url", "https://127.0.0.1:" + release_port() + "/held/releases/" + name},
                                     {"signature", protocol::base64_encode(std::span(
                                                       reinterpret_cast<const std::uint8_t*>(signature.data()),
                                                       signature.size()))}})}})}});
    write_file(releases.dir() / "www/plexo/release/manifest.json", json::to_text(manifest));
    return bytes;
  }

  testing::TempHome home;
  update_orchestrator::update_stub::Stub releases{"app_release_stub.py"};
  fs::path stub = home.root() / "stub";
  fs::path config;
  fs::path appimage = home.root() / "Applications" / "Scrivanta_Plexo.AppImage";
  std::string results = PLEXO_RESULTS_DIR;
  std::unique_ptr<testing::PrivateSessionBus> bus;
  std::unique_ptr<testing::XvfbDisplay> x;
  std::vector<std::string> env;
  std::unique_ptr<ChildProcess> driver;
};

// Waits (90 s at most) for the overview of the service's keyboard.
const std::string kLanding =
    "const until = Date.now() + 90000; (function poll() { "
    "const status = document.querySelector('.rail-entry .rail-entry-status'); "
    "if ((status && status.textContent.startsWith('Active on ')) || Date.now() > until) "
    "return done(status ? status.textContent : 'no status: ' + document.body.innerText); setTimeout(poll, 25); })();";

// Waits (90 s at most) for the toast whose text starts with `prefix`; answers its text, or what
// the page shows when it does not come.
std::string toast_until(const std::string& prefix) {
  return "const until = Date.now() + 90000; (function poll() { const t = Array.from(document.querySelectorAll("
         "'.toasts .toast span')).map(s => s.textContent).find(s => s.startsWith(" +
         json::to_text(json::Value(prefix)) +
         ")); if (t || Date.now() > until) return done(t || ('none: ' + document.body.innerText)); "
         "setTimeout(poll, 25); })();";
}

// Clicks "Install & restart" on the offer and keeps, from then on, every progress notice the page
// shows (in window.__roadSeen) and every progress event it hears (window.__roadHeard); answers
// once a notice of the download's share shows (90 s at most).
const std::string kInstall =
    "const seen = window.__roadSeen = []; const heard = window.__roadHeard = []; "
    "const note = () => { for (const s of document.querySelectorAll('.toasts .toast span')) { "
    "const t = s.textContent; if (!seen.includes(t)) seen.push(t); } }; "
    "new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true }); "
    "window.__PLEXO__.listen('app-update-progress', p => heard.push(p.phase + ':' + p.downloadedBytes + '/' + "
    "p.totalBytes)); "
    "const offer = Array.from(document.querySelectorAll('.toasts .toast')).find(t => "
    "t.querySelector('span').textContent.startsWith('Update available:')); "
    "const button = offer && Array.from(offer.querySelectorAll('button')).find(b => b.textContent === 'Install & "
    "restart'); "
    "const until = Date.now() + 90000; "
    "if (!button) { done('no Install & restart button: ' + document.body.innerText); } "
    "else { button.click(); (function poll() { note(); const share = seen.find(t => / Downloading [0-9]+%/.test(t)); "
    "if (share || Date.now() > until) return done(share || JSON.stringify(seen)); setTimeout(poll, 10); })(); }";

// Waits (120 s at most) for the "Installing" notice; answers what was seen and heard.
const std::string kUntilInstalling =
    "const until = Date.now() + 120000; (function poll() { const seen = window.__roadSeen; "
    "if (seen.some(t => t.includes(': Installing')) || Date.now() > until) "
    "return done(JSON.stringify({ seen, phases: window.__roadHeard })); setTimeout(poll, 10); })();";

TEST_F(UpdateRoad, OfferInstallRestartAndTheRecordGoesOnceConnected) {
  const std::string signed_bytes = offer_release();
  prepare_settings();
  // The user asked to be told before an update installs: the offer is a notice with a button.
  ASSERT_TRUE(update_orchestrator::settings::save({.notify_before_install = true}));

  // The service runs as the unit before the shell starts.
  const std::string first_service = start_service();
  ASSERT_FALSE(first_service.empty());
  const fs::path shot_offer = fs::path(results) / "plexo-update-road-offer.png";
  const fs::path shot_downloading = fs::path(results) / "plexo-update-road-downloading.png";
  const fs::path shot_installing = fs::path(results) / "plexo-update-road-installing.png";
  json::Value plan = json::Value::array({
      json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
      script_step(kLanding),
      script_step(toast_until("Update available:")),
      run_step({PLEXO_SCREENSHOT, shot_offer.string()}),
      script_step("done(document.body.innerText)"),
      // The stand-in answers the safe stop's checks half a second late, so the notice of the stop
      // stays on screen past a frame of the page even when the service ends at once.
      run_step({"/bin/sh", "-c",
                "/usr/bin/touch " + (stub / "hold-restart").string() + " " + (stub / "hold-start").string() +
                    " && echo 0.5 > " + (stub / "delay-is-active").string()}),
      script_step(kInstall),
      // The release server holds the second half of the release: the share stays on screen.
      run_step({PLEXO_SCREENSHOT, shot_downloading.string()}),
      run_step({"/usr/bin/touch", (releases.dir() / "release-held").string()}),
      script_step(kUntilInstalling),
      // The installer waits in its restart of the service: the window still shows "Installing".
      run_step({"/bin/sh", "-c",
                "/bin/rm -f " + (stub / "delay-is-active").string() + " && " + std::string(PLEXO_SCREENSHOT) + " " +
                    shot_installing.string() + " && /usr/bin/touch " + (home.root() / "shot-taken").string()}),
      // The restart goes on; the application relaunches itself and ends this session's window.
      run_step({"/bin/sh", "-c",
                "n=0; while [ ! -f " + (home.root() / "relaunched").string() +
                    " ] && [ $n -lt 2000 ]; do sleep 0.05; n=$((n+1)); done; [ -f " +
                    (home.root() / "relaunched").string() + " ]"}),
  });
  auto runner_process = start_plan(plan);
  ChildProcess& runner = *runner_process;

  // Held in the restart, after the install: the AppImage holds the signed bytes with its mode,
  // the recovery record names the two versions, and the service agreed and stopped.
  ASSERT_TRUE(eventually(
      [&] {
        return (fs::exists(stub / "restart-held") && fs::exists(home.root() / "shot-taken")) || !runner.running();
      },
      std::chrono::minutes(4)))
      << file_text(home.root() / "runner.err");
  ASSERT_TRUE(fs::exists(stub / "restart-held"))
      << file_text(home.root() / "runner.err") << file_text(home.root() / "out.json");
  EXPECT_TRUE(file_text(appimage) == signed_bytes) << "the AppImage does not hold the signed release";
  struct stat st {};
  ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(read_recovery_state(), (AppUpdateRecoveryState{"1.0.1", kOffered, false}));
  EXPECT_FALSE(process_lives(std::stoi(first_service))) << "the service did not stop";
  const auto history = lines_of(file_text(config / std::string(kLifecycleHistoryFile)));
  std::vector<std::string> phases;
  for (const auto& line : history) {
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    EXPECT_EQ(json::to_text((*v)["operation"]), "\"update\"") << line;
    phases.push_back(*(*v)["phase"].as_string());
  }
  EXPECT_THAT(phases, ::testing::ElementsAre("preparing", "daemon-stopped", "installed-awaiting-relaunch"));
  // What the stand-in heard last was the stop wait's check; the restart waits in the hold.
  const auto calls = lines_of(file_text(stub / "calls"));
  EXPECT_EQ(calls.back(), "--user is-active --quiet scrivanta-plexod.service");
  EXPECT_EQ(file_text(stub / "restart-held"), "--user restart scrivanta-plexod.service\n");
  EXPECT_FALSE(fs::exists(home.root() / "relaunched"));

  // The restart ends: the unit's new process waits to become the service, and the application
  // relaunches itself from the AppImage before any service could answer it.
  write_file(stub / "release-restart", "");
  const auto steps = finish_plan(runner);
  ASSERT_EQ(steps.size(), 12u);

  EXPECT_THAT(json::to_text(steps[1]), HasSubstr("Active on ")) << json::to_text(steps[1]);
  EXPECT_EQ(json::to_text(steps[2]), "{\"value\":\"Update available: Scrivanta Plexo 1.2.0\"}");
  EXPECT_EQ(json::to_text(steps[3]["value"]["status"]), "0") << json::to_text(steps[3]);
  ASSERT_TRUE(steps[4]["value"].is_string()) << json::to_text(steps[4]);
  EXPECT_THAT(*steps[4]["value"].as_string(), HasSubstr("Update available: Scrivanta Plexo 1.2.0"));
  EXPECT_THAT(*steps[4]["value"].as_string(), HasSubstr("Install & restart"));
  // While half the release is in, the notice shows a share short of the whole.
  ASSERT_TRUE(steps[6]["value"].is_string()) << json::to_text(steps[6]);
  {
    std::smatch m;
    const std::string share = *steps[6]["value"].as_string();
    ASSERT_TRUE(std::regex_match(share, m,
                                 std::regex("Scrivanta Plexo 1\\.2\\.0: Downloading ([0-9]+)%\u2026 Keep Plexo "
                                            "open\\.")))
        << share;
    EXPECT_GT(std::stoi(m[1]), 0) << share;
    EXPECT_LT(std::stoi(m[1]), 100) << share;
  }
  EXPECT_EQ(json::to_text(steps[7]["value"]["status"]), "0") << json::to_text(steps[7]);
  EXPECT_EQ(json::to_text(steps[8]["value"]["status"]), "0") << json::to_text(steps[8]);

  ASSERT_TRUE(steps[9]["value"].is_string()) << json::to_text(steps[9]);
  auto watched = json::parse(*steps[9]["value"].as_string());
  ASSERT_TRUE(watched) << *steps[9]["value"].as_string();
  std::vector<std::string> seen;
  for (const auto& t : *(*watched)["seen"].as_array()) seen.push_back(*t.as_string());
  const std::string seen_text = *steps[9]["value"].as_string();
  // The notices in their order: the download with its share, the check of the signature, the
  // service's safe stop and the install. "Verifying" is followed at once by "preparing" (the
  // signature was checked before it is sent), so its notice lasts until the next event and shows
  // only when the page draws in between; the others last while the work they name goes on (the
  // safe stop at least as long as the stand-in's late answer to its check).
  const std::vector<std::string> labels = {"Downloading", "Verifying", "Safely stopping the background service",
                                           "Installing"};
  const std::vector<std::string> lasting = {"Downloading", "Safely stopping the background service", "Installing"};
  std::size_t next = 0;
  bool percent = false;
  for (const auto& t : seen) {
    if (!t.starts_with("Scrivanta Plexo 1.2.0: ")) continue;
    EXPECT_TRUE(t.ends_with("\u2026 Keep Plexo open.")) << t;
    std::size_t at = next;
    while (at < labels.size() && !t.starts_with("Scrivanta Plexo 1.2.0: " + labels[at])) ++at;
    ASSERT_LT(at, labels.size()) << "a notice out of order: " << t << "\n" << seen_text;
    if (at == 0) {
      std::smatch m;
      const std::regex share("Scrivanta Plexo 1\\.2\\.0: Downloading ([0-9]+)%\u2026 Keep Plexo open\\.");
      if (std::regex_match(t, m, share)) percent = true;
    }
    next = at;
  }
  EXPECT_TRUE(percent) << "no download share shown: " << seen_text;
  for (const auto& label : lasting) {
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [&](const std::string& t) { return t.starts_with("Scrivanta Plexo 1.2.0: " + label); }))
        << label << " never shown: " << seen_text;
  }
  // The events the page heard: the download in pieces, then one each of the later phases.
  std::vector<std::string> heard;
  for (const auto& p : *(*watched)["phases"].as_array()) heard.push_back(*p.as_string());
  const std::string n = std::to_string(signed_bytes.size());
  ASSERT_GE(heard.size(), 6u) << seen_text;
  EXPECT_EQ(heard.front(), "downloading:0/null");
  EXPECT_EQ(
      std::vector<std::string>(heard.end() - 3, heard.end()),
      (std::vector<std::string>{"verifying:" + n + "/" + n, "preparing:" + n + "/" + n, "installing:" + n + "/" + n}));
  EXPECT_EQ(heard[heard.size() - 4], "downloading:" + n + "/" + n);
  EXPECT_EQ(json::to_text(steps[10]["value"]["status"]), "0") << json::to_text(steps[10]);

  // The relaunch started the AppImage, which now is the signed release.
  EXPECT_EQ(json::to_text(steps[11]["value"]["status"]), "0") << "the application did not relaunch";
  const auto said = lines_of(file_text(home.root() / "relaunched"));
  ASSERT_GE(said.size(), 2u);
  EXPECT_EQ(said[1], appimage.string());
  // No service yet: the record waits for the relaunched version.
  EXPECT_EQ(read_recovery_state(), (AppUpdateRecoveryState{"1.0.1", kOffered, false}));
  const pid_t relaunched = std::stoi(said[0]);
  EXPECT_TRUE(process_lives(relaunched)) << file_text(home.root() / "relaunched.err");

  // The restarted unit becomes the service; the relaunched application connects and removes the
  // record.
  write_file(stub / "release-start", "");
  EXPECT_TRUE(eventually([&] { return !fs::exists(config / std::string(kRecoveryFileName)); }, std::chrono::minutes(3)))
      << file_text(home.root() / "relaunched.err") << file_text(stub / "unit.err");
  EXPECT_TRUE(process_lives(relaunched)) << file_text(home.root() / "relaunched.err");
  EXPECT_NE(file_text(stub / "pid"), first_service);
  ChildProcess after(PLEXO_SCREENSHOT, {(fs::path(results) / "plexo-update-road-relaunched.png").string()}, env,
                     home.root() / "shot.out", home.root() / "shot.err");
  EXPECT_EQ(after.wait().exit_code, 0) << after.err();
}

// A version an update installed whose automatic rollback was already tried: once the service is
// gone the window says so instead of trying again.
TEST_F(UpdateRoad, AnAttemptedRollbackShowsThatItNeedsHelp) {
  prepare_settings();
  const std::string service = start_service();
  ASSERT_FALSE(service.empty());
  const fs::path record = config / std::string(kRecoveryFileName);
  const fs::path shot = fs::path(results) / "plexo-update-road-rollback-needs-help.png";
  const std::string banner =
      "const until = Date.now() + 90000; (function poll() { const t = document.body.innerText; "
      "if (t.includes('Automatic rollback needs help') || Date.now() > until) return done(t); "
      "setTimeout(poll, 25); })();";
  auto runner = start_plan(json::Value::array({
      json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
      script_step(kLanding),
      // The record of the update that installed this version, its rollback tried; then the
      // service stops.
      run_step({"/bin/sh", "-c",
                "printf '%s' '{\"fromVersion\": \"1.0.0\", \"toVersion\": \"1.0.1\", \"attempted\": true}' > " +
                    record.string() + " && " + (stub / "bin/systemctl").string() +
                    " --user stop scrivanta-plexod.service"}),
      script_step(banner),
      run_step({PLEXO_SCREENSHOT, shot.string()}),
  }));
  const auto steps = finish_plan(*runner);
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_THAT(json::to_text(steps[1]), HasSubstr("Active on ")) << json::to_text(steps[1]);
  EXPECT_EQ(json::to_text(steps[2]["value"]["status"]), "0") << json::to_text(steps[2]);
  ASSERT_TRUE(steps[3]["value"].is_string()) << json::to_text(steps[3]);
  const std::string page = *steps[3]["value"].as_string();
  EXPECT_THAT(page, HasSubstr("Automatic rollback needs help"));
  EXPECT_THAT(page, HasSubstr("The signed automatic rollback was already attempted and did not restore a healthy "
                              "connection. Reinstall Plexo from the signed download. Settings are preserved."));
  EXPECT_EQ(json::to_text(steps[4]["value"]["status"]), "0") << json::to_text(steps[4]);
  // Nothing was tried again: the record stays as it was and no release was asked for.
  EXPECT_EQ(read_recovery_state(), (AppUpdateRecoveryState{"1.0.0", "1.0.1", true}));
  EXPECT_EQ(releases.requests_to("/versions/"), 0u);
}

}  // namespace
}  // namespace scrivanta::plexo_ui

#endif
