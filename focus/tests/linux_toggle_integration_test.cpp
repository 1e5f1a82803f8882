// The desktop do-not-disturb toggle against python3-dbusmock's notification server on a private
// session bus: what the server receives on each desktop, what the user is told, how a refusing,
// misshapen or silent server and a missing bus leave the toggle, and that tasks never wait on the
// bus from a worker thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "scrivanta/focus/linux_toggle.hpp"
#include "scrivanta/focus/os_toggle.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/dbusmock.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/focus_fakes.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/testing/notification_server_mock.hpp"

namespace scrivanta::focus {
namespace {

using platform::LogLevel;
using testing::NotificationServerMock;
using testing::NotificationServerSetup;
using testing::ScopedEnv;
using Strings = std::vector<std::string>;

// The one recorded form of an Inhibit call: application name, reason, and an empty hints map.
// Tests compare it whole, so a changed word or an added hint fails them.
constexpr const char* kInhibitArguments = R"("Scrivanta Plexo" "Focus session active" {})";
// Shared start of the display text of a Backend error from the bus. Tests append the method name
// and then the bus error, as in this prefix followed by "Inhibit: ".
constexpr const char* kBackendPrefix = "OS Focus toggle backend failed: dbus call failed: ";

// The session as the toggle sees it: the desktop variables of one case (the host's own are never
// read) and the session bus of the test's notification server.
class DesktopSession {
 public:
  // The two older variables are cleared in every case, so a host that itself runs KDE or GNOME
  // cannot decide the outcome. With nullopt for the first one as well, the toggle reports the
  // desktop as Unknown.
  explicit DesktopSession(std::optional<std::string> xdg_current_desktop)
      : xdg_("XDG_CURRENT_DESKTOP", std::move(xdg_current_desktop)),
        kde_("KDE_FULL_SESSION", std::nullopt),
        gnome_("GNOME_DESKTOP_SESSION_ID", std::nullopt) {}

 private:
  // The variables are held for the life of this object, so a test declares it before it makes a
  // toggle and, in a loop, makes a new one for each pass.
  ScopedEnv xdg_;
  ScopedEnv kde_;
  ScopedEnv gnome_;
};

// Each test sets a DesktopSession, starts a server, and only then makes the toggle, because both
// the desktop and the bus address are read from the environment. Loops empty the server at the end
// of a pass so the next one starts with no recorded calls.
class LinuxToggle : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE needs that, so the server is handed over through the member.
  // The counter gives each start its own folder: "bus-1", then "bus-2", so a second server does
  // not meet the files of the first.
  void start_server(NotificationServerSetup setup = {}) {
    std::string why;
    server_ = NotificationServerMock::start(dir_.path() / ("bus-" + std::to_string(++servers_)), setup, &why);
    ASSERT_TRUE(server_) << why;
    // Set only once the server is up, since the address comes from it. emplace destroys the
    // previous setting before it makes the new one, so the two do not overlap when a test starts
    // several servers.
    session_bus_.emplace("DBUS_SESSION_BUS_ADDRESS", server_->address());
  }

  // Calls create directly, so there is no fallback toggle here as there is with os_focus_toggle.
  // On failure it records a non-fatal failure and returns null, which is why callers assert the
  // pointer before they use it.
  std::shared_ptr<LinuxFocusToggle> make_toggle(std::chrono::milliseconds timeout = kDndCallTimeout) {
    auto toggle = LinuxFocusToggle::create(toasts_, timeout);
    EXPECT_TRUE(toggle) << (toggle ? "" : toggle.error());
    return toggle ? *toggle : nullptr;
  }

  // Method names over all calls in the order received. calls("Inhibit") shows the arguments of one
  // method; this shows the order between methods and that nothing else was sent. Needs a started
  // server.
  std::vector<std::string> members() const {
    std::vector<std::string> names;
    for (const auto& call : server_->calls()) names.push_back(call.member);
    return names;
  }

  // Declared first and so destroyed last: the address variable and the server are gone before the
  // folder that holds the bus files is removed.
  testing::TempDir dir_;
  int servers_ = 0;
  std::unique_ptr<NotificationServerMock> server_;
  std::optional<ScopedEnv> session_bus_;
  // Shared with the toggles under test. Tests that count toasts in a loop replace it on each pass,
  // before the toggle is made, so that one pass does not count the toasts of another.
  std::shared_ptr<testing::RecordingToastSink> toasts_ = std::make_shared<testing::RecordingToastSink>();
};

// Walks one toggle through off, on twice, off twice and on again, and checks after each step that
// only a real change of state reached the server.
TEST_F(LinuxToggle, GnomeAndKdeHoldOneInhibitionAndGiveItBack) {
  struct Case {
    const char* xdg_current_desktop;
    const char* desktop_field;
  };
  const std::vector<Case> cases = {{"ubuntu:GNOME", "Gnome"}, {"KDE", "Kde"}};
  // A different first cookie for each desktop, and neither of them 1, shows that the toggle keeps
  // the number the server answered. The first case sees 41 and 42, the second 141 and 142.
  std::uint32_t first_cookie = 41;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg_current_desktop);
    DesktopSession desktop(c.xdg_current_desktop);
    start_server({.first_cookie = first_cookie});
    // Made anew for each case, so the exact message counts below start from zero.
    testing::LogCapture logs;

    auto toggle = os_focus_toggle(toasts_);
    // The public factory returns the interface, so the cast shows which toggle was chosen and
    // gives access to desktop() and cookie(). The pointer is borrowed and is good only while
    // toggle lives.
    auto* linux_toggle = dynamic_cast<LinuxFocusToggle*>(toggle.get());
    ASSERT_NE(linux_toggle, nullptr) << "a reachable session bus gives the Linux toggle";
    EXPECT_EQ(linux_toggle->desktop().debug(), c.desktop_field);
    EXPECT_TRUE(members().empty()) << "building the toggle sends nothing to the server";

    ASSERT_TRUE(toggle->disable());
    EXPECT_TRUE(members().empty()) << "disable before any enable sends nothing";
    EXPECT_EQ(logs.count("LinuxFocusToggle::disable — no active cookie; already off (no-op)"), 1u);

    ASSERT_TRUE(toggle->enable());
    // The second enable finds a cookie already held. It succeeds without a bus call, leaving one
    // recorded Inhibit and one debug line.
    ASSERT_TRUE(toggle->enable());
    EXPECT_EQ(server_->calls("Inhibit"), Strings{kInhibitArguments});
    EXPECT_EQ(linux_toggle->cookie(), first_cookie);
    auto issued = logs.with_message("freedesktop notifications inhibit issued");
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0].level, LogLevel::Info);
    EXPECT_EQ(issued[0].target, "scrivanta_focus::os::linux");
    EXPECT_EQ(issued[0].field("cookie"), std::to_string(first_cookie));
    // The cookie has to be logged as a number; a field holding the same digits as a string would
    // pass the text comparison above but not this one.
    EXPECT_EQ(issued[0].field_kind("cookie"), platform::LogValueKind::Number);
    EXPECT_EQ(issued[0].field("desktop"), c.desktop_field);
    auto already = logs.with_message("LinuxFocusToggle::enable — already active, idempotent no-op");
    ASSERT_EQ(already.size(), 1u);
    EXPECT_EQ(already[0].level, LogLevel::Debug);

    ASSERT_TRUE(toggle->disable());
    // The first disable gives the cookie up, so this one is a no-op. With the disable made before
    // any enable, that makes the two "already off" lines counted below.
    ASSERT_TRUE(toggle->disable());
    EXPECT_EQ(server_->calls("UnInhibit"), Strings{std::to_string(first_cookie)}) << "the first cookie, once";
    EXPECT_EQ(linux_toggle->cookie(), std::nullopt);
    auto sent = logs.with_message("freedesktop notifications uninhibit sent");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].field("cookie"), std::to_string(first_cookie));
    EXPECT_EQ(logs.count("LinuxFocusToggle::disable — no active cookie; already off (no-op)"), 2u);

    ASSERT_TRUE(toggle->enable()) << "a new session asks again";
    EXPECT_EQ(server_->calls("Inhibit").size(), 2u);
    // The server hands out consecutive cookies, 41 and then 42, so the new value proves a fresh
    // inhibition and not a remembered one.
    EXPECT_EQ(linux_toggle->cookie(), first_cookie + 1);
    EXPECT_EQ(members(), (Strings{"Inhibit", "UnInhibit", "Inhibit"}));
    EXPECT_TRUE(toasts_->toasts().empty());
    first_cookie += 100;
    // Stops this server before the next pass. Without it the old one would run on until
    // start_server assigns the new one over it.
    server_.reset();
  }
}

// "sway:GNOME" is reported as sway although GNOME is in the list, while "ubuntu:GNOME" in the test
// above counts as GNOME. A GNOME entry further along therefore does not settle the matter by
// itself.
TEST_F(LinuxToggle, OtherDesktopsAreToldOnceAndSendNothing) {
  const std::vector<std::pair<std::optional<std::string>, const char*>> cases = {
      {"sway:GNOME", R"(Other("sway"))"}, {"X-Cinnamon", R"(Other("X-Cinnamon"))"}, {std::nullopt, "Unknown"}};
  for (const auto& [xdg, desktop_field] : cases) {
    SCOPED_TRACE(desktop_field);
    DesktopSession desktop(xdg);
    start_server();
    toasts_ = std::make_shared<testing::RecordingToastSink>();
    testing::LogCapture logs;
    auto toggle = make_toggle();
    ASSERT_TRUE(toggle);

    // Three enables give one warning and one toast. The limit belongs to the toggle, not the
    // process, because every case makes a new toggle and again expects exactly one.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(toggle->enable());
    auto warned = logs.with_message("compositor does not expose freedesktop notifications inhibit; toasting user");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, LogLevel::Warn);
    EXPECT_EQ(warned[0].field("desktop"), desktop_field);
    EXPECT_EQ(toasts_->toasts(), (std::vector<testing::ShownToast>{
                                     {"Focus toggle limited",
                                      "Your compositor doesn’t expose a notification-inhibit DBus path. Plexo’s own "
                                      "notifications are still suppressed during this Focus session.",
                                      std::nullopt}}));

    // The enables have already logged, so the totals before and after disable are compared; that
    // catches a new line with any message, not just a known one.
    const auto logged = logs.events().size();
    ASSERT_TRUE(toggle->disable());
    EXPECT_EQ(logs.events().size(), logged) << "disable logs nothing here";
    EXPECT_TRUE(members().empty()) << "no message reaches the notification server";
    EXPECT_EQ(toggle->cookie(), std::nullopt);
    server_.reset();
  }
}

// Each row sets exactly one of the two error texts, and that choice selects the branch below: a
// failed enable must hold nothing, and a failed disable must still let go of the cookie.
TEST_F(LinuxToggle, FailedCallsLeaveTheToggleOff) {
  DesktopSession desktop("GNOME");
  struct Case {
    const char* name;
    NotificationServerSetup setup;
    const char* enable_error;   // the start of enable's error; null: enable succeeds
    const char* disable_error;  // the start of disable's error after a successful enable
  };
  const std::string refused = NotificationServerMock::kRefusedError;
  const std::vector<Case> cases = {
      {"Inhibit refused", {.inhibit = NotificationServerSetup::Inhibit::Error}, "Inhibit: ", nullptr},
      {"Inhibit answers no cookie", {.inhibit = NotificationServerSetup::Inhibit::WrongShape}, "Inhibit: ", nullptr},
      {"UnInhibit refused", {.uninhibit = NotificationServerSetup::Uninhibit::Error}, nullptr, "UnInhibit: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_server(c.setup);
    auto toggle = make_toggle();
    ASSERT_TRUE(toggle);
    auto enabled = toggle->enable();
    if (c.enable_error) {
      ASSERT_FALSE(enabled);
      ASSERT_TRUE(std::holds_alternative<OsToggleError::Backend>(enabled.error().variant()));
      const auto text = enabled.error().display();
      // rfind with position 0 matches only at the start of the text, so this checks a prefix. The
      // rest of the message depends on the row.
      EXPECT_EQ(text.rfind(kBackendPrefix + std::string(c.enable_error), 0), 0u) << text;
      EXPECT_EQ(toggle->cookie(), std::nullopt);
      // The failed first call stored no cookie, so this enable is not taken for an idempotent one
      // and a second Inhibit goes out, giving two recorded calls.
      ASSERT_FALSE(toggle->enable()) << "the next enable asks again";
      EXPECT_EQ(server_->calls("Inhibit").size(), 2u);
      ASSERT_TRUE(toggle->disable()) << "nothing is held, so nothing is given back";
      EXPECT_TRUE(server_->calls("UnInhibit").empty());
      // Only a refusal carries the server's own error name and message. For an answer of the wrong
      // shape the test fixes just the prefix.
      if (c.setup.inhibit == NotificationServerSetup::Inhibit::Error) {
        EXPECT_NE(text.find(refused + ": inhibition refused by the test"), std::string::npos) << text;
      }
    } else {
      ASSERT_TRUE(enabled);
      auto disabled = toggle->disable();
      ASSERT_FALSE(disabled);
      const auto text = disabled.error().display();
      EXPECT_EQ(text, kBackendPrefix + std::string(c.disable_error) + refused + ": uninhibit refused by the test");
      // The cookie is gone even though the server refused. Were it kept, the next disable would
      // send UnInhibit again and the next enable would be a no-op.
      EXPECT_EQ(toggle->cookie(), std::nullopt) << "the cookie is not put back";
      ASSERT_TRUE(toggle->disable());
      EXPECT_EQ(server_->calls("UnInhibit"), Strings{"1"}) << "a later disable sends nothing";
      ASSERT_TRUE(toggle->enable());
      // This server counts from 1. The refused UnInhibit used cookie 1, so the new inhibition gets
      // 2.
      EXPECT_EQ(toggle->cookie(), 2u) << "a later enable asks for a new inhibition";
    }
    server_.reset();
  }
}

// A short time-out of 300 ms replaces the default one, so the test does not have to sit out the
// full wait. The bus library reports the expired wait as NoReply.
TEST_F(LinuxToggle, ASilentServerFailsTheCallWithinTheTimeOut) {
  DesktopSession desktop("KDE");
  start_server({.inhibit = NotificationServerSetup::Inhibit::Silent});
  testing::LogCapture logs;
  auto toggle = make_toggle(std::chrono::milliseconds(300));
  ASSERT_TRUE(toggle);
  auto enabled = toggle->enable();
  ASSERT_FALSE(enabled);
  const auto text = enabled.error().display();
  EXPECT_EQ(text.rfind(std::string(kBackendPrefix) + "Inhibit: org.freedesktop.DBus.Error.NoReply", 0), 0u) << text;
  // The recorded call shows that the error comes from the missing answer and not from a call that
  // was never sent.
  EXPECT_EQ(server_->calls("Inhibit"), Strings{kInhibitArguments}) << "the call reached the server";
  EXPECT_EQ(toggle->cookie(), std::nullopt);
  EXPECT_EQ(logs.count("freedesktop notifications inhibit issued"), 0u);
  ASSERT_TRUE(toggle->disable()) << "the state lock is free again: disable is the no-op";
  EXPECT_EQ(logs.count("LinuxFocusToggle::disable — no active cookie; already off (no-op)"), 1u);
}

// Making a toggle needs only a bus, not a notification server. The missing server shows up at the
// first call, when the bus itself answers ServiceUnknown because nobody owns the name.
TEST_F(LinuxToggle, NoNotificationServerOnTheBusIsABackendFailure) {
  DesktopSession desktop("GNOME");
  std::string why;
  std::filesystem::create_directories(dir_.path() / "bare");
  auto bus = testing::PrivateBus::start(dir_.path() / "bare", &why);
  ASSERT_TRUE(bus) << why;
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus->address());
  auto toggle = make_toggle();
  ASSERT_TRUE(toggle) << "a bus without the server still gives the Linux toggle";
  auto enabled = toggle->enable();
  ASSERT_FALSE(enabled);
  const auto text = enabled.error().display();
  EXPECT_EQ(text.rfind(std::string(kBackendPrefix) + "Inhibit: org.freedesktop.DBus.Error.ServiceUnknown", 0), 0u)
      << text;
}

// Covers a desktop that would otherwise send Inhibit and one that would otherwise show a toast;
// without a bus neither does anything, and the user is not told.
TEST_F(LinuxToggle, WithoutASessionBusNothingHappensSilently) {
  for (const char* xdg : {"GNOME", "sway"}) {
    SCOPED_TRACE(xdg);
    DesktopSession desktop(xdg);
    // A socket path that nothing creates. Leaving the variable unset would not do, since bus
    // libraries may then look for a default session bus and find the host's.
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus-here").string());
    testing::LogCapture logs;
    // create reports the missing bus as an error, while the factory on the next line turns the
    // same condition into a toggle that succeeds and does nothing.
    EXPECT_FALSE(LinuxFocusToggle::create(toasts_));
    auto toggle = os_focus_toggle(toasts_);
    ASSERT_NE(dynamic_cast<UnsupportedFocusToggle*>(toggle.get()), nullptr);
    EXPECT_TRUE(toggle->enable());
    EXPECT_TRUE(toggle->enable());
    EXPECT_TRUE(toggle->disable());
    EXPECT_TRUE(logs.events().empty());
    EXPECT_TRUE(toasts_->toasts().empty());
    // A count of 1 is the fixture's own pointer.
    EXPECT_EQ(toasts_.use_count(), 1) << "the fallback keeps no share of the toast sink";
  }
}

// On GNOME the race is over who sends the single Inhibit, on niri over who shows the single toast.
// Both need the check and the act to happen under one lock.
TEST_F(LinuxToggle, ConcurrentEnablesSendOneInhibitAndShowOneToast) {
  for (const char* xdg : {"GNOME", "niri"}) {
    SCOPED_TRACE(xdg);
    DesktopSession desktop(xdg);
    start_server();
    toasts_ = std::make_shared<testing::RecordingToastSink>();
    auto toggle = make_toggle();
    ASSERT_TRUE(toggle);
    constexpr int kCallers = 8;
    std::atomic<int> failures{0};
    std::promise<void> go;
    // A shared future lets all eight threads wait for one signal, so their calls overlap as far as
    // possible and do not start one by one as the threads are created.
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        start.wait();
        // Failures are only counted here and checked on the test's own thread after the join.
        if (!toggle->enable()) ++failures;
      });
    }
    go.set_value();
    // All threads are joined before anything is checked, and before the locals they captured by
    // reference go out of scope.
    for (auto& t : callers) t.join();
    EXPECT_EQ(failures.load(), 0);
    const bool gnome = std::string(xdg) == "GNOME";
    EXPECT_EQ(server_->calls("Inhibit").size(), gnome ? 1u : 0u);
    EXPECT_EQ(toasts_->toasts().size(), gnome ? 0u : 1u);
    server_.reset();
  }
}

// The service's deferred toggle reaches the bus only when begun or first used, and keeps what it
// found then: a bus that appears later is not taken, nor one pointed at after it was made.
TEST_F(LinuxToggle, DeferredToggleIsMadeWhenBegunOrFirstUsed) {
  const std::string no_bus = "unix:path=" + (dir_.path() / "no-bus-here").string();
  DesktopSession desktop("GNOME");
  {
    SCOPED_TRACE("first use makes it");
    // Held in an optional so that it can be built inside the inner scope, where the address leads
    // nowhere, and still be used after that scope has ended.
    std::optional<DeferredFocusToggle> toggle;
    {
      ScopedEnv none("DBUS_SESSION_BUS_ADDRESS", no_bus);
      toggle.emplace(toasts_);  // no bus now: building it reaches none
    }
    start_server();
    // The toggle was built while no bus could be reached, so this call getting through proves that
    // the lookup happens here, at first use.
    ASSERT_TRUE(toggle->enable());
    ASSERT_TRUE(toggle->disable());
    EXPECT_EQ(members(), (Strings{"Inhibit", "UnInhibit"}));
    // The variable goes first, so at no point does it name the bus of a server already stopped.
    session_bus_.reset();
    server_.reset();
  }
  {
    SCOPED_TRACE("begun with a bus");
    start_server();
    DeferredFocusToggle toggle(toasts_);
    toggle.begin();
    // A repeated begin changes nothing: the calls below still reach the server exactly once each.
    toggle.begin();
    ASSERT_TRUE(toggle.enable());
    ASSERT_TRUE(toggle.disable());
    EXPECT_EQ(members(), (Strings{"Inhibit", "UnInhibit"}));
    session_bus_.reset();
    server_.reset();
  }
  {
    SCOPED_TRACE("begun without a bus");
    std::optional<DeferredFocusToggle> toggle;
    {
      ScopedEnv none("DBUS_SESSION_BUS_ADDRESS", no_bus);
      toggle.emplace(toasts_);
      toggle->begin();
      // Being a call, it must wait until the making is finished, while the address is still the
      // dead one. Without it the making could run on into the time after start_server and find the
      // new bus.
      ASSERT_TRUE(toggle->disable());  // waits for the making begun
    }
    start_server();
    testing::LogCapture logs;
    EXPECT_TRUE(toggle->enable());
    EXPECT_TRUE(members().empty()) << "the fallback found at the making stays";
    EXPECT_TRUE(logs.events().empty());
    EXPECT_TRUE(toasts_->toasts().empty());
  }
}

// A toggle whose enable waits until the test lets it go, telling on which thread it runs.
class HeldToggle final : public OsFocusToggle {
 public:
  // May be called once only, because a promise throws when it is set a second time. The thread id
  // is published before the wait, so the test knows the call is under way and where.
  OsToggleResult enable() override {
    entered_.set_value(std::this_thread::get_id());
    release_.get_future().wait();
    // An error with its own text, so the test can tell this answer from a default-made success.
    return std::unexpected(OsToggleError::backend("held"));
  }
  OsToggleResult disable() override { return {}; }

  // To be called once, since a promise gives out its future a single time.
  std::future<std::thread::id> entered() { return entered_.get_future(); }
  void release() { release_.set_value(); }

 private:
  std::promise<std::thread::id> entered_;
  std::promise<void> release_;
};

// With one worker there is no second one to hide a blocked thread: if enable ran on it, the task
// posted below could not run until the toggle was released.
TEST(OsToggleOffWorker, AHeldCallLeavesTheWorkerFree) {
  runtime::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  auto held = std::make_shared<HeldToggle>();
  auto entered = held->entered();
  std::optional<std::expected<OsToggleResult, runtime::TaskError>> outcome;
  // block_on does not return until enable does, and the test thread is the one that lets enable
  // go, so the wait needs a thread of its own.
  std::thread waiter([&] { outcome = runtime.block_on(enable_off_worker(held)); });

  // The 30 seconds are only an upper bound that turns a hang into a failure; normally the future
  // is ready at once.
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto toggle_thread = entered.get();
  std::promise<std::thread::id> worker;
  auto worker_id = worker.get_future();
  boost::asio::post(runtime.executor(), [&worker] { worker.set_value(std::this_thread::get_id()); });
  // Kept in a variable instead of asserted on the spot, because leaving the test before release
  // and join would destroy a thread still running.
  const bool worker_free = worker_id.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  held->release();
  waiter.join();

  ASSERT_TRUE(worker_free) << "the only worker was blocked by the toggle";
  EXPECT_NE(worker_id.get(), toggle_thread);
  // Three layers are unpacked: the optional says block_on returned, the expected inside it says
  // the task itself ran, and the innermost value is the toggle's own answer.
  ASSERT_TRUE(outcome && *outcome);
  ASSERT_FALSE(**outcome);
  EXPECT_EQ((*outcome)->error().display(), "OS Focus toggle backend failed: held") << "the answer is handed back";
}

// Stores the result through a pointer because a detached coroutine has nowhere to return it. The
// pointed-to optional has to live until the io_context has run the coroutine to its end.
boost::asio::awaitable<void> disable_into(SharedOsFocusToggle toggle, std::optional<OsToggleResult>* answer) {
  auto result = co_await disable_off_worker(std::move(toggle));
  *answer = std::move(result);
}

TEST(OsToggleOffWorker, OutsideARuntimeTheCallIsMadeDirectly) {
  boost::asio::io_context io;
  std::optional<OsToggleResult> answer;
  boost::asio::co_spawn(io, disable_into(std::make_shared<UnsupportedFocusToggle>(), &answer), boost::asio::detached);
  // run returns when no work is left. A filled answer afterwards shows the coroutine finished on
  // this thread, with no Runtime involved.
  io.run();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
}

}  // namespace
}  // namespace scrivanta::focus
