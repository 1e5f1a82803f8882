// The catalog methods' bodies over a real catalog behind its lock, through the dispatcher: the
// override table rules of catalog.set, a save that fails, a poisoned lock and the request forms.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/ipc_server/catalog_methods.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/files.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server {
namespace {

namespace ic = input_router::catalog;
namespace json = protocol::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

ic::CatalogApp word_app() {
  ic::CatalogApp a;
  a.key = "word";
  a.name = "Word";
  a.group = "writing";
  a.common = {{"writer.bold", protocol::Keystroke::parse("ctrl+b").value()}};
  return a;
}

class CatalogFamily : public ::testing::Test {
 protected:
  explicit CatalogFamily(bool with_file = false) {
    std::optional<std::filesystem::path> overrides;
    if (with_file) {
      std::filesystem::create_directories(tmp.path() / "config");
      overrides = tmp.path() / "config" / "o.json";
    }
    auto built = ic::Catalog::load_overrides_file(ic::AppOs::linux, ic::CatalogApp::empty_default(),
                                                  {{"word", word_app()}}, std::move(overrides));
    EXPECT_TRUE(built.has_value());
    shared = std::make_shared<ic::SharedCatalog>(std::move(*built));
    dispatcher::register_catalog(*h.router, std::make_shared<catalog::CatalogMethods>(shared),
                                 std::make_shared<const catalog::AppIdentityTable>());
    h.info.capabilities->grant_or_narrow({dispatcher::Capability::DeviceWrite});
  }
  std::string entry(std::string_view method, std::string_view params) {
    return json::to_text(h.result(method, params)["entry"]);
  }

  ::scrivanta::testing::TempDir tmp;
  testing::RouterHarness h;
  std::shared_ptr<ic::SharedCatalog> shared;
};

TEST_F(CatalogFamily, SetReplacesTheWholeTableAndUnboundWins) {
  EXPECT_EQ(
      entry("catalog.set", R"({"bundle_id":"word","overrides":{"writer.a":{"modifiers":["alt"],"key":"A"},)"
                           R"("writer.b":{"modifiers":[],"key":"B"}},"unbound":["writer.b","writer.c","writer.c"]})"),
      R"({"actions":{"writer.a":{"key":"A","modifiers":["alt"]},"writer.bold":{"key":"B","modifiers":["ctrl"]}},)"
      R"("bundle_id":"word","group":"writing","hidden":false,"name":"Word","overridden":{"writer.a":true,)"
      R"("writer.b":true,"writer.c":true},"platforms":[],"unbound":["writer.b","writer.c"]})");
  // A second set replaces the table: writer.a is gone.
  EXPECT_EQ(json::to_text(h.result("catalog.set", R"(["word",{"writer.z":[["shift"],"Z"]}])")["entry"]["overridden"]),
            R"({"writer.z":true})");
  // hidden false on an application that is not hidden changes nothing; true hides it.
  EXPECT_EQ(h.result("catalog.set", R"(["word",{},[],false])")["entry"]["hidden"], json::Value(false));
  EXPECT_EQ(h.result("catalog.set", R"(["word",{},[],true])")["entry"]["hidden"], json::Value(true));
  EXPECT_EQ(h.result("catalog.set", R"(["word",{},[],null])")["entry"]["hidden"], json::Value(true));
  EXPECT_TRUE((*shared->read())->overrides().empty());
  EXPECT_TRUE((*shared->read())->unsaved());  // no file to save to: never cleared
}

TEST_F(CatalogFamily, RequestFormsAndTheirRefusals) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(["word"])", "catalog.set params: invalid length 1, expected struct CatalogSetRequest with 4 elements"},
      {R"(["word",{},[],true,5])", "catalog.set params: "},
      {R"({"bundle_id":"","overrides":{}})", "catalog.set: bundle_id must not be empty"},
      {R"({"bundle_id":"x","overrides":{},"unbound":"y"})", "catalog.set params: invalid type"},
  };
  for (const auto& [params, message] : cases) {
    const std::string answer = h.call("catalog.set", params);
    EXPECT_THAT(answer, HasSubstr(R"("code":-32602)")) << params;
    EXPECT_THAT(answer, HasSubstr(message)) << params;
  }
  EXPECT_THAT(
      h.call("catalog.getApp", R"([])"),
      HasSubstr("catalog.getApp params: invalid length 0, expected struct CatalogGetAppRequest with 1 element"));
  EXPECT_EQ(h.result("catalog.getApp", R"({"bundle_id":""})")["entry"]["name"], json::Value(" (default)"));
}

TEST_F(CatalogFamily, APoisonedLockIsAnInternalErrorForEveryMethod) {
  shared->poison();
  for (const auto& [method, params] : std::vector<std::pair<const char*, const char*>>{
           {"catalog.list", "null"}, {"catalog.getApp", R"(["word"])"}, {"catalog.set", R"(["word",{}])"}}) {
    EXPECT_EQ(h.call(method, params),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"catalog lock poisoned: poisoned lock: )"
              R"(another task failed inside"}})")
        << method;
  }
}

class CatalogFamilyUnsaveable : public CatalogFamily {
 protected:
  // Once the catalog is built, a regular file takes the folder's place: neither the lock nor the
  // document can be written there.
  CatalogFamilyUnsaveable() : CatalogFamily(true) {
    std::filesystem::remove_all(tmp.path() / "config");
    ::scrivanta::testing::write_file(tmp.path() / "config", "in the way");
    path = tmp.path() / "config" / "o.json";
  }
  std::filesystem::path path;
};

TEST_F(CatalogFamilyUnsaveable, AFailedSaveAppliesNowAndSaysItEndsAtRestart) {
  const std::string answer = h.call("catalog.set", R"(["word",{"writer.q":[["ctrl"],"Q"]}])");
  EXPECT_THAT(answer, HasSubstr(R"("code":-32603,"message":"The change applies now, but it couldn’t be saved and ends )"
                                R"(when Plexo restarts: couldn't save the app catalog overrides to `)" +
                                path.string() + "`: "));
  EXPECT_EQ(json::to_text(h.result("catalog.getApp", R"(["word"])")["entry"]["overridden"]), R"({"writer.q":true})");
  EXPECT_TRUE((*shared->read())->unsaved());
}

}  // namespace
}  // namespace scrivanta::ipc_server
