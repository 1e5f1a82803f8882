// The release-server client without a network: construction, the choice of the server base,
// the answer records and the release-notes payload.

#include "scrivanta/update_orchestrator/drafting_offline/teswick_client.hpp"

#include <gtest/gtest.h>

namespace scrivanta::update_orchestrator::drafting_offline {
namespace {

// Drives the release-server client's functions with literal inputs and compares the returned value
// or the exact error. A server base is picked from the device identity and the configuration,
// create() accepts or refuses that configuration, and JSON answers are parsed into records whose
// notes become a size-limited payload. The tests share no state and can run in any order. This
// helper takes the distribution first and the model second, while the record it fills holds the
// model second and the distribution fourth, so swapped arguments would still compile.
UpdateIdentity identity(std::string distribution, std::string model) {
  return {"udid-1", std::move(model), "1.0", std::move(distribution), "arm64"};
}

TEST(TeswickClient, ServerBaseTable) {
  const TeswickConfig config{.service_version = "1.0"};
  struct Case {
    std::string distribution;
    std::string model;
    std::optional<std::string> base;
  };
  const std::string root(kRepositoryRoot);
  // For trixie the model plays no part, so even an empty one gets root + "/trixie". For buster two
  // listed models get the bare root, and wendal-gen2 gets an error. Matching is case-sensitive:
  // "Trixie" and "Wendal-gen1" both miss.
  const std::vector<Case> cases = {
      {"trixie", "anything", root + "/trixie"}, {"trixie", "", root + "/trixie"},
      {"buster", "wendal-gen1", root},          {"buster", "scrivanta-gen3", root},
      {"buster", "wendal-gen2", std::nullopt},  {"bookworm", "wendal-gen1", std::nullopt},
      {"", "wendal-gen1", std::nullopt},        {"Trixie", "x", std::nullopt},
      {"buster", "Wendal-gen1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto base = server_base(config, identity(c.distribution, c.model));
    if (c.base) {
      // ASSERT ends the test before the dereference below, since reading the value of an expected
      // that holds an error is undefined.
      ASSERT_TRUE(base) << c.distribution << "/" << c.model;
      EXPECT_EQ(*base, *c.base);
    } else {
      ASSERT_FALSE(base) << c.distribution << "/" << c.model;
      EXPECT_EQ(base.error().display(), "no update server known for " + c.distribution + "/" + c.model);
    }
  }
  // The built-in root is extended to a full offer path here, so that a change of the root to
  // something the URL policy refuses shows up in this test.
  EXPECT_TRUE(check_url_policy(false, root + "/trixie/fota/v1/offline/offer/"));
}

TEST(TeswickClient, AConfiguredBaseLosesItsTrailingSlashes) {
  for (const auto& [configured, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://updates.scrivanta.net/", "https://updates.scrivanta.net"},
           {"https://updates.scrivanta.net//", "https://updates.scrivanta.net"},
           {"https://updates.scrivanta.net/base", "https://updates.scrivanta.net/base"},
           {"///", ""}}) {
    // The distribution "nowhere" has no row in the table above, so a result here shows that a
    // configured base is used without looking at the identity. Only slashes at the end go: "/base"
    // stays, and "///" shrinks to an empty string that still counts as success.
    const TeswickConfig config{.service_version = "1.0", .base_url = configured};
    EXPECT_EQ(server_base(config, identity("nowhere", "x")), want) << configured;
  }
}

TEST(TeswickClient, ConstructionRefusals) {
  const auto refused = TeswickClient::create({.service_version = "1.0", .base_url = "http://updates.scrivanta.net"});
  ASSERT_FALSE(refused);
  // The refusal comes from create() itself, before any request. The URL in the message ends in a
  // slash that the configured base lacks, so the text can't be built by pasting in the configured
  // string.
  EXPECT_EQ(refused.error().display(),
            "unexpected answer from the update server: fetch failed: refusing non-HTTPS URL: "
            "http://updates.scrivanta.net/");
  // The same plain http scheme is accepted once dev_loopback is set and the host is 127.0.0.1.
  // Nothing has to listen on the port, because the test stops at construction.
  const auto loopback =
      TeswickClient::create({.service_version = "1.0", .base_url = "http://127.0.0.1:9", .dev_loopback = true});
  EXPECT_TRUE(loopback);
  // A newline in the service version makes create() fail with Unavailable, whereas the tab in the
  // last case is accepted. A stricter check that drops every control character would break that
  // case.
  const auto bad_version = TeswickClient::create({.service_version = "1.0\n"});
  ASSERT_FALSE(bad_version);
  EXPECT_EQ(bad_version.error().kind, TeswickError::Kind::Unavailable);
  EXPECT_TRUE(bad_version.error().text.starts_with("http client: ")) << bad_version.error().text;
  EXPECT_TRUE(TeswickClient::create({.service_version = "1.0\tbeta"}));
}

TEST(TeswickClient, OfferAnswers) {
  // upgrade_available is the one field this answer supplies besides an unknown one, which is
  // skipped. Newer servers can therefore add fields without breaking the parser.
  const auto bare = parse_offer(R"({"upgrade_available":false,"unknown":[1]})");
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_FALSE(bare->upgrade_available);
  EXPECT_FALSE(bare->firmware_version_next || bare->index || bare->release_notes || bare->mandatory);
  const auto full =
      parse_offer(R"({"upgrade_available":true,"firmware_version_next":"2.0","mandatory":null,)"
                  R"("index":{"url":"https://u/x","size":5,"sha256":"ab","expires_at":null},"release_date":1.50})");
  ASSERT_TRUE(full) << full.error().display();
  ASSERT_TRUE(full->index);
  EXPECT_EQ(full->index->size, 5u);
  EXPECT_FALSE(full->index->expires_at);
  EXPECT_FALSE(full->mandatory);
  // In order: the required flag is missing, a key is repeated, text follows the object, index
  // lacks size and sha256, and size is negative. A present index must be complete, although index
  // itself may be left out.
  for (const std::string bad : {R"({})", R"({"upgrade_available":true,"upgrade_available":false})",
                                R"({"upgrade_available":true} x)", R"({"upgrade_available":true,"index":{"url":"u"}})",
                                R"({"upgrade_available":true,"index":{"url":"u","size":-1,"sha256":""}})"}) {
    const auto parsed = parse_offer(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().kind, TeswickError::Kind::BadAnswer) << bad;
  }
}

TEST(TeswickClient, GrantAnswers) {
  // An empty file list is a valid grant, but a missing "files" key is refused in the loop below.
  const auto empty = parse_archives_grant(R"({"files":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->files.empty());
  EXPECT_FALSE(empty->expires_at);
  const auto one = parse_archives_grant(
      R"({"files":[{"origin":"debian","path":"p","url":"https://u/f","size":18446744073709551615,"sha256":"aa"}],)"
      R"("expires_at":null})");
  ASSERT_TRUE(one);
  // The size is 2^64 - 1, the largest 64-bit unsigned value. Parsing it through a double would
  // round it to 2^64, so the number has to be read as an integer.
  EXPECT_EQ(one->files.at(0).size, 18446744073709551615u);
  for (const std::string bad : {R"({})", R"({"files":[{"origin":"debian","path":"p","url":"u","sha256":"aa"}]})",
                                R"({"files":[{"origin":"debian","path":"p","url":"u","size":1.5,"sha256":"aa"}]})",
                                R"({"files":[{"origin":"debian","path":"p","url":"u","size":-1,"sha256":"aa"}]})"}) {
    EXPECT_FALSE(parse_archives_grant(bad)) << bad;
  }
}

TEST(TeswickClient, ReleaseNotesPayload) {
  namespace json = protocol::json;
  Offer none;
  EXPECT_EQ(release_notes_payload(none), "{}");

  Offer kept;
  kept.release_title = json::Value("T");
  // The number is built from its text so that 1.50 is written back with its trailing zero. The
  // expected output also puts release_date before release_title, although the title was set first.
  kept.release_date = json::Value(json::Number::from_text("1.50").value());
  kept.release_notes = json::Value();  // null: not present
  EXPECT_EQ(release_notes_payload(kept), R"({"release_date":1.50,"release_title":"T"})");

  Offer big_object;
  json::Value notes = json::Value::empty_object();
  notes.set("en", "short");
  // With 70000 characters in "de" the payload exceeds 65536 bytes, so the objects are cut down
  // instead of the whole payload being given up. "en" survives, while "de" and even the tiny "fr"
  // title go, so the size of an entry doesn't decide. An object left without entries stays as {}.
  notes.set("de", std::string(70000, 'x'));
  big_object.release_notes = notes;
  big_object.release_title = json::Value::object({{"fr", "titre"}});
  EXPECT_EQ(release_notes_payload(big_object), R"({"release_notes":{"en":"short"},"release_title":{}})");

  Offer big_text;
  // Plain text has no language entries to drop, so an oversized one gives no payload at all rather
  // than a truncated text.
  big_text.release_notes = json::Value(std::string(70000, 'x'));
  EXPECT_EQ(release_notes_payload(big_text), std::nullopt);

  Offer exact;
  // {"release_notes":"…"} is 20 bytes around the text.
  exact.release_notes = json::Value(std::string(65536 - 20, 'y'));
  ASSERT_TRUE(release_notes_payload(exact));
  EXPECT_EQ(release_notes_payload(exact)->size(), 65536u);
  // One more character makes 65517 + 20 = 65537 bytes, just past the limit, which is itself still
  // allowed.
  exact.release_notes = json::Value(std::string(65536 - 19, 'y'));
  EXPECT_EQ(release_notes_payload(exact), std::nullopt);
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::drafting_offline
