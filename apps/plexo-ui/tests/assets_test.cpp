/*
 * Follows front-end files from a folder to a served answer. build_asset_set packs a folder and
 * hashes its scripts, AssetTable answers requests from that set, and the embedding tool, run as a
 * real process, writes the set as source or prints its policy. The tests on folders write their
 * own temporary files, while the last one reads the table built into the program. Throughout, the
 * policy sent with the document must carry the hashes of the very scripts being served.
 */
#include "scrivanta/plexo_ui/assets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "scrivanta/plexo_ui/app_config.hpp"
#include "scrivanta/plexo_ui/asset_builder.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::plexo_ui {
namespace {

using testing::TempDir;
using testing::write_file;

// Built from the iterator range, so zero bytes inside a font survive the conversion.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Keeps the table together with the data it was built from. The hashes are views of strings owned
// by set, so set must live as long as they do and its lists must not change. Moving the whole
// struct is fine, because a moved vector keeps its elements where they are.
struct BuiltTable {
  BuiltAssetSet set;
  std::vector<AssetEntry> entries;
  std::vector<std::string_view> hashes;
  // Held by pointer so that build can start from an empty struct and create the table once its
  // inputs are complete.
  std::unique_ptr<AssetTable> table;
};

BuiltTable build(const std::filesystem::path& folder) {
  BuiltTable out;
  auto set = build_asset_set(folder);
  EXPECT_TRUE(set) << set.error();
  // The set takes its final place before the loops below take views of its strings.
  out.set = std::move(*set);
  for (const auto& a : out.set.assets) out.entries.push_back({a.path, a.compressed});
  for (const auto& h : out.set.script_hashes) out.hashes.push_back(h);
  out.table = std::make_unique<AssetTable>(out.entries, out.hashes);
  return out;
}

class AssetServing : public ::testing::Test {
 protected:
  // Writes ten files afresh for each test: one document, two scripts, and files of other types.
  // The counts checked in the tests below depend on this list.
  void SetUp() override {
    write_file(dir.path() / "index.html", "<!doctype html><div id=\"root\"></div>");
    write_file(dir.path() / "assets/index-Ab12_-9z.js", "console.log('entry');");
    write_file(dir.path() / "assets/appMain-00000000.js", "export const x = 1;");
    write_file(dir.path() / "assets/index-Ab12_-9z.css", "body{margin:0}");
    // The length 7 is given because the text starts with a zero byte; without it the string would
    // be empty.
    write_file(dir.path() / "fonts/Cousine-Regular.ttf", std::string("\0\1\0\0ttf", 7));
    write_file(dir.path() / "fonts/Gopher-Light.woff2", "wOF2");
    write_file(dir.path() / "fonts/Gopher-Light.woff", "wOFF");
    write_file(dir.path() / "fonts/ScrivantaGro.otf", "OTTO");
    write_file(dir.path() / "fonts/OFL-Questrial.txt", "SIL Open Font License");
    write_file(dir.path() / "logo.svg", "<svg/>");
    built = build(dir.path());
  }
  TempDir dir;
  BuiltTable built;
};

TEST_F(AssetServing, AnswersEachPathWithItsBytesAndType) {
  struct Case {
    std::string request;
    std::string path;
    std::string type;
    std::string body;
  };
  // The request and the path differ where the table normalizes: a query or fragment is dropped, a
  // missing leading slash is added, and "/" means the document.
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html; charset=utf-8", "<!doctype html><div id=\"root\"></div>"},
      {"/", "/index.html", "text/html; charset=utf-8", "<!doctype html><div id=\"root\"></div>"},
      {"/assets/index-Ab12_-9z.js", "/assets/index-Ab12_-9z.js", "text/javascript; charset=utf-8",
       "console.log('entry');"},
      {"assets/index-Ab12_-9z.css?v=1", "/assets/index-Ab12_-9z.css", "text/css; charset=utf-8", "body{margin:0}"},
      {"/fonts/Cousine-Regular.ttf", "/fonts/Cousine-Regular.ttf", "font/ttf", std::string("\0\1\0\0ttf", 7)},
      {"/fonts/Gopher-Light.woff2", "/fonts/Gopher-Light.woff2", "font/woff2", "wOF2"},
      {"/fonts/Gopher-Light.woff", "/fonts/Gopher-Light.woff", "font/woff", "wOFF"},
      {"/fonts/ScrivantaGro.otf", "/fonts/ScrivantaGro.otf", "font/otf", "OTTO"},
      {"/fonts/OFL-Questrial.txt", "/fonts/OFL-Questrial.txt", "text/plain; charset=utf-8", "SIL Open Font License"},
      {"/logo.svg#x", "/logo.svg", "image/svg+xml", "<svg/>"},
      // Any other path is the document, so application paths keep their address.
      {"/widget/typing-speed", "/index.html", "text/html; charset=utf-8", "<!doctype html><div id=\"root\"></div>"},
      {"/assets/Unknown-12345678.js", "/index.html", "text/html; charset=utf-8",
       "<!doctype html><div id=\"root\"></div>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = built.table->serve(c.request);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(served->path, c.path);
    EXPECT_EQ(served->content_type, c.type);
    EXPECT_EQ(text_of(served->body), c.body);
    // The policy belongs to the document alone; scripts, styles and fonts are served with an empty
    // one.
    if (c.path == "/index.html")
      EXPECT_EQ(served->content_security_policy, built.table->document_policy());
    else
      EXPECT_EQ(served->content_security_policy, "");
  }
}

TEST_F(AssetServing, StoresBrotliStreamsAndHashesScriptsSorted) {
  ASSERT_EQ(built.set.assets.size(), 10u);
  for (const auto& asset : built.set.assets) {
    // Unpacking each stream and comparing it with the recorded size shows that the two stored
    // values belong together.
    auto plain = brotli_decompress(asset.compressed);
    ASSERT_TRUE(plain) << asset.path;
    EXPECT_EQ(plain->size(), asset.original_size);
  }
  // One hash per script module, sorted by text, each "sha256-" + 44 base64 characters.
  ASSERT_EQ(built.set.script_hashes.size(), 2u);
  // A strict comparison, so it proves the order and also that the two scripts got different
  // hashes.
  EXPECT_LT(built.set.script_hashes[0], built.set.script_hashes[1]);
  for (const auto& h : built.set.script_hashes) {
    EXPECT_TRUE(h.starts_with("sha256-"));
    // A SHA-256 digest has 32 bytes, which base64 writes as 44 characters including one "=" of
    // padding; with the 7 of the prefix that makes 51.
    EXPECT_EQ(h.size(), 7u + 44u);
  }
  // The hash is the base64 SHA-256 of the script's own bytes (known value of "abc").
  EXPECT_EQ(script_hash(bytes_of("abc")), "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  EXPECT_EQ(script_hash(bytes_of("")), "sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  for (const auto& h : built.set.script_hashes)
    EXPECT_NE(built.table->document_policy().find("'" + h + "'"), std::string::npos) << h;
  // Equality with the policy builder's own text rules out extra sources, which the search for each
  // hash would miss.
  EXPECT_EQ(built.table->document_policy(), content_security_policy_text(built.set.script_hashes));
}

TEST(AssetTableFailures, DamagedStreamsAndMissingDocument) {
  // A table can be built over bytes that are no valid stream; the damage shows when the path is
  // served, and the error names that path.
  const std::uint8_t junk[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  AssetEntry entries[] = {{"/index.html", junk}};
  AssetTable table(entries, {});
  auto served = table.serve("/index.html");
  ASSERT_FALSE(served);
  EXPECT_NE(served.error().find("/index.html"), std::string::npos);

  AssetTable empty({}, {});
  // The unknown path falls back to the document, so the error speaks of /index.html and not of the
  // path requested.
  auto none = empty.serve("/widget/typing-speed");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "the embedded front-end has no /index.html");

  // A truncated stream is refused rather than served short.
  TempDir dir;
  write_file(dir.path() / "index.html", std::string(5000, 'x') + "tail");
  auto set = build_asset_set(dir.path());
  ASSERT_TRUE(set);
  auto bytes = set->assets[0].compressed;
  // Half of the stream is cut off, so the decoder runs out of input before the end of the stream.
  bytes.resize(bytes.size() / 2);
  EXPECT_FALSE(brotli_decompress(bytes));
}

TEST(AssetBuildStep, RefusesAnOutputWithoutDocumentAndWritesLoadableSource) {
  TempDir dir;
  // A script alone is not enough: a folder without the document is refused when the set is built.
  write_file(dir.path() / "assets/a-12345678.js", "1");
  auto set = build_asset_set(dir.path());
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().find("holds no index.html"), std::string::npos);

  // The tool itself: a non-zero status for the folder above, the source for a whole one.
  std::string out = (dir.path() / "out.cpp").string();
  // PLEXO_EMBED_ASSETS expands to the tool's path. The single quotes keep paths with spaces as one
  // shell argument each.
  std::string refuse = std::string("'") + PLEXO_EMBED_ASSETS + "' '" + dir.path().string() + "' '" + out + "'";
  EXPECT_NE(std::system(refuse.c_str()), 0);
  write_file(dir.path() / "index.html", "<html>");
  // The same command as before; the added index.html is what turns the refusal into success.
  EXPECT_EQ(std::system(refuse.c_str()), 0);
  auto source = testing::file_text(out);
  EXPECT_NE(source.find("\"/assets/a-12345678.js\""), std::string::npos);
  EXPECT_NE(source.find("\"/index.html\""), std::string::npos);
  // The generated source carries the script's hash as well as its path.
  EXPECT_NE(source.find(script_hash(bytes_of("1"))), std::string::npos);
}

// Read for the policy alone, a set names the same files and script hashes, and compresses nothing.
TEST(AssetBuildStep, HashesOnlyReadsTheSameSetWithoutCompressing) {
  TempDir dir;
  write_file(dir.path() / "index.html", "<html>");
  write_file(dir.path() / "assets/b-12345678.js", "2");
  // A .mjs file counts as a script like .js, while the style sheet does not: four files, two
  // hashes.
  write_file(dir.path() / "assets/a-12345678.mjs", "1");
  write_file(dir.path() / "assets/a-12345678.css", "p{}");
  auto full = build_asset_set(dir.path());
  auto hashes = build_asset_set(dir.path(), AssetPacking::HashesOnly);
  ASSERT_TRUE(full) << full.error();
  ASSERT_TRUE(hashes) << hashes.error();
  EXPECT_EQ(hashes->script_hashes, full->script_hashes);
  ASSERT_EQ(hashes->script_hashes.size(), 2u);
  // Asserted before the loop, which uses the same index for both lists and so also requires both
  // modes to list the files in the same order.
  ASSERT_EQ(hashes->assets.size(), full->assets.size());
  for (std::size_t i = 0; i < full->assets.size(); ++i) {
    EXPECT_EQ(hashes->assets[i].path, full->assets[i].path);
    EXPECT_EQ(hashes->assets[i].original_size, full->assets[i].original_size);
    EXPECT_TRUE(hashes->assets[i].compressed.empty());
    EXPECT_FALSE(full->assets[i].compressed.empty());
  }
  TempDir bare;
  write_file(bare.path() / "assets/a-12345678.js", "1");
  // Skipping compression does not skip the check for index.html.
  EXPECT_FALSE(build_asset_set(bare.path(), AssetPacking::HashesOnly));
}

TEST(AssetBuildStep, PrintsThePolicyTheShellServesAFolderWith) {
  TempDir dir;
  write_file(dir.path() / "index.html", "<html>");
  write_file(dir.path() / "assets/b-12345678.js", "2");
  write_file(dir.path() / "assets/a-12345678.js", "1");
  write_file(dir.path() / "assets/a-12345678.css", "p{}");
  std::string out = (dir.path() / "policy.txt").string();
  // The shell creates policy.txt inside the folder before the tool starts, so the tool may find it
  // there. As it is no script, it adds no hash and the expected policy stays the same.
  std::string run = std::string("'") + PLEXO_EMBED_ASSETS + "' --policy '" + dir.path().string() + "' > '" + out + "'";
  ASSERT_EQ(std::system(run.c_str()), 0);
  std::vector<std::string> hashes{script_hash(bytes_of("1")), script_hash(bytes_of("2"))};
  // The tool ends the policy with one newline, which the policy text itself does not have.
  EXPECT_EQ(testing::file_text(out), content_security_policy_text(hashes) + "\n");
  std::string missing =
      std::string("'") + PLEXO_EMBED_ASSETS + "' --policy '" + (dir.path() / "none").string() + "' 2>/dev/null";
  EXPECT_NE(std::system(missing.c_str()), 0);
}

TEST(EmbeddedAssets, ServeTheShellPageUnderThePolicyWithItsHashes) {
  const auto& table = embedded_assets();
  EXPECT_GE(table.size(), 3u);
  // An application path and not a file, so this also exercises the fallback to the document in the
  // built-in table.
  auto doc = table.serve("/widget/typing-speed");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->path, "/index.html");
  EXPECT_NE(text_of(doc->body).find("id=\"root\""), std::string::npos);
  EXPECT_EQ(table.script_hashes().size(), 1u);
  auto script = table.serve("/assets/index-shell000.js");
  ASSERT_TRUE(script);
  // The hash is computed again from the unpacked body, so the value recorded at build time must
  // match the bytes a browser would receive and check.
  EXPECT_EQ(table.script_hashes()[0], script_hash(script->body));
  EXPECT_EQ(doc->content_security_policy, content_security_policy_text(table.script_hashes()));
}

}  // namespace
}  // namespace scrivanta::plexo_ui
