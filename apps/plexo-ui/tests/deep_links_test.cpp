/*
 * Covers the path of an app link from program arguments or a JSON payload to the links to open,
 * and the desktop entry that registers the scheme. Links are picked by scheme without regard to
 * case, and the tests are plain tables over functions that need no fixture.
 */
#include "scrivanta/plexo_ui/deep_links.hpp"

#include <gtest/gtest.h>

#include "scrivanta/protocol/json/text_reader.hpp"

namespace scrivanta::plexo_ui {
namespace {

// Keeps matching arguments in order and exactly as typed; the upper-case scheme is not lowered at
// this stage.
TEST(DeepLinks, AnnouncementsFromArguments) {
  EXPECT_EQ(
      announced_links({"--verbose", "scrivanta-plexo://typing-test", "https://x.example/", "SCRIVANTA-PLEXO://a"}),
      (std::vector<std::string>{"scrivanta-plexo://typing-test", "SCRIVANTA-PLEXO://a"}));
  EXPECT_TRUE(announced_links({}).empty());
}

TEST(DeepLinks, ForwardingTable) {
  struct Case {
    std::string payload;
    bool surface;
    std::vector<std::string> open;
  };
  // A payload must be an array of URL strings throughout: one bad element drops the good link
  // before it and clears surface. Valid links of other schemes are skipped but still surface the
  // app, as does an empty array. Here the scheme does come out in lower case.
  const Case cases[] = {
      {R"(["scrivanta-plexo://typing-test"])", true, {"scrivanta-plexo://typing-test"}},
      {R"(["https://example.com/","scrivanta-plexo://auth/callback?code=1&state=2"])",
       true,
       {"scrivanta-plexo://auth/callback?code=1&state=2"}},
      {R"(["SCRIVANTA-PLEXO://typing-test"])", true, {"scrivanta-plexo://typing-test"}},
      {R"(["https://example.com/"])", true, {}},
      {R"([])", true, {}},
      {R"(["scrivanta-plexo://ok","not a url"])", false, {}},
      {R"(["scrivanta-plexo://ok",5])", false, {}},
      {R"("scrivanta-plexo://ok")", false, {}},
      {R"({"url":"scrivanta-plexo://ok"})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto payload = protocol::json::parse(c.payload);
    ASSERT_TRUE(payload);
    auto forward = forward_deep_link(*payload);
    EXPECT_EQ(forward.surface, c.surface);
    EXPECT_EQ(forward.open, c.open);
  }
}

TEST(DeepLinks, DesktopEntryDeclaresTheScheme) {
  auto entry = scheme_handler_desktop_entry("/opt/plexo/scrivanta-plexo");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/scrivanta-plexo;"), std::string::npos);
  EXPECT_NE(entry.find("\nExec=/opt/plexo/scrivanta-plexo %u\n"), std::string::npos) << entry;
}

// A path stands as it is unless it holds a character the entry's command lines reserve; then it
// is quoted, and escaped for the quotes and again for the entry's strings.
TEST(DeepLinks, TheProgramOfADesktopEntrysExec) {
  struct Case {
    std::string path;
    std::string exec;
  };
  // Escaping runs twice for quoted paths: a quote becomes \" for the quotes, then \\" for the
  // entry, and one backslash becomes two and then four. Tab and newline are touched only by the
  // second pass, so they keep a single backslash. A percent sign is doubled with or without quotes
  // and does not by itself call for them.
  const Case cases[] = {
      {"/opt/plexo/bin/scrivanta-plexo", "/opt/plexo/bin/scrivanta-plexo"},
      {"/usr/local/bin/scrivanta-plexo", "/usr/local/bin/scrivanta-plexo"},
      {"/opt/a-b_c.d+e,f=g@h/x", "/opt/a-b_c.d+e,f=g@h/x"},
      {"/opt/caf\xC3\xA9/x", "/opt/caf\xC3\xA9/x"},
      {"/100%/x", "/100%%/x"},
      {"/Plexo prefix/bin/scrivanta-plexo", R"("/Plexo prefix/bin/scrivanta-plexo")"},
      {"/say\"hi\"/x", R"("/say\\"hi\\"/x")"},
      {"/back\\slash", R"("/back\\\\slash")"},
      {"/$HOME/x", R"("/\\$HOME/x")"},
      {"/t`i`ck", R"("/t\\`i\\`ck")"},
      {"/it's", R"("/it's")"},
      {"/semi;colon", R"("/semi;colon")"},
      {"/~/a|b&c<d>e*f?g#h(i)", "\"/~/a|b&c<d>e*f?g#h(i)\""},
      {"/tab\there", R"("/tab\there")"},
      {"/new\nline", R"("/new\nline")"},
      {"/a b%/x", R"("/a b%%/x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_program(c.path), c.exec) << c.path;
}

}  // namespace
}  // namespace scrivanta::plexo_ui
