// The release-server records: reading FileRef and GrantedFile with their error texts, the
// printed forms of Origin and DeviceLinkError, the nonce header and the raw SHA-256.

#include "scrivanta/update_orchestrator/records.hpp"

#include <gtest/gtest.h>

#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/update_orchestrator/bundle.hpp"
#include "scrivanta/update_orchestrator/manifest.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {
namespace {

// Pins the values and exact texts that the JSON record readers, the two printers, the digest
// helper and the nonce header helper give, with no network and no files. Most tests keep a table
// of inputs and expected texts and loop over it under SCOPED_TRACE, so a failure names its row.
// Reader errors are searched for as substrings, which lets a row give just the telling part of a
// message, while printed forms are compared whole. The tests share no state and can run in any
// order.
TEST(Records, FileRefsAndGrantedFilesReadWithTheirErrorTexts) {
  // Object members may come in any order. The extra member `n` is skipped rather than refused, and
  // a null expiry reads the same as an absent one.
  const auto ref =
      json::from_text<FileRef>(R"({"sha256":"ab","size":12,"url":"https://x/f","expires_at":null,"n":[1]})");
  ASSERT_TRUE(ref) << ref.error().text();
  EXPECT_EQ(ref->url, "https://x/f");
  EXPECT_EQ(ref->size, 12u);
  EXPECT_EQ(ref->expires_at, std::nullopt);
  // The same record also reads from an array by position: url, size, sha256, expires_at. The size
  // is 2^64 - 1, which a detour through a double would round.
  const auto expiring = json::from_text<FileRef>(R"(["https://x/f",18446744073709551615,"ab","2026-12-19T10:00:00Z"])");
  ASSERT_TRUE(expiring) << expiring.error().text();
  EXPECT_EQ(expiring->size, UINT64_MAX);
  EXPECT_EQ(expiring->expires_at, "2026-12-19T10:00:00Z");

  const auto granted = json::from_text<GrantedFile>(
      R"({"origin":"debian","path":"pool/a.deb","url":"https://x/a","size":3,"sha256":"cd"})");
  ASSERT_TRUE(granted) << granted.error().text();
  EXPECT_EQ(granted->origin, "debian");
  EXPECT_EQ(granted->path, "pool/a.deb");

  struct Case {
    std::string name, text;
    bool granted;  // GrantedFile, else FileRef
    std::string error;
  };
  // A row lacking both origin and url names `origin`, so the first missing field in record order
  // is the one reported. The size 18446744073709551616 is one more than UINT64_MAX and must fail
  // instead of wrapping to 0. Short arrays report how many elements were present, 2 of 4 and 4 of
  // 5.
  const Case cases[] = {
      {"no size", R"({"origin":"debian","path":"p","url":"u","sha256":"s"})", true, "missing field `size`"},
      {"no origin nor url", R"({"path":"p","size":1,"sha256":"s"})", true, "missing field `origin`"},
      {"a repeated member", R"({"url":"u","url":"v","size":1,"sha256":"s"})", false, "duplicate field `url`"},
      {"a negative size", R"({"url":"u","size":-1,"sha256":"s"})", false, "invalid value: integer `-1`, expected u64"},
      {"a fractional size", R"({"url":"u","size":1.5,"sha256":"s"})", false,
       "invalid type: floating point `1.5`, expected u64"},
      {"a size past 64 bits", R"({"url":"u","size":18446744073709551616,"sha256":"s"})", false, "u64"},
      {"a string where a record belongs", R"("u")", false, "invalid type: string \"u\", expected struct FileRef"},
      {"a short array", R"(["u",1])", false, "invalid length 2, expected struct FileRef with 4 elements"},
      {"a short granted array", R"(["debian","p","u",1])", true,
       "invalid length 4, expected struct GrantedFile with 5 elements"},
      {"a url that is a number", R"({"url":5,"size":1,"sha256":"s"})", false,
       "invalid type: integer `5`, expected a string"},
      {"an expiry that is a list", R"({"url":"u","size":1,"sha256":"s","expires_at":[]})", false, "expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error is taken without first asking whether the read failed, so a row added here must
    // hold text that its record refuses.
    const auto error =
        c.granted ? json::from_text<GrantedFile>(c.text).error() : json::from_text<FileRef>(c.text).error();
    EXPECT_NE(error.text().find(c.error), std::string::npos) << error.text();
    // The position is required even for a missing field, where no single token is at fault.
    EXPECT_TRUE(error.has_position());
  }
}

TEST(Records, TheReaderNamesEachRecordAndValueType) {
  struct Case {
    std::string text, expected;
    // The target type is a template argument and can't be stored as data, so each row carries a
    // callable that fixes it.
    std::function<std::string(std::string_view)> read;
  };
  // A successful read yields an empty text, in which no expected message is found, so an input
  // that is accepted by mistake fails its row.
  auto error_of = [](auto result) { return result ? std::string() : result.error().text(); };
  // A bare 1 or true is valid JSON of the wrong kind, which makes the reader name what it wanted.
  // The one-element arrays get past that kind check and reach the length check, whose message adds
  // the element count, 9 or 4.
  const Case cases[] = {
      {"1", "expected struct FileRef", [&](std::string_view t) { return error_of(json::from_text<FileRef>(t)); }},
      {"1", "expected struct GrantedFile",
       [&](std::string_view t) { return error_of(json::from_text<GrantedFile>(t)); }},
      {"1", "expected struct UpdateManifest",
       [&](std::string_view t) { return error_of(json::from_text<manifest::UpdateManifest>(t)); }},
      {"1", "expected struct FwBundle",
       [&](std::string_view t) { return error_of(json::from_text<bundle::FwBundle>(t)); }},
      {"1", "expected struct FwBundleManifest",
       [&](std::string_view t) { return error_of(json::from_text<bundle::FwBundleManifest>(t)); }},
      {"[\"korrin\"]", "expected struct UpdateManifest with 9 elements",
       [&](std::string_view t) { return error_of(json::from_text<manifest::UpdateManifest>(t)); }},
      {"[1]", "expected struct FwBundleManifest with 4 elements",
       [&](std::string_view t) { return error_of(json::from_text<bundle::FwBundleManifest>(t)); }},
      {"1", "expected a boolean", [&](std::string_view t) { return error_of(json::from_text<bool>(t)); }},
      {"true", "expected u32", [&](std::string_view t) { return error_of(json::from_text<std::uint32_t>(t)); }},
      {"true", "expected u64", [&](std::string_view t) { return error_of(json::from_text<std::uint64_t>(t)); }},
      {"true", "expected a string", [&](std::string_view t) { return error_of(json::from_text<std::string>(t)); }},
      {"true", "expected a sequence",
       [&](std::string_view t) { return error_of(json::from_text<std::vector<std::string>>(t)); }},
      {"true", "expected unit", [&](std::string_view t) { return error_of(json::from_text<std::monostate>(t)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_NE(c.read(c.text).find(c.expected), std::string::npos) << c.read(c.text);
  }
}

// The number inside Origin is printed for the Unknown kind, as in Unknown(7); the named kinds
// print their name alone.
TEST(Records, PrintedForms) {
  EXPECT_EQ((Origin{Origin::Kind::Scrivanta, 0}).display(), "Scrivanta");
  EXPECT_EQ((Origin{Origin::Kind::Debian, 0}).display(), "Debian");
  EXPECT_EQ((Origin{Origin::Kind::DebianSecurity, 0}).display(), "DebianSecurity");
  EXPECT_EQ((Origin{Origin::Kind::Unknown, 7}).display(), "Unknown(7)");

  struct Case {
    DeviceLinkError error;
    std::string line, multi_line;
  };
  const Case cases[] = {
      {{DeviceLinkError::Disconnected{}}, "Disconnected", "Disconnected"},
      {{DeviceLinkError::Unsupported{"no drafting surface"}},
       "Unsupported(\"no drafting surface\")",
       "Unsupported(\n    \"no drafting surface\",\n)"},
      {{DeviceLinkError::Wire{"bad \"frame\" \\ at\n1\t\x01"}},
       R"(Wire("bad \"frame\" \\ at\n1\t\u{1}"))",
       "Wire(\n    \"bad \\\"frame\\\" \\\\ at\\n1\\t\\u{1}\",\n)"},
      {{DeviceLinkError::Wire{"caf\xc3\xa9"}}, "Wire(\"caf\xc3\xa9\")", "Wire(\n    \"caf\xc3\xa9\",\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.error.display(), c.line);
    EXPECT_EQ(c.error.display(true), c.multi_line);
  }
  EXPECT_EQ("device link failed while attesting: " + DeviceLinkError{DeviceLinkError::Disconnected{}}.display(),
            "device link failed while attesting: Disconnected");
}

TEST(Records, TheRawDigestAndTheNonceHeader) {
  // The digest comes back as raw bytes, so it is turned into hex here before it is compared with
  // the well-known SHA-256 of "abc".
  const auto digest = sha256_digest("abc");
  EXPECT_EQ(protocol::hex_lower(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  platform::http::Request request;
  // The tab must survive: the helper adds one header and copies the value as given, without
  // applying any rule about nonce characters.
  set_nonce_header(request, "n0nce\tvalue");
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].name, "X-Scrivanta-Attestation-Nonce");
  EXPECT_EQ(request.headers[0].value, "n0nce\tvalue");
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::drafting_offline
