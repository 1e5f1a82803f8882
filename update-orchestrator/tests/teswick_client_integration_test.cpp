// The release-server requests against a loopback HTTPS stand-in of the Teswick server that
// checks the attestation headers itself: the status table, the 4 MiB answer cap, the nonce
// contract, the single retry after 401, device refusals, and the archives grant.

#include "scrivanta/update_orchestrator/drafting_offline/teswick_client.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "release_script.hpp"
#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "update_stub.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {
namespace {

namespace json = protocol::json;
namespace asio = boost::asio;
using update_stub::Answer;
using update_stub::Stub;

// A device that signs the way the stub checks, or refuses as told.
class ScriptedDevice final : public Attestor {
 public:
  // The parameters are taken by value, so they live in the coroutine's own frame and don't depend
  // on the caller's strings. The work is done in sign, without suspending.
  asio::awaitable<std::expected<Attestation, AttestFailure>> attest(std::string method, std::string path, Sha256 digest,
                                                                    std::string nonce) override {
    co_return sign(method, path, digest, nonce);
  }
  // Logs the call, then either returns the scripted refusal or signs. The "signature" is a plain
  // SHA-256 of the statement, which needs no key and which the stub can recompute.
  std::expected<Attestation, AttestFailure> sign(const std::string& method, const std::string& path,
                                                 const Sha256& digest, const std::string& nonce) {
    // Recorded before the refusal is looked at, so `calls` counts refused attempts as well.
    calls.push_back({method, path, protocol::hex_lower(digest), nonce});
    if (refusal) return std::unexpected(*refusal);
    // Four parts joined by newlines with none at the end, such as POST, /fota/v1/offline/offer/,
    // 64 hex digits and the nonce. The stub checks the same form, so a change here needs the same
    // change there.
    const std::string statement = method + "\n" + path + "\n" + protocol::hex_lower(digest) + "\n" + nonce;
    auto sum = platform::crypto::digest(platform::crypto::DigestAlgorithm::Sha256, statement);
    const std::string chain = "test-chain";
    return Attestation{*sum, std::vector<std::uint8_t>(chain.begin(), chain.end())};
  }
  struct Call {
    std::string method, path, digest, nonce;
  };
  std::vector<Call> calls;
  // While this is set, sign returns a copy of it for each call; left empty, the device signs.
  std::optional<AttestFailure> refusal;
};

// One request as the stub saw it, read back from a line of its log. The headers stay a list of
// pairs, which keeps their order and any repeats.
struct Logged {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Returns the first match and compares case exactly, so tests must spell a name as it was sent.
  // An absent header gives nullopt, which differs from an empty value.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
};

// Runs real client requests against one stub process shared by the suite. A test first scripts the
// answers, then runs a client operation with a ScriptedDevice, and last reads back what the stub
// logged. Scripting again starts a new round with an empty log.
class TeswickRequests : public ::testing::Test {
 protected:
  // Started once for all tests of the suite, so state left in the stub's folder carries over from
  // one test to the next unless script replaces it.
  static void SetUpTestSuite() { stub_ = new Stub("release_stub.py"); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }

  // Installs new answers and clears the log. It must run before the requests it is meant for, and
  // requests() must be read before the next call to it.
  void script(const std::map<std::string, std::vector<Answer>>& routes) {
    // The number goes up before use, so the first script is generation 1 and no two scripts in the
    // suite share one.
    update_stub::write_script(*stub_, routes, ++generation_);
    // Without this, requests() would also return those of the previous script and the size checks
    // would be wrong. Removing a file that isn't there is no error.
    std::filesystem::remove(stub_->dir() / "requests.jsonl");
  }

  // Reads one JSON object per line, in the order the stub wrote them, so index 0 is normally the
  // nonce request and index 1 the post that follows.
  std::vector<Logged> requests() const {
    std::vector<Logged> out;
    std::istringstream lines(scrivanta::testing::file_text(stub_->dir() / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto v = json::parse(line);
      // A line that doesn't parse is dropped without a failure and shows up just as a smaller
      // count.
      if (!v) continue;
      // The texts are copied into strings because the parsed value ends with this pass of the
      // loop. A line that parses must have path, body and headers, as the lookups are not checked.
      Logged l{std::string(*(*v)["path"].as_string()), {}, std::string(*(*v)["body"].as_string())};
      for (const auto& h : *(*v)["headers"].as_array())
        l.headers.emplace_back(std::string(*(*h.as_array())[0].as_string()),
                               std::string(*(*h.as_array())[1].as_string()));
      out.push_back(std::move(l));
    }
    return out;
  }

  std::string base() const { return stub_->https("updates.test", ""); }

  // With no arguments this gives a client without an access key that talks to the stub. The CA
  // file and the resolver come from the stub because names under .test have no public DNS entry.
  std::shared_ptr<TeswickClient> client(std::optional<std::string> key = std::nullopt,
                                        std::optional<std::string> base_url = std::nullopt) {
    auto made = TeswickClient::create({.service_version = "3.1.4",
                                       .base_url = base_url ? base_url : std::optional(base()),
                                       .access_key = std::move(key),
                                       .hosts = {{"updates.test", "cdn.updates.test"}},
                                       .ca_file = stub_->ca(),
                                       .resolve = stub_->resolve()});
    EXPECT_TRUE(made) << made.error().display();
    return *made;
  }

  // The operation's result, carried out through a void task.
  template <class T>
  static asio::awaitable<void> store(asio::awaitable<T> op, std::optional<T>& out) {
    // Writes into an optional owned by run, which stays alive because run blocks until this task
    // has ended.
    out.emplace(co_await std::move(op));
  }
  // Blocks the test thread until the operation is done on the runtime's workers. Going through an
  // optional means T needs no default constructor.
  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    EXPECT_TRUE(runtime_.block_on(store(std::move(op), out)));
    return std::move(*out);
  }

  // In order: udid, model, firmware version, distribution and architecture, as the request bodies
  // further down show.
  const UpdateIdentity identity_{"U-1", "wendal-gen1", "1.0.0", "buster", "arm64"};
  runtime::Runtime runtime_{{.worker_threads = 2}};
  static Stub* stub_;
  // Static like the stub, because the fixture object is built anew for each test while the stub
  // lives on. A counter starting over would hand it generation numbers it has already seen.
  static unsigned generation_;
};
Stub* TeswickRequests::stub_ = nullptr;
unsigned TeswickRequests::generation_ = 0;

const std::string kOffer = "/fota/v1/offline/offer/";
const std::string kNonce = "/fota/v1/offline/nonce/";
const std::string kArchives = "/fota/v1/offline/archives/";

TEST_F(TeswickRequests, OfferStatusTable) {
  // This body turns a 503 into "isn't offering offline updates", but only when there is no usable
  // Retry-After; with 30 seconds given, the busy outcome wins.
  const std::string disabled = R"({"error":"offline_offers_disabled"})";
  struct Case {
    std::string label;
    Answer answer;
    std::string outcome;  // the error's display, or "ok"
  };
  const std::vector<Case> cases = {
      {"200", {200, R"({"upgrade_available":false})"}, "ok"},
      {"429 without hint", {429, ""}, "update server busy (retry after None s)"},
      {"429 with 120", {429, "", {{"Retry-After", "120"}}}, "update server busy (retry after Some(120) s)"},
      {"429 with spaces", {429, "", {{"Retry-After", " 120 "}}}, "update server busy (retry after Some(120) s)"},
      {"429 with +120", {429, "", {{"Retry-After", "+120"}}}, "update server busy (retry after Some(120) s)"},
      {"429 with a date",
       {429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
       "update server busy (retry after None s)"},
      {"503 disabled", {503, disabled}, "update server isn't offering offline updates"},
      {"503 disabled with 30", {503, disabled, {{"Retry-After", "30"}}}, "update server busy (retry after Some(30) s)"},
      {"503 disabled with a date",
       {503, disabled, {{"Retry-After", "soon"}}},
       "update server isn't offering offline updates"},
      {"503 other", {503, R"({"error":"maintenance"})"}, "update server unavailable: HTTP 503"},
      {"403 not JSON", {403, "<html>"}, "update server refused (403 )"},
      {"403 with reason",
       {403, R"({"error":"offline_unsupported","reason":"network_update_required"})"},
       "update server refused (403 offline_unsupported/network_update_required)"},
      {"403 cleaned", {403, R"({"error":"bad\nthing\u0007"})"}, "update server refused (403 badthing)"},
      {"404", {404, ""}, "update server refused (404 )"},
      {"302", {302, "", {{"Location", "https://updates.test/elsewhere"}}}, "update server unavailable: HTTP 302"},
      {"500", {500, "oops"}, "update server unavailable: HTTP 500"},
      {"200 not an offer", {200, R"({"mandatory":true})"}, "unexpected answer from the update server: missing field"},
      {"exactly 4 MiB", {200, R"({"upgrade_available":false})", {}, false, false, 4194304}, "ok"},
      {"one byte over",
       {200, R"({"upgrade_available":false})", {}, false, false, 4194305},
       "unexpected answer from the update server: answer too large"},
      {"chunked over",
       {200, R"({"upgrade_available":false})", {}, false, false, 4194305, true},
       "unexpected answer from the update server: answer too large"},
      {"429 over", {429, "", {}, false, false, 5000000}, "unexpected answer from the update server: answer too large"},
  };
  for (const auto& c : cases) {
    Answer offer = c.answer;
    // Set for the error rows too, so the stub demands a valid attestation whatever it is about to
    // answer.
    offer.check = true;
    // A list with a single answer repeats, so the nonce route can be asked any number of times and
    // gives a fresh nonce each time.
    script({{kNonce, {{200, "", {}, true}}}, {kOffer, {offer}}});
    ScriptedDevice device;
    // The temporary client lives until the end of this full expression, which includes the wait in
    // run. Splitting the line would need a variable that keeps the client.
    auto got = run(client()->offer(identity_, device));
    if (c.outcome == "ok") {
      EXPECT_TRUE(got) << c.label << ": " << got.error().display();
    } else {
      ASSERT_FALSE(got) << c.label;
      // Prefixes are compared because the reader's message goes on after "missing field".
      EXPECT_TRUE(got.error().display().starts_with(c.outcome)) << c.label << ": " << got.error().display();
    }
    // One attestation even where the answer is an error: a 429, 503 or 404 is not tried again.
    EXPECT_EQ(device.calls.size(), 1u) << c.label;
  }
}

TEST_F(TeswickRequests, NonceContract) {
  struct Case {
    std::string label;
    Answer nonce;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"96 bytes", {200, R"({"nonce":")" + std::string(96, 'n') + R"("})"}, "ok"},
      {"97 bytes",
       {200, R"({"nonce":")" + std::string(97, 'n') + R"("})"},
       "unexpected answer from the update server: nonce out of contract"},
      {"empty", {200, R"({"nonce":""})"}, "unexpected answer from the update server: nonce out of contract"},
      {"a space", {200, R"({"nonce":"a b"})"}, "unexpected answer from the update server: nonce out of contract"},
      {"above 0x7E",
       {200, R"({"nonce":"a\u00e9"})"},
       "unexpected answer from the update server: nonce out of contract"},
      {"no nonce", {200, R"({})"}, "unexpected answer from the update server: missing field"},
      {"401", {401, R"({"error":"who"})"}, "update server refused (401 who)"},
  };
  for (const auto& c : cases) {
    script({{kNonce, {c.nonce}}, {kOffer, {{200, R"({"upgrade_available":true})"}}}});
    ScriptedDevice device;
    auto got = run(client()->offer(identity_, device));
    if (c.outcome == "ok") {
      ASSERT_TRUE(got) << c.label << ": " << got.error().display();
      // The device must get the nonce exactly as the server sent it, at full length.
      EXPECT_EQ(device.calls.at(0).nonce, std::string(96, 'n'));
    } else {
      ASSERT_FALSE(got) << c.label;
      EXPECT_TRUE(got.error().display().starts_with(c.outcome)) << c.label << ": " << got.error().display();
      EXPECT_TRUE(device.calls.empty()) << c.label;  // nothing was attested
    }
  }
}

TEST_F(TeswickRequests, HeadersBodyAndTheAttestedPath) {
  // The base address used here is the stub's with /trixie/ added. Its trailing slash and the
  // leading slash of the route must join into one, or the stub would have no answer for the path.
  script({{"/trixie" + kNonce, {{200, "", {}, true}}},
          {"/trixie" + kOffer, {{200, R"({"upgrade_available":true})", {}, false, true}}}});
  ScriptedDevice device;
  auto got = run(client("k3y", base() + "/trixie/")->offer(identity_, device));
  ASSERT_TRUE(got) << got.error().display();
  const auto logged = requests();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].path, "/trixie" + kNonce);
  // The nonce request carries just the udid. Bodies are compared as exact text, so the order of
  // members and the lack of spaces are pinned as well.
  EXPECT_EQ(logged[0].body, R"({"udid":"U-1"})");
  EXPECT_EQ(logged[1].path, "/trixie" + kOffer);
  EXPECT_EQ(logged[1].body, R"({"udid":"U-1","model":"wendal-gen1","firmware_version":"1.0.0","distribution":"buster",)"
                            R"("arch":"arm64","plexo_version":"3.1.4"})");
  EXPECT_EQ(logged[1].header("Authorization"), "PlexoKey k3y");
  EXPECT_EQ(logged[0].header("Authorization"), "PlexoKey k3y");
  EXPECT_EQ(logged[1].header("User-Agent"), "ScrivantaPlexo/3.1.4 (linux)");
  EXPECT_EQ(logged[1].header("Content-Type"), "application/json");
  // The base64 form of "test-chain", the bytes that ScriptedDevice returns as its chain.
  EXPECT_EQ(logged[1].header("X-Scrivanta-Attestation-Chain"), "dGVzdC1jaGFpbg==");
  ASSERT_EQ(device.calls.size(), 1u);
  EXPECT_EQ(device.calls[0].method, "POST");
  // The device signs the path with its /trixie prefix, the same one the server sees; signing the
  // bare route would fail the stub's check.
  EXPECT_EQ(device.calls[0].path, "/trixie" + kOffer);
  // The header must repeat the nonce that was signed, since the stub rebuilds the statement from
  // what it receives.
  EXPECT_EQ(logged[1].header("X-Scrivanta-Attestation-Nonce"), device.calls[0].nonce);
  // The order of the request's own headers.
  std::vector<std::string> ours;
  // Headers added by the HTTP layer are left out, so this pins just the relative order of the
  // client's own.
  for (const auto& [k, v] : logged[1].headers)
    if (k == "Authorization" || k == "Content-Type" || k.starts_with("X-Scrivanta")) ours.push_back(k);
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "Content-Type", "X-Scrivanta-Attestation-Chain",
                                            "X-Scrivanta-Attestation-Signature", "X-Scrivanta-Attestation-Nonce"}));

  // An empty key counts as no key: the header is left out altogether and not sent as a scheme name
  // with nothing behind it.
  for (const auto& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    script({{kNonce, {{200, "", {}, true}}}, {kOffer, {{200, R"({"upgrade_available":true})", {}, false, true}}}});
    ScriptedDevice quiet;
    ASSERT_TRUE(run(client(key)->offer(identity_, quiet)));
    for (const auto& r : requests()) EXPECT_FALSE(r.header("Authorization")) << r.path;
  }
}

TEST_F(TeswickRequests, OneRetryAfter401) {
  // The offer route answers 401 once and 200 from then on, so the operation can succeed only by
  // asking a second time.
  script({{kNonce, {{200, "", {}, true}}},
          {kOffer, {{401, R"({"error":"stale"})"}, {200, R"({"upgrade_available":true})", {}, false, true}}}});
  ScriptedDevice device;
  auto got = run(client()->offer(identity_, device));
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(device.calls.size(), 2u);
  // The retry sends the same body, hence the same digest, but must fetch a new nonce: repeating
  // the old one would repeat the attestation that was just turned down.
  EXPECT_EQ(device.calls[0].digest, device.calls[1].digest);
  EXPECT_NE(device.calls[0].nonce, device.calls[1].nonce);
  EXPECT_EQ(requests().size(), 4u);  // nonce, offer, nonce, offer

  // A lone 401 answer repeats, so the retry fails too. That ends in attestation_rejected, not in
  // the general refusal text, and with no third attempt.
  script({{kNonce, {{200, "", {}, true}}}, {kOffer, {{401, ""}}}});
  ScriptedDevice twice;
  auto rejected = run(client()->offer(identity_, twice));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), TeswickError::attestation_rejected());
  const auto logged = requests();
  ASSERT_EQ(logged.size(), 4u);
  // Two of the four requests are for a nonce, which leaves two posts of the offer.
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(), [](const Logged& l) { return l.path == kNonce; }), 2);
  EXPECT_EQ(twice.calls.size(), 2u);
}

TEST_F(TeswickRequests, DeviceRefusalsAndUnknownFamilies) {
  script({{kNonce, {{200, "", {}, true}}}, {kOffer, {{200, R"({"upgrade_available":true})"}}}});
  ScriptedDevice locked;
  // The reason goes with the Refused kind, while the Link kind below has no reason and carries the
  // link error instead. Both texts end up inside the client's message.
  locked.refusal = AttestFailure{AttestFailure::Kind::Refused, OfflineUpdateError::Locked, {}};
  auto refused = run(client()->offer(identity_, locked));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the device refused to attest (Some(Locked))");
  ScriptedDevice cut;
  cut.refusal =
      AttestFailure{AttestFailure::Kind::Link, std::nullopt, DeviceLinkError{DeviceLinkError::Wire{"short frame"}}};
  auto link = run(client()->offer(identity_, cut));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().display(), R"(device link failed while attesting: Wire("short frame"))");
  // The log wasn't cleared between the two devices, so this covers both. The nonce is fetched
  // before the device is asked, which is why requests exist at all.
  for (const auto& r : requests()) EXPECT_NE(r.path, kOffer);  // nothing was posted

  script({{kNonce, {{200, "", {}, true}}}});
  // With no base_url the client has to find a server by distribution and model, and sid/other has
  // none. No CA file or resolver is needed because it stops before any connection.
  auto builtin = TeswickClient::create({.service_version = "1", .hosts = {{"updates.test", "cdn.updates.test"}}});
  ASSERT_TRUE(builtin);
  ScriptedDevice nobody;
  auto unknown = run((*builtin)->archives({"U", "other", "1", "sid", "arm64"}, "2.0", {}, nobody));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "no update server known for sid/other");
  EXPECT_TRUE(nobody.calls.empty());
  // script cleared the log just above, so this speaks for the last call alone: the lookup fails
  // before even a nonce is fetched.
  EXPECT_TRUE(requests().empty());
}

TEST_F(TeswickRequests, TheIndexAddressIsChecked) {
  // HTTPS on the stub's own address, so the scheme is in order and the host name is the one thing
  // wrong with it.
  const std::string foreign = stub_->https("evil.test", "/x");
  script(
      {{kNonce, {{200, "", {}, true}}},
       {kOffer, {{200, R"({"upgrade_available":true,"index":{"url":")" + foreign + R"(","size":1,"sha256":"ab"}})"}}}});
  ScriptedDevice device;
  auto got = run(client()->offer(identity_, device));
  // The server answered 200, yet one bad index address refuses the whole offer, and no download
  // has to be tried to find out.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(),
            "unexpected answer from the update server: fetch failed: refusing URL outside the "
            "update hosts: " +
                foreign);
}

TEST_F(TeswickRequests, ArchivesGrant) {
  const std::string good = stub_->https("cdn.updates.test", "/files/a");
  const std::string plain = "http://cdn.updates.test/files/b";
  const std::string grant = R"({"files":[{"origin":"debian","path":"p/a.deb","url":")" + good +
                            R"(","size":3,"sha256":"ab"}],"expires_at":null})";
  script({{kNonce, {{200, "", {}, true}}}, {kArchives, {{200, grant, {}, false, true}}}});
  ScriptedDevice device;
  // The first size is the largest 64-bit value and must be written digit by digit. The other
  // values test that a hash in capitals stays as given, that a quote is escaped and that a size of
  // 0 is still sent.
  const std::vector<WantedFile> wanted = {{"debian", "p/a.deb", 18446744073709551615u, "AB"},
                                          {"scrivanta", "x\"y", 0, "cd"}};
  auto got = run(client()->archives(identity_, "2.0.0", wanted, device));
  ASSERT_TRUE(got) << got.error().display();
  // Two files were wanted and one was granted, and that is accepted: the client hands on what the
  // server gave.
  ASSERT_EQ(got->files.size(), 1u);
  EXPECT_EQ(got->files[0].url, good);
  EXPECT_FALSE(got->expires_at);
  const auto logged = requests();
  ASSERT_EQ(logged.size(), 2u);
  // Files keep the caller's order. Unlike the offer, this body has a target_version and names
  // neither the distribution nor the plexo_version.
  EXPECT_EQ(logged[1].body,
            R"({"udid":"U-1","model":"wendal-gen1","firmware_version":"1.0.0","target_version":"2.0.0","arch":"arm64",)"
            R"("files":[{"origin":"debian","path":"p/a.deb","size":18446744073709551615,"sha256":"AB"},)"
            R"({"origin":"scrivanta","path":"x\"y","size":0,"sha256":"cd"}]})");

  // An empty wish list is no shortcut: it still takes a nonce and an attestation, and the body
  // carries an empty files array. The answer here leaves out expires_at, which reads like null.
  script({{kNonce, {{200, "", {}, true}}}, {kArchives, {{200, R"({"files":[]})", {}, false, true}}}});
  ScriptedDevice empty;
  auto none = run(client()->archives(identity_, "2.0.0", {}, empty));
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->files.empty());
  EXPECT_EQ(empty.calls.size(), 1u);
  EXPECT_TRUE(requests().at(1).body.ends_with(R"("files":[]})"));

  // The first file is fine and the second is on the same host over plain HTTP, so the scheme alone
  // decides, and one bad address refuses the whole grant.
  const std::string mixed = R"({"files":[{"origin":"debian","path":"a","url":")" + good +
                            R"(","size":3,"sha256":"ab"},{"origin":"debian","path":"b","url":")" + plain +
                            R"(","size":3,"sha256":"ab"}]})";
  script({{kNonce, {{200, "", {}, true}}}, {kArchives, {{200, mixed}}}});
  ScriptedDevice third;
  auto refused = run(client()->archives(identity_, "2.0.0", wanted, third));
  ASSERT_FALSE(refused);
  // The last path segment, b, is replaced by a fixed word in the message, so an error that reaches
  // a log doesn't show that part of the address.
  EXPECT_EQ(refused.error().display(),
            "unexpected answer from the update server: fetch failed: refusing non-HTTPS URL: "
            "http://cdn.updates.test/files/<token>");
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::drafting_offline
