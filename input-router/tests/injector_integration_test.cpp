// The XTEST keystroke injector against a real X server: Xvfb started by the test and an X client
// of the test that owns the focused window and records each key event it receives. Also key
// resolution on its own and the administrator-window notice throttle.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "scrivanta/input_router/injector.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/testing/x11_display.hpp"

namespace {

using namespace scrivanta::input_router;
using scrivanta::protocol::Keystroke;
using scrivanta::protocol::Modifier;
namespace x11 = scrivanta::input_router::injector::x11_backend;
using namespace std::chrono_literals;

TEST(KeyResolution, TableNamesAliasesAndSingleCharacters) {
  struct Case {
    const char* text;
    unsigned long keysym;
  };
  const Case cases[] = {
      {"a", 0x61},
      {"A", 0x61},
      {"7", 0x37},
      {"minus", 0x2d},
      {"enter", 0xff0d},
      {"RETURN", 0xff0d},
      {"Esc", 0xff1b},
      {"f5", 0xffc2},
      {"left", 0xff51},
      {"space", 0x20},
      {"\xc3\x84", 0xc4},           // Ä: not in the table, typed as itself
      {"\xe2\x82\xac", 0x10020ac},  // € beyond Latin-1
      {"!", 0x21},
  };
  for (const Case& c : cases) {
    auto key = x11::resolve_key(c.text);
    ASSERT_TRUE(key.has_value()) << c.text;
    EXPECT_EQ(key->keysym, c.keysym) << c.text;
  }
  for (const char* bad : {"", "abc", "Ctrl+", "\xc3\x84\xc3\x84"}) {
    auto key = x11::resolve_key(bad);
    ASSERT_FALSE(key.has_value()) << bad;
    EXPECT_EQ(key.error(), InjectError::unknown_key(bad));
  }
}

TEST(NotifyingInjector, ShowsTheAdminNoticeAtMostOncePerMinute) {
  struct Inner final : injector::KeystrokeInjector {
    std::expected<void, InjectError> inject(const Keystroke&) override { return std::unexpected(next); }
    std::string_view name() const override { return "inner"; }
    InjectError next = InjectError::elevated_target();
  };
  auto inner = std::make_shared<Inner>();
  auto now = std::chrono::steady_clock::time_point(1h);
  int notices = 0;
  injector::NotifyingInjector wrapper(
      inner, [&] { ++notices; }, [&] { return now; });
  EXPECT_EQ(wrapper.name(), "inner");
  const Keystroke k{{}, "a"};

  struct Step {
    std::chrono::seconds at;  // since the first
    InjectError result;
    int notices_after;
  };
  const auto start = now;
  const Step steps[] = {
      {0s, InjectError::elevated_target(), 1},   {10s, InjectError::elevated_target(), 1},
      {59s, InjectError::elevated_target(), 1},  {65s, InjectError::backend("x"), 1},
      {70s, InjectError::elevated_target(), 2},  {129s, InjectError::elevated_target(), 2},
      {130s, InjectError::elevated_target(), 3},
  };
  for (const Step& s : steps) {
    now = start + s.at;
    inner->next = s.result;
    auto r = wrapper.inject(k);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), s.result) << "results pass unchanged";
    EXPECT_EQ(notices, s.notices_after) << s.at.count();
  }
}

struct XInjection : ::testing::Test {
  static void SetUpTestSuite() {
    display = new scrivanta::testing::XvfbDisplay();
    ASSERT_TRUE(display->ok()) << display->error();
    setenv("DISPLAY", display->name().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete display;
    display = nullptr;
  }
  void SetUp() override {
    client = std::make_unique<scrivanta::testing::KeyRecorder>(display->name());
    ASSERT_TRUE(client->ok()) << client->error();
  }
  static scrivanta::testing::XvfbDisplay* display;
  std::unique_ptr<scrivanta::testing::KeyRecorder> client;
};
scrivanta::testing::XvfbDisplay* XInjection::display = nullptr;

// Key events as "press <keysym>"/"release <keysym>", and the modifier state of the main key's press.
std::vector<std::string> sequence(const std::vector<scrivanta::testing::KeyEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(fmt::format("{} {:#x}", e.press ? "press" : "release", e.keysym));
  return out;
}

TEST_F(XInjection, TheClientReceivesExactlyTheKeystrokeWithModifiersInOrder) {
  struct Case {
    const char* what;
    Keystroke keystroke;
    std::vector<std::string> events;
    unsigned state;  // modifier mask at the main key's press
  };
  const Case cases[] = {
      {"plain letter", {{}, "a"}, {"press 0x61", "release 0x61"}, 0},
      {"ctrl+shift",
       {{Modifier::Ctrl, Modifier::Shift}, "b"},
       {"press 0xffe3", "press 0xffe1", "press 0x42", "release 0x42", "release 0xffe1", "release 0xffe3"},
       0x5},
      {"shift+ctrl keeps the given order",
       {{Modifier::Shift, Modifier::Ctrl}, "b"},
       {"press 0xffe1", "press 0xffe3", "press 0x42", "release 0x42", "release 0xffe3", "release 0xffe1"},
       0x5},
      {"alt and a named key",
       {{Modifier::Alt}, "f5"},
       {"press 0xffe9", "press 0xffc2", "release 0xffc2", "release 0xffe9"},
       0x8},
      {"meta", {{Modifier::Meta}, "enter"}, {"press 0xffeb", "press 0xff0d", "release 0xff0d", "release 0xffeb"}, 0x40},
      {"a character the keymap lacks", {{}, "\xc3\x84"}, {"press 0xc4", "release 0xc4"}, 0},
      {"a shifted character", {{}, "!"}, {"press 0xffe1", "press 0x21", "release 0x21", "release 0xffe1"}, 0x1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client->clear();
    auto r = x11::inject_keystroke(c.keystroke);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_TRUE(client->wait_for_events(c.events.size())) << testing::PrintToString(client->texts());
    auto events = client->events();
    EXPECT_EQ(sequence(events), c.events);
    // The presses come first (modifiers, then the key), the releases after.
    ASSERT_EQ(events.size(), c.events.size());
    const auto& key_press = events[c.events.size() / 2 - 1];
    EXPECT_EQ(key_press.state & 0x4d, c.state);
  }
}

TEST_F(XInjection, AKeyCodeBorrowedForACharacterIsGivenBack) {
  constexpr unsigned long kAdiaeresis = 0xc4;
  ASSERT_EQ(client->keycode_for(kAdiaeresis), 0u) << "the test needs a keymap without Ä";
  ASSERT_TRUE(x11::inject_keystroke(Keystroke{{}, "\xc3\x84"}).has_value());
  ASSERT_TRUE(client->wait_for_events(2));
  EXPECT_EQ(client->keycode_for(kAdiaeresis), 0u) << "the keyboard mapping is as it was";
  EXPECT_NE(client->keycode_for(0x61), 0u);
}

TEST_F(XInjection, CmdIsSentAsSuperWithOneWarningPerCmd) {
  scrivanta::testing::LogCapture logs;
  auto r = x11::inject_keystroke(Keystroke{{Modifier::Cmd, Modifier::Shift}, "s"});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_TRUE(client->wait_for_events(6));
  EXPECT_EQ(sequence(client->events()), (std::vector<std::string>{"press 0xffeb", "press 0xffe1", "press 0x53",
                                                                  "release 0x53", "release 0xffe1", "release 0xffeb"}));
  auto warned = logs.with_message(
      "injecting `Cmd` modifier on a non-macOS host; mapping to Meta/Super. A writer-action binding likely wasn't "
      "resolved against the host OS (expected Ctrl on Windows/Linux) — this is a misconfigured binding.");
  EXPECT_EQ(warned.size(), 1u);
}

TEST_F(XInjection, UnknownKeysPressNothing) {
  auto r = x11::inject_keystroke(Keystroke{{Modifier::Ctrl}, "nosuchkey"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "unknown key `nosuchkey`");
  // A marker key afterwards is the first and only thing the client sees.
  ASSERT_TRUE(x11::inject_keystroke(Keystroke{{}, "z"}).has_value());
  ASSERT_TRUE(client->wait_for_events(2));
  EXPECT_EQ(sequence(client->events()), (std::vector<std::string>{"press 0x7a", "release 0x7a"}));
}

TEST_F(XInjection, ConcurrentInjectionsNeverInterleave) {
  constexpr int kRounds = 10;
  auto type = [](Keystroke k) {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(x11::inject_keystroke(k).has_value());
  };
  std::thread a(type, Keystroke{{Modifier::Ctrl}, "a"});
  std::thread b(type, Keystroke{{Modifier::Shift}, "b"});
  a.join();
  b.join();
  ASSERT_TRUE(client->wait_for_events(kRounds * 2 * 4));
  auto seq = sequence(client->events());
  ASSERT_EQ(seq.size(), std::size_t(kRounds * 2 * 4));
  const std::vector<std::string> ctrl_a{"press 0xffe3", "press 0x61", "release 0x61", "release 0xffe3"};
  const std::vector<std::string> shift_b{"press 0xffe1", "press 0x42", "release 0x42", "release 0xffe1"};
  for (std::size_t i = 0; i < seq.size(); i += 4) {
    std::vector<std::string> group(seq.begin() + i, seq.begin() + i + 4);
    EXPECT_TRUE(group == ctrl_a || group == shift_b) << testing::PrintToString(group);
  }
}

TEST(XInjectionWithoutServer, AnUnreachableDisplayIsABackendErrorAtInitialisation) {
  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  setenv("DISPLAY", ":65000", 1);
  auto r = x11::inject_keystroke(Keystroke{{}, "a"});
  if (saved) setenv("DISPLAY", keep.c_str(), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, InjectError::Kind::Backend);
  EXPECT_EQ(r.error().display(), "injection backend error: X11 initialisation failed: cannot open display `:65000`");
  EXPECT_EQ(x11::name(), "x11 xtest");
  EXPECT_EQ(injector::shared_injector()->name(), "x11 xtest");
}

}  // namespace
