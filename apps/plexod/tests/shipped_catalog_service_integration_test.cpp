// The catalog folder this checkout ships, through the real service: found from the build tree
// with no variable set, listed with every writer action's Linux keystroke, an application's file
// answered for that application, the default's keystroke typed into an X client when a macro of
// the development keyboard runs writer actions, overrides kept in app-catalog-overrides.json
// across a restart, and broken copies of the folder giving the empty catalog while the service
// keeps running.

#include <gtest/gtest.h>

#include <csignal>

#include <fmt/format.h>

#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/x11_display.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = scrivanta::protocol::json;
using namespace std::chrono_literals;
using scrivanta::protocol::Action;
using scrivanta::protocol::ChainStep;
using scrivanta::protocol::Keymap;
using scrivanta::protocol::MacroDefinition;
using scrivanta::testing::eventually;
using scrivanta::testing::file_text;
using scrivanta::testing::RpcClient;
using scrivanta::testing::ServiceFolders;
using scrivanta::testing::ServiceHome;
using scrivanta::testing::ServiceProcess;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;

const fs::path kShipped = SCRIVANTA_CATALOG_DATA_DIR;
constexpr const char* kDevKeyboard = "korrin:KO-DEV-0001";

std::string text_of(const json::Value& v) { return v.as_string() ? *v.as_string() : std::string("<not text>"); }

// "Ctrl+Shift+Z" from a keystroke of the API ({"modifiers":["ctrl","shift"],"key":"Z"}).
std::string keystroke_text(const json::Value& k) {
  std::string out;
  if (const auto* mods = k["modifiers"].as_array()) {
    for (const json::Value& m : *mods) {
      std::string name = text_of(m);
      if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
      out += name + "+";
    }
  }
  return out + text_of(k["key"]);
}

// Every writer action a keyboard sends for the application in front, with the keystroke a Linux
// desktop takes for it.
const std::pair<const char*, const char*> kLinuxDefaults[] = {
    {"writer.bold", "Ctrl+B"},
    {"writer.copy", "Ctrl+C"},
    {"writer.cut", "Ctrl+X"},
    {"writer.documentBottom", "Ctrl+End"},
    {"writer.documentTop", "Ctrl+Home"},
    {"writer.escape", "Escape"},
    {"writer.find", "Ctrl+F"},
    {"writer.italic", "Ctrl+I"},
    {"writer.navigateBack", "Alt+Left"},
    {"writer.navigateForward", "Alt+Right"},
    {"writer.open", "Ctrl+O"},
    {"writer.paragraphDown", "Ctrl+Down"},
    {"writer.paragraphUp", "Ctrl+Up"},
    {"writer.paste", "Ctrl+V"},
    {"writer.print", "Ctrl+P"},
    {"writer.redo", "Ctrl+Shift+Z"},
    {"writer.reload", "F5"},
    {"writer.replace", "Ctrl+H"},
    {"writer.save", "Ctrl+S"},
    {"writer.underline", "Ctrl+U"},
    {"writer.undo", "Ctrl+Z"},
};

class ShippedCatalog : public ::testing::Test {
 protected:
  ShippedCatalog() : home("shipcat", ServiceFolders::Xdg) {}
  fs::path overrides_file() const { return home.config() / "app-catalog-overrides.json"; }

  void start() {
    service = std::make_unique<ServiceProcess>(home, std::vector<std::string>{}, fmt::format("svc{}", ++starts));
    ASSERT_TRUE(service->wait_until_up()) << service->err();
    client = std::make_unique<RpcClient>(home.socket());
    ASSERT_TRUE(client->connection.connected());
  }
  void stop() {
    client.reset();
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait().exit_code, 0);
    service.reset();
  }

  ServiceHome home;
  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<RpcClient> client;
  int starts = 0;
};

TEST_F(ShippedCatalog, TheBuildTreeFindsItAndListsEveryWriterActionWithItsLinuxKeystroke) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(home.logged("loading per-app keystroke catalog")) << home.log_text();
  const std::string log = home.log_text();
  EXPECT_NE(log.find(kShipped.string()), std::string::npos) << log;
  EXPECT_EQ(log.find("failed to load catalog"), std::string::npos) << log;
  EXPECT_EQ(log.find("no app identity table"), std::string::npos) << log;

  const json::Value list = client->call("catalog.list");
  ASSERT_TRUE(list["result"].is_object()) << json::to_text(list);
  EXPECT_EQ(list["result"]["os"], json::Value("linux"));
  const json::Value& defaults = list["result"]["default"];
  EXPECT_EQ(defaults["bundle_id"], json::Value("_default"));
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& [action, keystroke] : *defaults["actions"].as_object()) {
    listed.emplace_back(std::string(action), keystroke_text(keystroke));
  }
  EXPECT_EQ(listed,
            (std::vector<std::pair<std::string, std::string>>(std::begin(kLinuxDefaults), std::end(kLinuxDefaults))));
  EXPECT_EQ(defaults["unbound"], json::Value(json::Array{}));

  std::vector<std::string> apps;
  for (const json::Value& app : *list["result"]["apps"].as_array()) {
    apps.push_back(text_of(app["bundle_id"]) + " " + text_of(app["name"]) + " " + text_of(app["group"]));
  }
  EXPECT_EQ(apps, (std::vector<std::string>{"abiword AbiWord writing", "emacs GNU Emacs writing",
                                            "libreoffice-writer LibreOffice Writer writing",
                                            "org.gnome.gedit gedit writing", "org.kde.kate Kate writing"}));

  // An application's file answers for it, asked by the window class the desktop reports.
  struct Case {
    const char* asked;
    const char* bundle_id;
    const char* action;
    const char* keystroke;  // "off": listed as switched off there
  };
  const Case cases[] = {
      {"LibreOffice-Writer", "libreoffice-writer", "writer.redo", "Ctrl+Y"},
      {"libreoffice-writer", "libreoffice-writer", "writer.reload", "off"},
      {"kate", "org.kde.kate", "writer.replace", "Ctrl+R"},
      {"Gedit", "org.gnome.gedit", "writer.italic", "off"},
      {"Emacs", "emacs", "writer.undo", "Ctrl+/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const json::Value got = client->call("catalog.getApp", fmt::format(R"({{"bundle_id":"{}"}})", c.asked));
    const json::Value& entry = got["result"]["entry"];
    ASSERT_TRUE(entry.is_object()) << json::to_text(got);
    EXPECT_EQ(text_of(entry["bundle_id"]), c.bundle_id);
    if (std::string_view(c.keystroke) == "off") {
      const auto* unbound = entry["unbound"].as_array();
      ASSERT_NE(unbound, nullptr);
      EXPECT_NE(std::find(unbound->begin(), unbound->end(), json::Value(c.action)), unbound->end())
          << json::to_text(entry);
      EXPECT_TRUE(entry["actions"][c.action].is_null());
    } else {
      EXPECT_EQ(keystroke_text(entry["actions"][c.action]), c.keystroke) << json::to_text(entry);
    }
  }
}

TEST_F(ShippedCatalog, AMacroOfWriterActionsTypesTheDefaultsKeystrokesIntoTheXClientInFront) {
  scrivanta::testing::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  scrivanta::testing::KeyRecorder recorder(display.name());
  ASSERT_TRUE(recorder.ok()) << recorder.error();
  home.set("DISPLAY", display.name());
  home.set("SCRIVANTA_FAKE_DEVICE", "1");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(client->handshake());

  const std::string id_params = fmt::format(R"({{"device_id":"{}"}})", kDevKeyboard);
  json::Value got;
  ASSERT_TRUE(eventually(
      [&] {
        got = client->call("keymap.get", id_params);
        return got["result"]["keymap"].is_object();
      },
      60s))
      << json::to_text(got) << home.log_text();
  auto read = Keymap::from_value(got["result"]["keymap"]);
  ASSERT_TRUE(read);
  Keymap changed = *read;
  auto writer = [](std::string id) { return ChainStep{Action::WriterAction{std::move(id), std::nullopt}, 0}; };
  changed.macros.push_back(MacroDefinition{
      .id = "edit",
      .steps = {},
      .chain = std::vector<ChainStep>{writer("writer.undo"), writer("writer.redo"), writer("writer.documentTop")}});
  const json::Value set = client->call("keymap.set", fmt::format(R"({{"device_id":"{}","keymap":{}}})", kDevKeyboard,
                                                                 json::to_text(changed.to_value())));
  ASSERT_TRUE(set["result"].is_object()) << json::to_text(set) << home.log_text();

  recorder.clear();
  const std::string run = fmt::format(R"({{"device_id":"{}","macro_id":"edit"}})", kDevKeyboard);
  json::Value started;
  ASSERT_TRUE(eventually(
      [&] {
        started = client->call("macros.run", run);
        return started["result"].is_object();
      },
      30s))
      << json::to_text(started) << home.log_text();

  // Ctrl+Z, Ctrl+Shift+Z and Ctrl+Home, each pressed and released whole before the next.
  const std::vector<std::string> expected = {
      "press 0xffe3",   "press 0x7a",   "release 0x7a", "release 0xffe3",                    // Ctrl+Z
      "press 0xffe3",   "press 0xffe1", "press 0x5a",   "release 0x5a",   "release 0xffe1",  // Ctrl+Shift+Z
      "release 0xffe3", "press 0xffe3", "press 0xff50", "release 0xff50", "release 0xffe3",  // Ctrl+Home
  };
  ASSERT_TRUE(recorder.wait_for_events(expected.size(), 30s))
      << testing::PrintToString(recorder.texts()) << home.log_text();
  std::vector<std::string> events;
  for (const auto& e : recorder.events())
    events.push_back(fmt::format("{} {:#x}", e.press ? "press" : "release", e.keysym));
  EXPECT_EQ(events, expected);
}

TEST_F(ShippedCatalog, OverridesOfACatalogApplicationPersistInTheOverridesFileAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(client->handshake());
  const json::Value set = client->call(
      "catalog.set",
      R"({"bundle_id":"kate","overrides":{"writer.replace":{"modifiers":["alt"],"key":"R"}},"unbound":["writer.print"]})");
  ASSERT_TRUE(set["result"].is_object()) << json::to_text(set);
  EXPECT_EQ(text_of(set["result"]["entry"]["bundle_id"]), "org.kde.kate");
  EXPECT_EQ(file_text(overrides_file()), R"({
  "schema_version": 1,
  "overrides": {
    "org.kde.kate": {
      "writer.print": "none",
      "writer.replace": "Alt+R"
    }
  },
  "hidden_apps": []
})");
  const json::Value before = client->call("catalog.getApp", R"({"bundle_id":"org.kde.kate"})");
  ASSERT_NO_FATAL_FAILURE(stop());

  ASSERT_NO_FATAL_FAILURE(start());
  const json::Value after = client->call("catalog.getApp", R"({"bundle_id":"org.kde.kate"})");
  EXPECT_EQ(after["result"], before["result"]) << json::to_text(after);
  const json::Value& entry = after["result"]["entry"];
  EXPECT_EQ(keystroke_text(entry["actions"]["writer.replace"]), "Alt+R");
  EXPECT_EQ(entry["overridden"],
            json::Value::object({{"writer.print", json::Value(true)}, {"writer.replace", json::Value(true)}}));
  // The catalog's own entries of the application are still there beside the user's.
  EXPECT_EQ(entry["actions"]["writer.bold"], json::Value());
  EXPECT_EQ(entry["actions"]["writer.underline"], json::Value());
}

TEST_F(ShippedCatalog, ABrokenCopyGivesTheEmptyCatalogAndTheServiceKeepsRunning) {
  TempDir extra;
  const fs::path dir = extra.path() / "app-action-catalog";
  home.set("SCRIVANTA_CATALOG_DIR", dir.string());
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string error;  // the start of the logged error
  };
  const Case cases[] = {
      {"a file that does not parse", [&] { write_file(dir / "emacs.toml", "[meta\nname = \"GNU Emacs\"\n"); },
       "catalog file `" + (dir / "emacs.toml").string() + "` failed to parse: "},
      {"no _default.toml", [&] { fs::remove(dir / "_default.toml"); },
       "default catalog `_default.toml` is missing from `" + dir.string() + "`"},
      {"an over-size file",
       [&] {
         std::string text = file_text(dir / "org.kde.kate.toml");
         text += "#" + std::string(4194305 - text.size() - 2, 'x') + "\n";
         write_file(dir / "org.kde.kate.toml", text);
       },
       "catalog file `" + (dir / "org.kde.kate.toml").string() +
           "` is 4194305 bytes, over the 4194304-byte limit; refusing to read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::copy(kShipped, dir, fs::copy_options::recursive);
    c.spoil();
    ASSERT_NO_FATAL_FAILURE(start());
    // Each start of this test logs the refusal once; this start's line is the last of them.
    EXPECT_TRUE(home.logged("failed to load catalog; serving an empty catalog so the daemon keeps running",
                            static_cast<std::size_t>(starts)));
    const std::string log = home.log_text();
    const auto at = log.rfind("failed to load catalog; serving an empty catalog so the daemon keeps running");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(c.error), std::string::npos) << line;

    const json::Value list = client->call("catalog.list");
    EXPECT_EQ(list["result"]["default"]["name"], json::Value("Default")) << json::to_text(list);
    EXPECT_EQ(list["result"]["default"]["actions"], json::Value::empty_object());
    EXPECT_EQ(list["result"]["apps"], json::Value(json::Array{}));
    // Still answering, and still running.
    EXPECT_TRUE(client->handshake());
    EXPECT_TRUE(service->running());
    ASSERT_NO_FATAL_FAILURE(stop());
  }
}

}  // namespace
