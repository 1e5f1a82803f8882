// What the shell writes into the page side of its command channel: the real bridge script holds
// the settings mark once, and the settings take its place.
#include "scrivanta/plexo_ui/page_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::plexo_ui {
namespace {

TEST(PageSettings, TakeTheMarksPlaceInTheBridgeScript) {
  EXPECT_EQ(protocol::json::to_text(page_settings()), R"({"parcelonApiBase":"https://api.parcelon.app"})");
  const std::string bridge =
      testing::file_text(std::filesystem::path(PLEXO_UI_SHELL_PAGES).parent_path() / "bridge.js");
  auto script = with_page_settings(bridge, page_settings());
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ(script->find(kPageSettingsMark), std::string::npos);
  EXPECT_NE(script->find(R"(Object.freeze({"parcelonApiBase":"https://api.parcelon.app"}))"), std::string::npos);
  EXPECT_EQ(script->size(), bridge.size() - kPageSettingsMark.size() + protocol::json::to_text(page_settings()).size());

  const std::string once = "a " + std::string(kPageSettingsMark) + " b";
  for (const std::string& broken : {std::string("no mark"), once + once}) {
    auto refused = with_page_settings(broken, page_settings());
    ASSERT_FALSE(refused) << broken;
    EXPECT_EQ(refused.error(), "the bridge script does not hold its settings mark exactly once");
  }
}

}  // namespace
}  // namespace scrivanta::plexo_ui
