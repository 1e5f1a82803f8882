// The application identity table: building it from TOML, the canonical id of any id on any system,
// and canonicalising a layer-rules document with it.

#include <gtest/gtest.h>

#include "scrivanta/input_router/identities.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace {

using scrivanta::input_router::catalog::AppOs;
using scrivanta::input_router::identities::AppIdentities;
using scrivanta::input_router::identities::normalize_id;
using scrivanta::protocol::AppGroup;
using scrivanta::protocol::AppSelector;
using scrivanta::protocol::LayerRule;
using scrivanta::protocol::LayerRulesDocument;
using scrivanta::testing::LogCapture;

constexpr std::string_view kTable = R"(
[Word]
name = "Word"
macos = ["com.example.word"]
windows = ["WINWORD.EXE"]

[writer]
macos = ["com.example.word", "com.example.writer", "COM.EXAMPLE.WRITER"]
windows = ["com.example.word"]
linux = ["  Org.Example.Writer  ", "", "   ", "libreoffice-writer"]

[Zed]
linux = ["zed"]
)";

TEST(Identities, TableAndCanonicalIds) {
  LogCapture logs;
  auto table = AppIdentities::from_toml(kTable);
  ASSERT_TRUE(table.has_value()) << table.error();
  EXPECT_EQ(table->app_count(), 3u);

  // com.example.word under macos for both: "Word" sorts first and keeps it; one warning. The
  // same id under windows for writer is its own entry; repeats within writer raise nothing.
  auto warned = logs.with_message("app identity table lists one platform id under two apps");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "scrivanta_input_router::identities");
  EXPECT_EQ(warned[0].field("platform_id"), "com.example.word");
  EXPECT_EQ(warned[0].field("kept"), "Word");
  EXPECT_EQ(warned[0].field("ignored"), "writer");

  struct Case {
    AppOs os;
    const char* id;
    const char* expected;
  };
  const Case cases[] = {
      {AppOs::macos, "com.example.word", "Word"},
      {AppOs::windows, "com.example.word", "writer"},
      {AppOs::windows, " winword.exe ", "Word"},
      {AppOs::linux, "org.example.writer", "writer"},              // listed with spaces and capitals
      {AppOs::macos, "org.example.writer", "org.example.writer"},  // not on another system
      {AppOs::linux, "WORD", "Word"},                              // an app key in any case, on any system
      {AppOs::macos, " zed ", "Zed"},
      {AppOs::windows, "NOTEPAD.EXE", "notepad.exe"},
      {AppOs::windows, ".EXE", ".exe"},
      {AppOs::windows, "EXE", "EXE"},
      {AppOs::linux, "  Foo  ", "Foo"},
      {AppOs::macos, "Foo.exe", "Foo.exe"},
      {AppOs::linux, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(table->canonical_id(c.os, c.id), c.expected);
  }
}

TEST(Identities, EmptyTableFallsBack) {
  const AppIdentities empty;
  EXPECT_EQ(empty.app_count(), 0u);
  EXPECT_EQ(empty.canonical_id(AppOs::windows, "WINWORD.EXE"), "winword.exe");
  EXPECT_EQ(empty.canonical_id(AppOs::linux, " Foo "), "Foo");
  EXPECT_EQ(empty.canonical_id(AppOs::macos, "Foo.exe"), "Foo.exe");
}

TEST(Identities, WrongShapesFailTheWholeFile) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"number beside tables", "count = 3\n[Word]\nlinux = [\"w\"]\n"},
      {"non-string in a list", "[Word]\nlinux = [\"w\", 3]\n"},
      {"list not an array", "[Word]\nlinux = \"w\"\n"},
      {"name not a string", "[Word]\nname = 1\n"},
      {"syntax error", "[Word\n"},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    auto table = AppIdentities::from_toml(text);
    ASSERT_FALSE(table.has_value());
    EXPECT_NE(table.error().find(" at line "), std::string::npos) << table.error();
  }
  EXPECT_TRUE(AppIdentities::from_toml("[Word]\nother = 1\n").has_value());  // other keys ignored
}

TEST(Identities, NormalisingUsesTheFullUnicodeMapping) {
  EXPECT_EQ(normalize_id("\xE2\x80\x83 \xC3\x84PP\xC2\xA0"), "\xC3\xA4pp");  // em space, Ä, no-break space
  EXPECT_EQ(normalize_id("\xC4\xB0"), "i\xCC\x87");                          // İ -> i + combining dot
  EXPECT_EQ(normalize_id("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");           // ΟΣ -> ος (final sigma)
  EXPECT_EQ(normalize_id("\xCE\xA3\xCE\x9F"), "\xCF\x83\xCE\xBF");           // ΣΟ -> σο
  auto table = AppIdentities::from_toml("[\"\xC3\x84pp\"]\nlinux = [\"\xC3\x84PP.Desktop\"]\n");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->canonical_id(AppOs::linux, "\xC3\xA4pp.desktop"), "\xC3\x84pp");
  EXPECT_EQ(table->canonical_id(AppOs::windows, "\xC3\xA4PP"), "\xC3\x84pp");
}

TEST(Identities, CanonicalisingLayerRules) {
  auto table = AppIdentities::from_toml(kTable);
  ASSERT_TRUE(table.has_value());
  LayerRulesDocument doc;
  doc.rules = {LayerRule{AppSelector::exact(" org.example.writer "), 2}, LayerRule{AppSelector::group("writing"), 1},
               LayerRule{AppSelector::exact("unknown"), 3}};
  doc.groups = {AppGroup{"Writing", {"org.example.writer", "ORG.EXAMPLE.WRITER", "writer", "zed", "Zed"}},
                AppGroup{"other", {"libreoffice-writer", "WORD"}}};
  const LayerRulesDocument out = scrivanta::input_router::layer_rules::canonicalize_rules(*table, AppOs::linux, doc);
  ASSERT_EQ(out.rules.size(), 3u);
  EXPECT_EQ(out.rules[0].selector, AppSelector::exact("writer"));
  EXPECT_EQ(out.rules[0].target_layer, 2);
  EXPECT_EQ(out.rules[1].selector, AppSelector::group("writing"));  // kept despite the group's case
  EXPECT_EQ(out.rules[2].selector, AppSelector::exact("unknown"));
  ASSERT_EQ(out.groups.size(), 2u);
  EXPECT_EQ(out.groups[0].name, "Writing");
  EXPECT_EQ(out.groups[0].members, (std::vector<std::string>{"writer", "Zed"}));
  // One application may be in several groups.
  EXPECT_EQ(out.groups[1].members, (std::vector<std::string>{"writer", "Word"}));
}

}  // namespace
