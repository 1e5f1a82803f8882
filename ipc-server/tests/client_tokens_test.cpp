/*
 * Checks how client tokens are issued, verified, revoked and kept on disk, first on
 * ClientTokenStore itself and then through the RPC methods. The store tests work on a file in a
 * temporary folder and often load it a second time, because what a later start reads back matters
 * as much as what is in memory. TokenMethods instead joins a store without a file to a router and
 * sends JSON-RPC text to it. A handshake has to come first there, since it decides which
 * capabilities the connection holds.
 */
#include "scrivanta/ipc_server/client_tokens.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/ipc_server/handshake.hpp"
#include "scrivanta/platform/log/redact.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/testing/files.hpp"
#include "test_support.hpp"

namespace scrivanta::ipc_server::client_tokens {
namespace {

namespace fs = std::filesystem;

using ::scrivanta::testing::file_text;
using ::scrivanta::testing::TempDir;
using ::scrivanta::testing::write_file;

TEST(ClientTokens, IssueWritesOnlyTheDigestPrivately) {
  TempDir dir;
  const auto file = dir.path() / "client-tokens.json";
  auto store = ClientTokenStore::load(file);
  ASSERT_TRUE(store);
  // The blanks around the label are there to be trimmed; the next check expects the inner text
  // alone.
  auto issued = (*store)->issue(ClientKind::plugin, "  My tool  ");
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->label, "My tool");
  // A prefix of 5 characters and 64 hex digits. The pattern below has the form of two version 4
  // UUIDs without hyphens: 12 + 1 + 3 + 1 + 15 = 32 digits each, where the 27 in the middle is the
  // end of the first (15) and the start of the second (12).
  ASSERT_EQ(issued->token.size(), 69u);
  EXPECT_TRUE(issued->token.starts_with(platform::kClientTokenPrefix));
  EXPECT_THAT(issued->token.substr(5),
              ::testing::MatchesRegex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{27}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
  EXPECT_THAT(issued->token_id, ::testing::MatchesRegex("[0-9a-f]{12}"));
  EXPECT_TRUE(issued->created_at.ends_with("Z"));

  const std::string text = file_text(file);
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(issued->token)));
  // verify() can work after a reload only if something derived from the token is stored; this pins
  // it down as the digest.
  EXPECT_THAT(text, ::testing::HasSubstr(secret_sha256(issued->token)));
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"schema_version\": 1,\n  \"tokens\": [\n    {\n      \"token_id\": "));
  EXPECT_THAT(text, ::testing::EndsWith("}"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ((*store)->verify(issued->token), ClientKind::plugin);
  // The right digits without the prefix are not a token.
  EXPECT_FALSE((*store)->verify(issued->token.substr(5)));
  std::string changed = issued->token;
  // Picks a last digit that is sure to differ and is still hex, so length and form stay right and
  // only the value can be the cause of the refusal.
  changed.back() = changed.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE((*store)->verify(changed));

  // A second start reads the same tokens back.
  auto reloaded = ClientTokenStore::load(file);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->verify(issued->token), ClientKind::plugin);
}

TEST(ClientTokens, LabelsAndReservedKind) {
  // A store made without a path has no file to write, so issuing works in memory alone.
  ClientTokenStore store;
  EXPECT_EQ(store.issue(ClientKind::plexo_ui, "x").error().kind, ClientTokenError::Kind::ReservedKind);
  std::string eighty;
  // Each of these characters takes two bytes in UTF-8, so the label is 160 bytes but 80
  // characters. It is accepted, and one more character makes 81 and is refused: the limit counts
  // characters, not bytes.
  for (int i = 0; i < 80; ++i) eighty += "\u00e9";
  EXPECT_TRUE(store.issue(ClientKind::plexoctl, eighty));
  EXPECT_EQ(store.issue(ClientKind::plexoctl, eighty + "x").error().kind, ClientTokenError::Kind::InvalidLabel);
  // Blanks are trimmed before the length is checked, so this label counts as empty.
  EXPECT_EQ(store.issue(ClientKind::plexoctl, "   ").error().kind, ClientTokenError::Kind::InvalidLabel);
  const ClientTokenError invalid{ClientTokenError::Kind::InvalidLabel, {}};
  EXPECT_EQ(invalid.to_rpc().message, "label must be 1\u201380 characters");
  // Only the one accepted label left an entry; the refused calls added nothing.
  EXPECT_EQ(store.list().size(), 1u);
}

TEST(ClientTokens, RevokeRemovesRewritesAndClosesWhatItAdmitted) {
  TempDir dir;
  auto store = *ClientTokenStore::load(dir.path() / "client-tokens.json");
  auto a = *store->issue(ClientKind::nordelle, "a");
  auto b = *store->issue(ClientKind::plugin, "b");
  // The two callbacks add 1 and 100, so the sum tells who was called: 1 means a's callback ran
  // once and b's not at all, 101 would mean both.
  int closed = 0;
  auto tracking = ClientTokenStore::track(store, a.token_id, [&] { ++closed; });
  auto other = ClientTokenStore::track(store, b.token_id, [&] { closed += 100; });
  EXPECT_EQ(store->revoke(a.token_id), true);
  EXPECT_EQ(closed, 1);
  // Revoking a token that is already gone answers false; it is not an error.
  EXPECT_EQ(store->revoke(a.token_id), false);
  EXPECT_FALSE(store->verify(a.token));
  EXPECT_EQ(store->verify(b.token), ClientKind::plugin);
  EXPECT_THAT(file_text(dir.path() / "client-tokens.json"), ::testing::Not(::testing::HasSubstr(a.token_id)));
}

TEST(ClientTokens, MalformedFileIsSetAside) {
  TempDir dir;
  const auto file = dir.path() / "client-tokens.json";
  // Text that cannot be parsed must not stop a start: loading gives an empty store and the old
  // content stays under another name.
  write_file(file, "{not json");
  auto store = ClientTokenStore::load(file);
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->list().empty());
  EXPECT_TRUE(fs::exists(dir.path() / "client-tokens.json.malformed"));
}

// A token whose save failed was never handed out, so the store must not honour it either: not in
// memory, and not in the file when a later save succeeds.
TEST(ClientTokens, FailedSaveKeepsNoToken) {
  TempDir dir;
  const auto folder = dir.path() / "config";
  const auto file = folder / "client-tokens.json";
  ClientTokenStore store(file);  // its folder does not exist yet: the save fails

  auto refused = store.issue(ClientKind::plugin, "first");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientTokenError::Kind::Filesystem);
  EXPECT_THAT(refused.error().to_rpc().message, ::testing::StartsWith("filesystem error: "));
  EXPECT_TRUE(store.list().empty());
  // list() and stored() are both checked, so the refused token may linger in neither view of the
  // store.
  EXPECT_TRUE(store.stored().empty());
  EXPECT_FALSE(fs::exists(file));

  fs::create_directories(folder);
  auto issued = store.issue(ClientKind::plugin, "second");
  ASSERT_TRUE(issued) << issued.error().detail;
  ASSERT_EQ(store.list().size(), 1u);
  EXPECT_EQ(store.list()[0].label, "second");
  // Loading from disk shows what the second save really wrote; if the first token had stayed in
  // memory, it would turn up here.
  auto reloaded = ClientTokenStore::load(file);
  ASSERT_TRUE(reloaded) << reloaded.error().display();
  ASSERT_EQ((*reloaded)->stored().size(), 1u);
  EXPECT_EQ((*reloaded)->stored()[0].label, "second");

  // An unreadable file (a folder in its place) is an error, not an empty store.
  fs::remove(file);
  // The path exists but cannot be read as a file. This differs from malformed text, which is set
  // aside and replaced by an empty store.
  fs::create_directories(file);
  auto unreadable = ClientTokenStore::load(file);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().display(), ::testing::HasSubstr("client-tokens.json"));
}

// Runs the token methods through a router as a client would, on a store that lives in memory only.
// The members are built in the order they are declared, so store_ exists when the constructor
// hands it to the router.
class TokenMethods : public ::testing::Test {
 protected:
  TokenMethods() : router_(dispatcher::register_system(dispatcher::HandshakeSettings::current_release("abc1234"))) {
    register_client_tokens(*router_, store_);
  }
  std::string call(const std::string& method, const std::string& params, const dispatcher::ConnectionInfo& info) {
    const std::string text = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
    return runtime_.block_on(testing::serve_text(*router_, text, info))->value_or("<none>");
  }
  // Gives back a connection that has made its handshake as the given kind. The grant is kept
  // behind the record's capabilities pointer, which is why call() can take the record as const.
  dispatcher::ConnectionInfo shaken(const char* kind) {
    dispatcher::ConnectionInfo info;
    call("system.handshake", std::string(R"({"client_version":"1.0.1","client_kind":")") + kind + "\"}", info);
    return info;
  }

  runtime::Runtime runtime_{{.worker_threads = 2}};
  std::shared_ptr<ClientTokenStore> store_ = std::make_shared<ClientTokenStore>();
  std::unique_ptr<dispatcher::MethodRouter> router_;
};

TEST_F(TokenMethods, IssueListRevokeOverTheApi) {
  testing::LogCapture log;
  auto ctl = shaken("plexoctl");
  EXPECT_EQ(call("system.clientTokens.list", "null", ctl), R"({"jsonrpc":"2.0","id":1,"result":[]})");
  // Params by position here and by name further down: the methods accept both forms.
  const std::string issued = call("system.clientTokens.issue", R"(["plugin","Tool"])", ctl);
  auto parsed = protocol::read_response(issued);
  ASSERT_TRUE(parsed) << issued;
  ASSERT_FALSE(parsed->is_error()) << issued;
  const auto& result = *parsed->result();
  EXPECT_EQ(*result["client_kind"].as_string(), "plugin");
  EXPECT_THAT(
      issued,
      ::testing::MatchesRegex(
          R"(.*"result":\{"client_kind":"plugin","created_at":"[^"]+","label":"Tool","token":"spct_[0-9a-f]{64}","token_id":"[0-9a-f]{12}"\}\})"));
  const std::string token_id = *result["token_id"].as_string();
  // Goes through every field of every captured line, so the token may not show up in any log
  // event, not just in the one about issuing.
  for (const auto& line : log.events()) {
    for (const auto& f : line.fields)
      EXPECT_THAT(f.text(), ::testing::Not(::testing::HasSubstr(*result["token"].as_string())));
  }
  ASSERT_EQ(log.with_message("client token issued").size(), 1u);
  // The log uses another spelling of the kind than the wire, which has it in lower case.
  EXPECT_EQ(log.with_message("client token issued")[0].field("client_kind"), "Plugin");
  EXPECT_THAT(call("system.clientTokens.list", "{}", ctl),
              ::testing::HasSubstr(R"("label":"Tool","token_id":")" + token_id));
  EXPECT_EQ(call("system.clientTokens.revoke", R"({"token_id":")" + token_id + "\"}", ctl),
            R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  // The same token a second time: the call succeeds, and ok is false because there was nothing
  // left to remove.
  EXPECT_EQ(call("system.clientTokens.revoke", R"([")" + token_id + "\"]", ctl),
            R"({"jsonrpc":"2.0","id":1,"result":{"ok":false}})");
  EXPECT_EQ(
      call("system.clientTokens.issue", R"({"client_kind":"plexo-ui","label":"x"})", ctl),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"client_kind `plexo-ui` is reserved for the Plexo UI's discovery token"}})");
  EXPECT_THAT(
      call("system.clientTokens.issue", R"({"client_kind":"plugin"})", ctl),
      ::testing::HasSubstr(R"("code":-32602,"message":"system.clientTokens.issue params: missing field `label`)"));
  auto plugin = shaken("plugin");
  // The params are null, which two of these methods could not use, yet the answer names the
  // capability: access is checked before params are read.
  for (const char* m : {"system.clientTokens.issue", "system.clientTokens.list", "system.clientTokens.revoke"}) {
    EXPECT_THAT(call(m, "null", plugin), ::testing::HasSubstr(std::string("requires capability ConnectedApps")));
  }
}

}  // namespace
}  // namespace scrivanta::ipc_server::client_tokens
