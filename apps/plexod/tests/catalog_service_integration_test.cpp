// The application catalog through the real service over its socket: the catalog methods with the
// overrides file they write, apps.list from a private XDG_DATA_DIRS, the hot reload of a changed
// catalog file, and the start-up's handling of unusable catalogs and overrides.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/uds_connection.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = scrivanta::protocol::json;
using scrivanta::testing::file_text;
using scrivanta::testing::rpc_request;
using scrivanta::testing::ServiceFolders;
using scrivanta::testing::ServiceHome;
using scrivanta::testing::ServiceProcess;
using scrivanta::testing::TempDir;
using scrivanta::testing::UdsConnection;
using scrivanta::testing::write_file;

// Drives a real service process over its Unix socket and compares the JSON answers, the overrides
// file and the log with exact texts. The fixture writes a small catalog and points the service at
// it through the environment; a test may change files or variables before calling start(), which
// launches the process and connects. Requests then go through call(), which numbers them and reads
// the answer with parse(). Text that is not JSON fails the test but yields a default value, so the
// caller can go on. Tests that use catalog.set make a handshake first, since the service refuses
// it otherwise.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// The catalog is kept small so whole answers can be compared. Word rebinds writer.bold and says
// nothing of writer.italic, which gives one action of its own and one left to the default. The
// identity table maps the Linux window id Word-Window to the key word. The files whose names begin
// with an underscore do not count as applications: catalog.list returns Word alone.
void write_catalog(const fs::path& dir) {
  write_file(dir / "_default.toml", R"([meta]
name = "Default"
[actions]
"writer.bold" = "ctrl+b"
"writer.italic" = "ctrl+i"
)");
  write_file(dir / "word.toml", R"([meta]
name = "Word"
group = "writing"
platforms = ["linux"]
[actions]
"writer.bold" = "ctrl+shift+b"
)");
  write_file(dir / "_identities.toml", R"([word]
linux = ["Word-Window"]
)");
}

class CatalogService : public ::testing::Test {
 protected:
  // Runs before start(), because the service finds its catalog through a variable that must be in
  // its environment when it is launched.
  CatalogService() : home("catalog", ServiceFolders::Xdg) {
    write_catalog(catalog_dir());
    home.set("SCRIVANTA_CATALOG_DIR", catalog_dir().string());
  }
  fs::path catalog_dir() const { return extra.path() / "catalog"; }
  fs::path overrides_file() const { return home.config() / "app-catalog-overrides.json"; }

  // Kept out of the constructor so a test can first break a file or add a variable. A failed
  // ASSERT only leaves this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE; without that
  // they would go on with a null client.
  void start() {
    service = std::make_unique<ServiceProcess>(home, std::vector<std::string>{});
    ASSERT_TRUE(service->wait_until_up()) << service->err();
    client = std::make_unique<UdsConnection>(home.socket());
    ASSERT_TRUE(client->connected());
  }
  // The parameters are JSON text, so a test can send malformed shapes as easily as good ones. The
  // id grows with each request on the connection.
  json::Value call(std::string_view method, std::string_view params = "null") {
    return parse(client->call(rpc_request(++id, method, params)));
  }
  json::Value handshake() { return call("system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})"); }

  // Members are destroyed in reverse order: the connection goes first, then the service, then the
  // folders both were using. Moving the folders below the service would remove them while it still
  // runs.
  TempDir extra;
  ServiceHome home;
  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<UdsConnection> client;
  long long id = 0;
};

TEST_F(CatalogService, SetThenGetAppAndListShowTheOverrideAndTheFileIsExact) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(handshake()["result"].is_object());

  // A platform id of the identity table is stored under its app key.
  const json::Value set = call("catalog.set", R"({"bundle_id":" word-window ","overrides":{"writer.italic":
      {"modifiers":["ctrl","shift"],"key":"I"}},"unbound":["writer.bold"],"hidden":true})");
  ASSERT_TRUE(set["result"].is_object()) << json::to_text(set);
  // The request's id, " word-window ", differs from the table's in case and outer spaces and still
  // resolves to word. The unbound writer.bold is missing from actions yet marked as overridden.
  // Object members come out in alphabetical order, so key precedes modifiers although the request
  // had them the other way round.
  EXPECT_EQ(json::to_text(set["result"]),
            R"({"entry":{"actions":{"writer.italic":{"key":"I","modifiers":["ctrl","shift"]}},"bundle_id":"word",)"
            R"("group":"writing","hidden":true,"name":"Word","overridden":{"writer.bold":true,"writer.italic":true},)"
            R"("platforms":["linux"],"unbound":["writer.bold"]},"os":"linux"})");
  // In the file an unbound action is the word "none" and a chord is a single string, not the
  // object form used on the socket. The comparison covers indentation and the absence of a final
  // newline.
  EXPECT_EQ(file_text(overrides_file()), R"({
  "schema_version": 1,
  "overrides": {
    "word": {
      "writer.bold": "none",
      "writer.italic": "Ctrl+Shift+I"
    }
  },
  "hidden_apps": [
    "word"
  ]
})");

  // Parameters may also be a positional array, and the app key is matched without regard to case.
  EXPECT_EQ(call("catalog.getApp", R"(["WORD"])")["result"], set["result"]);
  const json::Value list = call("catalog.list");
  ASSERT_TRUE(list["result"].is_object()) << json::to_text(list);
  EXPECT_EQ(list["result"]["os"], json::Value("linux"));
  ASSERT_EQ(list["result"]["apps"].as_array()->size(), 1u);
  EXPECT_EQ((*list["result"]["apps"].as_array())[0], set["result"]["entry"]);
  // The default keeps its own chords: overrides belong to one application and do not reach the
  // shared entry.
  EXPECT_EQ(
      json::to_text(list["result"]["default"]),
      R"({"actions":{"writer.bold":{"key":"B","modifiers":["ctrl"]},"writer.italic":{"key":"I","modifiers":["ctrl"]}},)"
      R"("bundle_id":"_default","group":"default","hidden":false,"name":"Default","overridden":{},"platforms":[],)"
      R"("unbound":[]})");

  // An uncatalogued key gets a view derived from the default.
  const json::Value notes = call("catalog.getApp", R"({"bundle_id":"notes","other":1})");
  // The key notes is in neither the catalog nor the identity table. The extra member "other" is
  // ignored rather than refused.
  EXPECT_EQ(notes["result"]["entry"]["name"], json::Value("notes (default)"));

  // Resetting: empty overrides and hidden false take the application back to its defaults.
  const json::Value reset = call("catalog.set", R"({"bundle_id":"word","overrides":{},"hidden":false})");
  EXPECT_EQ(reset["result"]["entry"]["overridden"], json::Value::empty_object());
  EXPECT_EQ(reset["result"]["entry"]["hidden"], json::Value(false));
  // The file stays, with empty containers, instead of being deleted.
  EXPECT_EQ(file_text(overrides_file()), "{\n  \"schema_version\": 1,\n  \"overrides\": {},\n  \"hidden_apps\": []\n}");
}

TEST_F(CatalogService, RefusalsNameTheMethod) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Without a handshake catalog.set is not allowed.
  EXPECT_EQ(call("catalog.set", R"({"bundle_id":"x","overrides":{}})")["error"]["code"], json::Value(-32004));
  // From here on the calls pass the handshake check, so the refusals below come from the
  // parameters (-32602) and not from the missing handshake (-32004).
  ASSERT_TRUE(handshake()["result"].is_object());
  const std::pair<const char*, std::string> cases[] = {
      {R"({"bundle_id":"   ","overrides":{}})", "catalog.set: bundle_id must not be empty"},
      {R"({"bundle_id":"x"})", "catalog.set params: missing field `overrides`"},
      {R"({"bundle_id":"x","overrides":{"a":"ctrl+b"}})", "catalog.set params: invalid type"},
  };
  for (const auto& [params, message] : cases) {
    SCOPED_TRACE(params);
    const json::Value answer = call("catalog.set", params);
    EXPECT_EQ(answer["error"]["code"], json::Value(-32602));
    const std::string text = answer["error"]["message"].as_string() ? *answer["error"]["message"].as_string() : "";
    // Compares only the beginning, because the "invalid type" message goes on with details that
    // are not fixed here.
    EXPECT_EQ(text.substr(0, message.size()), message) << text;
  }
  const json::Value get = call("catalog.getApp", "{}");
  EXPECT_EQ(get["error"]["code"], json::Value(-32602));
  EXPECT_EQ(*get["error"]["message"].as_string(), "catalog.getApp params: missing field `bundle_id`");
  // None of the refused calls may leave a trace; even an empty overrides file would fail this.
  EXPECT_FALSE(fs::exists(overrides_file()));
}

TEST_F(CatalogService, AnUnreadableOverridesFileStopsTheStart) {
  // A folder at the overrides path cannot be read as the document.
  fs::create_directories(overrides_file() / "in-the-way");
  // The service is expected to end by itself, so it is run to its end; start() would wait for a
  // socket that never opens.
  const auto ended = scrivanta::testing::run_to_end(home, {});
  EXPECT_NE(ended.exit_code, 0);
  // Log and error output are searched together, so the test does not depend on which of the two
  // carries the message.
  const std::string said = home.log_text() + ended.err;
  EXPECT_NE(said.find("Couldn’t load " + overrides_file().string()), std::string::npos) << said;
  EXPECT_NE(said.find("couldn't read the app catalog overrides at `" + overrides_file().string() +
                      "`: Is a directory (os error 21)"),
            std::string::npos)
      << said;
}

TEST_F(CatalogService, AChangedCatalogFileIsLiveAfterTheHotReload) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(handshake()["result"].is_object());
  // This override is set before the file changes, to show below that a reload keeps the user's own
  // bindings.
  ASSERT_TRUE(call("catalog.set",
                   R"({"bundle_id":"word","overrides":{"writer.italic":{"modifiers":["alt"],"key":"I"}}})")["result"]
                  .is_object());
  write_file(catalog_dir() / "word.toml", R"([meta]
name = "Word 2"
[actions]
"writer.bold" = "alt+shift+b"
)");
  json::Value entry;
  // The reload happens in the service's own time, so the entry is polled. The last answer stays in
  // entry and serves as the reference after the broken write.
  EXPECT_TRUE(scrivanta::testing::eventually([&] {
    entry = call("catalog.getApp", R"({"bundle_id":"word"})")["result"]["entry"];
    return entry["name"] == json::Value("Word 2");
  })) << json::to_text(entry);
  // writer.bold comes from the rewritten file and writer.italic from the stored override, so the
  // overrides are applied again on top of the new catalog.
  EXPECT_EQ(
      json::to_text(entry["actions"]),
      R"({"writer.bold":{"key":"B","modifiers":["alt","shift"]},"writer.italic":{"key":"I","modifiers":["alt"]}})");
  // A file that does not parse keeps the catalog as it was.
  write_file(catalog_dir() / "word.toml", "[meta\n");
  // The log line must be awaited first: before the failed reload the entry is unchanged anyway,
  // and the comparison below would prove nothing.
  EXPECT_TRUE(scrivanta::testing::eventually(
      [&] { return home.log_text().find("catalog hot-reload failed; keeping old state") != std::string::npos; }));
  EXPECT_EQ(call("catalog.getApp", R"({"bundle_id":"word"})")["result"]["entry"], entry);
}

TEST_F(CatalogService, UnusableCatalogFilesGiveTheEmptyCatalog) {
  // One bad chord in one file is enough: "nope" is not accepted in it, and the valid Word and
  // default files are then not served either.
  write_file(catalog_dir() / "broken.toml", "[meta]\nname = \"B\"\n[actions]\n\"writer.bold\" = \"ctrl+nope+b\"\n");
  ASSERT_NO_FATAL_FAILURE(start());
  const json::Value list = call("catalog.list");
  EXPECT_EQ(list["result"]["default"]["name"], json::Value("Default"));
  EXPECT_TRUE(list["result"]["apps"].as_array()->empty());
  // The name Default also stands in the file on disk, so it is the missing actions that show the
  // built-in empty catalog is being served.
  EXPECT_TRUE(list["result"]["default"]["actions"].as_object()->empty());
  EXPECT_TRUE(home.logged("failed to load catalog; serving an empty catalog so the daemon keeps running"));
}

TEST_F(CatalogService, AppsListFromAPrivateDataFolder) {
  const fs::path data = extra.path() / "share";
  // The window class has spaces around it. Trimmed and looked up in the identity table, it becomes
  // the app_id word, while id remains the desktop file's name.
  write_file(data / "applications" / "org.example.Word.desktop",
             "[Desktop Entry]\nType=Application\nName=Word Processor\nStartupWMClass= Word-Window \n");
  write_file(data / "applications" / "editor.desktop", "[Desktop Entry]\nType=Application\nName=editor\n");
  // NoDisplay=true keeps this entry out of the expected list.
  write_file(data / "applications" / "hidden.desktop", "[Desktop Entry]\nType=Application\nName=H\nNoDisplay=true\n");
  write_file(data / "applications" / "other.desktop",
             "[Desktop Entry]\nType=Application\nName=Other\nStartupWMClass=Unknown.App\n");
  // Names a launcher could misread are never offered.
  write_file(data / "applications" / "dollar$id.desktop", "[Desktop Entry]\nType=Application\nName=Dollar\n");
  write_file(data / "applications" / "semi;colon.desktop", "[Desktop Entry]\nType=Application\nName=Semi\n");
  // The user's entry wins over a system one of the same id and name.
  write_file(home.data().parent_path() / "applications" / "editor.desktop",
             "[Desktop Entry]\nType=Application\nName=editor\nStartupWMClass=mine\n");
  // Has to come before start(), as a running process does not see later changes to the environment
  // prepared for it.
  home.set("XDG_DATA_DIRS", data.string());
  ASSERT_NO_FATAL_FAILURE(start());
  const json::Value apps = call("apps.list");
  // A class missing from the identity table is lower-cased, so Unknown.App gives unknown.app. The
  // editor entry carries mine, the class from the user's file. The list is not in order of id,
  // since org.example.Word would then come before other.
  EXPECT_EQ(
      json::to_text(apps["result"]),
      R"({"apps":[{"app_id":"mine","id":"editor","name":"editor"},{"app_id":"unknown.app","id":"other","name":"Other"},)"
      R"({"app_id":"word","id":"org.example.Word","name":"Word Processor"}]})");
}

}  // namespace
