// The desktop application under Xvfb (with openbox), on a private session bus, with a recording
// systemctl first on PATH, driven by WebKitWebDriver: the window, the command channel, the
// policy and the scopes as the page sees them, and a second launch carrying a link.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/stores/discovery.hpp"
#include "scrivanta/platform/stores/settings.hpp"
#include "scrivanta/plexo_ui/app_config.hpp"
#include "scrivanta/plexo_ui/window_state.hpp"
#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/cloud_journal.hpp"
#include "scrivanta/testing/cloud_stub.hpp"
#include "scrivanta/testing/dbus_session.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/keyring_daemon.hpp"
#include "scrivanta/testing/odd_api_bases.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/temp_home.hpp"
#include "scrivanta/testing/xvfb.hpp"

namespace scrivanta::plexo_ui {
namespace {

namespace fs = std::filesystem;
namespace json = protocol::json;
using testing::ChildProcess;
using testing::file_text;

// A loopback listener that counts the connections made to it.
// The service's firmware checks meet a loopback port where nothing listens, never the build's
// update server, so they fail alike with or without a network.
std::string no_firmware_server() {
  return "SCRIVANTA_FIRMWARE_SERVER_BASE=http://127.0.0.1:" + std::to_string(testing::free_loopback_port());
}

class CountingListener {
 public:
  explicit CountingListener(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t size = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  int port() const { return port_; }
  int accepted() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      ::close(c);
      ++count_;
    }
    return count_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int count_ = 0;
};

class ShellIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    fs::create_directories(home.root() / "bus");
    bus = testing::PrivateSessionBus::start(home.root() / "bus", &why);
    ASSERT_TRUE(bus) << why;
    x = testing::XvfbDisplay::start(home.root() / "x", {.window_manager = true}, &why);
    ASSERT_TRUE(x) << why;
    fs::create_directories(home.root() / "stub/bin");
    fs::copy_file(fs::path(SCRIVANTA_TEST_SOURCE_DIR) / "systemctl_stub.sh", home.root() / "stub/bin/systemctl");
    fs::create_directories(home.home());
    env = {"HOME=" + home.home().string(), "DISPLAY=" + x->display(), "DBUS_SESSION_BUS_ADDRESS=" + bus->address(),
           "PATH=" + (home.root() / "stub/bin").string() + ":/usr/bin:/bin",
           "SYSTEMCTL_STUB=" + (home.root() / "stub").string(), "XDG_RUNTIME_DIR=" + (home.root() / "run").string(),
           "WEBKIT_DISABLE_COMPOSITING_MODE=1", "LIBGL_ALWAYS_SOFTWARE=1", "NO_AT_BRIDGE=1",
           // Update checks, the shell's and the service's firmware checks, go to a loopback port
           // where nothing listens, never to the build's servers.
           "SCRIVANTA_PLEXO_UPDATE_BASE=https://127.0.0.1:" + std::to_string(testing::free_loopback_port()),
           no_firmware_server()};
    fs::create_directories(home.root() / "run");
    fs::permissions(home.root() / "run", fs::perms::owner_all);
    start_driver();
    ASSERT_GT(driver->pid(), 0);
  }
  void TearDown() override { stop_driver(); }

  // The WebDriver the plans run in; the application it starts takes its umask.
  void start_driver() {
    port = testing::free_loopback_port();
    driver = std::make_unique<ChildProcess>("/usr/bin/WebKitWebDriver",
                                            std::vector<std::string>{"--port=" + std::to_string(port)}, env,
                                            home.root() / "driver.out", home.root() / "driver.err");
  }
  void stop_driver() {
    if (!driver) return;
    driver->signal(SIGTERM);
    driver->wait(std::chrono::seconds(10));
    driver.reset();
  }

  // Starts the steps in one WebDriver session of `binary`; finish_plan waits for their answers.
  // The shell's own cases run it with the minimal page, which records what the shell pushed to it;
  // the cases of the front-end run the application as it ships.
  std::unique_ptr<ChildProcess> start_plan(const json::Value& plan, const std::vector<std::string>& launch_args = {},
                                           const char* binary = PLEXO_UI_PLACEHOLDER_BINARY) {
    testing::write_file(home.root() / "plan.json", json::to_text(plan));
    std::vector<std::string> args{(fs::path(SCRIVANTA_TEST_SOURCE_DIR) / "webdriver_plan.py").string(),
                                  std::to_string(port), binary, (home.root() / "plan.json").string(),
                                  (home.root() / "out.json").string()};
    args.insert(args.end(), launch_args.begin(), launch_args.end());
    return std::make_unique<ChildProcess>("/usr/bin/python3", args, env, home.root() / "runner.out",
                                          home.root() / "runner.err");
  }

  // One answer per step.
  std::vector<json::Value> finish_plan(ChildProcess& runner) {
    auto done = runner.wait(std::chrono::minutes(4));
    EXPECT_EQ(done.exit_code, 0) << file_text(home.root() / "runner.err") << file_text(home.root() / "driver.err");
    auto out = json::parse(file_text(home.root() / "out.json"));
    std::vector<json::Value> results;
    if (out && out->as_array())
      for (const auto& r : *out->as_array()) results.push_back(r);
    return results;
  }

  // Runs the steps in one WebDriver session; one answer per step.
  std::vector<json::Value> run_plan(const json::Value& plan, const std::vector<std::string>& launch_args = {},
                                    const char* binary = PLEXO_UI_PLACEHOLDER_BINARY) {
    return finish_plan(*start_plan(plan, launch_args, binary));
  }

  std::string xprop(const std::string& property) {
    ChildProcess p("/usr/bin/sh",
                   {"-c", "id=$(xdotool search --name '^Scrivanta Plexo$' | head -1); xprop -id \"$id\" " + property},
                   env, home.root() / "xprop.out", home.root() / "xprop.err");
    return p.wait().out;
  }

  // The real service beside the shell, in the same home; `fake_device` adds the developer keyboard,
  // `extra` further variables.
  std::unique_ptr<ChildProcess> start_service(bool fake_device, const std::vector<std::string>& extra = {}) {
    auto service_env = service_environment(extra);
    if (fake_device) service_env.push_back("SCRIVANTA_FAKE_DEVICE=1");
    return std::make_unique<ChildProcess>(testing::service_binary(), std::vector<std::string>{}, service_env,
                                          home.root() / "svc.out", home.root() / "svc.err");
  }
  std::vector<std::string> service_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> service_env{"HOME=" + home.home().string(), "PATH=/usr/bin:/bin",
                                         "XDG_RUNTIME_DIR=" + (home.root() / "run").string(),
                                         "TMPDIR=" + home.root().string(), no_firmware_server()};
    service_env.insert(service_env.end(), extra.begin(), extra.end());
    return service_env;
  }

  // The real service in the same home, started by `host` inside the testbed of the simulated device
  // it plugs in below it; `device` are the simulation's own options.
  std::unique_ptr<ChildProcess> start_simulated_service(const std::string& host,
                                                        const std::vector<std::string>& device) {
    auto discovery = platform::discovery_file_path();
    if (!discovery) return nullptr;
    std::vector<std::string> args = device;
    args.insert(args.end(), {"--ready=" + discovery->string(), "--out=" + (home.root() / "svc.out").string(),
                             "--err=" + (home.root() / "svc.err").string(), "--", testing::service_binary().string()});
    return std::make_unique<ChildProcess>(host, args, service_environment({}), home.root() / "host.out",
                                          home.root() / "host.err");
  }
#ifdef SCRIVANTA_SIM_DRAFTING_HOST
  // A simulated Sarnetor.
  std::unique_ptr<ChildProcess> start_drafting_service(const std::vector<std::string>& device) {
    return start_simulated_service(SCRIVANTA_SIM_DRAFTING_HOST, device);
  }
#endif

  // A client of `service` that has shaken hands, once the service is up; null when it is not.
  std::unique_ptr<testing::RpcClient> service_client(ChildProcess& service) {
    std::optional<platform::logs::DiscoveryFile> discovery;
    const bool up = testing::eventually(
        [&] {
          discovery = platform::logs::read_discovery_file();
          return (discovery && discovery->uds_path) || !service.running();
        },
        std::chrono::seconds(60));
    if (!up || !discovery || !discovery->uds_path) return nullptr;
    auto client = std::make_unique<testing::RpcClient>(*discovery->uds_path);
    if (!client->handshake()) return nullptr;
    return client;
  }

  // The user's folders, with a settings.json that has onboarding behind it (so the front-end
  // lands on its pages); nullopt when they cannot be made.
  std::optional<platform::ServiceDirs> dirs_past_onboarding() {
    auto dirs = platform::ServiceDirs::resolve();
    if (!dirs || !dirs->create_all()) return std::nullopt;
    auto settings = platform::settings::UserSettings::defaults();
    settings.onboarding_complete = true;
    if (!settings.save(*dirs)) return std::nullopt;
    return *dirs;
  }

  testing::TempHome home;
  std::unique_ptr<testing::PrivateSessionBus> bus;
  std::unique_ptr<testing::XvfbDisplay> x;
  std::vector<std::string> env;
  int port = 0;
  std::unique_ptr<ChildProcess> driver;
};

// The page's answer to one call, as text: ok:<json> or err:<text>.
std::string invoke_script(std::string_view kind, std::string_view name, std::string_view args) {
  return "window.__PLEXO__." + std::string(kind) + "(" + json::to_text(json::Value(name)) + ", " + std::string(args) +
         ").then(v => done('ok:' + JSON.stringify(v)), e => done('err:' + String(e)));";
}

TEST_F(ShellIntegration, WindowChannelPolicyAndScopes) {
  // The policy admits the loopback address 127.0.0.1 only (its ws: source also covers http:, as
  // every ws: source does), so the refused requests go to 127.0.0.2; the one WebSocket the policy
  // admits shows the listener would have seen them.
  CountingListener listener("127.0.0.2");
  CountingListener admitted("127.0.0.1");
  const std::string p = std::to_string(listener.port());
  const std::string host = "127.0.0.2:" + p;
  struct Call {
    std::string script;
    std::string answer;  // exact, or a prefix when it ends with "*"
  };
  std::vector<Call> calls = {
      {"const until = Date.now() + 30000; (function poll() { const root = document.getElementById('root'); "
       "if ((root && root.dataset.root) || Date.now() > until) return done(document.title + '|' + "
       "(root && root.dataset.root) + '|' + typeof window.__PLEXO__); setTimeout(poll, 50); })();",
       "Scrivanta Plexo|main|object"},
      {invoke_script("invoke", "host_os", "{}"), "ok:\"linux\""},
      {invoke_script("invoke", "HOST_OS", "{}"), "err:Command HOST_OS not found"},
      {invoke_script("invoke", "host_os ", "{}"), "err:Command host_os  not found"},
      // The self-update's confirmation answers null, with or without a recovery record.
      {invoke_script("invoke", "confirm_app_update_healthy", "{}"), "ok:null"},
      {invoke_script("invoke", "check_app_update", "{}"), "err:couldn't fetch the update manifest: *"},
      {invoke_script("invoke", "factory_mode_enabled", "{}"), "ok:false"},
      {invoke_script("invoke", "internal_build", "{}"), "ok:false"},
      {invoke_script("invoke", "focus_shortcuts_status", "{}"), "ok:{\"off\":false,\"on\":false}"},
      {invoke_script("invoke", "open_focus_shortcut", "{which: 'ON'}"), "err:unknown focus shortcut: ON"},
      {invoke_script("invoke", "open_focus_shortcut", "{}"),
       "err:invalid args `which` for command `open_focus_shortcut`: command open_focus_shortcut missing required key "
       "which"},
      {invoke_script("invoke", "ui_logs_tail", "{maxLines: 0}"), "ok:[]"},
      {invoke_script("invoke", "ui_logs_tail", "{maxLines: -1}"),
       "err:invalid args `maxLines` for command `ui_logs_tail`: invalid value: integer `-1`, expected u32"},
      {invoke_script("invoke", "ui_logs_tail", "{maxLines: 1.5}"),
       "err:invalid args `maxLines` for command `ui_logs_tail`: invalid type: floating point `1.5`, expected u32"},
      {"window.__PLEXO__.invoke('ui_logs_tail', {maxLines: 5000}).then(v => done('n<=1000:' + (v.length <= 1000)))",
       "n<=1000:true"},
      {invoke_script("invoke", "daemon_ws_endpoint", "{}"), "ok:null"},
      // What the page logs reaches the UI log ring, redacted.
      {invoke_script("invoke", "ui_console_log", "{level: 'warn', message: 'from the page token=abc123secret'}"),
       "ok:null"},
      {"window.__PLEXO__.invoke('ui_logs_tail', {maxLines: 1000}).then(v => done(JSON.stringify(v.filter(e => "
       "e.target.startsWith('webview::')).map(e => [e.level, e.target, e.message.includes('from the page'), "
       "e.message.includes('abc123secret')]))))",
       "[[\"warn\",\"webview::main\",true,false]]"},
      {invoke_script("invoke", "report_ui_error",
                     "{report: {kind: 'TypeError', message: 'x', mechanism: 'react', frames: [{line: 1}]}}"),
       "ok:null"},
      {invoke_script("invoke", "ipc_open_settings_url", "{url: 'https://example.com/'}"),
       "err:refusing to open non-settings URL: https://example.com/"},
      {invoke_script("invoke", "ipc_open_path", "{path: '/etc'}"),
       "err:refusing to open a path outside a removable volume"},
      // A card the page writes into the cache is a share card, for which this desktop has no sheet.
      {"window.__PLEXO__.invoke('write_share_image', {stem: 'Shell card', destination: 'cache', pngBase64: "
       "'iVBORw0KGgoA'}).then(p => window.__PLEXO__.invoke('show_share_sheet', {path: p, title: 't'}).then(() => "
       "done('shown'), e => done(p.split('/').slice(-2, -1)[0] + '|' + /Shell-card-\\d{4}-\\d{2}-\\d{2}-\\d{6}\\.png$/"
       ".test(p) + '|' + e)), e => done('err:' + e))",
       "share|true|no share sheet on this platform"},
      {invoke_script("invoke", "ui_console_log", "{level: 'fatal', message: 'x'}"),
       "err:invalid args `level` for command `ui_console_log`: unknown variant `fatal`, expected one of `trace`, "
       "`debug`, `info`, `warn`, `error`"},
      {invoke_script("invoke", "get_onboarding_complete", "{}"), "ok:false"},
      {invoke_script("invoke", "surface_main_window", "{}"), "ok:null"},
      // Settings-backed and lifecycle commands reach their bodies through the channel.
      {invoke_script("invoke", "get_update_channel", "{}"), "ok:\"release\""},
      {invoke_script("invoke", "set_update_channel", "{channel: 'Beta'}"),
       "err:invalid args `channel` for command `set_update_channel`: unknown variant `Beta`, expected one of "
       "`release`, `beta`, `alpha`"},
      {invoke_script("invoke", "hotkeys_set", "{actionId: 'Timer.toggle', accelerator: 'Ctrl+Alt+Y'}"),
       "err:unknown hotkey action: Timer.toggle"},
      {invoke_script("invoke", "daemon_startup_failure", "{}"), "ok:null"},
      {invoke_script("invoke", "restart_daemon", "{firmwareUpdateInFlight: true}"),
       "err:A firmware update is in progress. Wait for it to finish before restarting Plexo's background service."},
      {invoke_script("invoke", "repair_daemon", "{firmwareUpdateInFlight: true}"),
       "err:A firmware update is in progress. Plexo will repair its background service after the update finishes."},
      // Framework operations go through the permission check.
      {invoke_script("operation", "app:version", "{}"), "ok:\"1.0.1\""},
      {invoke_script("operation", "window:title", "{}"), "ok:\"Scrivanta Plexo\""},
      {invoke_script("operation", "process:exit", "{}"), "err:process:exit not allowed on window \"main\""},
      {invoke_script("operation", "global-shortcut:register", "{}"),
       "err:global-shortcut:register not allowed on window \"main\""},
      {invoke_script("operation", "window:set_size", "{}"), "err:window:set_size not allowed on window \"main\""},
      {invoke_script("operation", "opener:open_url", "{url: 'file:///etc/passwd'}"),
       "err:url not allowed by the opener scope: file:///etc/passwd"},
      {invoke_script("operation", "http:fetch", "{url: 'https://" + host + "/'}"),
       "err:url not allowed on the configured scope: https://" + host + "/"},
      {invoke_script("operation", "http:fetch", "{url: 'http://" + host + "/'}"),
       "err:url not allowed on the configured scope: http://" + host + "/"},
      // The policy, as the page meets it: none of these reaches the listener.
      {"fetch('http://" + host + "/').then(() => done('fetched'), () => done('refused'))", "refused"},
      {"try { const w = new WebSocket('ws://" + host +
           "/'); w.onerror = () => done('refused'); w.onopen = () => done('open'); } catch (e) { done('refused'); }",
       "refused"},
      {"try { const w = new WebSocket('ws://localhost:" + std::to_string(admitted.port()) +
           "/'); w.onerror = () => done('refused'); w.onopen = () => done('open'); } catch (e) { done('refused'); }",
       "refused"},
      {"const i = new Image(); i.onerror = () => done('refused'); i.onload = () => done('loaded'); i.src = "
       "'http://" +
           host + "/x.png';",
       "refused"},
      {"const i = new Image(); i.onload = () => done('loaded'); i.onerror = () => done('refused'); i.src = "
       "'data:image/gif;base64,R0lGODlhAQABAAAAACwAAAAAAQABAAA=';",
       "loaded"},
      {"const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.head.append(s); "
       "done(String(window.__inline))",
       "undefined"},
      {"const s = document.createElement('style'); s.textContent = '#root { margin-left: 7px }'; "
       "document.head.append(s); done(getComputedStyle(document.getElementById('root')).marginLeft)",
       "7px"},
      // A frame of the application's own origin gets no bridge.
      {"const f = document.createElement('iframe'); f.src = '/index.html'; f.onload = () => "
       "done(typeof f.contentWindow.__PLEXO__); document.body.append(f);",
       "undefined"},
      // Navigation away from the application is blocked.
      {"location.href = 'https://example.invalid/'; setTimeout(() => done(location.origin), 1500);",
       "plexo://localhost"},
  };
  json::Value plan = json::Value::array({json::Value::object({{"navigate", "plexo://localhost/index.html"}})});
  for (const auto& c : calls) plan.push_back(json::Value::object({{"script", c.script}}));
  // The widget's path loads the same document, which picks the widget root.
  plan.push_back(json::Value::object({{"navigate", "plexo://localhost/widget/typing-speed"}}));
  plan.push_back(json::Value::object({{"script", "done(document.getElementById('root').dataset.root)"}}));
  auto results = run_plan(plan);
  ASSERT_EQ(results.size(), calls.size() + 3);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& r = results[i + 1];
    SCOPED_TRACE(calls[i].script);
    ASSERT_TRUE(r["value"].is_string()) << json::to_text(r);
    const std::string& got = *r["value"].as_string();
    const std::string& want = calls[i].answer;
    if (want.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
  EXPECT_EQ(json::to_text(results.back()), "{\"value\":\"widget\"}");
  EXPECT_EQ(listener.accepted(), 0);
  EXPECT_EQ(admitted.accepted(), 0);

  // The positive control: a WebSocket to 127.0.0.1 is admitted and reaches its listener.
  auto control = run_plan(json::Value::array({
      json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
      json::Value::object(
          {{"script", "try { window.__ws = new WebSocket('ws://127.0.0.1:" + std::to_string(admitted.port()) +
                          "/'); done('created'); } catch (e) { done('refused'); }"}}),
  }));
  ASSERT_EQ(control.size(), 2u);
  EXPECT_EQ(json::to_text(control[1]), "{\"value\":\"created\"}");
  EXPECT_TRUE(testing::eventually([&] { return admitted.accepted() > 0; }));
}

TEST_F(ShellIntegration, TheLinkAFirstLaunchCarriesIsAskedForByThePage) {
  const std::string current = invoke_script("operation", "deep-link:get_current", "{}");
  auto with_link = run_plan(json::Value::array({json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
                                                json::Value::object({{"script", current}})}),
                            {"scrivanta-plexo://auth/callback?code=1", "https://example.com/"});
  ASSERT_EQ(with_link.size(), 2u);
  EXPECT_EQ(json::to_text(with_link[1]), "{\"value\":\"ok:[\\\"scrivanta-plexo://auth/callback?code=1\\\"]\"}");
}

// The application of an earlier session may still be ending when the next session starts (a
// loaded machine): the next launch must not become a second launch of it, which hands its
// arguments over and ends and leaves the session without a window of its own.
TEST_F(ShellIntegration, ASessionStartedWhileAnEarlierApplicationStillEndsGetsAWindowOfItsOwn) {
  const auto name_held = [&] {
    ChildProcess asked("/usr/bin/dbus-send",
                       {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus.NameHasOwner", "string:" + std::string(kIdentifier)},
                       env, home.root() / "asked.out", home.root() / "asked.err");
    return asked.wait().out.find("boolean true") != std::string::npos;
  };
  ChildProcess earlier(PLEXO_UI_PLACEHOLDER_BINARY, {}, env, home.root() / "earlier.out", home.root() / "earlier.err");
  ASSERT_TRUE(testing::eventually(name_held, std::chrono::seconds(60))) << earlier.err();
  auto runner = start_plan(json::Value::array({json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
                                               json::Value::object({{"script", "done(location.href)"}})}));
  // The earlier one ends a while after the session was asked for.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  earlier.signal(SIGTERM);
  earlier.wait();
  const auto results = finish_plan(*runner);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(json::to_text(results[1]), "{\"value\":\"plexo://localhost/index.html\"}")
      << file_text(home.root() / "runner.err") << file_text(home.root() / "driver.err");
}

TEST_F(ShellIntegration, MaximisedWindowAndSecondLaunchWithALink) {
  const std::string wait_for_link =
      "const until = Date.now() + 30000; (function poll() { const heard = window.__plexoHeard || []; "
      "if (heard.length || Date.now() > until) return done(JSON.stringify(heard)); setTimeout(poll, 50); })();";
  json::Value plan = json::Value::array({
      json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
      json::Value::object({{"script", "done(document.readyState)"}}),
      json::Value::object({{"run", json::Value::array({"/usr/bin/sh", "-c",
                                                       "xprop -id $(xdotool search --name '^Scrivanta Plexo$' | "
                                                       "head -1) _NET_WM_STATE WM_NAME > " +
                                                           (home.root() / "props").string()})}}),
      json::Value::object(
          {{"run", json::Value::array({PLEXO_UI_PLACEHOLDER_BINARY, "scrivanta-plexo://typing-test"})}}),
      json::Value::object({{"script", wait_for_link}}),
      json::Value::object(
          {{"run", json::Value::array({PLEXO_SCREENSHOT, std::string(PLEXO_RESULTS_DIR) + "/plexo-ui-screen.png"})}}),
  });
  auto results = run_plan(plan);
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(json::to_text(results[1]), "{\"value\":\"complete\"}");
  auto props = file_text(home.root() / "props");
  EXPECT_NE(props.find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos) << props;
  EXPECT_NE(props.find("WM_NAME(STRING) = \"Scrivanta Plexo\""), std::string::npos) << props;
  // The second launch hands its link over and ends; the running page hears it.
  EXPECT_EQ(json::to_text(results[3]["value"]["status"]), "0");
  EXPECT_EQ(json::to_text(results[4]),
            "{\"value\":\"[{\\\"event\\\":\\\"deep-link://open\\\",\\\"payload\\\":[\\\"scrivanta-plexo://"
            "typing-test\\\"]}]\"}");
  EXPECT_EQ(json::to_text(results[5]["value"]["status"]), "0");
}

// A bounded wait on the display: `test` (a shell condition over the window id in $id) holding
// within 30 s.
// Waits until `test` holds for the window of that title. The window is looked up again on every
// round: while the window manager lets go of a window it has just hidden (or takes up one just
// shown) a search can come back empty, and an id taken once before the loop would then stay empty.
std::string until_window(const std::string& title, const std::string& test) {
  return "i=0; while [ $i -lt 1200 ]; do id=$(xdotool search --name '^" + title +
         "$' 2>/dev/null | head -1); if [ -n \"$id\" ] && " + test +
         "; then exit 0; fi; i=$((i+1)); sleep 0.025; done; exit 1";
}

json::Value wait_on_window(const std::string& test) {
  return json::Value::object(
      {{"run", json::Value::array({"/usr/bin/sh", "-c", until_window("Scrivanta Plexo", test)})}});
}

const std::string kRefused =
    "This shortcut is already used by another app or a system shortcut. Choose a different combination.";

// A key pressed into the chooser window titled `title` once it is on the display.
json::Value key_into_dialog(const std::string& title, const std::string& key) {
  return json::Value::object(
      {{"run",
        json::Value::array({"/usr/bin/sh", "-c",
                            until_window(title, "xdotool windowactivate --sync $id key --clearmodifiers " + key)})}});
}

// Keys typed on the display into the main window, made the active one first. The step ends once
// the page's focused field holds `text`: the keys reach the page a while after xdotool has sent
// them, and a script of the next step (one that moves the focus, or presses a button) would
// otherwise overtake the last of them on a busy machine.
json::Value type_into_window(const std::string& text) {
  return json::Value::object(
      {{"run", json::Value::array({"/usr/bin/sh", "-c",
                                   "id=$(xdotool search --name '^Scrivanta Plexo$' | head -1); xdotool windowactivate "
                                   "--sync $id && xdotool type --delay 20 \"$1\"",
                                   "sh", text})},
       {"typed", text}});
}

TEST_F(ShellIntegration, TheGtkSaveDialogsAnswerIsTheOnlyPathTheExportWrites) {
  const fs::path folder = home.root() / "exports";
  fs::create_directories(folder);
  const fs::path target = folder / "frames.ndjson";
  const std::string start_save = "window.__save = window.__PLEXO__.operation('dialog:save', {defaultPath: " +
                                 json::to_text(json::Value(target.string())) +
                                 ", filters: [{name: 'NDJSON', extensions: ['ndjson']}]}); done('shown')";
  const std::string start_folder =
      "window.__folder = window.__PLEXO__.operation('dialog:open', {directory: true}); done('shown')";
  auto settle = [](const std::string& promise) {
    return "window." + promise + ".then(v => done('ok:' + JSON.stringify(v)), e => done('err:' + String(e)))";
  };
  const std::string write =
      "window.__save.then(p => window.__PLEXO__.invoke('write_debug_frames_ndjson', {path: p, "
      "body: '{\"a\":1}\\n'})).then(v => done('ok:' + JSON.stringify(v)), e => done('err:' + e))";
  const std::string other = (folder / "other.ndjson").string();
  const fs::path image = folder / "motor.ELF";
  testing::write_file(image, "image");
  const std::string start_open = "window.__open = window.__PLEXO__.operation('dialog:open', {defaultPath: " +
                                 json::to_text(json::Value((folder / "x").string())) +
                                 ", filters: [{name: 'Firmware image', extensions: ['hex', 'elf']}]}); done('shown')";
  auto results = run_plan(json::Value::array({
      json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
      // A folder picker the user cancels answers null and permits nothing.
      json::Value::object({{"script", start_folder}}),
      key_into_dialog("Choose Folder", "Escape"),
      json::Value::object({{"script", settle("__folder")}}),
      json::Value::object(
          {{"script", invoke_script("invoke", "write_debug_frames_ndjson",
                                    "{path: " + json::to_text(json::Value(target.string())) + ", body: 'x'}")}}),
      // The save dialog opens on the offered name; accepting it answers that path, which may be written.
      json::Value::object({{"script", start_save}}),
      key_into_dialog("Save File", "Return"),
      json::Value::object({{"script", settle("__save")}}),
      json::Value::object({{"script", write}}),
      json::Value::object({{"script", invoke_script("invoke", "write_debug_frames_ndjson",
                                                    "{path: " + json::to_text(json::Value(other)) + ", body: 'x'}")}}),
      json::Value::object({{"script", invoke_script("operation", "dialog:open", "{multiple: true}")}}),
      // A file typed into the open dialog is answered, and gives no permission to write it.
      json::Value::object({{"script", start_open}}),
      json::Value::object(
          {{"run", json::Value::array({"/usr/bin/sh", "-c",
                                       until_window("Open File",
                                                    "xdotool windowactivate --sync $id key ctrl+l && "
                                                    "xdotool type --delay 20 '" +
                                                        image.string() + "' && sleep 0.3 && xdotool key Return")})}}),
      json::Value::object({{"script", settle("__open")}}),
      json::Value::object(
          {{"script", invoke_script("invoke", "write_debug_frames_ndjson",
                                    "{path: " + json::to_text(json::Value(image.string())) + ", body: 'x'}")}}),
  }));
  ASSERT_EQ(results.size(), 15u);
  auto value = [&](std::size_t i) { return results[i]["value"].as_string() ? *results[i]["value"].as_string() : ""; };
  EXPECT_EQ(value(13), "ok:" + json::to_text(json::Value(image.string())));
  EXPECT_EQ(value(14), "err:refusing to write " + image.string() + ": it was not chosen in a save dialog");
  EXPECT_EQ(testing::file_text(image), "image");
  EXPECT_EQ(value(3), "ok:null");
  EXPECT_EQ(value(4), "err:refusing to write " + target.string() + ": it was not chosen in a save dialog");
  EXPECT_EQ(value(7), "ok:" + json::to_text(json::Value(target.string())));
  EXPECT_EQ(value(8), "ok:null");
  EXPECT_EQ(value(9), "err:refusing to write " + other + ": it was not chosen in a save dialog");
  EXPECT_EQ(value(10), "err:dialog:open: only one file or folder can be chosen");
  EXPECT_EQ(testing::file_text(target), "{\"a\":1}\n");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(ShellIntegration, HotkeysOnTheDisplay) {
  const std::string rows = "window.__PLEXO__.invoke('hotkeys_get', {}).then(v => done(v), e => done(String(e)));";
  {
    // Another program holds Ctrl+Alt+C: the open hotkey's row carries the refusal.
    ChildProcess grabber(PLEXO_GRAB_KEY, {"c", "12"}, env, home.root() / "grab.out", home.root() / "grab.err");
    ASSERT_TRUE(testing::eventually([&] { return grabber.out() == "grabbed\n"; })) << grabber.err();
    auto results = run_plan(json::Value::array({json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
                                                json::Value::object({{"script", rows}})}));
    ASSERT_EQ(results.size(), 2u);
    const auto& got = results[1]["value"];
    ASSERT_TRUE(got.is_array()) << json::to_text(results[1]);
    ASSERT_EQ(got.as_array()->size(), 4u);
    const auto& open = (*got.as_array())[0];
    EXPECT_EQ(json::to_text(open["id"]), "\"open-plexo\"");
    EXPECT_EQ(json::to_text(open["accelerator"]), "\"Ctrl+Alt+C\"");
    EXPECT_EQ(open["registered"].as_bool(), false);
    EXPECT_EQ(open["withheld"].as_bool(), false);
    ASSERT_TRUE(open["error"].is_string());
    EXPECT_EQ(*open["error"].as_string(), kRefused);
    for (std::size_t i = 1; i < 4; ++i) {
      const auto& row = (*got.as_array())[i];
      EXPECT_EQ(row["withheld"].as_bool(), true) << i;
      EXPECT_EQ(row["registered"].as_bool(), false) << i;
      EXPECT_TRUE(row["error"].is_null()) << i;
    }
  }
  // The key-code form from settings.json, registered and pressed with xdotool: the minimised
  // window comes back.
  auto dirs = platform::ServiceDirs::resolve();
  ASSERT_TRUE(dirs);
  ASSERT_TRUE(dirs->create_all());
  auto settings = platform::settings::UserSettings::defaults();
  settings.hotkeys.open_plexo = "Ctrl+Shift+KeyK";
  ASSERT_TRUE(settings.save(*dirs));
  const std::string hidden = "xprop -id $id _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN";
  auto results = run_plan(json::Value::array({
      json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
      json::Value::object({{"script", rows}}),
      json::Value::object({{"run", json::Value::array({"/usr/bin/sh", "-c",
                                                       "xdotool windowminimize $(xdotool search --name "
                                                       "'^Scrivanta Plexo$' | head -1)"})}}),
      wait_on_window(hidden),
      json::Value::object({{"run", json::Value::array({"/usr/bin/xdotool", "key", "ctrl+shift+k"})}}),
      wait_on_window("! " + hidden),
  }));
  ASSERT_EQ(results.size(), 6u);
  const auto& got = results[1]["value"];
  ASSERT_TRUE(got.is_array()) << json::to_text(results[1]);
  const auto& open = (*got.as_array())[0];
  EXPECT_EQ(json::to_text(open["accelerator"]), "\"Ctrl+Shift+KeyK\"");
  EXPECT_EQ(json::to_text(open["defaultAccelerator"]), "\"Ctrl+Alt+C\"");
  EXPECT_EQ(open["registered"].as_bool(), true);
  EXPECT_EQ(json::to_text(results[3]["value"]["status"]), "0") << "the window was not minimised";
  EXPECT_EQ(json::to_text(results[5]["value"]["status"]), "0") << "the hotkey did not surface the window";
}

// Asks the watcher stand-in for its items until `want` shows in the answer (30 s at most);
// prints the last answer.
std::vector<std::string> items_until(const std::string& want) {
  return {"/usr/bin/sh", "-c",
          "i=0; while [ $i -lt 1200 ]; do out=$(gdbus call --session --dest org.scrivanta.TestWatcher --object-path "
          "/Control --method org.scrivanta.TestWatcher.Items 2>&1); case \"$out\" in *'" +
              want + "'*) echo \"$out\"; exit 0;; esac; i=$((i+1)); sleep 0.025; done; echo \"$out\"; exit 1"};
}

std::vector<std::string> watcher_call(const std::string& method, const std::string& arg = "") {
  std::vector<std::string> argv{"/usr/bin/gdbus",
                                "call",
                                "--session",
                                "--dest",
                                "org.scrivanta.TestWatcher",
                                "--object-path",
                                "/Control",
                                "--method",
                                "org.scrivanta.TestWatcher." + method};
  if (!arg.empty()) argv.push_back(arg);
  return argv;
}

json::Value run_step(const std::vector<std::string>& argv) {
  json::Value a = json::Value::array({});
  for (const auto& s : argv) a.push_back(s);
  return json::Value::object({{"run", a}});
}

// The default settings.json with no keyboard known: the open hotkey is registered as
// "Ctrl+Alt+C" and the device hotkeys are withheld with their accelerators kept; pressing
// ctrl+alt+c brings the minimised window back and tells the page nothing.
TEST_F(ShellIntegration, TheDefaultOpenHotkeySurfacesTheWindow) {
  auto dirs = platform::ServiceDirs::resolve();
  ASSERT_TRUE(dirs);
  ASSERT_TRUE(dirs->create_all());
  ASSERT_TRUE(platform::settings::UserSettings::defaults().save(*dirs));
  const std::string rows =
      "window.__PLEXO__.invoke('hotkeys_get', {}).then(v => done(JSON.stringify(v)), e => done(String(e)));";
  const std::string heard =
      "done(JSON.stringify((window.__plexoHeard || []).filter(e => e.event.startsWith('hotkeys://'))));";
  const std::string hidden = "xprop -id $id _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN";
  auto results = run_plan(json::Value::array({
      json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
      json::Value::object({{"script", rows}}),
      run_step({"/usr/bin/sh", "-c", "xdotool windowminimize $(xdotool search --name '^Scrivanta Plexo$' | head -1)"}),
      wait_on_window(hidden),
      run_step({"/usr/bin/xdotool", "key", "ctrl+alt+c"}),
      wait_on_window("! " + hidden),
      json::Value::object({{"script", heard}}),
  }));
  ASSERT_EQ(results.size(), 7u);
  // The rows cross the command channel as JSON, so they are compared as values (member order is
  // the channel's, not the rows').
  ASSERT_TRUE(results[1]["value"].is_string()) << json::to_text(results[1]);
  auto got = json::parse(*results[1]["value"].as_string());
  auto want = json::parse(R"([{"id":"open-plexo","label":"Open Scrivanta Plexo","accelerator":"Ctrl+Alt+C",)"
                          R"("defaultAccelerator":"Ctrl+Alt+C","registered":true,"error":null,"withheld":false},)"
                          R"({"id":"timer.toggle","label":"Start/stop timer","accelerator":"Ctrl+Alt+T",)"
                          R"("defaultAccelerator":"Ctrl+Alt+T","registered":false,"error":null,"withheld":true},)"
                          R"({"id":"tallyglass.toggle","label":"Start/stop tallyglass","accelerator":"Ctrl+Alt+W",)"
                          R"("defaultAccelerator":"Ctrl+Alt+W","registered":false,"error":null,"withheld":true},)"
                          R"({"id":"focus.toggleProfile","label":"Toggle Focus Profile","accelerator":"Ctrl+Alt+F",)"
                          R"("defaultAccelerator":"Ctrl+Alt+F","registered":false,"error":null,"withheld":true}])");
  ASSERT_TRUE(got && want) << *results[1]["value"].as_string();
  EXPECT_EQ(json::to_text(*got), json::to_text(*want));
  EXPECT_EQ(json::to_text(results[3]["value"]["status"]), "0") << "the window was not minimised";
  EXPECT_EQ(json::to_text(results[4]["value"]["status"]), "0") << json::to_text(results[4]);
  EXPECT_EQ(json::to_text(results[5]["value"]["status"]), "0") << "ctrl+alt+c did not surface the window";
  EXPECT_EQ(json::to_text(results[6]), "{\"value\":\"[]\"}") << "the open hotkey is not the page's";
}

TEST_F(ShellIntegration, TrayThroughTheWatcherStandIn) {
  ChildProcess watcher("/usr/bin/python3", {PLEXO_SNI_WATCHER}, env, home.root() / "watcher.out",
                       home.root() / "watcher.err");
  ASSERT_TRUE(testing::eventually([&] { return watcher.out() == "ready\n"; })) << watcher.err();
  const std::string hidden = "xprop -id $id _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN";
  auto results = run_plan(json::Value::array({
      json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
      run_step(items_until("Quit")),
      json::Value::object({{"script", invoke_script("invoke", "set_menu_bar_wpm", "{wpm: 72}")}}),
      run_step(items_until("72 wpm")),
      json::Value::object({{"script", invoke_script("invoke", "set_menu_bar_wpm", "{wpm: null}")}}),
      run_step(items_until("\"label\": \"\"")),
      json::Value::object({{"script", invoke_script("invoke", "set_menu_bar_wpm", "{wpm: -3}")}}),
      run_step({"/usr/bin/sh", "-c", "xdotool windowminimize $(xdotool search --name '^Scrivanta Plexo$' | head -1)"}),
      wait_on_window(hidden),
      run_step(watcher_call("SecondaryActivate")),
      wait_on_window("! " + hidden),
      run_step(watcher_call("Click", "Open Scrivanta Plexo")),
      // Closing the main window while the tray exists hides it; the tray brings it back.
      run_step({"/usr/bin/sh", "-c",
                std::string(PLEXO_CLOSE_WINDOW) + " $(xdotool search --name '^Scrivanta Plexo$' | head -1)"}),
      wait_on_window("xwininfo -id $id | grep -q IsUnMapped"),
      json::Value::object({{"script", invoke_script("invoke", "host_os", "{}")}}),
      run_step(watcher_call("SecondaryActivate")),
      wait_on_window("xwininfo -id $id | grep -q IsViewable"),
  }));
  ASSERT_EQ(results.size(), 17u);
  const std::string items = *results[1]["value"]["out"].as_string();
  EXPECT_EQ(json::to_text(results[1]["value"]["status"]), "0") << items;
  EXPECT_NE(items.find("\"id\": \"plexo-tray\""), std::string::npos) << items;
  EXPECT_NE(items.find("\"menu\": [\"Open Scrivanta Plexo\", \"-\", \"Quit\"]"), std::string::npos) << items;
  EXPECT_EQ(json::to_text(results[2]), "{\"value\":\"ok:null\"}");
  EXPECT_EQ(json::to_text(results[3]["value"]["status"]), "0") << json::to_text(results[3]);
  EXPECT_EQ(json::to_text(results[5]["value"]["status"]), "0") << json::to_text(results[5]);
  EXPECT_EQ(json::to_text(results[6]),
            "{\"value\":\"err:invalid args `wpm` for command `set_menu_bar_wpm`: invalid value: integer `-3`, "
            "expected u32\"}");
  EXPECT_EQ(json::to_text(results[8]["value"]["status"]), "0") << "the window was not minimised";
  EXPECT_EQ(json::to_text(results[10]["value"]["status"]), "0") << "activating the icon did not surface the window";
  EXPECT_EQ(json::to_text(results[11]["value"]["status"]), "0");
  EXPECT_EQ(json::to_text(results[13]["value"]["status"]), "0") << "closing did not hide the window";
  EXPECT_EQ(json::to_text(results[14]), "{\"value\":\"ok:\\\"linux\\\"\"}") << "the application ended";
  EXPECT_EQ(json::to_text(results[16]["value"]["status"]), "0") << "the tray did not show the window again";
}

TEST_F(ShellIntegration, TrayQuitEndsWithStatusZeroAndNoWatcherMeansNoTray) {
  {
    ChildProcess app(PLEXO_UI_BINARY, {}, env, home.root() / "app.out", home.root() / "app.err");
    ASSERT_TRUE(testing::eventually([&] {
      return app.err().find("failed to build system tray; continuing without it") != std::string::npos;
    })) << app.err();
    EXPECT_NE(app.err().find("no StatusNotifierWatcher on the session bus"), std::string::npos) << app.err();
    EXPECT_TRUE(app.running());  // the application runs on without a tray
    app.signal(SIGTERM);
    app.wait();
  }
  ChildProcess watcher("/usr/bin/python3", {PLEXO_SNI_WATCHER}, env, home.root() / "watcher.out",
                       home.root() / "watcher.err");
  ASSERT_TRUE(testing::eventually([&] { return watcher.out() == "ready\n"; })) << watcher.err();
  ChildProcess app(PLEXO_UI_BINARY, {}, env, home.root() / "app2.out", home.root() / "app2.err");
  auto argv = items_until("Quit");
  ChildProcess wait_items(argv[0], {argv.begin() + 1, argv.end()}, env, home.root() / "items.out",
                          home.root() / "items.err");
  ASSERT_EQ(wait_items.wait().exit_code, 0) << wait_items.out() << app.err();
  // Said once the icon is built, which the watcher may show before the line is written.
  EXPECT_TRUE(testing::eventually([&] {
    return app.err().find("Scrivanta Plexo tray icon registered (id = plexo-tray)") != std::string::npos;
  })) << app.err();
  auto click = watcher_call("Click", "Quit");
  ChildProcess quit(click[0], {click.begin() + 1, click.end()}, env, home.root() / "quit.out",
                    home.root() / "quit.err");
  EXPECT_EQ(quit.wait().exit_code, 0) << quit.err();
  auto done = app.wait();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_NE(done.err.find("tray Quit selected; exiting UI"), std::string::npos);
}

// Every folder and file below `top` that is not the owner's alone, with its mode; and how many
// entries there are.
std::pair<std::vector<std::string>, std::size_t> open_entries(const fs::path& top) {
  std::vector<std::string> open;
  std::size_t entries = 0;
  auto look = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    ++entries;
    const mode_t mode = st.st_mode & 07777;
    if (mode != (S_ISDIR(st.st_mode) ? 0700u : 0600u)) open.push_back(fmt::format("{:o} {}", mode, path.native()));
  };
  look(top);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    look(it->path());
  return {open, entries};
}

// The application as it ships and the service beside it (with the developer keyboard, so that
// it stores a device), both started in a fresh home under a wide and an open umask, the user's
// ~/.config and ~/.local/share there at 0755 as a desktop makes them. Once the page has loaded
// and stored data of its own (local storage, a database), the service has stored an application's
// keystroke overrides, and the application its update settings and the steps of a restart of the
// service, nothing either program wrote anywhere in the home may be changed by another user: not
// the unit the user's service manager runs, nor the link handler's desktop entry, nor a folder
// made for them; the user's own folders keep their modes; and everything in the settings folder
// the two programs share, and everything the web view made below its data and cache folders, is
// the owner's alone.
TEST_F(ShellIntegration, NothingEitherProgramWritesIsOpenToOthersWhateverTheUmask) {
  const std::string store =
      "localStorage.setItem('plexo-check', '1'); const r = indexedDB.open('plexo-check', 1); "
      "r.onupgradeneeded = () => r.result.createObjectStore('s'); r.onsuccess = () => { const t = "
      "r.result.transaction('s', 'readwrite'); t.objectStore('s').put('v', 'k'); t.oncomplete = () => "
      "done('stored'); }; r.onerror = () => done('err:' + r.error);";
  const std::vector<std::string> users_own{".config", ".local", ".local/share"};
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    stop_driver();
    fs::remove_all(home.home());
    for (const std::string& folder : users_own) {
      fs::create_directories(home.home() / folder);
      ::chmod((home.home() / folder).c_str(), 0755);
    }
    const fs::path data = home.home() / ".local/share/scrivanta-plexo";
    const fs::path cache = home.home() / ".cache/scrivanta-plexo";
    const fs::path unit = home.home() / ".config/systemd/user/scrivanta-plexod.service";
    const fs::path handler = home.home() / ".local/share/applications/scrivanta-plexo-handler.desktop";
    const fs::path settings = home.home() / ".config/scrivantaplexo";
    const fs::path known = settings / "known-devices.json";
    const std::vector<fs::path> shared_settings{
        settings / "app-catalog-overrides.json", settings / "update-settings.json",
        settings / "last-lifecycle-status.json", settings / "lifecycle-history.jsonl"};
    // The service manager refuses the restart, so the application answers at once.
    testing::write_file(home.root() / "stub/exit-restart", "1");
    const mode_t saved = ::umask(mask);
    auto service = start_service(true);
    start_driver();
    ::umask(saved);
    auto client = service_client(*service);
    ASSERT_TRUE(client) << service->err();
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(known) || !service->running(); })) << service->err();
    const json::Value overrides =
        client->call("catalog.set",
                     R"({"bundle_id":"word","overrides":{"writer.italic":{"modifiers":["ctrl","shift"],"key":"I"}}})");
    EXPECT_TRUE(overrides["result"].is_object()) << json::to_text(overrides);
    client.reset();
    // The restart comes last: the service stops for it.
    auto results = run_plan(
        json::Value::array({json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
                            json::Value::object({{"script", store}}),
                            json::Value::object(
                                {{"script", invoke_script("invoke", "set_notify_before_install", "{enabled: false}")}}),
                            json::Value::object({{"script", invoke_script("invoke", "restart_daemon",
                                                                          "{firmwareUpdateInFlight: false}")}})}),
        {}, PLEXO_UI_BINARY);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(json::to_text(results[1]), "{\"value\":\"stored\"}");
    EXPECT_EQ(json::to_text(results[2]), "{\"value\":\"ok:null\"}");
    EXPECT_TRUE(results[3]["value"].as_string() && results[3]["value"].as_string()->starts_with("err:"))
        << json::to_text(results[3]);
    EXPECT_TRUE(fs::exists(data / "databases/indexeddb"));
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait().exit_code, 0) << service->err();
    for (const fs::path& written : {unit, handler, known}) EXPECT_TRUE(fs::exists(written)) << written;
    for (const fs::path& written : shared_settings) EXPECT_TRUE(fs::exists(written)) << written;

    std::vector<std::string> open;
    std::string listing;
    for (auto it = fs::recursive_directory_iterator(home.home()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string shown = fs::relative(it->path(), home.home()).string();
      struct stat st {};
      // The web view's storage may still be closing its databases, and removes a journal or
      // shared-memory file it leaves behind: a file gone by now is open to nobody.
      if (::lstat(it->path().c_str(), &st) != 0) {
        EXPECT_EQ(errno, ENOENT) << shown;
        continue;
      }
      if (S_ISLNK(st.st_mode)) continue;  // a link's own mode means nothing
      const std::string entry = fmt::format("{:04o} {}{}", st.st_mode & 07777, shown, S_ISDIR(st.st_mode) ? "/" : "");
      listing += entry + "\n";
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) open.push_back(entry);
    }
    RecordProperty(fmt::format("modes_umask_{:03o}", mask), listing);
    EXPECT_THAT(open, ::testing::IsEmpty()) << listing;
    for (const std::string& folder : users_own) {
      struct stat st {};
      ASSERT_EQ(::stat((home.home() / folder).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u) << folder << ": the user's own folder was changed";
    }
    for (const fs::path& top : {settings, data, cache}) {
      const auto [private_open, entries] = open_entries(top);
      EXPECT_GT(entries, 4u) << top;
      EXPECT_THAT(private_open, ::testing::IsEmpty()) << top;
    }
  }
}

// The unit the user's service manager runs and the link handler's desktop entry are written 0644
// less the umask: never wider than the umask asks, and never writable by others. One found open
// to others (as an earlier start under a permissive umask, or an older build, left it) is
// narrowed the same way, also the unit that the application finds in place, running the service
// it ships, and so leaves as it is.
TEST_F(ShellIntegration, TheUnitAndTheLinkHandlersEntryAreAtMost0644LessTheUmask) {
  const fs::path unit = home.home() / ".config/systemd/user/scrivanta-plexod.service";
  const fs::path handler = home.home() / ".local/share/applications/scrivanta-plexo-handler.desktop";
  // The service manager says the service runs from its first question on.
  testing::write_file(home.root() / "stub/active-after", "1");
  struct Step {
    const char* name;
    mode_t umask;
    bool found_open;  // both files there from the step before, made writable by everyone
  };
  const Step steps[] = {
      {"umask 077, nothing there yet", 077, false},        {"umask 022, nothing there yet", 022, false},
      {"umask 000, nothing there yet", 0, false},          {"umask 022, both found open to others", 022, true},
      {"umask 077, both found open to others", 077, true},
  };
  auto mode_of = [](const fs::path& path) -> long {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_mode & 07777) : -1;
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ino_t unit_inode = 0;
    if (step.found_open) {
      for (const fs::path& file : {unit, handler}) ASSERT_EQ(::chmod(file.c_str(), 0666), 0) << file;
      struct stat st {};
      ASSERT_EQ(::stat(unit.c_str(), &st), 0);
      unit_inode = st.st_ino;
    } else {
      fs::remove(unit);
      fs::remove(handler);
    }
    const long wanted = static_cast<long>(0644 & ~step.umask);
    const std::string done = step.found_open ? "daemon autostart installed + daemon running; service manager owns it"
                                             : "installed + verified daemon autostart";
    const mode_t saved = ::umask(step.umask);
    ChildProcess app(PLEXO_UI_BINARY, {}, env, home.root() / "app.out", home.root() / "app.err");
    ::umask(saved);
    EXPECT_TRUE(testing::eventually([&] {
      return (app.err().find(done) != std::string::npos && mode_of(unit) == wanted && mode_of(handler) == wanted) ||
             !app.running();
    })) << app.err();
    EXPECT_EQ(mode_of(unit), wanted) << fmt::format("{:o}", mode_of(unit));
    EXPECT_EQ(mode_of(handler), wanted) << fmt::format("{:o}", mode_of(handler));
    if (step.found_open) {
      struct stat st {};
      ASSERT_EQ(::stat(unit.c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, unit_inode) << "the unit was written again";
    }
    app.signal(SIGTERM);
    app.wait();
  }
}

// Without a tray, closing the main window ends the application, also while the typing-speed
// widget is on the screen; nothing is left running that a second launch or a hotkey would have
// to show.
TEST_F(ShellIntegration, WithoutATrayClosingTheMainWindowEndsTheApplicationWhateverItsWidget) {
  auto service = start_service(false);
  auto client = service_client(*service);
  ASSERT_TRUE(client) << service->err();
  const std::string widget_on = json::to_text(client->call("preferences.set", R"({"typing_speed":{"widget":true}})"));
  ASSERT_NE(widget_on.find(R"("widget":true)"), std::string::npos) << widget_on;
  ChildProcess app(PLEXO_UI_BINARY, {}, env, home.root() / "app.out", home.root() / "app.err");
  auto on_display = [&](const std::string& script) {
    ChildProcess p("/usr/bin/sh", {"-c", script}, env, home.root() / "sh.out", home.root() / "sh.err");
    return p.wait(std::chrono::seconds(60));
  };
  EXPECT_EQ(on_display(until_window("Scrivanta Plexo", "xwininfo -id $id | grep -q IsViewable")).exit_code, 0)
      << app.err();
  EXPECT_EQ(on_display(until_window("Typing speed", "xwininfo -id $id | grep -q IsViewable")).exit_code, 0)
      << app.err();
  EXPECT_TRUE(testing::eventually([&] {
    return app.err().find("failed to build system tray; continuing without it") != std::string::npos;
  })) << app.err();
  EXPECT_EQ(
      on_display(std::string(PLEXO_CLOSE_WINDOW) + " $(xdotool search --name '^Scrivanta Plexo$' | head -1)").exit_code,
      0);
  auto done = app.wait(std::chrono::seconds(60));
  EXPECT_EQ(done.exit_code, 0) << "the application ran on without its main window\n" << done.err;
  EXPECT_EQ(done.err.find("Gtk-CRITICAL"), std::string::npos) << done.err;
  EXPECT_EQ(done.err.find("invalid unclassed pointer"), std::string::npos) << done.err;
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0) << service->err();
}

// Commands whose bodies run on threads of their own and hand work to the application's task runtime
// (the lifecycle commands) or to its file threads (a share card), invoked by the hundred and
// still running as the main window closes: the application ends with status 0 each time,
// whatever they reach after its window and state are gone.
TEST_F(ShellIntegration, CommandsStillRunningAsTheWindowClosesEndWithTheApplication) {
  const fs::path wrapper = home.root() / "plexo-status.sh";
  testing::write_file(wrapper, "#!/bin/sh\n'" + std::string(PLEXO_UI_PLACEHOLDER_BINARY) + "' \"$@\" 2>>'" +
                                   (home.root() / "app.err").string() + "'\necho $? >'" +
                                   (home.root() / "app.status").string() + "'\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  // Sixty chains of calls, each call made as the one before it is answered, so that calls are
  // always under way: the window is closed beneath them in the next step.
  const std::string burst =
      "let n = 0;"
      "const next = (i) => (i % 3 === 0 ? window.__PLEXO__.invoke('write_share_image', {stem: 'Card ' + i, "
      "destination: 'cache', pngBase64: 'iVBORw0KGgoA'}) : window.__PLEXO__.invoke(i % 3 === 1 ? 'restart_daemon' "
      ": 'repair_daemon', {firmwareUpdateInFlight: true})).finally(() => { if (++n === 600) done('under way'); "
      "next(i + 3); });"
      "for (let i = 0; i < 60; ++i) next(i);";
  const std::string close_main =
      std::string(PLEXO_CLOSE_WINDOW) + " $(xdotool search --name '^Scrivanta Plexo$' | head -1)";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(home.root() / "app.status");
    auto results = run_plan(
        json::Value::array({json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
                            json::Value::object({{"script", burst}}),
                            json::Value::object({{"run", json::Value::array({"/usr/bin/sh", "-c", close_main})}})}),
        {}, wrapper.c_str());
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(json::to_text(results[1]), R"({"value":"under way"})");
    EXPECT_EQ(json::to_text(results[2]["value"]["status"]), "0") << json::to_text(results[2]);
    ASSERT_TRUE(testing::eventually([&] { return file_text(home.root() / "app.status").ends_with('\n'); },
                                    std::chrono::seconds(60)))
        << file_text(home.root() / "app.err");
    EXPECT_EQ(file_text(home.root() / "app.status"), "0\n") << file_text(home.root() / "app.err");
  }
  const std::string err = file_text(home.root() / "app.err");
  EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
  EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
}

// A step that hands the plan over to the test: it leaves `<name>.asked` in `folder` and waits
// (60 s at most) for the test to leave `<name>.done`; see hand_back.
json::Value handoff_step(const fs::path& folder, const std::string& name) {
  const std::string asked = (folder / (name + ".asked")).string();
  const std::string done = (folder / (name + ".done")).string();
  return run_step({"/usr/bin/sh", "-c",
                   "touch '" + asked + "'; i=0; while [ ! -e '" + done +
                       "' ] && [ $i -lt 2400 ]; do i=$((i+1)); sleep 0.025; done; [ -e '" + done + "' ]"});
}

// The test's side of handoff_step: waits for the plan to ask (or end), runs `work` and lets the
// plan go on. False when the plan ended without asking.
bool hand_back(ChildProcess& runner, const fs::path& folder, const std::string& name,
               const std::function<void()>& work) {
  const bool asked = testing::eventually([&] { return fs::exists(folder / (name + ".asked")) || !runner.running(); },
                                         std::chrono::minutes(3));
  if (!asked || !fs::exists(folder / (name + ".asked"))) return false;
  work();
  testing::write_file(folder / (name + ".done"), "");
  return true;
}

// The real service's documents: the tray starts with its three entries and no widget; once an
// independent client declares a keyboard and turns the widget preference on, the tray holds the
// device entries and the widget window appears frameless at 268 x 244 above the maximised main
// window. "Start timer" reaches the page, the tray's widget entry switches the preference off
// through the service (and so the window), and the device hotkeys are registered.
TEST_F(ShellIntegration, WidgetAndFullTrayFromTheRealServicesDocuments) {
  ChildProcess watcher("/usr/bin/python3", {PLEXO_SNI_WATCHER}, env, home.root() / "watcher.out",
                       home.root() / "watcher.err");
  ASSERT_TRUE(testing::eventually([&] { return watcher.out() == "ready\n"; })) << watcher.err();
  auto service_process = start_service(false);
  ChildProcess& service = *service_process;
  auto rpc = service_client(service);
  ASSERT_TRUE(rpc) << service.err();
  testing::RpcClient& client = *rpc;
  auto dirs = platform::ServiceDirs::resolve();
  ASSERT_TRUE(dirs);
  const fs::path preferences_file = dirs->config / "preferences.json";

  const std::string widget = "id=$(xdotool search --name '^Typing speed$' | head -1); [ -n \"$id\" ]";
  const std::string heard =
      "const until = Date.now() + 90000; (function poll() { const h = window.__plexoHeard || []; "
      "const t = h.filter(e => e.event === 'tray://action'); "
      "if (t.length || Date.now() > until) return done(JSON.stringify(t)); setTimeout(poll, 50); })();";
  const std::string registered_timer =
      "const until = Date.now() + 90000; (function poll() { window.__PLEXO__.invoke('hotkeys_get', {}).then(rows => "
      "{ if ((rows[1] && rows[1].registered) || Date.now() > until) return done(JSON.stringify(rows[1])); "
      "setTimeout(poll, 50); }); })();";
  const std::string heard_hotkey =
      "const until = Date.now() + 90000; (function poll() { const h = (window.__plexoHeard || []).filter(e => "
      "e.event === 'hotkeys://action'); if (h.length || Date.now() > until) return done(JSON.stringify(h)); "
      "setTimeout(poll, 50); })();";
  // No widget window on the screen (none made, or made and unmapped).
  const std::string no_widget =
      "id=$(xdotool search --name '^Typing speed$' | head -1); [ -z \"$id\" ] || xwininfo -id $id | grep -q "
      "IsUnMapped";
  auto runner = start_plan(json::Value::array({
      json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
      run_step(items_until("Quit")),
      run_step({"/usr/bin/sh", "-c", no_widget}),
      handoff_step(home.root(), "known"),
      run_step(items_until("Toggle Focus Profile")),
      run_step({"/usr/bin/sh", "-c",
                "i=0; while [ $i -lt 1200 ]; do " + widget +
                    " && xwininfo -id $id | grep -q IsViewable && break; i=$((i+1)); sleep 0.025; done; " + widget +
                    " && xwininfo -id $id && xprop -id $id _NET_WM_STATE _NET_WM_DESKTOP _MOTIF_WM_HINTS WM_NAME"}),
      run_step(watcher_call("Click", "Start timer")),
      json::Value::object({{"script", heard}}),
      run_step({PLEXO_SCREENSHOT, std::string(PLEXO_RESULTS_DIR) + "/plexo-ui-widget-screen.png"}),
      run_step(watcher_call("Click", "Typing speed widget")),
      run_step({"/usr/bin/sh", "-c", until_window("Typing speed", "xwininfo -id $id | grep -q IsUnMapped")}),
      // With a keyboard known the device hotkeys are registered; pressing one reaches the page.
      json::Value::object({{"script", registered_timer}}),
      run_step({"/usr/bin/xdotool", "key", "ctrl+alt+t"}),
      json::Value::object({{"script", heard_hotkey}}),
  }));
  std::string declared, widget_on;
  EXPECT_TRUE(hand_back(*runner, home.root(), "known", [&] {
    declared = json::to_text(client.call("devices.known.declare", R"({"family":"korrin"})"));
    widget_on = json::to_text(client.call("preferences.set", R"({"typing_speed":{"widget":true}})"));
  })) << file_text(home.root() / "runner.err");
  auto results = finish_plan(*runner);
  ASSERT_EQ(results.size(), 14u) << service.err();
  EXPECT_NE(declared.find(R"("result":{"value":{"korrin":true},"version":2})"), std::string::npos) << declared;
  EXPECT_NE(widget_on.find(R"("typing_speed":{"menu_bar":true,"widget":true})"), std::string::npos) << widget_on;

  // Nothing known yet: the short menu, and no widget while the preference is off.
  const std::string first_items = *results[1]["value"]["out"].as_string();
  EXPECT_EQ(json::to_text(results[1]["value"]["status"]), "0") << first_items;
  EXPECT_NE(first_items.find("\"menu\": [\"Open Scrivanta Plexo\", \"-\", \"Quit\"]"), std::string::npos)
      << first_items;
  EXPECT_EQ(json::to_text(results[2]["value"]["status"]), "0") << "a widget was shown with the preference off";

  const std::string items = *results[4]["value"]["out"].as_string();
  EXPECT_NE(items.find("\"menu\": [\"Open Scrivanta Plexo\", \"Typing speed widget\", \"-\", \"Start timer\", "
                       "\"Pause timer\", \"Reset timer\", \"Reset tallyglass\", \"Toggle Focus Profile\", \"-\", "
                       "\"Quit\"]"),
            std::string::npos)
      << items;
  const std::string info = *results[5]["value"]["out"].as_string();
  EXPECT_EQ(json::to_text(results[5]["value"]["status"]), "0") << info;
  EXPECT_NE(info.find("Width: 268"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 244"), std::string::npos) << info;
  // First opened with no saved place: in the bottom right corner of the 1600 x 1000 screen, clear
  // of the maximised main window's header along the top.
  const auto corner = [&](std::string_view axis) {
    const std::string key = "Absolute upper-left " + std::string(axis) + ":";
    const auto at = info.find(key);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + key.size());
  };
  EXPECT_EQ(corner("X"), 1600 - 268 - kWidgetMargin) << info;
  EXPECT_EQ(corner("Y"), 1000 - 244 - kWidgetMargin) << info;
  EXPECT_NE(info.find("_NET_WM_STATE_ABOVE"), std::string::npos) << info;
  // On every workspace: the sticky state, or the desktop number that means all of them.
  EXPECT_TRUE(info.find("_NET_WM_STATE_STICKY") != std::string::npos ||
              info.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos)
      << info;
  EXPECT_NE(info.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << info;
  EXPECT_NE(info.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << info;  // no frame
  EXPECT_EQ(json::to_text(results[7]),
            "{\"value\":\"[{\\\"event\\\":\\\"tray://action\\\",\\\"payload\\\":"
            "\\\"timer.start\\\"}]\"}");
  EXPECT_EQ(json::to_text(results[10]["value"]["status"]), "0")
      << "the widget did not follow the preference off\n"
      << json::to_text(results[9]) << "\n"
      << service.err() << file_text(home.root() / "driver.err");
  EXPECT_NE(json::to_text(results[11]).find("\\\"registered\\\":true"), std::string::npos)
      << json::to_text(results[11]);
  EXPECT_EQ(json::to_text(results[13]),
            "{\"value\":\"[{\\\"event\\\":\\\"hotkeys://action\\\",\\\"payload\\\":"
            "\\\"timer.toggle\\\"}]\"}");

  // The tray's switch went through the service: stored, and what every client now reads.
  EXPECT_NE(file_text(preferences_file).find("\"widget\": false"), std::string::npos) << file_text(preferences_file);
  EXPECT_EQ(json::to_text(client.call("preferences.get")["result"]["value"]["typing_speed"]),
            R"({"menu_bar":true,"widget":false})");
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait().exit_code, 0) << service.err();
}

// The saved geometry comes back when the window opens (over the configuration's maximised main
// window), and a change the user makes is written to the state file without waiting for the end.
TEST_F(ShellIntegration, WindowStateIsRestoredAndSaved) {
  auto dirs = platform::ServiceDirs::resolve();
  ASSERT_TRUE(dirs);
  fs::create_directories(dirs->config);
  const fs::path state_file = dirs->config / std::string(kWindowStateFile);
  ASSERT_TRUE(write_window_states(state_file, {{"main", {40, 30, 900, 700, false, true, false}}}));

  ChildProcess app(PLEXO_UI_BINARY, {}, env, home.root() / "app.out", home.root() / "app.err");
  const std::string find = "id=$(xdotool search --name '^Scrivanta Plexo$' | head -1); ";
  auto on_display = [&](const std::string& script) {
    ChildProcess p("/usr/bin/sh", {"-c", find + script}, env, home.root() / "sh.out", home.root() / "sh.err");
    return p.wait();
  };
  ASSERT_TRUE(testing::eventually([&] { return on_display("xwininfo -id $id | grep -q IsViewable").exit_code == 0; },
                                  std::chrono::seconds(60)))
      << app.err();
  auto info = on_display("xwininfo -id $id; xprop -id $id _NET_WM_STATE").out;
  EXPECT_NE(info.find("Width: 900"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 700"), std::string::npos) << info;
  EXPECT_EQ(info.find("_NET_WM_STATE_MAXIMIZED"), std::string::npos) << info;

  ASSERT_EQ(on_display("xdotool windowsize $id 640 480").exit_code, 0);
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto saved = read_window_states(state_file);
        auto it = saved.find("main");
        return it != saved.end() && it->second.width == 640 && it->second.height == 480 && !it->second.maximized;
      },
      std::chrono::seconds(30)))
      << file_text(state_file);
  app.signal(SIGTERM);
  app.wait();
}

// The policy's script sources a build's document is served under: every script module of the
// build by its "sha256-<base64>" text, in quotes and in sorted order.
std::vector<std::string> expected_script_sources(const fs::path& dist) {
  std::vector<std::string> sources;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".js") continue;
    auto sum = platform::crypto::digest(platform::crypto::DigestAlgorithm::Sha256, file_text(entry.path()));
    EXPECT_TRUE(sum);
    if (sum) sources.push_back("'sha256-" + protocol::base64_encode(*sum) + "'");
  }
  std::sort(sources.begin(), sources.end());
  return sources;
}

std::vector<std::string> script_hash_sources(std::string_view policy) {
  std::vector<std::string> found;
  auto at = policy.find("script-src ");
  if (at == std::string_view::npos) return found;
  auto directive = policy.substr(at, policy.find(';', at) - at);
  std::size_t i = 0;
  while (i < directive.size()) {
    auto end = directive.find(' ', i);
    if (end == std::string_view::npos) end = directive.size();
    auto word = directive.substr(i, end - i);
    if (word.starts_with("'sha256-")) found.emplace_back(word);
    i = end + 1;
  }
  return found;
}

// The front-end build inside the shell, on the real service with the developer keyboard: the boot
// screen while the service is away, the landing on the keyboard's overview once it is up, what
// the first render loaded, and the document the shell's scheme answers for other paths.
TEST_F(ShellIntegration, TheFrontEndBootsAndLandsOnTheRealService) {
  auto dirs = dirs_past_onboarding();
  ASSERT_TRUE(dirs);
  const fs::path marker = home.root() / "service-wanted";
  const std::string results_dir = PLEXO_RESULTS_DIR;
  fs::create_directories(results_dir);

  const std::string boot =
      "const until = Date.now() + 30000; (function poll() { const s = document.querySelector("
      "'[role=status][aria-label=\"Starting Plexo\"]'); if (s || Date.now() > until) return done(s ? "
      "[s.querySelector('.wordmark') && s.querySelector('.wordmark').textContent, s.querySelector('.boot-detail') && "
      "s.querySelector('.boot-detail').textContent].join('|') : 'no boot screen: ' + document.body.innerText); "
      "setTimeout(poll, 25); })();";
  const std::string landing =
      "const until = Date.now() + 55000; (function poll() { "
      "const mark = document.querySelector('button[aria-label=\"Plexo \u2014 Go to device overview\"]'); "
      "const status = document.querySelector('.rail-entry .rail-entry-status'); "
      "const named = (t) => Array.from(document.querySelectorAll('button, a')).some(b => b.textContent.trim() === t); "
      "const line = [location.hash, mark && mark.textContent.trim(), status && status.textContent.trim(), "
      "named('Sign in'), named('Add a device')].join('|'); "
      "if ((location.hash === '#/overview' && status && status.textContent.startsWith('Active on ') && "
      "document.querySelector('[data-testid=\"timer-card\"]')) || "
      "Date.now() > until) return done(line); setTimeout(poll, 25); })();";
  // What the first render needs: the modules and sheets the served document names, and the
  // modules the entry imports statically (the application module it imports on demand, during
  // that render, is not among them).
  const std::string first_render =
      "fetch('/index.html').then(r => r.text()).then(async html => { "
      "const doc = new DOMParser().parseFromString(html, 'text/html'); "
      "const named = Array.from(doc.querySelectorAll('script[src], link[rel=modulepreload], link[rel=stylesheet]'))"
      ".map(e => e.getAttribute('src') || e.getAttribute('href')); "
      "const entry = doc.querySelector('script[type=module][src]').getAttribute('src'); "
      "const code = await (await fetch(entry)).text(); "
      "const imports = "
      "Array.from(code.matchAll(/(?:^|[;\\n}])\\s*import\\s*(?:[\\w*{}\\s,$]+from\\s*)?[\"'`]([^\"'`]+)[\"'`]/g))"
      ".map(m => new URL(m[1], location.origin + entry).pathname); "
      "done(JSON.stringify({ named: named.concat(imports.filter(p => !named.includes(p))).sort(), entry })); })"
      ".catch(e => done('err:' + e));";
  const std::string documents =
      "Promise.all(['/widget/typing-speed', '/assets/x.js', '/index.html'].map(p => fetch(p).then(r => r.text()"
      ".then(body => ({ path: p, status: r.status, type: r.headers.get('content-type'), "
      "policy: r.headers.get('content-security-policy'), body }))))).then(v => done(JSON.stringify(v)), "
      "e => done('err:' + e));";
  const std::string widget =
      "const until = Date.now() + 30000; (function poll() { const m = document.querySelector('main[data-root]'); "
      "if (m || Date.now() > until) return done(m ? m.dataset.root : 'no root'); setTimeout(poll, 25); })();";
  auto runner = start_plan(json::Value::array({
                               json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
                               json::Value::object({{"script", boot}}),
                               run_step({PLEXO_SCREENSHOT, results_dir + "/plexo-web-shell-boot.png"}),
                               run_step({"/usr/bin/touch", marker.string()}),
                               json::Value::object({{"script", landing}}),
                               run_step({PLEXO_SCREENSHOT, results_dir + "/plexo-web-shell-landing.png"}),
                               json::Value::object({{"script", first_render}}),
                               json::Value::object({{"script", documents}}),
                               json::Value::object({{"navigate", "plexo://localhost/widget/typing-speed"}}),
                               json::Value::object({{"script", widget}}),
                           }),
                           {}, PLEXO_UI_BINARY);
  // The service starts only once the boot screen has been seen and kept.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(marker) || !runner->running(); }, std::chrono::minutes(2)))
      << file_text(home.root() / "runner.err");
  auto service_process = start_service(true);
  ChildProcess& service = *service_process;
  auto results = finish_plan(*runner);
  ASSERT_EQ(results.size(), 10u) << service.err();

  // The boot screen while the service is away: its first line, or the one that says it looks for
  // the service.
  EXPECT_THAT(json::to_text(results[1]),
              ::testing::AnyOf("{\"value\":\"Plexo|Starting Plexo\u2026\"}",
                               "{\"value\":\"Plexo|Looking for the background service\u2026\"}"));
  EXPECT_EQ(json::to_text(results[2]["value"]["status"]), "0") << json::to_text(results[2]);
  ASSERT_TRUE(results[4]["value"].is_string()) << json::to_text(results[4]);
  EXPECT_THAT(*results[4]["value"].as_string(),
              ::testing::MatchesRegex("#/overview\\|Plexo\\|Active on (USB|BLE slot [0-9]+|Bluetooth)\\|true\\|true"))
      << service.err();
  EXPECT_EQ(json::to_text(results[5]["value"]["status"]), "0") << json::to_text(results[5]);

  // Before the first render: the entry, the React library it preloads and the global sheet.
  ASSERT_TRUE(results[6]["value"].is_string()) << json::to_text(results[6]);
  auto loads = json::parse(*results[6]["value"].as_string());
  ASSERT_TRUE(loads) << *results[6]["value"].as_string();
  const auto& before = (*loads)["named"];
  ASSERT_TRUE(before.is_array()) << *results[6]["value"].as_string();
  ASSERT_EQ(before.as_array()->size(), 3u) << *results[6]["value"].as_string();
  // The list is sorted by name, and the names carry content hashes, so their order changes with
  // the build: each is looked for by its form.
  std::vector<std::string> named;
  for (const auto& n : *before.as_array()) named.push_back(n.as_string() ? *n.as_string() : json::to_text(n));
  EXPECT_THAT(named, ::testing::UnorderedElementsAre(::testing::MatchesRegex("/assets/index-[A-Za-z0-9_-]{8}\\.css"),
                                                     ::testing::MatchesRegex("/assets/index-[A-Za-z0-9_-]{8}\\.js"),
                                                     ::testing::MatchesRegex("/assets/react-[A-Za-z0-9_-]{8}\\.js")));
  ASSERT_TRUE((*loads)["entry"].is_string()) << *results[6]["value"].as_string();
  EXPECT_THAT(*(*loads)["entry"].as_string(), ::testing::MatchesRegex("/assets/index-[A-Za-z0-9_-]{8}\\.js"));
  EXPECT_NE(std::find(named.begin(), named.end(), *(*loads)["entry"].as_string()), named.end());

  // Any path that is not an asset answers the document, under the policy with the build's hashes.
  ASSERT_TRUE(results[7]["value"].is_string()) << json::to_text(results[7]);
  auto answers = json::parse(*results[7]["value"].as_string());
  ASSERT_TRUE(answers && answers->is_array()) << *results[7]["value"].as_string();
  const std::string document = file_text(fs::path(PLEXO_WEB_DIST) / "index.html");
  const auto sources = expected_script_sources(PLEXO_WEB_DIST);
  ASSERT_GE(sources.size(), 4u);
  ASSERT_EQ(answers->as_array()->size(), 3u);
  for (const auto& answer : *answers->as_array()) {
    SCOPED_TRACE(json::to_text(answer["path"]));
    EXPECT_EQ(json::to_text(answer["status"]), "200");
    ASSERT_TRUE(answer["type"].is_string());
    EXPECT_TRUE(answer["type"].as_string()->starts_with("text/html")) << *answer["type"].as_string();
    EXPECT_TRUE(answer["body"].is_string() && *answer["body"].as_string() == document);
    ASSERT_TRUE(answer["policy"].is_string());
    EXPECT_EQ(script_hash_sources(*answer["policy"].as_string()), sources) << *answer["policy"].as_string();
  }
  // The widget's path renders the widget root.
  EXPECT_EQ(json::to_text(results[9]), "{\"value\":\"widget\"}");
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait().exit_code, 0) << service.err();
}
// An asynchronous script that answers `answer` once `condition` holds, or after `seconds` (the
// test then sees the answer of a condition that did not hold).
std::string poll_until(const std::string& condition, const std::string& answer, int seconds = 60) {
  return "const until = Date.now() + " + std::to_string(seconds * 1000) +
         "; (function poll() { let held = false; try { held = Boolean(" + condition +
         "); } catch (e) {} if (held || Date.now() > until) return done(" + answer + "); setTimeout(poll, 50); })();";
}

// A JavaScript string literal of `text`.
std::string js_text(const std::string& text) { return json::to_text(json::Value(text)); }

// Waits until the frame has connected and routed to its landing page (the keyboard's overview, or
// the home page without one); answers the route.
const std::string kLanded = poll_until("/^#\\/(overview|home)$/.test(location.hash)", "location.hash");

// settings.json as a step's output shows it.
std::optional<platform::settings::UserSettings> settings_in(const json::Value& result) {
  if (!result["value"]["out"].is_string()) return std::nullopt;
  auto read = platform::settings::UserSettings::read_text(*result["value"]["out"].as_string());
  if (!read) return std::nullopt;
  return read->settings;
}

// The preferences page of the front-end build in the shell, on the real service with the
// developer keyboard (so a Korrin is known): the switch "Floating dial window" stores the
// preference, and the shell opens the widget window on the display, whose page holds the mini
// dial. Its picture is kept with the results, at the window's size.
TEST_F(ShellIntegration, TheFloatingDialSwitchOpensTheWidgetWithItsMiniDial) {
  auto dirs = dirs_past_onboarding();
  ASSERT_TRUE(dirs);
  auto service = start_service(true);
  const std::string results_dir = PLEXO_RESULTS_DIR;
  fs::create_directories(results_dir);
  const std::string picture = results_dir + "/plexo-web-widget.png";
  fs::remove(picture);

  const std::string widget_switch = "document.querySelector('[data-testid=\"typing-speed-widget\"]')";
  const std::string checked = widget_switch + ".getAttribute('aria-checked')";
  const std::string mini = "document.querySelector('main[data-root=\"widget\"] [data-testid=\"dash-gauge-mini\"]')";
  const std::string status = "document.querySelector('[data-testid=\"typing-speed-widget-status\"]')";
  const std::string widget_page =
      "JSON.stringify({root: (document.querySelector('main[data-root]') || {dataset: {}}).dataset.root, mini: "
      "Boolean(" +
      mini + "), status: " + status + " && " + status +
      ".textContent, reading: (document.querySelector("
      "'[data-testid=\"typing-speed-widget-wpm\"]') || {}).textContent})";
  auto results = run_plan(
      json::Value::array({
          json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
          json::Value::object({{"script", kLanded}}),
          json::Value::object({{"script", "location.hash = '#/preferences'; " +
                                              poll_until(widget_switch, widget_switch + " ? " + checked +
                                                                            " : document.body.innerText")}}),
          json::Value::object(
              {{"script", widget_switch + ".click(); " + poll_until(checked + " === 'true'", checked)}}),
          run_step({"/usr/bin/sh", "-c", until_window("Typing speed", "xwininfo -id $id | grep -q IsViewable")}),
          json::Value::object({{"window", "/widget/typing-speed"}}),
          // The widget's own connection to the service is up and has listed the developer
          // keyboard: its status line has left the connecting texts and "No Korrin".
          json::Value::object(
              {{"script", poll_until(mini + " && " + status + " && !/^(Connecting|Reconnecting|No Korrin)/.test(" +
                                         status + ".textContent)",
                                     widget_page)}}),
          json::Value::object({{"screenshot", picture}}),
          run_step({PLEXO_SCREENSHOT, results_dir + "/plexo-web-widget-screen.png"}),
      }),
      {}, PLEXO_UI_BINARY);
  ASSERT_EQ(results.size(), 9u) << service->err();
  ASSERT_TRUE(results[1]["value"].is_string()) << json::to_text(results[1]);
  EXPECT_THAT(*results[1]["value"].as_string(), ::testing::MatchesRegex("#/(overview|home)")) << service->err();
  EXPECT_EQ(json::to_text(results[2]), "{\"value\":\"false\"}");
  EXPECT_EQ(json::to_text(results[3]), "{\"value\":\"true\"}");
  // The switch wrote the service's preference, which the shell followed.
  const fs::path preferences_file = dirs->config / "preferences.json";
  EXPECT_TRUE(testing::eventually([&] {
    return file_text(preferences_file).find("\"widget\": true") != std::string::npos;
  })) << file_text(preferences_file);
  EXPECT_EQ(json::to_text(results[4]["value"]["status"]), "0") << "no widget window on the display\n"
                                                               << file_text(home.root() / "driver.err");
  ASSERT_TRUE(results[5]["value"].is_string()) << json::to_text(results[5]);
  EXPECT_TRUE(results[5]["value"].as_string()->ends_with("/widget/typing-speed")) << *results[5]["value"].as_string();
  ASSERT_TRUE(results[6]["value"].is_string()) << json::to_text(results[6]);
  // The widget reads the developer keyboard: a status of the live dial (none until it types) and
  // a number of words per minute.
  auto page = json::parse(*results[6]["value"].as_string());
  ASSERT_TRUE(page) << *results[6]["value"].as_string();
  EXPECT_EQ(json::to_text((*page)["root"]), "\"widget\"");
  EXPECT_EQ((*page)["mini"].as_bool(), true);
  EXPECT_THAT(json::to_text((*page)["status"]), ::testing::AnyOf("\"\"", "\"Live\"", "\"Idle\""));
  EXPECT_THAT(json::to_text((*page)["reading"]), ::testing::MatchesRegex("\"[0-9]+\""));
  EXPECT_EQ(json::to_text(results[7]), "{\"value\":" + js_text(picture) + "}");
  const auto size = testing::png_size(picture);
  ASSERT_TRUE(size) << picture;
  EXPECT_EQ(size->first, static_cast<std::uint32_t>(widget_window_config().width));
  EXPECT_EQ(size->second, static_cast<std::uint32_t>(widget_window_config().height));
  EXPECT_EQ(json::to_text(results[8]["value"]["status"]), "0") << json::to_text(results[8]);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0) << service->err();
}

// Shortcut capture on the preferences page in the shell, with key presses from the X server:
// Shift+A is ignored, F5 and then Ctrl+Shift+K are sent and shown in the key cap; the new open
// binding is what settings.json holds and what brings the minimised window back, and "Restore
// defaults" puts the defaults back on the page and in the file.
TEST_F(ShellIntegration, ShortcutCaptureFromTheDisplayLandsInTheSettings) {
  auto dirs = dirs_past_onboarding();
  ASSERT_TRUE(dirs);
  auto service = start_service(true);
  const auto defaults = platform::settings::HotkeyBindings::defaults();

  const std::string cap = "document.querySelector('[aria-label=\"Open Scrivanta Plexo shortcut\"]')";
  const std::string cap_text = "(" + cap + " ? " + cap + ".textContent : 'no key cap: ' + document.body.innerText)";
  auto cap_shows = [&](const std::string& text) { return poll_until(cap_text + " === " + js_text(text), cap_text); };
  const std::string change = "document.querySelector('[data-testid=\"hotkey-open-plexo\"] button').click(); ";
  // Every key press the page receives, recorded before the capture swallows it.
  const std::string record =
      "window.__keys = []; window.addEventListener('keydown', e => window.__keys.push([e.code, e.shiftKey, "
      "e.ctrlKey, e.altKey].join(',')), true); ";
  // Keys typed on the display into the main window, made the active one first.
  auto press = [](const std::string& keys) {
    return run_step({"/usr/bin/sh", "-c",
                     "id=$(xdotool search --name '^Scrivanta Plexo$' | head -1); xdotool windowactivate --sync $id "
                     "&& xdotool key " +
                         keys});
  };
  const json::Value settings_file = run_step({"/usr/bin/cat", platform::settings::settings_path(*dirs).string()});
  const std::string hidden = "xprop -id $id _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN";
  const std::string pressing = "Press keys\u2026";
  auto results = run_plan(
      json::Value::array({
          json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
          json::Value::object({{"script", kLanded}}),
          json::Value::object({{"script", "location.hash = '#/preferences'; " + record + poll_until(cap, cap_text)}}),
          json::Value::object({{"script", change + cap_shows(pressing)}}),
          press("shift+a"),
          json::Value::object({{"script", poll_until("window.__keys.includes('KeyA,true,false,false')",
                                                     "JSON.stringify([" + cap_text +
                                                         ", window.__keys.includes("
                                                         "'KeyA,true,false,false')])")}}),
          settings_file,
          press("F5"),
          json::Value::object({{"script", cap_shows("F5")}}),
          settings_file,
          json::Value::object({{"script", change + cap_shows(pressing)}}),
          press("ctrl+shift+k"),
          json::Value::object({{"script", cap_shows("Ctrl+Shift+K")}}),
          settings_file,
          // The new binding, pressed while the window is minimised, brings it back.
          run_step(
              {"/usr/bin/sh", "-c", "xdotool windowminimize $(xdotool search --name '^Scrivanta Plexo$' | head -1)"}),
          wait_on_window(hidden),
          run_step({"/usr/bin/xdotool", "key", "ctrl+shift+k"}),
          wait_on_window("! " + hidden),
          json::Value::object({{"script",
                                "Array.from(document.querySelectorAll('button')).find(b => b.textContent.trim() === "
                                "'Restore defaults').click(); " +
                                    cap_shows("Ctrl+Alt+C")}}),
          settings_file,
          json::Value::object({{"script", invoke_script("invoke", "hotkeys_get", "{}")}}),
      }),
      {}, PLEXO_UI_BINARY);
  ASSERT_EQ(results.size(), 21u) << service->err();
  ASSERT_TRUE(results[1]["value"].is_string()) << json::to_text(results[1]);
  EXPECT_THAT(*results[1]["value"].as_string(), ::testing::MatchesRegex("#/(overview|home)")) << service->err();
  EXPECT_EQ(json::to_text(results[2]), "{\"value\":\"Ctrl+Alt+C\"}");
  EXPECT_EQ(json::to_text(results[3]), "{\"value\":" + js_text(pressing) + "}");
  // Shift+A reached the page and left the capture running; the file kept the default.
  EXPECT_EQ(json::to_text(results[5]), "{\"value\":" + js_text("[\"" + pressing + "\",true]") + "}")
      << file_text(home.root() / "driver.err");
  auto after_shift_a = settings_in(results[6]);
  ASSERT_TRUE(after_shift_a) << json::to_text(results[6]);
  EXPECT_EQ(after_shift_a->hotkeys.open_plexo, defaults.open_plexo);
  // F5 alone is a shortcut.
  EXPECT_EQ(json::to_text(results[8]), "{\"value\":\"F5\"}");
  auto after_f5 = settings_in(results[9]);
  ASSERT_TRUE(after_f5) << json::to_text(results[9]);
  EXPECT_EQ(after_f5->hotkeys.open_plexo, "F5");
  // Ctrl+Shift+K is sent by its key code and shown by its letter.
  EXPECT_EQ(json::to_text(results[10]), "{\"value\":" + js_text(pressing) + "}");
  EXPECT_EQ(json::to_text(results[12]), "{\"value\":\"Ctrl+Shift+K\"}");
  auto after_k = settings_in(results[13]);
  ASSERT_TRUE(after_k) << json::to_text(results[13]);
  EXPECT_EQ(after_k->hotkeys.open_plexo, "Ctrl+Shift+KeyK");
  EXPECT_EQ(after_k->hotkeys.timer_toggle, defaults.timer_toggle);
  EXPECT_EQ(json::to_text(results[15]["value"]["status"]), "0") << "the window was not minimised";
  EXPECT_EQ(json::to_text(results[17]["value"]["status"]), "0") << "ctrl+shift+k did not surface the window";
  // Restore defaults: the page, the file and the registration.
  EXPECT_EQ(json::to_text(results[18]), "{\"value\":\"Ctrl+Alt+C\"}");
  auto restored = settings_in(results[19]);
  ASSERT_TRUE(restored) << json::to_text(results[19]);
  EXPECT_EQ(restored->hotkeys, defaults);
  ASSERT_TRUE(results[20]["value"].is_string()) << json::to_text(results[20]);
  const std::string rows_text = *results[20]["value"].as_string();
  ASSERT_TRUE(rows_text.starts_with("ok:")) << rows_text;
  auto rows = json::parse(rows_text.substr(3));
  ASSERT_TRUE(rows && rows->is_array() && !rows->as_array()->empty()) << rows_text;
  const auto& open = (*rows->as_array())[0];
  EXPECT_EQ(json::to_text(open["id"]), "\"open-plexo\"");
  EXPECT_EQ(json::to_text(open["accelerator"]), "\"Ctrl+Alt+C\"");
  EXPECT_EQ(open["registered"].as_bool(), true) << rows_text;
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0) << service->err();
}

// Password sign-in in the application as it ships, beside the real service, both pointed at the
// loopback stand-in of the web API by the one setting: the e-mail and password typed on the
// display, the page's own requests of the web sign-in sent by the shell's HTTP client to the
// stand-in, and the service finishing the grant with its own verifier. With the setting at a port
// where nothing listens, the page shows the transport failure's text and none of the HTTP
// client's own.
TEST_F(ShellIntegration, PasswordSignInFromTheShippedApplication) {
  auto dirs = dirs_past_onboarding();
  ASSERT_TRUE(dirs);
  std::string why;
  auto stub = testing::CloudStub::start(&why);
  ASSERT_TRUE(stub) << why;
  auto keyring = testing::KeyringDaemon::start(bus->address(), home.root() / "keyring", &why);
  ASSERT_TRUE(keyring) << why;

  const std::string email = "document.querySelector('.signin-box input[type=email]')";
  const std::string password = "document.querySelector('.signin-box input[type=password]')";
  const std::string alert = "document.querySelector('.signin-box [role=alert]')";
  const json::Value plan = json::Value::array({
      json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
      json::Value::object({{"script", kLanded}}),
      json::Value::object(
          {{"script", "location.hash = '#/signin'; " +
                          poll_until(email + " && " + password, "location.hash + '|' + Boolean(" + email + ")")}}),
      json::Value::object({{"script", email + ".focus(); done(document.activeElement === " + email + ")"}}),
      type_into_window("ada@example.com"),
      // Once the e-mail is in, the password field takes the keys.
      json::Value::object({{"script", poll_until(email + ".value === 'ada@example.com'",
                                                 "(" + password + ".focus(), " + email + ".value)", 20)}}),
      type_into_window("correct horse"),
      key_into_dialog("Scrivanta Plexo", "Return"),
      json::Value::object({{"script", poll_until("location.hash === '#/account' || " + alert,
                                                 "location.hash + '|' + (" + alert + " ? " + alert +
                                                     ".innerText.trim() : '') + '|' + "
                                                     "document.body.innerText.includes('configured scope')")}}),
  });
  // The driver starts the application with its own environment: a new setting needs a new driver.
  auto with_setting = [&](const std::string& base) {
    std::erase_if(env, [](const std::string& v) { return v.starts_with("SCRIVANTA_PARCELON_API_BASE="); });
    env.push_back("SCRIVANTA_PARCELON_API_BASE=" + base);
    driver->signal(SIGTERM);
    driver->wait(std::chrono::seconds(10));
    port = testing::free_loopback_port();
    driver = std::make_unique<ChildProcess>("/usr/bin/WebKitWebDriver",
                                            std::vector<std::string>{"--port=" + std::to_string(port)}, env,
                                            home.root() / "driver.out", home.root() / "driver.err");
  };
  auto signed_in_run = [&](const std::string& base) {
    with_setting(base);
    auto service =
        start_service(false, {"SCRIVANTA_PARCELON_API_BASE=" + base, "DBUS_SESSION_BUS_ADDRESS=" + bus->address()});
    auto results = run_plan(plan, {}, PLEXO_UI_BINARY);
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait().exit_code, 0) << service->err();
    return std::make_pair(results, service->err());
  };

  // Nothing listens at the setting's port: the transport failure's text, nothing of the client's.
  {
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::free_loopback_port());
    auto [results, service_log] = signed_in_run(nowhere);
    ASSERT_EQ(results.size(), 9u) << service_log;
    EXPECT_EQ(json::to_text(results[8]),
              "{\"value\":\"#/signin|Couldn\u2019t reach Parcelon. Check your connection and try again.|false\"}")
        << file_text(home.root() / "runner.err");
  }

  // The stand-in: the sign-in lands on the account page.
  auto [results, service_log] = signed_in_run(stub->http_base());
  ASSERT_EQ(results.size(), 9u) << service_log;
  EXPECT_THAT(*results[1]["value"].as_string(), ::testing::MatchesRegex("#/(overview|home)")) << service_log;
  EXPECT_EQ(json::to_text(results[2]), "{\"value\":\"#/signin|true\"}");
  EXPECT_EQ(json::to_text(results[3]), "{\"value\":true}");
  EXPECT_EQ(json::to_text(results[5]), "{\"value\":\"ada@example.com\"}");
  for (std::size_t step : {4u, 6u, 7u})
    EXPECT_EQ(json::to_text(results[step]["value"]["status"]), "0") << json::to_text(results[step]);
  EXPECT_EQ(json::to_text(results[8]), "{\"value\":\"#/account||false\"}") << service_log;

  // The page's five requests came through the shell's HTTP client, then the service exchanged the
  // approved grant's code with its own verifier.
  std::vector<std::string> page_requests;
  bool exchanged = false;
  for (const auto& e : testing::read_journal(*stub)) {
    if (e.header("user-agent").starts_with("scrivanta-plexo/")) page_requests.push_back(e.method + " " + e.path);
    if (e.method == "POST" && e.path == "/api/v1/auth/token" && e.pkce == "ok") exchanged = true;
  }
  EXPECT_THAT(page_requests, ::testing::ElementsAre("POST /api/auth/sign-in/email", "GET /api/auth/get-session",
                                                    "GET /api/v1/auth/authorize", "GET /api/v1/auth/authorize/lookup",
                                                    "POST /api/v1/auth/authorize/approve"));
  EXPECT_TRUE(exchanged) << stub->journal();
}

// The web API setting in odd spellings, each given to the application as it ships: the origin
// the shell hands its pages is the one the pages' own URL parser reads from it, the shell's HTTP
// scope admits the page's requests to that origin, and the user information reaches neither the
// pages nor the application's log. The same spellings give the service the same origin (its
// sign-in tests).
TEST_F(ShellIntegration, OddSpellingsOfTheWebApiSettingGiveThePagesTheOriginTheScopeAdmits) {
  const std::string port = std::to_string(testing::free_loopback_port());
  const std::string loopback = "http://127.0.0.1:" + port;
  const std::string refused = "ignoring SCRIVANTA_PARCELON_API_BASE — falling back to production default";
  const std::string secret(testing::kOddApiBaseSecret);
  const auto cases = testing::odd_api_bases(port);
  // What the shell hands over and the origin the page's URL parser reads from it; whether the scope
  // admits the page's request to the loopback origin; the application's log.
  const json::Value plan = json::Value::array({
      json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
      json::Value::object({{"script",
                            "const given = window.__PLEXO__.settings.parcelonApiBase; let origin; "
                            "try { origin = new URL(given).origin; } catch (e) { origin = String(e); } "
                            "done(given + '|' + origin)"}}),
      json::Value::object(
          {{"script", invoke_script("operation", "http:fetch", "{url: '" + loopback + "/api/auth/get-session'}")}}),
      json::Value::object({{"script",
                            "window.__PLEXO__.invoke('ui_logs_tail', {maxLines: 1000}).then(v => "
                            "done(JSON.stringify(v)), e => done(String(e)))"}}),
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    stop_driver();
    std::erase_if(env, [](const std::string& v) { return v.starts_with("SCRIVANTA_PARCELON_API_BASE="); });
    env.push_back("SCRIVANTA_PARCELON_API_BASE=" + c.setting);
    start_driver();
    auto results = run_plan(plan, {}, PLEXO_UI_BINARY);
    ASSERT_EQ(results.size(), 4u) << file_text(home.root() / "driver.err");
    EXPECT_EQ(json::to_text(results[1]), json::to_text(json::Value::object({{"value", c.origin + "|" + c.origin}})));
    const std::string admitted = c.origin == loopback ? "ok:*" : "err:url not allowed on the configured scope: *";
    ASSERT_TRUE(results[2]["value"].is_string()) << json::to_text(results[2]);
    EXPECT_TRUE(results[2]["value"].as_string()->starts_with(admitted.substr(0, admitted.size() - 1)))
        << json::to_text(results[2]);
    const std::string log = json::to_text(results[3]) + file_text(home.root() / "driver.err");
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(log.find(refused) != std::string::npos, c.warned) << log;
  }
}

// The application as it ships, started the way a user's desktop starts it, beside the real
// service. A first run with no device lands on the home page. With the development keyboard the
// same first run shows the onboarding wizard; past it, the Korrin overview, and the keyboard's
// serial on its troubleshooting page. A second launch with a link shows the typing test in the
// running window. A picture of each is kept with the results.
TEST_F(ShellIntegration, TheShippedApplicationFromHomeToTheKeyboardAndALink) {
  const std::string results_dir = PLEXO_RESULTS_DIR;
  fs::create_directories(results_dir);
  auto picture = [&](const std::string& name) { return run_step({PLEXO_SCREENSHOT, results_dir + "/" + name}); };
  const std::string welcome =
      "Array.from(document.querySelectorAll('h1')).some(h => h.textContent.trim() === "
      "'Welcome to Plexo.')";
  {
    auto service = start_service(false);
    auto results = run_plan(json::Value::array({
                                json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
                                json::Value::object({{"script", poll_until("location.hash === '#/home' && " + welcome,
                                                                           "location.hash + '|' + " + welcome)}}),
                                picture("plexo-shipped-home.png"),
                            }),
                            {}, PLEXO_UI_BINARY);
    ASSERT_EQ(results.size(), 3u) << service->err();
    EXPECT_EQ(json::to_text(results[1]), "{\"value\":\"#/home|true\"}") << service->err();
    EXPECT_EQ(json::to_text(results[2]["value"]["status"]), "0") << json::to_text(results[2]);
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait().exit_code, 0) << service->err();
  }

  auto service = start_service(true);
  const std::string wizard = "document.querySelector('[data-testid=\"onboarding\"]')";
  const std::string skip =
      "Array.from(document.querySelectorAll('button')).find(b => b.textContent.trim() === "
      "'Skip setup').click(); ";
  const std::string overview =
      "location.hash === '#/overview' && document.querySelector('[data-testid=\"timer-card\"]')";
  const std::string troubleshooting = "location.hash = '#/troubleshooting'; ";
  const std::string serial = "document.querySelector('[data-testid=\"troubleshooting-readouts\"]')";
  const std::string typing = "document.querySelector('[data-testid=\"typing-test\"] h1')";
  auto results = run_plan(
      json::Value::array({
          json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
          json::Value::object(
              {{"script", poll_until(wizard, wizard + " ? " + wizard + ".dataset.step : document.body.innerText")}}),
          picture("plexo-shipped-onboarding.png"),
          json::Value::object(
              {{"script", skip + poll_until(overview, "location.hash + '|' + Boolean(" + overview + ")")}}),
          picture("plexo-shipped-overview.png"),
          json::Value::object(
              {{"script", troubleshooting + poll_until(serial + " && " + serial + ".innerText.includes('KO-DEV-0001')",
                                                       "location.hash + '|' + (" + serial + " ? " + serial +
                                                           ".innerText : 'no readouts')")}}),
          picture("plexo-shipped-serial.png"),
          json::Value::object({{"script", invoke_script("invoke", "get_onboarding_complete", "{}")}}),
          run_step({PLEXO_UI_BINARY, "scrivanta-plexo://typing-test"}),
          json::Value::object({{"script", poll_until("location.hash === '#/typing-test' && " + typing,
                                                     "location.hash + '|' + (" + typing + " ? " + typing +
                                                         ".textContent : document.body.innerText)")}}),
          picture("plexo-shipped-typing-test.png"),
      }),
      {}, PLEXO_UI_BINARY);
  ASSERT_EQ(results.size(), 11u) << service->err();
  // The first run's wizard opens on its welcome step once the keyboard is there.
  EXPECT_EQ(json::to_text(results[1]), "{\"value\":\"welcome\"}") << service->err();
  EXPECT_EQ(json::to_text(results[3]), "{\"value\":\"#/overview|true\"}") << service->err();
  ASSERT_TRUE(results[5]["value"].is_string()) << json::to_text(results[5]);
  EXPECT_THAT(*results[5]["value"].as_string(), ::testing::StartsWith("#/troubleshooting|"));
  EXPECT_THAT(*results[5]["value"].as_string(), ::testing::HasSubstr("KO-DEV-0001"));
  // Skipping the wizard is remembered: the next start goes straight to the pages.
  EXPECT_EQ(json::to_text(results[7]), "{\"value\":\"ok:true\"}");
  // The second launch hands the link over and ends; the running window shows the page.
  EXPECT_EQ(json::to_text(results[8]["value"]["status"]), "0") << json::to_text(results[8]);
  EXPECT_EQ(json::to_text(results[9]), "{\"value\":\"#/typing-test|Typing test\"}");
  for (std::size_t step : {2u, 4u, 6u, 10u})
    EXPECT_EQ(json::to_text(results[step]["value"]["status"]), "0") << json::to_text(results[step]);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0) << service->err();
}

// The top-bar menu in the application as it ships, opened with a click and then with Enter: the
// focused item (the first, then the second after the arrow key) is drawn apart from the items
// neither focused nor under the pointer, once the menu's fades have ended. WebKit grants no
// :focus-visible to the focus the menu moves itself once the pointer has been used, so only a
// highlight on any focus shows there. Tab from the control before the keymap page's keyboard
// drawing lands on one of its keys, which wears its focus ring. A picture of each is kept with
// the results.
TEST_F(ShellIntegration, TheMenuItemTheArrowKeysReachIsHighlightedInTheShippedWindow) {
  ASSERT_TRUE(dirs_past_onboarding());
  auto service = start_service(true);
  const std::string results_dir = PLEXO_RESULTS_DIR;
  fs::create_directories(results_dir);
  auto picture = [&](const std::string& name) { return run_step({PLEXO_SCREENSHOT, results_dir + "/" + name}); };
  auto press = [](const std::string& key) { return key_into_dialog("Scrivanta Plexo", key); };
  const std::string opener = ".menu > [aria-haspopup=\"menu\"]";
  // Once `label` has the focus and the menu's transitions have ended: the focused item's label,
  // its look, and the looks of the other items not under the pointer.
  auto focused_look = [](const std::string& label) {
    return json::Value::object(
        {{"script",
          "const until = Date.now() + 20000; (function poll() { const list = document.querySelector('.menu-list'); "
          "const at = document.activeElement; if (!(list && list.contains(at) && at.textContent === " +
              js_text(label) +
              ") && Date.now() < until) return setTimeout(poll, 50); const all = list ? "
              "Array.from(list.querySelectorAll('[role=\"menuitem\"]')) : []; const s = e => { const c = "
              "getComputedStyle(e); return c.backgroundColor + ' ' + c.outlineStyle + ' ' + c.outlineColor; }; "
              "Promise.allSettled(list ? list.getAnimations({subtree: true}).map(a => a.finished) : []).then(() => "
              "done(JSON.stringify({focused: list && list.contains(at) ? at.textContent : null, look: s(at), others: "
              "all.filter(e => e !== at && !e.matches(':hover')).map(s)}))); })();"}});
  };
  const std::string key_hit =
      "document.querySelector('[data-testid=\"keymap-page\"] [data-testid=\"korrin-device\"] "
      ".korrin-key-hit[tabindex=\"0\"]')";
  // The Tab stop before the drawing takes the focus, so that one Tab from the display reaches it.
  const std::string before_drawing =
      "const stops = Array.from(document.querySelectorAll('a[href], button, input, select, textarea, "
      "[tabindex]')).filter(e => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length); stops[stops.indexOf(" +
      key_hit + ") - 1].focus(); done(document.activeElement.outerHTML.slice(0, 100));";
  const std::string ring =
      "JSON.stringify({key: document.activeElement.getAttribute('aria-label'), ring: "
      "document.activeElement.matches(':focus-visible'), stroke: getComputedStyle(document.activeElement).stroke + ' ' "
      "+ getComputedStyle(document.activeElement).strokeWidth})";
  auto results = run_plan(
      json::Value::array({
          json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
          json::Value::object({{"script", kLanded}}),
          // The pointer first, before any key has been pressed in the window.
          json::Value::object({{"click", opener}}),
          focused_look("Devices"),
          press("Down"),
          focused_look("Typing test"),
          picture("plexo-shipped-menu-click.png"),
          press("Escape"),
          // Once the Escape has closed the menu: a focus moved before it came would take it away
          // from the menu.
          json::Value::object({{"script", "const b = document.querySelector(" + js_text(opener) + "); " +
                                              poll_until("b.getAttribute('aria-expanded') === 'false'",
                                                         "b.getAttribute('aria-expanded') === 'false' && (b.focus(), "
                                                         "document.activeElement === b)",
                                                         20)}}),
          press("Return"),
          press("Down"),
          focused_look("Typing test"),
          picture("plexo-shipped-menu-keyboard.png"),
          json::Value::object({{"script", "location.hash = '#/keymap'; " + poll_until(key_hit, "location.hash")}}),
          json::Value::object({{"script", before_drawing}}),
          press("Tab"),
          json::Value::object({{"script", poll_until("document.activeElement === " + key_hit, ring, 20)}}),
          picture("plexo-shipped-keymap-focus.png"),
      }),
      {}, PLEXO_UI_BINARY);
  ASSERT_EQ(results.size(), 18u) << service->err();
  EXPECT_EQ(json::to_text(results[1]), "{\"value\":\"#/overview\"}") << service->err();
  EXPECT_EQ(json::to_text(results[2]), "{\"value\":null}");
  const std::pair<std::size_t, const char*> looks[] = {{3, "Devices"}, {5, "Typing test"}, {11, "Typing test"}};
  for (const auto& [step, label] : looks) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(results[step]["value"].is_string()) << json::to_text(results[step]);
    auto menu = json::parse(*results[step]["value"].as_string());
    ASSERT_TRUE(menu) << *results[step]["value"].as_string();
    EXPECT_EQ(json::to_text((*menu)["focused"]), js_text(label)) << *results[step]["value"].as_string();
    ASSERT_TRUE((*menu)["others"].as_array() && !(*menu)["others"].as_array()->empty());
    for (const auto& other : *(*menu)["others"].as_array())
      EXPECT_NE(json::to_text(other), json::to_text((*menu)["look"])) << *results[step]["value"].as_string();
  }
  EXPECT_EQ(json::to_text(results[8]), "{\"value\":true}");
  EXPECT_EQ(json::to_text(results[13]), "{\"value\":\"#/keymap\"}");
  for (std::size_t step : {4u, 6u, 7u, 9u, 10u, 12u, 15u, 17u})
    EXPECT_EQ(json::to_text(results[step]["value"]["status"]), "0") << json::to_text(results[step]);
  // The key Tab reached wears its focus ring, the hit shape's stroke in the focus colour.
  EXPECT_EQ(
      json::to_text(results[16]),
      "{\"value\":" + js_text("{\"key\":\"Escape, Escape\",\"ring\":true,\"stroke\":\"rgb(37, 99, 235) 4px\"}") + "}")
      << json::to_text(results[14]);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0) << service->err();
}

// In the shipped window a Save that is off for a reason stays a Tab stop, marked off, with the
// footer that gives the reason as its description: one Tab from Cancel lands on it, and Return
// there saves nothing.
TEST_F(ShellIntegration, TheKeyEditorsSaveThatIsOffIsReachedByTabWithItsReasonInTheShippedWindow) {
  ASSERT_TRUE(dirs_past_onboarding());
  auto service = start_service(true);
  const std::string results_dir = PLEXO_RESULTS_DIR;
  fs::create_directories(results_dir);
  auto press = [](const std::string& key) { return key_into_dialog("Scrivanta Plexo", key); };
  const std::string save = "document.querySelector('[data-testid=\"keymap-save\"]')";
  // The tallyglass reset is mechanical: its editor cannot save. The drawing's controls are SVG
  // shapes, which have no click() of their own, so the click is dispatched as the pointer's would
  // be; the page draws the keyboard before it knows the device and clears the choice once it does,
  // so the click is repeated while no editor is open. The focus goes on Cancel, the stop before Save,
  // and is read once it has stayed there for half a second: on a loaded machine the keymap can
  // still arrive after the editor opened and build it anew, and the focus then falls to the page.
  const std::string open_editor =
      "location.hash = '#/keymap'; const until = Date.now() + 60000; let clicked = 0, settled = 0; (function poll() "
      "{ const b = " +
      save +
      "; if (Date.now() > until) return done(b ? 'Cancel kept no focus' : 'no Save'); if (b) { const cancel = "
      "Array.from(document.querySelectorAll('.keymap-editor-actions button')).find(e => e.textContent === "
      "'Cancel'); if (document.activeElement !== cancel) { cancel.focus(); settled = Date.now(); } if (Date.now() - "
      "settled >= 500) return done(document.activeElement === cancel); return setTimeout(poll, 50); } const aux = "
      "document.querySelector('[data-testid=\"aux-tallyglass-reset\"]'); if (aux && "
      "!document.querySelector('[data-testid=\"keymap-editor\"]') && Date.now() - clicked > 1000) { clicked = "
      "Date.now(); aux.dispatchEvent(new MouseEvent('click', {bubbles: true})); } setTimeout(poll, 50); })();";
  // The Return pressed on Save is noted as it reaches the page, so that what it did is read after it.
  const std::string note_return =
      "window.__entered = false; addEventListener('keydown', e => { if (e.key === 'Enter') window.__entered = true; "
      "}, true); ";
  const std::string reached =
      note_return +
      poll_until("document.activeElement === " + save,
                 "JSON.stringify({focused: document.activeElement === " + save + ", off: " + save +
                     ".getAttribute('aria-disabled'), title: " + save + ".closest('[title]') ? 'titled' : null, " +
                     "described: (document.getElementById(" + save +
                     ".getAttribute('aria-describedby') || '') || {}).textContent || null, " +
                     "footer: document.querySelector('[data-testid=\"keymap-editor-footer\"]').textContent})",
                 20);
  // Half a second after the Return has reached the page: whether the editor is still open, and
  // Save's text.
  const std::string after_return =
      "const until = Date.now() + 20000; (function poll() { if (!window.__entered && Date.now() < until) return "
      "setTimeout(poll, 50); setTimeout(() => done(window.__entered && "
      "!!document.querySelector('[data-testid=\"keymap-editor\"]') && " +
      save + ".textContent), 500); })();";
  auto results = run_plan(json::Value::array({
                              json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
                              json::Value::object({{"script", kLanded}}),
                              json::Value::object({{"script", open_editor}}),
                              press("Tab"),
                              json::Value::object({{"script", reached}}),
                              run_step({PLEXO_SCREENSHOT, results_dir + "/plexo-shipped-keymap-save-reason.png"}),
                              press("Return"),
                              json::Value::object({{"script", after_return}}),
                          }),
                          {}, PLEXO_UI_BINARY);
  ASSERT_EQ(results.size(), 8u) << service->err();
  EXPECT_EQ(json::to_text(results[1]), "{\"value\":\"#/overview\"}") << service->err();
  ASSERT_EQ(json::to_text(results[2]), "{\"value\":true}");
  ASSERT_TRUE(results[4]["value"].is_string()) << json::to_text(results[4]);
  auto seen = json::parse(*results[4]["value"].as_string());
  ASSERT_TRUE(seen) << *results[4]["value"].as_string();
  EXPECT_EQ(json::to_text((*seen)["focused"]), "true") << *results[4]["value"].as_string();
  EXPECT_EQ(json::to_text((*seen)["off"]), "\"true\"");
  EXPECT_EQ(json::to_text((*seen)["title"]), "null");
  EXPECT_EQ(json::to_text((*seen)["described"]), json::to_text((*seen)["footer"]));
  EXPECT_EQ(json::to_text((*seen)["described"]),
            js_text("The tallyglass reset is mechanical. It can\u2019t be rebound or given hooks."))
      << *results[4]["value"].as_string();
  for (std::size_t step : {3u, 5u, 6u})
    EXPECT_EQ(json::to_text(results[step]["value"]["status"]), "0") << json::to_text(results[step]);
  // Return on the Save that is off leaves the editor open with nothing saved.
  EXPECT_EQ(json::to_text(results[7]), "{\"value\":\"Save\"}");
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0) << service->err();
}

// The stand-in's answers list: the same answer 40 times over.
std::string many(const std::string& answer) {
  std::string all = "[";
  for (int i = 0; i < 40; ++i) all += (i ? "," : "") + answer;
  return all + "]";
}

// The drafting family's settings page in the shipped window, signed in to the loopback stand-in of
// the account (the service signed in through its browser road, the page's requests through the
// shell's HTTP client). The strip of languages to add is one Tab stop: Tab from Previous reaches
// its first chip, the next Tab leaves it for Next and Shift+Tab comes back; the arrow keys, Home
// and End move among its chips, the focused one whole in view. Return on a chip adds its language:
// the focus goes to the chip after it and the strip stays where it was; on the only chip left, to
// the added layout's Remove. Pictures are kept with the results.
// The shipped window signed in: the service behind it signs in through the stand-in's browser
// sign-in, and the shell reaches the stand-in through its own setting.
class SignedInShippedWindow : public ShellIntegration {
 protected:
  // `prepare` scripts the stand-in before the service starts.
  void sign_in(const std::function<void(testing::CloudStub&)>& prepare = {}) {
    std::string why;
    stub = testing::CloudStub::start(&why);
    ASSERT_TRUE(stub) << why;
    keyring = testing::KeyringDaemon::start(bus->address(), home.root() / "keyring", &why);
    ASSERT_TRUE(keyring) << why;
    ASSERT_TRUE(stub->set_state(R"({"browser_answer":"approve"})"));
    if (prepare) prepare(*stub);
    stop_driver();
    env.push_back("SCRIVANTA_PARCELON_API_BASE=" + stub->http_base());
    start_driver();
    service = start_service(
        false, {"SCRIVANTA_PARCELON_API_BASE=" + stub->http_base(), "DBUS_SESSION_BUS_ADDRESS=" + bus->address()});
    client = service_client(*service);
    ASSERT_TRUE(client) << service->err();
    auto started = client->call("parcelon.auth.signIn", R"({"mode":"browser"})");
    ASSERT_TRUE(started["result"]["authorization_url"].is_string()) << json::to_text(started);
    ChildProcess browser("/usr/bin/python3",
                         {"-c", "import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=60).read()",
                          *started["result"]["authorization_url"].as_string()},
                         {"PATH=/usr/bin:/bin"}, home.root() / "browser.out", home.root() / "browser.err");
    ASSERT_EQ(browser.wait(std::chrono::seconds(90)).exit_code, 0) << browser.err();
    ASSERT_TRUE(testing::eventually(
        [&] { return client->call("parcelon.auth.status", "{}")["result"]["signed_in"].as_bool().value_or(false); },
        std::chrono::seconds(60)))
        << service->err();
  }
  void TearDown() override {
    if (service) {
      service->signal(SIGTERM);
      EXPECT_EQ(service->wait().exit_code, 0) << service->err();
    }
    ShellIntegration::TearDown();
  }

  std::unique_ptr<testing::CloudStub> stub;
  std::unique_ptr<testing::KeyringDaemon> keyring;
  std::unique_ptr<ChildProcess> service;
  std::unique_ptr<testing::RpcClient> client;
};

TEST_F(SignedInShippedWindow, TheLanguageStripIsOneTabStopWithTheArrowKeysAndReturnAddsInTheShippedWindow) {
  ASSERT_TRUE(dirs_past_onboarding());
  const std::string settings = "/api/v2/users/me/device-families/scrivanta/settings";
  sign_in([&](testing::CloudStub& stand_in) {
    ASSERT_TRUE(stand_in.script("GET", settings, many(R"({"status":200,"json":{"values":{"languages":["de"]}}})")));
    ASSERT_TRUE(stand_in.script("GET", "/api/v2/devices", many(R"({"status":200,"json":[]})")));
    ASSERT_TRUE(stand_in.script("PATCH", settings, many(R"({"status":200,"json":{}})")));
  });
  if (HasFatalFailure()) return;

  const std::string results_dir = PLEXO_RESULTS_DIR;
  fs::create_directories(results_dir);
  auto picture = [&](const std::string& name) { return run_step({PLEXO_SCREENSHOT, results_dir + "/" + name}); };
  auto press = [](const std::string& key) { return key_into_dialog("Scrivanta Plexo", key); };
  // The strip as the focus finds it: the focused chip's place and whether it is whole in view, the
  // strip's scroll, the chips in view and the focused element's name.
  const std::string probe =
      "window.__strip = () => { const strip = document.querySelector('[data-testid=\"available-languages\"]'); "
      "const chips = strip ? Array.from(strip.children) : []; const edge = strip ? strip.getBoundingClientRect() : "
      "null; const whole = c => { const r = c.getBoundingClientRect(); return r.left >= edge.left - 0.5 && r.right "
      "<= edge.right + 0.5; }; const at = chips.indexOf(document.activeElement); const f = document.activeElement; "
      "const start = strip ? edge.left + parseFloat(getComputedStyle(strip).paddingLeft) : 0; "
      "return {at, count: chips.length, whole: at >= 0 && whole(chips[at]), scrolled: strip ? strip.scrollLeft > 0 "
      ": false, rest: chips.some(c => Math.abs(c.getBoundingClientRect().left - start) <= 1), shown: "
      "chips.filter(whole).map(c => c.textContent), focused: f === document.body ? 'the page' : "
      "(f.getAttribute('aria-label') || f.textContent)}; }; ";
  const std::string previous =
      "Array.from(document.querySelectorAll('.layout-strip-row > button')).find(b => b.textContent === "
      "'Previous')";
  const std::string next =
      "Array.from(document.querySelectorAll('.layout-strip-room > button')).find(b => "
      "b.textContent === 'Next')";
  // Once `condition` (over s, the strip's state) holds, or after 20 s: the state.
  auto strip_when = [](const std::string& condition) {
    return json::Value::object(
        {{"script", poll_until("(s => " + condition + ")(__strip())", "JSON.stringify(__strip())", 20)}});
  };
  const std::string added = "document.querySelector('[data-testid=\"selected-languages\"]').textContent";
  auto results = run_plan(
      json::Value::array({
          json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
          json::Value::object({{"script", kLanded}}),
          // The page, signed in, with more chips than the strip shows; the focus on Previous.
          json::Value::object({{"script", probe + "location.hash = '#/device/scrivanta'; " +
                                              poll_until("__strip().count > 10 && " + previous,
                                                         "(" + previous + ".focus(), JSON.stringify(__strip()))")}}),
          press("Tab"),
          strip_when("s.at === 0"),
          press("Tab"),
          json::Value::object(
              {{"script", poll_until("document.activeElement === " + next, "JSON.stringify(__strip())", 20)}}),
          press("shift+Tab"),
          strip_when("s.at === 0"),
          press("Right"),
          strip_when("s.at === 1"),
          press("End"),
          strip_when("s.at === s.count - 1 && s.whole"),
          picture("plexo-shipped-strip-end.png"),
          press("Home"),
          strip_when("s.at === 0 && s.whole && !s.scrolled"),
          // Next moves the strip on; the focus goes on the second chip in view, and Return adds it.
          json::Value::object(
              {{"script", next + ".click(); " +
                              poll_until("__strip().scrolled && __strip().rest && __strip().shown.length > 2",
                                         "(window.__before = __strip().shown, Array.from(document.querySelectorAll("
                                         "'[data-testid=\"available-languages\"] button')).find(c => c.textContent "
                                         "=== __before[1]).focus(), JSON.stringify(__strip()))")}}),
          press("Return"),
          // Once the layout is in the chosen ones and the page has drawn the strip again.
          json::Value::object(
              {{"script",
                "const until = Date.now() + 20000; const seen = () => done(JSON.stringify({before: "
                "__before, after: __strip()})); (function poll() { if (" +
                    added +
                    ".includes(__before[1])) return setTimeout(seen, 300); if (Date.now() > until) return "
                    "seen(); setTimeout(poll, 50); })();"}}),
          picture("plexo-shipped-strip-enter-next.png"),
          // With the list narrowed to one layout, Return on it leaves none beside it.
          json::Value::object({{"script",
                                "const i = document.querySelector('input[aria-label=\"Add a language\"]'); "
                                "i.focus(); done(document.activeElement === i);"}}),
          type_into_window("bulgarian (phon"),
          json::Value::object({{"script", poll_until("__strip().count === 1",
                                                     "(document.querySelector('[data-testid=\"available-languages\"] "
                                                     "button').focus(), JSON.stringify(__strip()))",
                                                     20)}}),
          press("Return"),
          json::Value::object(
              {{"script", poll_until("document.activeElement.getAttribute('aria-label') === 'Remove Bulgarian "
                                     "(Phonetic)'",
                                     "JSON.stringify(__strip())", 20)}}),
          picture("plexo-shipped-strip-enter-last.png"),
      }),
      {}, PLEXO_UI_BINARY);
  ASSERT_EQ(results.size(), 26u) << service->err();
  ASSERT_TRUE(results[1]["value"].is_string()) << json::to_text(results[1]);
  EXPECT_THAT(*results[1]["value"].as_string(), ::testing::MatchesRegex("#/(overview|home)")) << service->err();
  // The strip's state at a step, read as JSON.
  auto state = [&](std::size_t step) {
    const auto* text = results[step]["value"].as_string();
    if (!text) return json::Value();
    auto read = json::parse(*text);
    return read ? *read : json::Value();
  };
  auto expect_at = [&](std::size_t step, const std::string& at, bool whole) {
    SCOPED_TRACE(step);
    auto s = state(step);
    EXPECT_EQ(json::to_text(s["at"]), at) << json::to_text(results[step]);
    EXPECT_EQ(s["whole"].as_bool(), std::optional(whole)) << json::to_text(results[step]);
  };
  const auto count = state(2)["count"];
  ASSERT_TRUE(count.is_number()) << json::to_text(results[2]);
  // Tab enters the strip at its first chip and leaves it for Next; Shift+Tab comes back.
  expect_at(4, "0", true);
  EXPECT_EQ(json::to_text(state(6)["focused"]), "\"Next\"") << json::to_text(results[6]);
  expect_at(8, "0", true);
  // The arrow keys, End and Home move among the chips, each brought whole into view.
  expect_at(10, "1", true);
  EXPECT_EQ(json::to_text(state(12)["at"]), std::to_string(std::stoi(json::to_text(count)) - 1));
  expect_at(12, json::to_text(state(12)["at"]), true);
  EXPECT_EQ(state(12)["scrolled"].as_bool(), std::optional(true));
  expect_at(15, "0", true);
  // Return on the second chip in view adds its language: the focus goes to the chip after it,
  // the strip still where it was.
  auto added_step = state(18);
  const auto& before = added_step["before"];
  ASSERT_TRUE(before.as_array() && before.as_array()->size() > 2) << json::to_text(results[18]);
  const auto& was = *before.as_array();
  const auto* now = added_step["after"]["shown"].as_array();
  EXPECT_EQ(json::to_text(added_step["after"]["focused"]), json::to_text(was[2])) << json::to_text(results[18]);
  ASSERT_TRUE(now && !now->empty()) << json::to_text(results[18]);
  EXPECT_EQ(json::to_text(now->front()), json::to_text(was[0])) << json::to_text(results[18]);
  EXPECT_EQ(added_step["after"]["scrolled"].as_bool(), std::optional(true));
  // Return on the only chip left adds it; the focus goes to its Remove in the chosen layouts.
  EXPECT_EQ(json::to_text(results[20]), "{\"value\":true}");
  EXPECT_EQ(json::to_text(state(22)["count"]), "1") << json::to_text(results[22]);
  EXPECT_EQ(json::to_text(state(24)["focused"]), "\"Remove Bulgarian (Phonetic)\"") << json::to_text(results[24]);
  for (std::size_t step : {3u, 5u, 7u, 9u, 11u, 13u, 14u, 17u, 19u, 21u, 23u, 25u})
    EXPECT_EQ(json::to_text(results[step]["value"]["status"]), "0") << json::to_text(results[step]);
  // Each Return sent one change of the account's layouts.
  std::vector<std::string> sent;
  for (const auto& e : testing::read_journal(*stub))
    if (e.method == "PATCH" && e.path == settings) sent.push_back(e.body);
  EXPECT_EQ(sent.size(), 2u) << stub->journal();
}

// The signed-in account pages in the shipped window: each question of the cloud page (Disconnect,
// and Remove All Syncs of a service with a sync problem and of one to connect again), asked from
// the keyboard and cancelled with its Cancel pressed by the pointer or with Escape, gives the
// focus back to the button that asked it. A published work's editor, opened from the keyboard in
// a window of 900 x 600 and of 1600 x 1000, opens whole in view with the focus on its first field.
// Pictures of the open editor are kept with the results.
TEST_F(SignedInShippedWindow,
       TheAccountPagesGiveTheFocusBackAfterACancelAndOpenTheWorksEditorInViewInTheShippedWindow) {
  ASSERT_TRUE(dirs_past_onboarding());
  sign_in();
  if (HasFatalFailure()) return;
  const std::string synced =
      R"("sync_details":{"last_sync_at":"2026-12-01T10:00:00Z","last_errors":[],"next_retry_at":null})";
  const std::string lost =
      R"("sync_details":{"last_sync_at":"2026-11-30T10:00:00Z","last_errors":[{"code":"no_connection_to_service",)"
      R"("happened_at":"2026-12-01T09:00:00Z","requires_action_from_user":true}],"next_retry_at":null})";
  const std::string book = R"({"id":"w1","type":"book","title":"Night Letters","publisher":"Quill Press",)"
                           R"("publish_year":2023,"publish_month":5,"publication_group_id":null})";
  const std::pair<const char*, std::string> reads[] = {
      {"/api/v2/account/profile",
       R"({"email":"ada@example.com","pen_name":"Ada Quill","bio":"Writes at night.","location":"Turin",)"
       R"("slug":"ada-quill","is_public":true,"avatar_url":null,"timezone":"UTC","pending_email":null,"delete_at":null})"},
      {"/api/v2/users/me/publications",
       R"({"publications":[)" + book +
           R"(,{"id":"g1","type":"group","title":"Harbour Series","publications":[]},)"
           R"({"id":"w3","type":"article","title":"Lantern","publisher":null,"publish_year":2025,"publish_month":1,)"
           R"("publication_group_id":null}]})"},
      {"/api/v2/cloud-sync/connections", R"({"connections":[{"service":"dropbox","connected_as":"ada@dropbox",)" +
                                             synced + R"(},{"service":"google","connected_as":"ada@gmail",)" + lost +
                                             R"(}],"reconnect_required":["microsoft"]})"},
      {"/api/v2/cloud-sync/settings",
       R"({"currently_active":"simple","simple":{"service":"dropbox","format":"docx"},"advanced":{"a":null,"b":null,"c":null}})"},
      {"/api/v2/cloud-sync/activity", R"({"activity":[]})"},
  };
  for (const auto& [path, answer] : reads)
    ASSERT_TRUE(stub->script("GET", path, many(R"({"status":200,"json":)" + answer + "}")));

  const std::string results_dir = PLEXO_RESULTS_DIR;
  fs::create_directories(results_dir);
  auto press = [](const std::string& key) { return key_into_dialog("Scrivanta Plexo", key); };
  auto script = [](const std::string& body) { return json::Value::object({{"script", body}}); };
  // The button named `name` (by its label, else its words), given the focus; answers whether it took it.
  auto focus_on = [&](const std::string& name) {
    return script(poll_until(
        "__named(" + js_text(name) + ")",
        "(__named(" + js_text(name) + ").focus(), document.activeElement === __named(" + js_text(name) + "))", 30));
  };
  const std::string helpers =
      "window.__named = n => Array.from(document.querySelectorAll('button')).find(b => (b.getAttribute('aria-label') "
      "|| b.textContent.trim()) === n); window.__focused = () => document.activeElement ? "
      "(document.activeElement.getAttribute('aria-label') || document.activeElement.textContent.trim()) : null; ";
  // Once no dialog is open and the dialog's hand-back has run: the focused element's name.
  const std::string focus_after =
      "const until = Date.now() + 20000; (function poll() { if "
      "(document.querySelector('[role=\"dialog\"]') && Date.now() < until) return "
      "setTimeout(poll, 50); setTimeout(() => done(__focused()), 400); })();";
  const std::vector<std::pair<std::string, std::string>> questions = {
      {"Disconnect Dropbox", "Disconnect Dropbox"},
      {"Remove All Syncs for Google Drive", "Remove Google Drive Syncing"},
      {"Remove All Syncs for OneDrive", "Remove OneDrive Syncing"},
  };
  json::Value plan = json::Value::array({
      json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
      script(kLanded),
      script(helpers + "location.hash = '#/account/cloud'; " +
             poll_until("__named('Disconnect Dropbox') && __named('Remove All Syncs for OneDrive')", "location.hash")),
  });
  // Each question and way to cancel it: its steps start here.
  std::vector<std::size_t> asked;
  for (const auto& [opener, title] : questions)
    for (bool escape : {false, true}) {
      asked.push_back(plan.as_array()->size());
      plan.push_back(focus_on(opener));
      plan.push_back(press("Return"));
      plan.push_back(script(poll_until("document.querySelector('[role=\"dialog\"][aria-label=\"' + " + js_text(title) +
                                           " + '\"]') && document.activeElement.matches('[data-cancel]')",
                                       "__focused()", 20)));
      plan.push_back(escape ? press("Escape") : json::Value::object({{"click", "[role=\"dialog\"] [data-cancel]"}}));
      plan.push_back(script(focus_after));
    }
  // The editor's box against the window, and where the focus is, once it shows.
  const std::string editor_seen =
      "const until = Date.now() + 20000; (function poll() { const f = "
      "document.querySelector('form.publication-form'); if (!f && Date.now() < until) return setTimeout(poll, 50); "
      "setTimeout(() => { if (!f) return done('no editor'); const b = f.getBoundingClientRect(); "
      "done(JSON.stringify({top: b.top >= -1, bottom: b.bottom <= innerHeight + 1, focused: "
      "f.contains(document.activeElement) "
      "&& document.activeElement.matches('input, select'), window: innerWidth + 'x' + innerHeight})); }, 500); })();";
  const std::string cancel_editor =
      "const f = document.querySelector('form.publication-form'); Array.from(f.querySelectorAll('button')).find(b => "
      "b.textContent === 'Cancel').click(); " +
      poll_until("!document.querySelector('form.publication-form')", "true", 20);
  plan.push_back(script("location.hash = '#/account/profile'; " +
                        poll_until("__named('Edit Night Letters') && __named('Add Work')", "location.hash")));
  std::vector<std::size_t> opened;
  for (const auto& [width, height] : {std::pair{900, 600}, std::pair{1600, 1000}}) {
    plan.push_back(run_step({"/usr/bin/sh", "-c",
                             until_window("Scrivanta Plexo", "xdotool windowsize --sync $id " + std::to_string(width) +
                                                                 " " + std::to_string(height))}));
    for (const std::string opener : {"Add Work", "Edit Night Letters"}) {
      plan.push_back(focus_on(opener));
      plan.push_back(press("Return"));
      opened.push_back(plan.as_array()->size());
      plan.push_back(script(editor_seen));
      plan.push_back(run_step({PLEXO_SCREENSHOT, results_dir + "/plexo-shipped-works-editor-" + std::to_string(width) +
                                                     "x" + std::to_string(height) + "-" +
                                                     (opener == "Add Work" ? "add" : "edit") + ".png"}));
      plan.push_back(script(cancel_editor));
    }
  }
  // The window opens as a window of its own, not maximised, so that the steps can size it.
  auto dirs = platform::ServiceDirs::resolve();
  ASSERT_TRUE(dirs);
  ASSERT_TRUE(write_window_states(dirs->config / std::string(kWindowStateFile),
                                  {{"main", {0, 0, 900, 600, false, true, false}}}));
  auto results = run_plan(plan, {}, PLEXO_UI_BINARY);
  ASSERT_EQ(results.size(), plan.as_array()->size()) << service->err();
  ASSERT_TRUE(results[1]["value"].is_string()) << json::to_text(results[1]);
  EXPECT_THAT(*results[1]["value"].as_string(), ::testing::MatchesRegex("#/(overview|home)")) << service->err();
  EXPECT_EQ(json::to_text(results[2]), "{\"value\":\"#/account/cloud\"}");
  std::size_t at = 0;
  for (const auto& [opener, title] : questions)
    for (const char* way : {"Cancel", "Escape"}) {
      SCOPED_TRACE(opener + " cancelled with " + way);
      const std::size_t step = asked[at++];
      EXPECT_EQ(json::to_text(results[step]), "{\"value\":true}");
      EXPECT_EQ(json::to_text(results[step + 1]["value"]["status"]), "0") << json::to_text(results[step + 1]);
      EXPECT_EQ(json::to_text(results[step + 2]), "{\"value\":\"Cancel\"}");
      EXPECT_TRUE(results[step + 3]["error"].is_null()) << json::to_text(results[step + 3]);
      EXPECT_EQ(json::to_text(results[step + 4]), "{\"value\":" + js_text(opener) + "}");
    }
  for (std::size_t step : opened) {
    SCOPED_TRACE(step);
    EXPECT_EQ(json::to_text(results[step - 2]), "{\"value\":true}");
    ASSERT_TRUE(results[step]["value"].is_string()) << json::to_text(results[step]);
    auto seen = json::parse(*results[step]["value"].as_string());
    ASSERT_TRUE(seen) << *results[step]["value"].as_string();
    EXPECT_EQ(json::to_text((*seen)["top"]), "true") << *results[step]["value"].as_string();
    EXPECT_EQ(json::to_text((*seen)["bottom"]), "true") << *results[step]["value"].as_string();
    EXPECT_EQ(json::to_text((*seen)["focused"]), "true") << *results[step]["value"].as_string();
    EXPECT_EQ(json::to_text(results[step + 2]), "{\"value\":true}");
  }
  // The window was sized as asked: the page 900 x 600, then wider (1600 x 1000 less the frame's
  // share the display leaves it).
  for (std::size_t i : {0u, 1u})
    EXPECT_THAT(*results[opened[i]]["value"].as_string(), ::testing::HasSubstr("\"window\":\"900x600\""));
  for (std::size_t i : {2u, 3u})
    EXPECT_THAT(*results[opened[i]]["value"].as_string(), ::testing::HasSubstr("\"window\":\"1600x"));
  // Nothing was disconnected or removed.
  for (const auto& e : testing::read_journal(*stub))
    EXPECT_FALSE(e.path.ends_with("/disconnect") || e.path.ends_with("/syncs")) << e.method << " " << e.path;
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0) << service->err();
}

#if defined(SCRIVANTA_SIM_DRAFTING_HOST) || defined(SCRIVANTA_SIM_KEYBOARD_HOST)
// The id of the simulated device of `family` ("sarnetor", "korrin") once the service lists it;
// empty if it has not within a minute.
std::string listed_device_of(testing::RpcClient& client, std::string_view family) {
  std::string device;
  testing::eventually(
      [&] {
        auto listed = client.call("devices.list", "{}")["result"]["devices"];
        if (listed.as_array())
          for (const auto& d : *listed.as_array())
            if (d["family"].as_string() && *d["family"].as_string() == family && d["device_id"].as_string())
              device = *d["device_id"].as_string();
        return !device.empty();
      },
      std::chrono::seconds(60));
  return device;
}
#endif

#ifdef SCRIVANTA_SIM_KEYBOARD_HOST
// A script that polls, every 0.1 s for a minute, the simulated keyboard's overview (taken there from
// the home page the frame may land on first): `body` runs at each poll and ends it with done().
std::string on_keyboard_overview(const std::string& body) {
  return "const until = Date.now() + 60000; (function poll() { if (location.hash !== '#/overview' "
         "&& /^#\\/home$/.test(location.hash)) location.hash = '#/overview'; " +
         body + " setTimeout(poll, 100); })();";
}

// The Tallyglass count (the script `count`, shown by `state`) pressed once it is on, and its Match
// dialog (`dialog`) open.
std::string open_match_of(const std::string& count, const std::string& state, const std::string& dialog) {
  return on_keyboard_overview("const ready = " + state + " && " + state + ".textContent !== '\u2014' && " + count +
                              " && !" + count + ".getAttribute('aria-disabled'); if (ready && !" + dialog + ") " +
                              count + ".click(); if ((ready && " + dialog +
                              ") || Date.now() > until) return done(Boolean(" + dialog + "));");
}
#endif

#ifdef SCRIVANTA_SIM_DRAFTING_HOST
// The device configuration of a simulated Sarnetor in the shipped window, the device slow to answer
// a change: the arrow key that picks another font (a segmented choice) sends it, and while the device saves it every
// row is off, in the keyboard's reach: Shift+Tab from the font reaches the keyboard layout, marked
// off with the reason as its description, and the font shows "Sending…". Once the device has
// answered, the rows are on again and the font keeps the value sent. What the focus found is
// noted the moment it arrives, so that the device's time to answer bounds nothing but the keys.
TEST_F(ShellIntegration, TheDeviceConfigurationRowsAreOffWhileTheDeviceSavesAndTabReachesOneWithItsReason) {
  ASSERT_TRUE(dirs_past_onboarding());
  // The device answers a change 1.2 s after it came: slow, within the two seconds the service gives it.
  auto service = start_drafting_service({"--drafts=3", "--config-answer-after=1200"});
  ASSERT_TRUE(service);
  auto client = service_client(*service);
  ASSERT_TRUE(client) << file_text(home.root() / "host.err");
  const std::string device = listed_device_of(*client, "sarnetor");
  ASSERT_FALSE(device.empty()) << file_text(home.root() / "svc.err");
  const std::string results_dir = PLEXO_RESULTS_DIR;
  fs::create_directories(results_dir);
  const std::string card = "document.querySelector('[data-testid=\"device-config\"]')";
  const std::string checked_font = card + ".querySelector('[data-font][aria-checked=\"true\"]')";
  const std::string layout = card + ".querySelector('select')";
  // The state of what takes the focus, as it arrives: off or not, its description, the card busy,
  // the rows saying "Sending…", and the font chosen.
  const std::string note_focus =
      "window.__seen = []; document.addEventListener('focusin', e => { const t = e.target; "
      "window.__seen.push(JSON.stringify({tag: t.tagName.toLowerCase(), off: t.getAttribute('aria-disabled'), "
      "reason: (document.getElementById(t.getAttribute('aria-describedby') || '') || {}).textContent || null, busy: " +
      card + ".getAttribute('aria-busy'), sending: " + card + ".innerText.includes('Sending\u2026')})); }); ";
  const std::string fonts = "Array.from(" + card + ".querySelectorAll('[data-font]'))";
  const std::string page = "('#/device-live/' + encodeURIComponent(" + js_text(device) + "))";
  auto results = run_plan(
      json::Value::array({
          json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
          // The device's page once the frame has routed (with only this device it lands there).
          json::Value::object(
              {{"script", "const until = Date.now() + 60000; (function poll() { if (location.hash !== " + page +
                              " && /^#\\/(overview|home)$/.test(location.hash)) location.hash = " + page +
                              "; const ready = location.hash === " + page + " && " + card + " && " + checked_font +
                              " && !" + checked_font +
                              ".getAttribute('aria-disabled'); if (ready || Date.now() > until) return done(ready ? "
                              "'ready' : location.hash); "
                              "setTimeout(poll, 50); })();"}}),
          // The focus on the font chosen, once it has stayed there for a second (the page moves the
          // focus to its heading when it opens); what the focus finds from then on is noted.
          json::Value::object(
              {{"script",
                "const until = Date.now() + 30000; let since = 0; (function hold() { const r = " + checked_font +
                    "; if (document.activeElement !== r) { r.focus(); since = Date.now(); } if (Date.now() - "
                    "since < 1000 && Date.now() < until) return setTimeout(hold, 50); " +
                    note_focus + "done(" + fonts + ".indexOf(document.activeElement)); })();"}}),
          // The arrow picks the font before and sends it; Shift+Tab follows at once.
          key_into_dialog("Scrivanta Plexo", "Left shift+Tab"),
          json::Value::object(
              {{"script", poll_until("window.__seen.length >= 2 && document.activeElement === " + layout,
                                     "JSON.stringify(window.__seen)", 20)}}),
          run_step({PLEXO_SCREENSHOT, results_dir + "/plexo-shipped-config-off-while-saving.png"}),
          // The device answers: the rows are on again, the font the one sent.
          json::Value::object(
              {{"script",
                poll_until("!" + card + ".getAttribute('aria-busy') && !" + layout + ".getAttribute('aria-disabled')",
                           "JSON.stringify({busy: " + card + ".getAttribute('aria-busy'), off: " + layout +
                               ".getAttribute('aria-disabled'), font: " + fonts +
                               ".findIndex(f => f.getAttribute('aria-checked') === 'true')})",
                           30)}}),
      }),
      {}, PLEXO_UI_BINARY);
  ASSERT_EQ(results.size(), 7u) << file_text(home.root() / "svc.err");
  ASSERT_EQ(json::to_text(results[1]), "{\"value\":\"ready\"}") << file_text(home.root() / "svc.err");
  ASSERT_TRUE(results[2]["value"].is_number()) << json::to_text(results[2]);
  const int before = std::stoi(json::to_text(results[2]["value"]));
  EXPECT_EQ(json::to_text(results[3]["value"]["status"]), "0") << json::to_text(results[3]);
  EXPECT_EQ(json::to_text(results[5]["value"]["status"]), "0") << json::to_text(results[5]);
  // What the focus found: the font radio the arrow moved to, then the keyboard layout, off with
  // its reason while the card is busy and the font says "Sending…".
  ASSERT_TRUE(results[4]["value"].is_string()) << json::to_text(results[4]);
  auto seen = json::parse(*results[4]["value"].as_string());
  ASSERT_TRUE(seen && seen->as_array() && seen->as_array()->size() >= 2) << *results[4]["value"].as_string();
  auto reached = json::parse(*seen->as_array()->back().as_string());
  ASSERT_TRUE(reached) << *results[4]["value"].as_string();
  EXPECT_EQ(json::to_text(*reached),
            json::to_text(json::Value::object({{"busy", "true"},
                                               {"off", "true"},
                                               {"reason", "The device is saving a change. Wait until it has answered."},
                                               {"sending", true},
                                               {"tag", "select"}})))
      << *results[4]["value"].as_string();
  // The save ended with the font sent kept and the rows on again.
  ASSERT_TRUE(results[6]["value"].is_string()) << json::to_text(results[6]);
  auto after = json::parse(*results[6]["value"].as_string());
  ASSERT_TRUE(after) << *results[6]["value"].as_string();
  EXPECT_EQ(json::to_text((*after)["busy"]), "null") << *results[6]["value"].as_string();
  EXPECT_EQ(json::to_text((*after)["off"]), "null") << *results[6]["value"].as_string();
  EXPECT_EQ(json::to_text((*after)["font"]), std::to_string((before + 2) % 3)) << *results[6]["value"].as_string();
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0) << file_text(home.root() / "host.err");
}
#endif

// From here on the page notes what goes wrong: its uncaught errors, its unhandled rejections and
// what it writes as an error to the console (where React reports an error its boundary caught).
const std::string kNotePageErrors =
    "window.__errors = []; addEventListener('error', e => __errors.push('error: ' + e.message)); "
    "addEventListener('unhandledrejection', e => __errors.push('rejection: ' + String(e.reason))); "
    "const shown = console.error.bind(console); console.error = (...a) => { __errors.push('console: ' + "
    "a.map(String).join(' ')); shown(...a); }; done(true);";

// The page at `hash` once it shows `ready` or the error screen: what it shows and the errors noted.
json::Value open_page(const std::string& hash, const std::string& ready) {
  const std::string shows = "Boolean(document.querySelector(" + js_text(ready) + "))";
  const std::string crashed = "document.body.innerText.includes('Something went wrong')";
  return json::Value::object({{"script", "location.hash = " + js_text(hash) + "; " +
                                             poll_until(shows + " || " + crashed,
                                                        "JSON.stringify({hash: location.hash, shows: " + shows +
                                                            ", crashed: " + crashed + ", errors: window.__errors})",
                                                        30)}});
}

// A React field given `text` as if typed (its value set and the input event sent), focused.
std::string focus_field(const std::string& element) {
  return "const f = " + element + "; f.focus(); f.select(); done(document.activeElement === f);";
}

// What the signed-in pages read, answered by the stand-in: an account with a published work, a
// plan with a card and an address, a cloud connection, and writing statistics.
const std::vector<std::pair<std::string, std::string>> kAccountReads = {
    {"/api/v2/account/profile",
     R"({"email":"ada@example.com","pen_name":"Ada Quill","bio":"Writes at night.","location":"Turin","slug":"ada-quill","is_public":true,"avatar_url":null,"facebook":null,"twitter":null,"linkedin":null,"timezone":"UTC","pending_email":null,"delete_at":null})"},
    {"/api/v2/timezones", R"({"timezones":["Europe/Rome","UTC"]})"},
    {"/api/v2/users/me/publications",
     R"({"publications":[{"id":"w1","type":"book","title":"Night Letters","publisher":"Quill Press","publish_year":2023,"publish_month":5,"publication_group_id":null}]})"},
    {"/api/v2/billing/subscription",
     R"({"status":"active","period":"yearly","period_end_date":"2031-03-14T00:00:00Z","cancel_at_period_end":false,"plan":{"name":"Scrivanta Plus"}})"},
    {"/api/v2/billing/payment-methods",
     R"([{"id":"pm_visa","default":true,"card":{"brand":"visa","last4":"4242","exp_month":8,"exp_year":2031}}])"},
    {"/api/v2/billing/address",
     R"({"line1":"1 Main St","line2":"","city":"Boston","state":"MA","postal_code":"02110","country":"US"})"},
    {"/api/v2/billing/transactions", R"({"transactions":[],"page":1,"page_size":20,"total":0})"},
    {"/api/v2/account/quillday-sms",
     R"({"plus":true,"state":"on","phone":{"verified":true,"e164_masked":"+1 555 4567"},"sms_available":true,"trial_available":false,"next_send_at":"2031-01-01T17:00:00Z"})"},
    {"/api/v2/cloud-sync/connections",
     R"({"connections":[{"service":"dropbox","connected_as":"ada@dropbox","connected_at":"2026-12-01T10:00:00Z","sync_details":{"last_sync_at":"2026-12-31T10:00:00Z","last_errors":[],"next_retry_at":null}}],"reconnect_required":[]})"},
    {"/api/v2/cloud-sync/settings",
     R"({"currently_active":"simple","simple":{"service":"dropbox","format":"docx"},"advanced":{"a":null,"b":null,"c":null}})"},
    {"/api/v2/cloud-sync/activity", R"({"activity":[]})"},
    {"/api/v1/stats/today", R"({"date":"","words":950,"minutes_writing":41})"},
    {"/api/v1/stats/streak", R"({"current_days":2,"longest_days":9,"broken_at":null})"},
};

// Today's date in UTC, as the statistics write dates.
std::string utc_today() {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

// Signed in, every account page opens in the shipped window (whose engine writes dates in its own
// order) with its page, no error screen and no page error. On Profile, a work's year typed with a
// stray letter stays in the field, is said to be no year, and nothing is sent until it reads.
TEST_F(SignedInShippedWindow, TheAccountPagesOpenWithoutAnErrorAndTheWorksYearKeepsWhatWasTyped) {
  ASSERT_TRUE(dirs_past_onboarding());
  sign_in();
  if (HasFatalFailure()) return;
  auto reads = kAccountReads;
  reads.emplace_back("/api/v1/stats/range", R"({"points":[{"date":")" + utc_today() + R"(","words":950}]})");
  for (const auto& [path, answer] : reads) {
    std::string answers = "[";
    for (int i = 0; i < 10; ++i) answers += std::string(i ? "," : "") + R"({"status":200,"json":)" + answer + "}";
    ASSERT_TRUE(stub->script("GET", path, answers + "]")) << path;
  }
  const std::string works = "/api/v2/users/me/publications";
  const std::string form = "document.querySelector('form.publication-form')";
  const std::string year = "Array.from(" + form +
                           ".querySelectorAll('label')).find(l => l.textContent.startsWith('Year'))"
                           ".querySelector('input')";
  const std::string add = "Array.from(" + form + ".querySelectorAll('button')).find(b => b.textContent === 'Add')";
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"#/account", "form.account-form"},
      {"#/account/profile", ".publication-row"},
      {"#/account/plus", "[data-testid=\"payment-card\"]"},
      {"#/account/stats", ".stats-day"},
      {"#/account/cloud", "li.cloud-row"},
  };
  json::Value plan = json::Value::array({
      json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
      json::Value::object({{"script", kLanded}}),
      json::Value::object({{"script", kNotePageErrors}}),
  });
  for (const auto& [hash, ready] : pages) plan.push_back(open_page(hash, ready));
  const std::size_t first_page = 3, work_form = first_page + pages.size();
  plan.push_back(open_page("#/account/profile", ".publication-row"));
  plan.push_back(json::Value::object(
      {{"script", "Array.from(document.querySelectorAll('button')).find(b => b.textContent === 'Add Work').click(); " +
                      poll_until(form, "Boolean(" + form + ")", 20)}}));
  plan.push_back(
      json::Value::object({{"script", "const t = Array.from(" + form +
                                          ".querySelectorAll('label')).find(l => l.textContent.startsWith('Publication "
                                          "Title')).querySelector('input'); "
                                          "t.focus(); done(document.activeElement === t);"}}));
  plan.push_back(type_into_window("Dawn Pages"));
  plan.push_back(json::Value::object({{"script", focus_field(year)}}));
  plan.push_back(type_into_window("2024x"));
  plan.push_back(
      json::Value::object({{"script", add + ".click(); " +
                                          poll_until(form + ".innerText.includes('Enter the year as a whole number.')",
                                                     "JSON.stringify({year: " + year + ".value, invalid: " + year +
                                                         ".getAttribute('aria-invalid'), said: " + form +
                                                         ".innerText.includes('Enter the year as a whole number.')})",
                                                     10)}}));
  auto results = run_plan(plan, {}, PLEXO_UI_BINARY);
  ASSERT_EQ(results.size(), plan.as_array()->size()) << service->err();
  EXPECT_THAT(*results[1]["value"].as_string(), ::testing::MatchesRegex("#/(overview|home)")) << service->err();
  EXPECT_EQ(json::to_text(results[2]), "{\"value\":true}");
  for (std::size_t i = 0; i <= pages.size(); ++i) {
    const std::size_t step = first_page + i;
    const std::string hash = i < pages.size() ? pages[i].first : "#/account/profile";
    SCOPED_TRACE(hash);
    ASSERT_TRUE(results[step]["value"].is_string()) << json::to_text(results[step]);
    auto seen = json::parse(*results[step]["value"].as_string());
    ASSERT_TRUE(seen) << *results[step]["value"].as_string();
    EXPECT_EQ(json::to_text(*seen),
              json::to_text(json::Value::object(
                  {{"crashed", false}, {"errors", json::Value::array({})}, {"hash", hash}, {"shows", true}})));
  }
  // The year as typed, marked and said to be no year; no work was sent.
  EXPECT_EQ(json::to_text(results[work_form + 1]), "{\"value\":true}");
  EXPECT_EQ(json::to_text(results[work_form + 2]), "{\"value\":true}");
  EXPECT_EQ(json::to_text(results[work_form + 4]), "{\"value\":true}");
  for (std::size_t step : {work_form + 3, work_form + 5})
    EXPECT_EQ(json::to_text(results[step]["value"]["status"]), "0") << json::to_text(results[step]);
  EXPECT_EQ(json::to_text(results[work_form + 6]),
            R"({"value":"{\"year\":\"2024x\",\"invalid\":\"true\",\"said\":true}"})");
  for (const auto& e : testing::read_journal(*stub)) EXPECT_FALSE(e.method == "POST" && e.path == works) << e.body;
}

// A control's state as the page shows it: its element, off or not, and the reason its description
// gives.
std::string control_state(const std::string& element) {
  return "JSON.stringify((c => ({tag: c.tagName.toLowerCase(), off: c.getAttribute('aria-disabled'), reason: "
         "(document.getElementById(c.getAttribute('aria-describedby') || '') || {}).textContent || null}))(" +
         element + "))";
}

// A step's answer written by JSON.stringify, read back (its members then in the order json::Value
// writes them); null when it is none.
json::Value answer_of(const json::Value& result) {
  const auto* text = result["value"].as_string();
  if (!text) return json::Value();
  auto read = json::parse(*text);
  return read ? *read : json::Value();
}

// Once `message` shows in the page (or after 10 s): the field's text, whether it is marked wrong,
// and whether the message shows. After a Tab out of the field (`left`), the wait is also for the
// focus to have gone: the message may already show from the text before, and the next step's
// script could otherwise run before the Tab has reached the page.
json::Value field_said(const std::string& field, const std::string& message, bool left = false) {
  const std::string said = "document.body.innerText.includes(" + js_text(message) + ")";
  return json::Value::object({{"script", poll_until(said + (left ? " && document.activeElement !== " + field : ""),
                                                    "JSON.stringify({value: " + field + ".value, invalid: " + field +
                                                        ".getAttribute('aria-invalid'), said: " + said + "})",
                                                    10)}});
}

// Appends to `plan` four steps: `field` focused, `text` typed and the field left with Tab; the
// last waits (up to 10 s) until the field reads `reads` and has lost the focus, and answers its
// value and the page's errors.
void append_typed_and_left(json::Value& plan, const std::string& field, const std::string& text,
                           const std::string& reads) {
  plan.push_back(json::Value::object({{"script", focus_field(field)}}));
  plan.push_back(type_into_window(text));
  plan.push_back(key_into_dialog("Scrivanta Plexo", "Tab"));
  plan.push_back(json::Value::object(
      {{"script", poll_until(field + ".value === " + js_text(reads) + " && document.activeElement !== " + field,
                             "JSON.stringify({value: " + field + ".value, errors: window.__errors})", 10)}}));
}

// With the developer keyboard, which has no Tallyglass, in the shipped window: the count is a
// button, off with its reason, whose press opens nothing. The number fields keep what was typed:
// the focus profile's timer typed "20m" or "1O" stays as saved, and a macro's wait typed "250x"
// keeps 250 when the macro is saved, each field saying its text is no number.
TEST_F(ShellIntegration, TheShippedWindowsNumberFieldsKeepTheLastValueThatReadAndTheCountIsOffWithItsReason) {
  ASSERT_TRUE(dirs_past_onboarding());
  auto service = start_service(true);
  auto client = service_client(*service);
  ASSERT_TRUE(client) << service->err();
  auto sprint = [&] {
    auto listed = client->call("focus.list", "{}")["result"]["profiles"];
    if (listed.as_array())
      for (const auto& p : *listed.as_array())
        if (p["name"].as_string() && *p["name"].as_string() == "Quick Sprint") return json::to_text(p["effects"]);
    return std::string();
  };
  const std::string before = sprint();
  ASSERT_NE(before.find("duration_secs"), std::string::npos) << before;

  const std::string count = "document.querySelector('[data-testid=\"tally-count\"]')";
  const std::string dialog = "document.querySelector('[data-testid=\"tally-match-dialog\"]')";
  const std::string timer = "document.querySelector('input[aria-label=\"Timer minutes for Quick Sprint\"]')";
  const std::string named =
      "(text => Array.from(document.querySelectorAll('button')).find(b => b.textContent === text))";
  const std::string panel = "document.querySelector('[data-testid=\"macro-panel\"]')";
  const std::string wait = "document.querySelector('input[aria-label=\"Wait\"]')";
  const std::string save = "Array.from(" + panel + ".querySelectorAll('button')).find(b => b.textContent === 'Save')";
  const std::string ellipsis =
      "Array.from(document.querySelectorAll('li button')).find(b => b.textContent.startsWith('example-ellipsis'))";
  // The macros page with the example macro open (the examples added where there are none).
  const std::string open_macro =
      "location.hash = '#/macros'; const until = Date.now() + 30000; (function poll() { const add = " + named +
      "('Add example macros'); if (add) add.click(); const m = " + ellipsis + "; if (m && !" + panel +
      ") m.click(); if ((" + panel + " && " + wait + ") || Date.now() > until) return done(Boolean(" + wait +
      ")); if (" + panel + " && !" + wait +
      ") { const s = document.querySelector('select[aria-label=\"Step 1 type\"]'); if (s && s.value !== 'wait') { "
      "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, 'wait'); "
      "s.dispatchEvent(new Event('change', {bubbles: true})); } } setTimeout(poll, 100); })();";
  const std::string timer_message = "Enter the timer in minutes, as a number (0 = no timer).";
  const std::string wait_message = "Enter the wait in milliseconds, as a number.";
  const json::Value plan = json::Value::array({
      json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
      json::Value::object({{"script", kLanded}}),
      json::Value::object({{"script", kNotePageErrors}}),
      // 3: the count off with its reason; 4: its press opens nothing.
      json::Value::object({{"script", poll_until(count, control_state(count), 30)}}),
      json::Value::object({{"script", count + ".click(); setTimeout(() => done(Boolean(" + dialog + ")), 500);"}}),
      // 5-10: the timer typed "20m", then "1O", each followed by leaving the field.
      json::Value::object(
          {{"script",
            "location.hash = '#/focus'; const until = Date.now() + 30000; (function poll() "
            "{ const e = document.querySelector('button[aria-label=\"Edit effects for Quick Sprint\"]'); if (e && !" +
                timer + ") e.click(); if (" + timer + " || Date.now() > until) return done(Boolean(" + timer +
                ")); setTimeout(poll, 100); })();"}}),
      json::Value::object({{"script", focus_field(timer)}}),
      type_into_window("20m"),
      key_into_dialog("Scrivanta Plexo", "Tab"),
      field_said(timer, timer_message, true),
      json::Value::object({{"script", focus_field(timer)}}),
      type_into_window("1O"),
      key_into_dialog("Scrivanta Plexo", "Tab"),
      field_said(timer, timer_message, true),
      // 14-18: a macro's wait typed "250x" and the macro saved; 19-21: the wait the macro keeps, the
      // page opened again.
      json::Value::object({{"script", open_macro}}),
      json::Value::object({{"script", focus_field(wait)}}),
      type_into_window("250x"),
      field_said(wait, wait_message),
      json::Value::object({{"script", save + ".click(); " +
                                          poll_until(save + ".getAttribute('aria-disabled') === 'true'",
                                                     save + ".getAttribute('aria-disabled')", 20)}}),
      json::Value::object({{"script", "location.hash = '#/focus'; setTimeout(() => done(true), 300);"}}),
      json::Value::object({{"script", open_macro}}),
      json::Value::object({{"script", "done(JSON.stringify({wait: " + wait + ".value, errors: window.__errors}))"}}),
  });
  auto results = run_plan(plan, {}, PLEXO_UI_BINARY);
  ASSERT_EQ(results.size(), plan.as_array()->size()) << service->err();
  EXPECT_THAT(*results[1]["value"].as_string(), ::testing::MatchesRegex("#/(overview|home)")) << service->err();
  EXPECT_EQ(json::to_text(answer_of(results[3])),
            json::to_text(json::Value::object(
                {{"off", "true"},
                 {"reason", "The Tallyglass count button is disabled without a Tallyglass snapshot for this device."},
                 {"tag", "button"}})))
      << json::to_text(results[3]);
  EXPECT_EQ(json::to_text(results[4]), "{\"value\":false}");
  for (std::size_t step : {5u, 6u, 10u, 14u, 15u, 19u, 20u})
    EXPECT_EQ(json::to_text(results[step]), "{\"value\":true}") << step;
  for (std::size_t step : {7u, 8u, 11u, 12u, 16u})
    EXPECT_EQ(json::to_text(results[step]["value"]["status"]), "0") << step << json::to_text(results[step]);
  auto said = [](const std::string& value) {
    return json::to_text(json::Value::object({{"invalid", "true"}, {"said", true}, {"value", value}}));
  };
  EXPECT_EQ(json::to_text(answer_of(results[9])), said("20m")) << json::to_text(results[9]);
  EXPECT_EQ(json::to_text(answer_of(results[13])), said("1O")) << json::to_text(results[13]);
  EXPECT_EQ(json::to_text(answer_of(results[17])), said("250x")) << json::to_text(results[17]);
  EXPECT_EQ(json::to_text(results[18]), "{\"value\":\"true\"}");
  EXPECT_EQ(json::to_text(answer_of(results[21])),
            json::to_text(json::Value::object({{"errors", json::Value::array({})}, {"wait", "250"}})))
      << json::to_text(results[21]);
  // The profile kept its timer.
  EXPECT_EQ(sprint(), before);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0) << service->err();
}

#ifdef SCRIVANTA_SIM_KEYBOARD_HOST
// The Tallyglass count of a simulated Korrin matched in the shipped window: "12a" is refused with
// the dialog's message and left as typed; "1,234", grouped as the message writes its range, sets
// the count.
TEST_F(ShellIntegration, TheTallyglassMatchInTheShippedWindowTakesAGroupedCountAndRefusesAStrayLetter) {
  ASSERT_TRUE(dirs_past_onboarding());
  auto service = start_simulated_service(SCRIVANTA_SIM_KEYBOARD_HOST, {});
  ASSERT_TRUE(service);
  ASSERT_TRUE(service_client(*service)) << file_text(home.root() / "host.err");
  const std::string count = "document.querySelector('[data-testid=\"tally-count\"]')";
  const std::string state = "document.querySelector('[data-testid=\"tally-state\"]')";
  const std::string dialog = "document.querySelector('[data-testid=\"tally-match-dialog\"]')";
  const std::string field = dialog + ".querySelector('input')";
  const std::string message = "Enter a whole number (0\u201399,999,999).";
  auto results = run_plan(
      json::Value::array({
          json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
          json::Value::object({{"script", kNotePageErrors}}),
          // 2: the keyboard's overview once the count is read; the dialog opened.
          json::Value::object({{"script", open_match_of(count, state, dialog)}}),
          json::Value::object({{"script", focus_field(field)}}),
          type_into_window("12a"),
          key_into_dialog("Scrivanta Plexo", "Return"),
          field_said(field, message),
          json::Value::object({{"script", focus_field(field)}}),
          type_into_window("1,234"),
          key_into_dialog("Scrivanta Plexo", "Return"),
          json::Value::object({{"script", poll_until("!" + dialog,
                                                     "JSON.stringify({dialog: Boolean(" + dialog + "), count: " +
                                                         count + ".textContent, errors: window.__errors})",
                                                     10)}}),
      }),
      {}, PLEXO_UI_BINARY);
  ASSERT_EQ(results.size(), 11u) << file_text(home.root() / "svc.err");
  EXPECT_EQ(json::to_text(results[1]), "{\"value\":true}");
  ASSERT_EQ(json::to_text(results[2]), "{\"value\":true}") << file_text(home.root() / "svc.err");
  EXPECT_EQ(json::to_text(results[3]), "{\"value\":true}");
  EXPECT_EQ(json::to_text(results[7]), "{\"value\":true}");
  for (std::size_t step : {4u, 5u, 8u, 9u})
    EXPECT_EQ(json::to_text(results[step]["value"]["status"]), "0") << step << json::to_text(results[step]);
  EXPECT_EQ(json::to_text(answer_of(results[6])),
            json::to_text(json::Value::object({{"invalid", "true"}, {"said", true}, {"value", "12a"}})))
      << json::to_text(results[6]);
  EXPECT_EQ(
      json::to_text(answer_of(results[10])),
      json::to_text(json::Value::object({{"count", "1,234"}, {"dialog", false}, {"errors", json::Value::array({})}})))
      << json::to_text(results[10]);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0) << file_text(home.root() / "host.err");
}
#endif

#ifdef SCRIVANTA_SIM_KEYBOARD_HOST
// A simulated Korrin's custom backlight colour in the shipped window: "12a" typed into its R entry
// stays as typed, marked invalid, with the entry's message (the colour keeps the red that read last,
// 12), and the page notes no error.
TEST_F(ShellIntegration, TheCustomBacklightColoursRedInTheShippedWindowKeepsAStrayLetterAndSaysSo) {
  ASSERT_TRUE(dirs_past_onboarding());
  auto service = start_simulated_service(SCRIVANTA_SIM_KEYBOARD_HOST, {});
  ASSERT_TRUE(service);
  ASSERT_TRUE(service_client(*service)) << file_text(home.root() / "host.err");
  const std::string named =
      "(text => Array.from(document.querySelectorAll('button')).find(b => b.textContent === text))";
  const std::string popover = "document.querySelector('[data-testid=\"custom-color-popover\"]')";
  const std::string red = popover + ".querySelector('input[aria-label=\"R\"]')";
  const std::string message = "Enter a number from 0 to 255.";
  const std::string said = "document.body.innerText.includes(" + js_text(message) + ")";
  auto results = run_plan(
      json::Value::array({
          json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
          json::Value::object({{"script", kNotePageErrors}}),
          // 2: the keyboard's overview, the custom colour opened in its RGB entry; its red then.
          json::Value::object(
              {{"script", on_keyboard_overview("const custom = " + named +
                                               "('Custom\u2026'); if (custom && !custom.getAttribute('aria-disabled') "
                                               "&& !" +
                                               popover + ") custom.click(); const rgb = " + popover + " && " + named +
                                               "('rgb'); if (rgb && !" + red + ") rgb.click(); if (" + popover +
                                               " && " + red + ") return setTimeout(() => done(" + red +
                                               ".value), 500); if (Date.now() > until) return done(null);")}}),
          json::Value::object({{"script", focus_field(red)}}),
          type_into_window("12a"),
          json::Value::object({{"script", poll_until(red + ".value === '12a' && " + said,
                                                     "JSON.stringify({value: " + red + ".value, invalid: " + red +
                                                         ".getAttribute('aria-invalid'), said: " + said + "})",
                                                     10)}}),
          // 6: what the page noted.
          json::Value::object({{"script", "done(JSON.stringify({errors: window.__errors}))"}}),
      }),
      {}, PLEXO_UI_BINARY);
  ASSERT_EQ(results.size(), 7u) << file_text(home.root() / "svc.err");
  ASSERT_TRUE(results[2]["value"].is_string()) << json::to_text(results[2]) << file_text(home.root() / "svc.err");
  EXPECT_EQ(json::to_text(results[3]), "{\"value\":true}");
  EXPECT_EQ(json::to_text(results[4]["value"]["status"]), "0") << json::to_text(results[4]);
  EXPECT_EQ(json::to_text(answer_of(results[5])),
            json::to_text(json::Value::object({{"invalid", "true"}, {"said", true}, {"value", "12a"}})))
      << json::to_text(results[5]);
  auto rest = answer_of(results[6]);
  EXPECT_EQ(json::to_text(rest["errors"]), "[]") << json::to_text(results[6]);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0) << file_text(home.root() / "host.err");
}
#endif

#ifdef SCRIVANTA_SIM_DRAFTING_HOST
// A simulated drafting device's battery sleep timeout in the shipped window, where WebKitGTK kept a
// stray letter in a number field and handed over an empty value: "20m" and "1O" typed and the field
// left, each stays as typed and the field says its text is no number; the page opened again shows
// the timeout the device had, and no page error was noted.
TEST_F(ShellIntegration, TheDrafterSleepTimeoutInTheShippedWindowKeepsItsValueForAStrayLetter) {
  ASSERT_TRUE(dirs_past_onboarding());
  auto service = start_drafting_service({"--drafts=1", "--power-policy"});
  ASSERT_TRUE(service);
  auto client = service_client(*service);
  ASSERT_TRUE(client) << file_text(home.root() / "host.err");
  const std::string device = listed_device_of(*client, "sarnetor");
  ASSERT_FALSE(device.empty()) << file_text(home.root() / "svc.err");
  const std::string battery =
      "document.querySelector('input[aria-description=\"Sleep timeout on battery, in minutes\"]')";
  const std::string page = "('#/device-live/' + encodeURIComponent(" + js_text(device) + "))";
  // The device's page with the timeout read and on, held a moment for the page's own first focus;
  // its value then.
  const std::string open_page =
      "const until = Date.now() + 60000; (function poll() { if (location.hash !== " + page +
      ") location.hash = " + page + "; const f = " + battery + "; const ready = location.hash === " + page +
      " && f && f.value !== '' && !f.readOnly && !f.getAttribute('aria-disabled'); if (ready) return setTimeout(() "
      "=> done(JSON.stringify({value: " +
      battery +
      ".value, errors: window.__errors || null})), 1500); if (Date.now() > "
      "until) return done('not ready: ' + location.hash + ' ' + (f ? JSON.stringify({value: f.value, readOnly: "
      "f.readOnly, off: f.getAttribute('aria-disabled'), reason: (document.getElementById(f.getAttribute("
      "'aria-describedby') || '') || {}).textContent || null}) : document.body.innerText.slice(0, 2000))); "
      "setTimeout(poll, 100); })();";
  const std::string message = "Enter the timeout in minutes, as a number (1\u2013120).";
  // The field once its typed text has arrived and the focus has left it: its text, whether it is
  // marked invalid, and whether the page says what is wrong.
  auto left_with = [&](const std::string& typed) {
    const std::string said = "document.body.innerText.includes(" + js_text(message) + ")";
    return json::Value::object(
        {{"script", poll_until(battery + ".value === " + js_text(typed) + " && document.activeElement !== " + battery +
                                   " && " + said,
                               "JSON.stringify({value: " + battery + ".value, invalid: " + battery +
                                   ".getAttribute('aria-invalid'), said: " + said + "})",
                               10)}});
  };
  const json::Value plan = json::Value::array({
      json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
      // 1: the frame routed (with only this device it lands on its page).
      json::Value::object({{"script", poll_until("location.hash !== '' && location.hash !== '#/'", "location.hash")}}),
      json::Value::object({{"script", kNotePageErrors}}),
      json::Value::object({{"script", open_page}}),
      // 4-7: "20m" typed and the field left; 8-11: "1O".
      json::Value::object({{"script", focus_field(battery)}}),
      type_into_window("20m"),
      key_into_dialog("Scrivanta Plexo", "Tab"),
      left_with("20m"),
      json::Value::object({{"script", focus_field(battery)}}),
      type_into_window("1O"),
      key_into_dialog("Scrivanta Plexo", "Tab"),
      left_with("1O"),
      // 12: the page opened again reads the timeout from the device.
      json::Value::object({{"script", "location.hash = '#/home'; setTimeout(() => done(true), 500);"}}),
      json::Value::object({{"script", open_page}}),
  });
  auto results = run_plan(plan, {}, PLEXO_UI_BINARY);
  ASSERT_EQ(results.size(), plan.as_array()->size()) << file_text(home.root() / "svc.err");
  ASSERT_TRUE(results[3]["value"].is_string()) << json::to_text(results[3]);
  auto before = json::parse(*results[3]["value"].as_string());
  ASSERT_TRUE(before && (*before)["value"].is_string()) << *results[3]["value"].as_string();
  const std::string minutes = *(*before)["value"].as_string();
  EXPECT_NE(minutes, "20");
  EXPECT_NE(minutes, "1");
  for (std::size_t step : {4u, 8u, 12u}) EXPECT_EQ(json::to_text(results[step]), "{\"value\":true}") << step;
  for (std::size_t step : {5u, 6u, 9u, 10u})
    EXPECT_EQ(json::to_text(results[step]["value"]["status"]), "0") << step << json::to_text(results[step]);
  auto said = [](const std::string& value) {
    return json::to_text(json::Value::object({{"invalid", "true"}, {"said", true}, {"value", value}}));
  };
  EXPECT_EQ(json::to_text(answer_of(results[7])), said("20m")) << json::to_text(results[7]);
  EXPECT_EQ(json::to_text(answer_of(results[11])), said("1O")) << json::to_text(results[11]);
  EXPECT_EQ(json::to_text(answer_of(results[13])),
            json::to_text(json::Value::object({{"errors", json::Value::array({})}, {"value", minutes}})))
      << json::to_text(results[13]);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0) << file_text(home.root() / "host.err");
}
#endif

// The focus page with Quick Sprint's effects open, until its timer field (`timer`) shows.
std::string open_sprint_timer(const std::string& timer) {
  return "location.hash = '#/focus'; const until = Date.now() + 30000; (function poll() "
         "{ const e = document.querySelector('button[aria-label=\"Edit effects for Quick Sprint\"]'); if (e && !" +
         timer + ") e.click(); if (" + timer + " || Date.now() > until) return done(Boolean(" + timer +
         ")); setTimeout(poll, 100); })();";
}

#ifdef SCRIVANTA_SIM_DRAFTING_HOST
// Home and End in the shipped window's number fields move the caret and leave the text, as
// WebKitGTK's own number inputs do, and Tab after Home keeps what is held: the focus profile's
// timer, a drafting device's battery sleep timeout, and a macro's wait (saved as 250 ms first, its
// Save then off for want of a change).
TEST_F(ShellIntegration, HomeAndEndInTheShippedWindowsNumberFieldsMoveTheCaretAndKeepWhatIsHeld) {
  ASSERT_TRUE(dirs_past_onboarding());
  const std::string timer = "document.querySelector('input[aria-label=\"Timer minutes for Quick Sprint\"]')";
  const std::string battery =
      "document.querySelector('input[aria-description=\"Sleep timeout on battery, in minutes\"]')";
  const std::string wait = "document.querySelector('input[aria-label=\"Wait\"]')";
  const std::string save =
      "Array.from(document.querySelector('[data-testid=\"macro-panel\"]').querySelectorAll('button')).find(b => "
      "b.textContent === 'Save')";
  struct Row {
    std::string name;
    bool drafting;
    std::string field;
    // The page open on the field, its stored value shown; answers whether it is.
    std::function<std::string(testing::RpcClient&)> open;
    // What the profile, the device or the macro holds.
    std::function<std::string(testing::RpcClient&, const std::string& page_answer)> held;
  };
  const std::vector<Row> rows = {
      {"the focus timer", false, timer, [&](testing::RpcClient&) { return open_sprint_timer(timer); },
       [](testing::RpcClient& client, const std::string&) {
         auto listed = client.call("focus.list", "{}")["result"]["profiles"];
         if (listed.as_array())
           for (const auto& p : *listed.as_array())
             if (p["name"].as_string() && *p["name"].as_string() == "Quick Sprint") return json::to_text(p["effects"]);
         return std::string();
       }},
      {"the battery sleep timeout", true, battery,
       [&](testing::RpcClient& client) {
         const std::string page =
             "'#/device-live/' + encodeURIComponent(" + js_text(listed_device_of(client, "sarnetor")) + ")";
         return "location.hash = " + page + "; " +
                poll_until(battery + ".value !== '' && !" + battery + ".readOnly", "Boolean(" + battery + ")");
       },
       [](testing::RpcClient& client, const std::string&) {
         const std::string device = listed_device_of(client, "sarnetor");
         return json::to_text(client.call(
             "device.config.get", json::to_text(json::Value::object(
                                      {{"device_id", device}})))["result"]["config"]["timeout_disconnected_min"]);
       }},
      {"the macro's wait", false, wait,
       [&](testing::RpcClient&) {
         return "location.hash = '#/macros'; const until = Date.now() + 30000; (function poll() { const add = "
                "Array.from(document.querySelectorAll('button')).find(b => b.textContent === 'Add example macros'); "
                "if (add) add.click(); const m = Array.from(document.querySelectorAll('li button')).find(b => "
                "b.textContent.startsWith('example-ellipsis')); const panel = "
                "document.querySelector('[data-testid=\"macro-panel\"]'); if (m && !panel) m.click(); const s = "
                "document.querySelector('select[aria-label=\"Step 1 type\"]'); if (s && s.value !== 'wait') { "
                "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, 'wait'); "
                "s.dispatchEvent(new Event('change', {bubbles: true})); } const w = " +
                wait +
                "; if (w && w.value !== '250') { Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "
                "'value').set.call(w, '250'); w.dispatchEvent(new Event('input', {bubbles: true})); } const b = w && "
                "w.value === '250' && " +
                save +
                "; if (b && b.getAttribute('aria-disabled') !== 'true') b.click(); if ((b && "
                "b.getAttribute('aria-disabled') === 'true') || Date.now() > until) return done(Boolean(b)); "
                "setTimeout(poll, 100); })();";
       },
       // The macro's Save, read by the page's last step.
       [](testing::RpcClient&, const std::string& page_answer) { return page_answer; }},
  };
  const std::string saved_state = "(" + save + ".getAttribute('aria-disabled') + ' ' + (document.getElementById(" +
                                  save + ".getAttribute('aria-describedby')) || {}).textContent)";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto service = row.drafting ? start_drafting_service({"--drafts=1", "--power-policy"}) : start_service(true);
    ASSERT_TRUE(service);
    auto client = service_client(*service);
    ASSERT_TRUE(client) << file_text(home.root() / "host.err");
    const std::string& f = row.field;
    const std::string caret =
        "done(JSON.stringify({value: " + f + ".value, from: " + f + ".selectionStart, to: " + f + ".selectionEnd}))";
    const std::string state = row.name == "the macro's wait" ? saved_state : "null";
    const json::Value plan = json::Value::array({
        json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
        json::Value::object(
            {{"script", poll_until("location.hash !== '' && location.hash !== '#/'", "location.hash")}}),
        json::Value::object({{"script", kNotePageErrors}}),
        // 3-4: the field open and focused, its caret in its text; what is held then.
        json::Value::object({{"script", row.open(*client)}}),
        json::Value::object({{"script", f + ".focus(); " + f + ".setSelectionRange(1, 1); done(" + state + ")"}}),
        // 5-8: End, then Home.
        key_into_dialog("Scrivanta Plexo", "End"),
        json::Value::object({{"script", caret}}),
        key_into_dialog("Scrivanta Plexo", "Home"),
        json::Value::object({{"script", caret}}),
        // 9-10: Tab leaves the field; its text and what is held then.
        key_into_dialog("Scrivanta Plexo", "Tab"),
        json::Value::object({{"script", poll_until("document.activeElement !== " + f,
                                                   "JSON.stringify({value: " + f + ".value, held: " + state +
                                                       ", errors: window.__errors})",
                                                   10)}}),
    });
    const std::string held_before = row.held(*client, "");
    auto results = run_plan(plan, {}, PLEXO_UI_BINARY);
    ASSERT_EQ(results.size(), plan.as_array()->size()) << file_text(home.root() / "svc.err");
    EXPECT_EQ(json::to_text(results[3]), "{\"value\":true}") << file_text(home.root() / "svc.err");
    for (std::size_t step : {5u, 7u, 9u})
      EXPECT_EQ(json::to_text(results[step]["value"]["status"]), "0") << step << json::to_text(results[step]);
    auto end = answer_of(results[6]);
    ASSERT_TRUE(end["value"].as_string()) << json::to_text(results[6]);
    const std::string text = *end["value"].as_string();
    const int length = static_cast<int>(text.size());
    EXPECT_EQ(json::to_text(end),
              json::to_text(json::Value::object({{"from", length}, {"to", length}, {"value", text}})));
    EXPECT_EQ(json::to_text(answer_of(results[8])),
              json::to_text(json::Value::object({{"from", 0}, {"to", 0}, {"value", text}})));
    auto left = answer_of(results[10]);
    EXPECT_EQ(json::to_text(left["value"]), json::to_text(json::Value(text))) << json::to_text(results[10]);
    EXPECT_EQ(json::to_text(left["errors"]), "[]") << json::to_text(results[10]);
    const std::string page_held = json::to_text(results[4]["value"]);
    EXPECT_EQ(json::to_text(left["held"]), page_held);
    if (row.name == "the macro's wait") {
      EXPECT_EQ(page_held, "\"true Nothing has changed yet.\"");
    }
    EXPECT_EQ(row.held(*client, page_held), row.name == "the macro's wait" ? page_held : held_before);
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait().exit_code, 0) << file_text(home.root() / "host.err");
  }
}
#endif

// The focused control's name ("body" where the focus fell to the page), once `settle_ms` has passed.
std::string focused_name_after(int settle_ms) {
  return "setTimeout(() => { const a = document.activeElement; done(!a || a === document.body ? 'body' : "
         "(a.getAttribute('aria-label') || a.textContent.trim())); }, " +
         std::to_string(settle_ms) + ");";
}

// Signed in, in the shipped window, through the keyboard: after an item's Edit, an editor opened by
// "Add Work" or "Add Group" and closed (Cancel, or Add for a new work) gives the focus back to the
// control that opened it, not to the item's Edit pressed before.
TEST_F(SignedInShippedWindow, TheWorksEditorsGiveTheFocusBackToTheirOpenerAfterAnItemsEditInTheShippedWindow) {
  ASSERT_TRUE(dirs_past_onboarding());
  sign_in();
  if (HasFatalFailure()) return;
  for (const auto& [path, answer] : kAccountReads) {
    std::string answers = "[";
    for (int i = 0; i < 20; ++i) answers += std::string(i ? "," : "") + R"({"status":200,"json":)" + answer + "}";
    ASSERT_TRUE(stub->script("GET", path, answers + "]")) << path;
  }
  ASSERT_TRUE(stub->script(
      "POST", "/api/v2/users/me/publications",
      R"([{"status":200,"json":{"id":"w9","type":"book","title":"Dawn Pages","publication_group_id":null}}])"));
  const std::string form = "document.querySelector('form.publication-form')";
  // Focuses the button of that name (in the editor when `in_form`), and answers whether it has it.
  auto focus_button = [&](const std::string& name, bool in_form) {
    const std::string scope = in_form ? form : "document";
    return json::Value::object(
        {{"script", "const b = Array.from(" + scope +
                        ".querySelectorAll('button')).find(b => (b.getAttribute('aria-label') || "
                        "b.textContent.trim()) === " +
                        js_text(name) + "); b.focus(); done(document.activeElement === b);"}});
  };
  const json::Value enter = key_into_dialog("Scrivanta Plexo", "Return");
  const json::Value opened = json::Value::object({{"script", poll_until(form, "Boolean(" + form + ")", 20)}});
  const json::Value closed = json::Value::object({{"script", poll_until("!" + form, "!" + form, 20)}});
  json::Value plan = json::Value::array({
      json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
      json::Value::object({{"script", kLanded}}),
      json::Value::object({{"script", kNotePageErrors}}),
      open_page("#/account/profile", ".publication-row"),
  });
  struct Case {
    std::string opener, close;
  };
  const std::vector<Case> cases = {{"Add Work", "Cancel"}, {"Add Group", "Cancel"}, {"Add Work", "Add"}};
  std::vector<std::size_t> answers;
  for (const auto& c : cases) {
    for (const json::Value& step :
         {focus_button("Edit Night Letters", false), enter, opened, focus_button("Cancel", true), enter, closed,
          focus_button(c.opener, false), enter, opened})
      plan.push_back(step);
    if (c.close == "Add")
      plan.push_back(json::Value::object(
          {{"script", "const t = Array.from(" + form +
                          ".querySelectorAll('label')).find(l => l.textContent.startsWith('Publication Title'))"
                          ".querySelector('input'); Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "
                          "'value').set.call(t, 'Dawn Pages'); t.dispatchEvent(new Event('input', {bubbles: true})); "
                          "done(t.value);"}}));
    for (const json::Value& step : {focus_button(c.close, true), enter, closed}) plan.push_back(step);
    answers.push_back(plan.as_array()->size());
    plan.push_back(json::Value::object({{"script", focused_name_after(1500)}}));
  }
  plan.push_back(json::Value::object({{"script", "done(JSON.stringify(window.__errors))"}}));
  auto results = run_plan(plan, {}, PLEXO_UI_BINARY);
  ASSERT_EQ(results.size(), plan.as_array()->size()) << service->err();
  EXPECT_THAT(*results[1]["value"].as_string(), ::testing::MatchesRegex("#/(overview|home)")) << service->err();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].opener + " " + cases[i].close);
    // Every focus taken, every key sent, every editor opened and closed on its way.
    const std::size_t first = i == 0 ? 4 : answers[i - 1] + 1;
    for (std::size_t step = first; step < answers[i]; ++step) {
      const auto& r = results[step];
      EXPECT_FALSE(r["error"].is_string()) << step << json::to_text(r);
      if (r["value"].is_object()) {
        EXPECT_EQ(json::to_text(r["value"]["status"]), "0") << step << json::to_text(r);
      } else if (r["value"].is_bool()) {
        EXPECT_EQ(json::to_text(r), "{\"value\":true}") << step;
      }
    }
    EXPECT_EQ(json::to_text(results[answers[i]]), json::to_text(json::Value::object({{"value", cases[i].opener}})));
  }
  EXPECT_EQ(json::to_text(results.back()), "{\"value\":\"[]\"}");
  bool posted = false;
  for (const auto& e : testing::read_journal(*stub))
    posted = posted || (e.method == "POST" && e.path == "/api/v2/users/me/publications");
  EXPECT_TRUE(posted);
}

#ifdef SCRIVANTA_SIM_KEYBOARD_HOST
// A simulated Korrin's overview in the shipped window: with the custom backlight colour's picker
// open, the Match dialog opens over it, the picker under the dialog's backdrop (dimmed with the
// page), the dialog over both; a screenshot keeps the look.
TEST_F(ShellIntegration, TheMatchDialogDimsTheOpenColourPickerInTheShippedWindow) {
  ASSERT_TRUE(dirs_past_onboarding());
  auto service = start_simulated_service(SCRIVANTA_SIM_KEYBOARD_HOST, {});
  ASSERT_TRUE(service);
  ASSERT_TRUE(service_client(*service)) << file_text(home.root() / "host.err");
  const std::string results_dir = PLEXO_RESULTS_DIR;
  const std::string named =
      "(text => Array.from(document.querySelectorAll('button')).find(b => b.textContent === text))";
  const std::string popover = "document.querySelector('[data-testid=\"custom-color-popover\"]')";
  const std::string count = "document.querySelector('[data-testid=\"tally-count\"]')";
  const std::string dialog = "document.querySelector('[data-testid=\"tally-match-dialog\"]')";
  const std::string light = "document.querySelector('[role=\"switch\"][aria-label=\"Keyboard backlight\"]')";
  // What the pointer finds at the picker's corners and middle (where the dialog does not cover
  // them) and at the dialog's middle.
  const std::string layers =
      "(() => { const picker = " + popover + ", box = " + dialog +
      ", backdrop = box.closest('.modal-backdrop'); const p = picker.getBoundingClientRect(), d = "
      "box.getBoundingClientRect(); const top = (x, y) => { const at = document.elementFromPoint(x, y); return at "
      "=== backdrop ? 'backdrop' : box.contains(at) ? 'dialog' : picker.contains(at) ? 'picker' : String(at && "
      "at.className); }; const inDialog = (x, y) => x >= d.left && x <= d.right && y >= d.top && y <= d.bottom; "
      "return JSON.stringify({picker: [[p.left + 4, p.top + 4], [p.right - 4, p.bottom - 4], [(p.left + p.right) / "
      "2, (p.top + p.bottom) / 2]].filter(([x, y]) => !inDialog(x, y)).map(([x, y]) => top(x, y)), dialog: "
      "top((d.left + d.right) / 2, (d.top + d.bottom) / 2)}); })()";
  auto results = run_plan(
      json::Value::array({
          json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
          json::Value::object({{"script", kNotePageErrors}}),
          // 2: the keyboard's overview with the backlight on and its count read; the picker opened,
          // then the Match dialog.
          json::Value::object(
              {{"script",
                on_keyboard_overview("const custom = " + named + "('Custom\u2026'); if (" + light + " && !" + light +
                                     ".getAttribute('aria-disabled') && " + light +
                                     ".getAttribute('aria-checked') !== 'true' && !" + light + ".checked) " + light +
                                     ".click(); if (custom && !custom.getAttribute('aria-disabled') && !" + popover +
                                     ") custom.click(); if (" + popover + " && " + popover + ".dataset.placement && " +
                                     count + " && !" + count + ".getAttribute('aria-disabled') && !" + dialog + ") " +
                                     count + ".click(); if (" + dialog + ") return setTimeout(() => done(" + layers +
                                     "), 500); if (Date.now() > until) return done(null);")}}),
          json::Value::object({{"screenshot", results_dir + "/plexo-web-shipped-match-over-custom-color.png"}}),
      }),
      {}, PLEXO_UI_BINARY);
  ASSERT_EQ(results.size(), 4u) << file_text(home.root() / "svc.err");
  auto seen = answer_of(results[2]);
  ASSERT_TRUE(seen.is_object()) << json::to_text(results[2]) << file_text(home.root() / "svc.err");
  EXPECT_EQ(json::to_text(seen["dialog"]), "\"dialog\"") << json::to_text(results[2]);
  ASSERT_TRUE(seen["picker"].is_array()) << json::to_text(results[2]);
  EXPECT_FALSE(seen["picker"].as_array()->empty()) << json::to_text(results[2]);
  for (const auto& at : *seen["picker"].as_array())
    EXPECT_EQ(json::to_text(at), "\"backdrop\"") << json::to_text(results[2]);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0) << file_text(home.root() / "host.err");
}
#endif

#ifdef SCRIVANTA_SIM_KEYBOARD_HOST
// The shipped window in a locale the machine may not have (de_DE, fr_FR): it is made for the test
// (localedef into a folder LOCPATH names) and the application started with it, so that its engine
// writes and reads numbers as that locale does; the service runs with a simulated Korrin, the first
// run's pages passed.
class ShippedWindowInLocale : public ShellIntegration {
 protected:
  explicit ShippedWindowInLocale(std::string locale) : locale_(std::move(locale)) {}
  void SetUp() override {
    ShellIntegration::SetUp();
    if (HasFatalFailure()) return;
    const fs::path locales = home.root() / "locale";
    fs::create_directories(locales);
    const std::string name = locale_ + ".UTF-8";
    ChildProcess made("/usr/bin/localedef", {"-i", locale_, "-f", "UTF-8", (locales / name).string()},
                      {"PATH=/usr/bin:/bin"}, home.root() / "localedef.out", home.root() / "localedef.err");
    const auto done = made.wait(std::chrono::seconds(120));
    // 1 is a warning about the locale's source; the locale is written all the same.
    ASSERT_TRUE(done.exit_code == 0 || done.exit_code == 1) << file_text(home.root() / "localedef.err");
    ASSERT_TRUE(fs::exists(locales / name / "LC_NUMERIC")) << file_text(home.root() / "localedef.err");
    env.insert(env.end(), {"LOCPATH=" + locales.string(), "LANG=" + name, "LC_ALL=" + name});
    stop_driver();
    start_driver();
    ASSERT_GT(driver->pid(), 0);
    ASSERT_TRUE(dirs_past_onboarding());
    service = start_simulated_service(SCRIVANTA_SIM_KEYBOARD_HOST, {});
    ASSERT_TRUE(service);
    client = service_client(*service);
    ASSERT_TRUE(client) << file_text(home.root() / "host.err");
  }
  void TearDown() override {
    if (service) {
      service->signal(SIGTERM);
      EXPECT_EQ(service->wait().exit_code, 0) << file_text(home.root() / "host.err");
    }
    ShellIntegration::TearDown();
  }

  // The Quick Sprint focus profile's timer as the service lists it ("" while it is not listed).
  std::string sprint_timer() {
    auto listed = client->call("focus.list", "{}")["result"]["profiles"];
    if (listed.as_array())
      for (const auto& p : *listed.as_array())
        if (p["name"].as_string() && *p["name"].as_string() == "Quick Sprint")
          return json::to_text(p["effects"]["timer"]);
    return std::string();
  }

  std::unique_ptr<ChildProcess> service;
  std::unique_ptr<testing::RpcClient> client;

 private:
  std::string locale_;
};

class GermanShippedWindow : public ShippedWindowInLocale {
 protected:
  GermanShippedWindow() : ShippedWindowInLocale("de_DE") {}
};

class FrenchShippedWindow : public ShippedWindowInLocale {
 protected:
  FrenchShippedWindow() : ShippedWindowInLocale("fr_FR") {}
};

// A simulated Korrin's Tallyglass count matched, and the focus timer set, in the shipped window in
// German: "1,5" (one and a half) is refused, "2.345" sets 2.345; the dialog then opens with that
// count selected, so "1300" typed replaces it and sets 1.300. Its field is a spin button from 0 to
// 99999999 in the engine's accessibility tree, and Up steps it. The timer is a spin button from 0
// that Up steps, and "2,5" typed saves two minutes.
TEST_F(GermanShippedWindow, TheMatchAndTheTimerReadAndWriteGermanNumbersAndAreSpinButtonsThatTheKeysStep) {
  const std::string count = "document.querySelector('[data-testid=\"tally-count\"]')";
  const std::string state = "document.querySelector('[data-testid=\"tally-state\"]')";
  const std::string dialog_css = "[data-testid=\"tally-match-dialog\"]";
  const std::string dialog = "document.querySelector('" + dialog_css + "')";
  const std::string field_css = dialog_css + " input";
  const std::string field = "document.querySelector('" + field_css + "')";
  const std::string timer_css = "input[aria-label=\"Timer minutes for Quick Sprint\"]";
  const std::string timer = "document.querySelector('" + timer_css + "')";
  const std::string message = "Enter a whole number (0\u201399,999,999).";
  // What a number field tells: its range and value.
  auto told = [](const std::string& f) {
    return "JSON.stringify({value: " + f + ".value, min: " + f + ".getAttribute('aria-valuemin'), max: " + f +
           ".getAttribute('aria-valuemax'), now: " + f + ".getAttribute('aria-valuenow')})";
  };
  const std::string open_match = open_match_of(count, state, dialog);
  const std::string count_after = poll_until(
      "!" + dialog, "JSON.stringify({dialog: Boolean(" + dialog + "), count: " + count + ".textContent})", 10);
  json::Value plan = json::Value::array({
      json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
      json::Value::object({{"script", kNotePageErrors}}),
      // 2-6: the dialog open, "1,5" refused; 7-10: "2.345" sets the count.
      json::Value::object({{"script", open_match}}),
      json::Value::object({{"script", focus_field(field)}}),
      type_into_window("1,5"),
      key_into_dialog("Scrivanta Plexo", "Return"),
      field_said(field, message),
      json::Value::object({{"script", focus_field(field)}}),
      type_into_window("2.345"),
      key_into_dialog("Scrivanta Plexo", "Return"),
      json::Value::object({{"script", count_after}}),
      // 11-15: open again, with the count selected in its focused field: "1300" typed and Return.
      json::Value::object({{"script", open_match}}),
      json::Value::object({{"script",
                            "setTimeout(() => done(JSON.stringify({language: navigator.language, written: "
                            "(1234567.5).toLocaleString(), focused: document.activeElement === " +
                                field + ", value: " + field + ".value, from: " + field +
                                ".selectionStart, to: " + field + ".selectionEnd})), 300);"}}),
      type_into_window("1300"),
      key_into_dialog("Scrivanta Plexo", "Return"),
      json::Value::object({{"script", count_after}}),
      // 16-20: open again, its role and range; Up steps the count.
      json::Value::object({{"script", open_match}}),
      json::Value::object({{"role", field_css}}),
      json::Value::object({{"script", "done(" + told(field) + ")"}}),
      key_into_dialog("Scrivanta Plexo", "Up"),
      json::Value::object({{"script", poll_until(field + ".value !== '1300'", told(field), 10)}}),
      // 21-25: the focus timer, its role and range; Up steps it.
      json::Value::object({{"script", open_sprint_timer(timer)}}),
      json::Value::object({{"role", timer_css}}),
      json::Value::object(
          {{"script", "window.__timer = " + timer + ".value; " + timer + ".focus(); done(" + told(timer) + ")"}}),
      key_into_dialog("Scrivanta Plexo", "Up"),
      json::Value::object({{"script", poll_until(timer + ".value !== window.__timer", told(timer), 10)}}),
  });
  append_typed_and_left(plan, timer, "2,5", "2");  // 26-29
  auto results = run_plan(plan, {}, PLEXO_UI_BINARY);
  ASSERT_EQ(results.size(), plan.as_array()->size()) << file_text(home.root() / "svc.err");
  for (std::size_t step : {1u, 2u, 3u, 7u, 11u, 16u, 21u, 26u})
    EXPECT_EQ(json::to_text(results[step]), "{\"value\":true}") << step;
  for (std::size_t step : {4u, 5u, 8u, 9u, 13u, 14u, 19u, 24u, 27u, 28u})
    EXPECT_EQ(json::to_text(results[step]["value"]["status"]), "0") << step << json::to_text(results[step]);
  EXPECT_EQ(json::to_text(answer_of(results[6])),
            json::to_text(json::Value::object({{"invalid", "true"}, {"said", true}, {"value", "1,5"}})))
      << json::to_text(results[6]);
  EXPECT_EQ(json::to_text(answer_of(results[10])),
            json::to_text(json::Value::object({{"count", "2.345"}, {"dialog", false}})))
      << json::to_text(results[10]);
  EXPECT_EQ(json::to_text(answer_of(results[12])), json::to_text(json::Value::object({{"focused", true},
                                                                                      {"from", 0},
                                                                                      {"language", "de-DE"},
                                                                                      {"to", 4},
                                                                                      {"value", "2345"},
                                                                                      {"written", "1.234.567,5"}})))
      << json::to_text(results[12]);
  EXPECT_EQ(json::to_text(answer_of(results[15])),
            json::to_text(json::Value::object({{"count", "1.300"}, {"dialog", false}})))
      << json::to_text(results[15]);
  EXPECT_EQ(json::to_text(results[17]), "{\"value\":\"spinbutton\"}");
  EXPECT_EQ(json::to_text(answer_of(results[18])),
            json::to_text(json::Value::object({{"max", "99999999"}, {"min", "0"}, {"now", "1300"}, {"value", "1300"}})))
      << json::to_text(results[18]);
  EXPECT_EQ(json::to_text(answer_of(results[20])),
            json::to_text(json::Value::object({{"max", "99999999"}, {"min", "0"}, {"now", "1301"}, {"value", "1301"}})))
      << json::to_text(results[20]);
  EXPECT_EQ(json::to_text(results[22]), "{\"value\":\"spinbutton\"}");
  auto before = answer_of(results[23]);
  auto after = answer_of(results[25]);
  ASSERT_TRUE(before["value"].as_string()) << json::to_text(results[23]);
  const std::string stepped = std::to_string(std::stoi(*before["value"].as_string()) + 1);
  EXPECT_EQ(json::to_text(before), json::to_text(json::Value::object({{"max", json::Value()},
                                                                      {"min", "0"},
                                                                      {"now", *before["value"].as_string()},
                                                                      {"value", *before["value"].as_string()}})));
  EXPECT_EQ(
      json::to_text(after),
      json::to_text(json::Value::object({{"max", json::Value()}, {"min", "0"}, {"now", stepped}, {"value", stepped}})))
      << json::to_text(results[25]);
  EXPECT_EQ(json::to_text(answer_of(results[29])),
            json::to_text(json::Value::object({{"errors", json::Value::array({})}, {"value", "2"}})))
      << json::to_text(results[29]);
  EXPECT_TRUE(
      testing::eventually([&] { return sprint_timer() == "{\"duration_secs\":120}"; }, std::chrono::seconds(10)))
      << sprint_timer();
}

// The timer card's Work minutes in the shipped window in German: a spin button from 1 to 999 in the
// engine's accessibility tree, standing for the keyboard's minutes, that Up steps. A stray letter
// typed is kept, the field marked and described by the message, the keyboard's minutes what it
// stands for, and nothing is sent; "45" typed then saves 45 minutes on the keyboard.
TEST_F(GermanShippedWindow, TheTimersMinutesAreASpinButtonThatUpStepsAndAStrayLetterSendsNothing) {
  const std::string keyboard = listed_device_of(*client, "korrin");
  ASSERT_FALSE(keyboard.empty()) << file_text(home.root() / "svc.err");
  auto work_minutes = [&] {
    auto state = (*client).call("device.timer", json::to_text(json::Value::object({{"device_id", keyboard}})));
    return json::to_text(state["result"]["state"]["work_minutes"]);
  };
  const std::string stored = work_minutes();
  const std::string editor = "document.querySelector('[data-testid=\"timer-mode-editor\"]')";
  // The interval's first field is its Work minutes.
  const std::string field_css = "[data-testid=\"timer-mode-editor\"] input";
  const std::string field = "document.querySelector('" + field_css + "')";
  const std::string note = "document.querySelector('[data-testid=\"timer-save-note\"]')";
  const std::string save = "Array.from(" + editor + ".querySelectorAll('button')).find(b => b.textContent === 'Save')";
  const std::string message = "Enter whole minutes (1\u2013999).";
  // What the field tells: its text, range and value, the value's text, and what describes it.
  const std::string told =
      "JSON.stringify({value: " + field + ".value, min: " + field + ".getAttribute('aria-valuemin'), max: " + field +
      ".getAttribute('aria-valuemax'), now: " + field + ".getAttribute('aria-valuenow'), text: " + field +
      ".getAttribute('aria-valuetext'), described: Boolean(" + note + ") && " + field +
      ".getAttribute('aria-describedby') === " + note + ".id})";
  // Save pressed once the field shows what was typed.
  auto saved_once_shown = [&](const std::string& typed) {
    return poll_until(field + ".value === " + js_text(typed),
                      "(" + field + ".value === " + js_text(typed) + " && " + save + ".click(), " + field + ".value)",
                      10);
  };
  const json::Value plan = json::Value::array({
      json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
      json::Value::object({{"script", kNotePageErrors}}),
      // 2-6: the Interval editor open; the field's role, range and value; Up steps it.
      json::Value::object(
          {{"script",
            on_keyboard_overview(
                "const card = document.querySelector('[data-testid=\"timer-card\"]'); const mode = card && "
                "card.querySelector('[data-testid=\"timer-mode\"]'); const link = card && "
                "Array.from(card.querySelectorAll('button')).find(b => b.textContent === 'Mode'); if (mode && "
                "mode.textContent !== '\u2014' && link && !" +
                editor + ") link.click(); const interval = " + editor + " && " + editor +
                ".querySelector('[role=\"radio\"]'); if (interval && interval.getAttribute('aria-checked') !== "
                "'true') interval.click(); if ((" +
                field + " && " + field + ".value !== '') || Date.now() > until) return done(Boolean(" + field +
                "));")}}),
      json::Value::object({{"role", field_css}}),
      json::Value::object({{"script", focus_field(field)}}),
      key_into_dialog("Scrivanta Plexo", "Up"),
      json::Value::object({{"script", poll_until(field + ".value !== " + js_text(stored), told, 10)}}),
      // 7-10: a stray letter typed and saved.
      json::Value::object({{"script", focus_field(field)}}),
      type_into_window("25x"),
      json::Value::object({{"script", saved_once_shown("25x")}}),
      field_said(field, message),
      json::Value::object({{"script", "done(" + told + ")"}}),
      // 12-15: "45" typed and saved.
      json::Value::object({{"script", focus_field(field)}}),
      type_into_window("45"),
      json::Value::object({{"script", saved_once_shown("45")}}),
      json::Value::object(
          {{"script", poll_until(note + " && " + note + ".textContent === 'Saved to the device.'",
                                 "JSON.stringify({note: " + note + " && " + note + ".textContent, invalid: " + field +
                                     ".getAttribute('aria-invalid'), errors: window.__errors})",
                                 10)}}),
  });
  auto results = run_plan(plan, {}, PLEXO_UI_BINARY);
  ASSERT_EQ(results.size(), plan.as_array()->size()) << file_text(home.root() / "svc.err");
  for (std::size_t step : {1u, 2u, 4u, 7u, 12u}) EXPECT_EQ(json::to_text(results[step]), "{\"value\":true}") << step;
  for (std::size_t step : {5u, 8u, 13u})
    EXPECT_EQ(json::to_text(results[step]["value"]["status"]), "0") << step << json::to_text(results[step]);
  EXPECT_EQ(json::to_text(results[3]), "{\"value\":\"spinbutton\"}");
  ASSERT_NE(stored, "null");
  const std::string up = std::to_string(std::stoi(stored) + 1);
  EXPECT_EQ(
      json::to_text(answer_of(results[6])),
      json::to_text(json::Value::object(
          {{"described", false}, {"max", "999"}, {"min", "1"}, {"now", up}, {"text", json::Value()}, {"value", up}})))
      << json::to_text(results[6]);
  EXPECT_EQ(json::to_text(results[9]), "{\"value\":\"25x\"}");
  EXPECT_EQ(json::to_text(answer_of(results[10])),
            json::to_text(json::Value::object({{"invalid", "true"}, {"said", true}, {"value", "25x"}})))
      << json::to_text(results[10]);
  EXPECT_EQ(
      json::to_text(answer_of(results[11])),
      json::to_text(json::Value::object(
          {{"described", true}, {"max", "999"}, {"min", "1"}, {"now", stored}, {"text", "25x"}, {"value", "25x"}})))
      << json::to_text(results[11]);
  EXPECT_EQ(json::to_text(results[14]), "{\"value\":\"45\"}");
  EXPECT_EQ(json::to_text(answer_of(results[15])),
            json::to_text(json::Value::object(
                {{"errors", json::Value::array({})}, {"invalid", json::Value()}, {"note", "Saved to the device."}})))
      << json::to_text(results[15]);
  EXPECT_EQ(work_minutes(), "45");
}
// The Match and the focus timer in the shipped window in French, whose group mark is a no-break
// space: "1 234" typed with U+00A0, and "1 238" with U+202F, set those counts, written back in
// French; "1,238" (a decimal there) is refused by the Match, which takes whole numbers; and the
// timer typed "2,5" saves two minutes.
TEST_F(FrenchShippedWindow, TheMatchAndTheTimerReadFrenchNumbersWithEitherNoBreakSpace) {
  const std::string count = "document.querySelector('[data-testid=\"tally-count\"]')";
  const std::string state = "document.querySelector('[data-testid=\"tally-state\"]')";
  const std::string dialog = "document.querySelector('[data-testid=\"tally-match-dialog\"]')";
  const std::string field = "document.querySelector('[data-testid=\"tally-match-dialog\"] input')";
  const std::string timer = "document.querySelector('input[aria-label=\"Timer minutes for Quick Sprint\"]')";
  const std::string open_match = open_match_of(count, state, dialog);
  const std::string count_after =
      poll_until("!" + dialog,
                 "JSON.stringify({dialog: Boolean(" + dialog + "), count: " + count + ".textContent, written: Number(" +
                     count + ".textContent.replace(/\\D/g, '')).toLocaleString()})",
                 10);
  json::Value plan = json::Value::array({
      json::Value::object({{"navigate", "plexo://localhost/index.html"}}),
      json::Value::object({{"script", kNotePageErrors}}),
      // 2-6: the dialog open, "1,238" refused.
      json::Value::object({{"script", open_match}}),
      json::Value::object({{"script", focus_field(field)}}),
      type_into_window("1,238"),
      key_into_dialog("Scrivanta Plexo", "Return"),
      field_said(field, "Enter a whole number (0\u201399,999,999)."),
      // 7-10: "1 234" with U+00A0 sets the count; 11-15: open again, "1 238" with U+202F.
      json::Value::object({{"script", focus_field(field)}}),
      type_into_window("1\u00a0234"),
      key_into_dialog("Scrivanta Plexo", "Return"),
      json::Value::object({{"script", count_after}}),
      json::Value::object({{"script", open_match}}),
      json::Value::object({{"script", focus_field(field)}}),
      type_into_window("1\u202f238"),
      key_into_dialog("Scrivanta Plexo", "Return"),
      json::Value::object({{"script", count_after}}),
      // 16-21: the page's language; the focus timer typed "2,5" and left.
      json::Value::object({{"script",
                            "done(JSON.stringify({language: navigator.language, written: "
                            "(1234567.5).toLocaleString()}))"}}),
      json::Value::object({{"script", open_sprint_timer(timer)}}),
  });
  append_typed_and_left(plan, timer, "2,5", "2");  // 18-21
  auto results = run_plan(plan, {}, PLEXO_UI_BINARY);
  ASSERT_EQ(results.size(), plan.as_array()->size()) << file_text(home.root() / "svc.err");
  for (std::size_t step : {1u, 2u, 3u, 7u, 11u, 12u, 17u, 18u})
    EXPECT_EQ(json::to_text(results[step]), "{\"value\":true}") << step;
  for (std::size_t step : {4u, 5u, 8u, 9u, 13u, 14u, 19u, 20u})
    EXPECT_EQ(json::to_text(results[step]["value"]["status"]), "0") << step << json::to_text(results[step]);
  EXPECT_EQ(json::to_text(answer_of(results[6])),
            json::to_text(json::Value::object({{"invalid", "true"}, {"said", true}, {"value", "1,238"}})))
      << json::to_text(results[6]);
  // French groups with a narrow no-break space.
  EXPECT_EQ(json::to_text(answer_of(results[16])),
            json::to_text(json::Value::object({{"language", "fr-FR"}, {"written", "1\u202f234\u202f567,5"}})))
      << json::to_text(results[16]);
  EXPECT_EQ(json::to_text(answer_of(results[10])),
            json::to_text(json::Value::object({{"count", "1\u202f234"}, {"dialog", false}, {"written", "1\u202f234"}})))
      << json::to_text(results[10]);
  EXPECT_EQ(json::to_text(answer_of(results[15])),
            json::to_text(json::Value::object({{"count", "1\u202f238"}, {"dialog", false}, {"written", "1\u202f238"}})))
      << json::to_text(results[15]);
  EXPECT_EQ(json::to_text(answer_of(results[21])),
            json::to_text(json::Value::object({{"errors", json::Value::array({})}, {"value", "2"}})))
      << json::to_text(results[21]);
  EXPECT_TRUE(
      testing::eventually([&] { return sprint_timer() == "{\"duration_secs\":120}"; }, std::chrono::seconds(10)))
      << sprint_timer();
}
#endif

}  // namespace
}  // namespace scrivanta::plexo_ui
