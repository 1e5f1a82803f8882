// The writer-action road end to end: a catalog folder of real TOML files with a user override on
// top, the router with the real XTEST injector, and an X client under Xvfb that owns the focused
// window. The client must receive exactly the keystroke the catalog resolves for the focused
// application, modifiers in order.

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "scrivanta/input_router/router.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/testing/x11_display.hpp"

namespace {

using namespace scrivanta::input_router;
using scrivanta::platform::focused_app::FocusedApp;
using scrivanta::protocol::Keystroke;
namespace runtime = scrivanta::runtime;

std::vector<std::string> sequence(const std::vector<scrivanta::testing::KeyEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(fmt::format("{} {:#x}", e.press ? "press" : "release", e.keysym));
  return out;
}

TEST(WriterActionRoad, TheFocusedWindowReceivesTheResolvedKeystroke) {
  scrivanta::testing::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  setenv("DISPLAY", display.name().c_str(), 1);
  scrivanta::testing::KeyRecorder client(display.name());
  ASSERT_TRUE(client.ok()) << client.error();

  scrivanta::testing::TempDir dir;
  scrivanta::testing::write_file(dir.path() / "_default.toml", R"([meta]
name = "Default"

[actions]
"writer.bold" = "ctrl+b"
"writer.italic" = "ctrl+i"
"writer.strike" = "alt+shift+s"
"writer.undo" = { linux = "ctrl+z", macos = "cmd+z" }
)");
  scrivanta::testing::write_file(dir.path() / "editor.toml", R"([meta]
name = "Editor"
platforms = ["linux"]

[actions]
"writer.bold" = "ctrl+shift+b"
"writer.italic" = "none"
"writer.undo" = "ctrl+u"
)");
  auto loaded = catalog::load_catalog_dir(dir.path(), std::nullopt, catalog::AppOs::linux);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  // The user's override for the editor's undo comes before the editor's own file.
  loaded->mutable_overrides()["editor"]["writer.undo"] = Keystroke::parse("ctrl+alt+z").value();

  auto shared = std::make_shared<catalog::SharedCatalog>(std::move(*loaded));
  auto router = router::Router::create(
      {.catalog = shared,
       .injector = std::make_shared<injector::NotifyingInjector>(injector::shared_injector(), [] {}),
       .accessibility = std::make_shared<accessibility::LinuxProbe>(),
       .launcher = launcher::shared_linux_launcher()});
  runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});

  const FocusedApp editor{"Editor", "editor", 7};
  struct Case {
    const char* what;
    FocusedApp focused;
    const char* action;
    std::vector<std::string> events;  // empty: nothing typed
  };
  const Case cases[] = {
      {"the application's file",
       editor,
       "writer.bold",
       {"press 0xffe3", "press 0xffe1", "press 0x42", "release 0x42", "release 0xffe1", "release 0xffe3"}},
      {"the user's override",
       editor,
       "writer.undo",
       {"press 0xffe3", "press 0xffe9", "press 0x7a", "release 0x7a", "release 0xffe9", "release 0xffe3"}},
      {"an explicit none ends the search", editor, "writer.italic", {}},
      {"the application leaves it to _default",
       editor,
       "writer.strike",
       {"press 0xffe9", "press 0xffe1", "press 0x53", "release 0x53", "release 0xffe1", "release 0xffe9"}},
      {"the unknown application is served from _default",
       FocusedApp::unknown(),
       "writer.italic",
       {"press 0xffe3", "press 0x69", "release 0x69", "release 0xffe3"}},
      {"nothing maps it", editor, "writer.nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client.clear();
    scrivanta::testing::LogCapture logs;
    auto served = rt.block_on(router::handle_writer_action(c.action, {c.focused, "kbd-1", router}));
    ASSERT_TRUE(served.has_value());
    if (c.events.empty()) {
      EXPECT_EQ(logs.count("writer-action: no mapping; ignoring"), 1u);
      // Nothing may arrive before a marker typed afterwards.
      ASSERT_TRUE(injector::x11_backend::inject_keystroke(Keystroke{{}, "q"}).has_value());
      ASSERT_TRUE(client.wait_for_events(2));
      EXPECT_EQ(sequence(client.events()), (std::vector<std::string>{"press 0x71", "release 0x71"}));
      continue;
    }
    // handle_writer_action returns once the keystroke was typed; the client may still be reading.
    ASSERT_TRUE(client.wait_for_events(c.events.size())) << testing::PrintToString(client.texts());
    EXPECT_EQ(sequence(client.events()), c.events);
    EXPECT_EQ(logs.count("writer-action: injector failed; falling back to firmware dual-binding"), 0u);
  }
}

}  // namespace
