/*
 * Talks to the update server: asks which release a device may take and obtains download addresses
 * for the archives it needs. Both requests share one route. An attempt fetches a nonce, has the
 * device attest the POST with it, and sends the body; a 401 to that POST leads to one more full
 * attempt. Errors travel as TeswickError values through the stages, so a failed stage skips the
 * later ones. Request addresses are checked against the URL policy before use, and so are the
 * download addresses that TeswickClient hands back.
 */
#include "scrivanta/update_orchestrator/drafting_offline/teswick_client.hpp"

#include <boost/url/parse.hpp>

#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/try.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/http_downloader.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

namespace json = protocol::json;
namespace http = platform::http;
namespace asio = boost::asio;

// ---- JSON forms of the answers ----

namespace {

struct NonceAnswer {
  std::string nonce;
};

const json::Type& nonce_type() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The other type functions work the same way.
  static const json::RecordType type = json::record<NonceAnswer>("NonceAnswer").field("nonce", &NonceAnswer::nonce);
  return type;
}

}  // namespace

namespace {

const json::Type& offer_type() {
  static const json::RecordType type = json::record<Offer>("Offer")
                                           .field("upgrade_available", &Offer::upgrade_available)
                                           .field("firmware_version_this", &Offer::firmware_version_this)
                                           .field("firmware_version_next", &Offer::firmware_version_next)
                                           .field("mandatory", &Offer::mandatory)
                                           .field("index", &Offer::index)
                                           .field("release_date", &Offer::release_date)
                                           .field("release_title", &Offer::release_title)
                                           .field("release_notes", &Offer::release_notes);
  return type;
}

const json::Type& grant_type() {
  static const json::RecordType type = json::record<ArchivesGrant>("ArchivesGrant")
                                           .field("files", &ArchivesGrant::files)
                                           .field("expires_at", &ArchivesGrant::expires_at);
  return type;
}

// Reads a JSON body into a value-initialised T. If reading fails, the partly filled object is
// dropped and the reader's message becomes a bad-answer error, so callers see either a whole
// answer or none.
template <class T>
std::expected<T, TeswickError> read_answer(const json::Type& type, std::string_view body) {
  T out{};
  if (auto read = json::read_from_text(type, body, &out); !read)
    return std::unexpected(TeswickError::bad_answer(read.error().text()));
  return out;
}

}  // namespace

std::expected<Offer, TeswickError> parse_offer(std::string_view body) { return read_answer<Offer>(offer_type(), body); }

std::expected<ArchivesGrant, TeswickError> parse_archives_grant(std::string_view body) {
  return read_answer<ArchivesGrant>(grant_type(), body);
}

// ---- Settings, base and notes ----

std::expected<std::string, TeswickError> server_base(const TeswickConfig& config, const UpdateIdentity& identity) {
  // A configured base wins over the choice by device family. Its trailing slashes are removed
  // because address() joins base and path by plain concatenation: a base ending in "up//" then
  // ends in "up".
  if (config.base_url) {
    std::string base = *config.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  // For trixie the model does not matter. For buster only the two listed models have a base, and
  // other combinations are an unknown family.
  if (identity.distribution == "trixie") return std::string(kRepositoryRoot) + "/trixie";
  if (identity.distribution == "buster" && (identity.model == "wendal-gen1" || identity.model == "scrivanta-gen3"))
    return std::string(kRepositoryRoot);
  return std::unexpected(TeswickError::unknown_family(identity.distribution, identity.model));
}

// Builds the JSON text of the release date, notes and title, at most 65536 bytes. The first pass
// keeps the values whole; if the text is too long, the second keeps only the "en" entry of values
// that are objects. If that is still too long there is no payload, since cut text would not be
// valid JSON.
std::optional<std::string> release_notes_payload(const Offer& offer) {
  constexpr std::size_t kMaxNotes = 65536;
  const std::pair<std::string_view, const std::optional<json::Value>*> members[] = {
      {"release_date", &offer.release_date},
      {"release_notes", &offer.release_notes},
      {"release_title", &offer.release_title},
  };
  for (const bool english_only : {false, true}) {
    json::Value object = json::Value::empty_object();
    for (const auto& [name, value] : members) {
      // Absent and null members are left out, so an offer with none of the three gives an empty
      // object, not nullopt.
      if (!*value || (*value)->is_null()) continue;
      if (english_only && (*value)->is_object()) {
        json::Value cut = json::Value::empty_object();
        // An object without "en" is written as an empty object in this pass. Values that are not
        // objects, such as plain strings, stay whole.
        if (const auto* en = (*value)->as_object()->find("en")) cut.set("en", *en);
        object.set(name, std::move(cut));
      } else {
        object.set(name, **value);
      }
    }
    std::string text = json::to_text(object);
    if (text.size() <= kMaxNotes) return text;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<Attestation, AttestFailure>> DeviceAttestor::attest(std::string method, std::string path,
                                                                                  Sha256 digest, std::string nonce) {
  co_return co_await device_.attest(std::move(method), std::move(path), digest, std::move(nonce));
}

// ---- Construction ----

std::expected<std::shared_ptr<TeswickClient>, TeswickError> TeswickClient::create(TeswickConfig config) {
  // A configured base that breaks the URL policy fails here, at construction, before a request is
  // attempted. address() repeats the check on each full URL.
  if (config.base_url) {
    if (auto allowed = check_url_policy(config.dev_loopback, *config.base_url, config.hosts); !allowed)
      return std::unexpected(TeswickError::bad_answer(allowed.error().display()));
  }
  for (const char c : config.service_version) {
    // The cast matters where char is signed: a byte of 0x80 or above would be negative there and
    // fail the control-character test. As written, such bytes and tabs pass, while a version
    // ending in a newline (0x0A) is refused.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) {
      return std::unexpected(
          TeswickError::unavailable("http client: the User-Agent holds a byte a header value cannot carry"));
    }
  }
  auto made = http::Client::create({.user_agent = "ScrivantaPlexo/" + config.service_version + " (linux)",
                                    .ca_file = config.ca_file,
                                    .resolve = config.resolve});
  if (!made) return std::unexpected(TeswickError::unavailable("http client: " + made.error().display()));
  return std::shared_ptr<TeswickClient>(new TeswickClient(std::move(config), std::move(*made)));
}

// ---- Requests ----

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(15);
// Applies to one HTTP request, not to a whole offer or archives call. With two attempts of a nonce
// and a POST each, four requests can each use up to 60 seconds, plus the device's time to attest.
constexpr auto kWholeRequest = std::chrono::seconds(60);

// Both forms come from the same joined string: the URL is what gets posted, the path is what the
// device attests. Building them separately could make the two disagree.
struct Address {
  std::string url;
  std::string path;  // as parsed, percent-encoded, with the base's own path in front
};

// Joins base and path, applies the URL policy, then parses. A base with the path "/trixie" yields
// a request path that starts with "/trixie", and that full path is attested. Both failures are
// reported as bad answers.
std::expected<Address, TeswickError> address(const TeswickClient& client, std::string_view base,
                                             std::string_view path) {
  std::string url = std::string(base) + std::string(path);
  if (auto allowed = check_url_policy(client.config().dev_loopback, url, client.config().hosts); !allowed)
    return std::unexpected(TeswickError::bad_answer(allowed.error().display()));
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(TeswickError::bad_answer("invalid URL: " + parsed.error().message()));
  std::string request_path(parsed->encoded_path());
  return Address{std::move(url), std::move(request_path)};
}

// Common form of the nonce request and the attested POST: JSON body, no redirects, capped answer
// and fixed timeouts. Changing it affects both.
http::Request post(const TeswickClient& client, const std::string& url, std::string body) {
  http::Request request{.method = http::Method::Post, .url = url};
  // An empty access key counts as no key, so no Authorization header with a blank credential is
  // sent.
  if (const auto& key = client.config().access_key; key && !key->empty())
    request.headers.push_back({"Authorization", "PlexoKey " + *key});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  request.max_redirects = 0;  // a 3xx answer comes back as it is
  // An answer over this limit surfaces as TooLarge, which received() turns into a bad answer and
  // not into an unavailable server.
  request.body_limit = kAnswerCap;
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = kWholeRequest;
  request.stall_timeout = std::chrono::milliseconds(0);
  return request;
}

// The answer's body, or the error its status means.
std::expected<std::string, TeswickError> by_status(const http::Response& response) {
  const long status = response.status;
  if (status >= 200 && status <= 299) return response.body;
  // Read before the branches because both 429 and 503 use it. If a 429 lacks it, busy carries no
  // value and policy_for falls back to 10 seconds.
  const auto retry_after = retry_after_seconds(response.header("Retry-After"));
  if (status == 429) return std::unexpected(TeswickError::busy(retry_after));
  if (status == 503) {
    // Retry-After is looked at before the body: a 503 that has it is busy even if its body names
    // offline_offers_disabled.
    if (retry_after) return std::unexpected(TeswickError::busy(retry_after));
    if (auto body = ErrorBody::from_slice(response.body); body && body->error == "offline_offers_disabled")
      return std::unexpected(TeswickError::offers_disabled());
    return std::unexpected(TeswickError::unavailable("HTTP 503"));
  }
  if (status >= 400 && status <= 499) {
    auto body = ErrorBody::from_slice(response.body);
    // A 4xx whose body cannot be read as an error is still a refusal, with an empty error name and
    // no reason. policy_for then treats it as a general refusal.
    if (!body) return std::unexpected(TeswickError::refused(static_cast<std::uint16_t>(status), "", std::nullopt));
    std::optional<std::string> reason;
    // The server's own words pass through printable_snippet before they enter the error;
    // policy_for compares the resulting text with its known names.
    if (body->reason) reason = printable_snippet(*body->reason);
    return std::unexpected(
        TeswickError::refused(static_cast<std::uint16_t>(status), printable_snippet(body->error), std::move(reason)));
  }
  // What remains is 1xx, 3xx and 5xx other than 503. A redirect such as 302 ends here because
  // redirects are not followed.
  return std::unexpected(TeswickError::unavailable("HTTP " + std::to_string(status)));
}

// A transport failure or an over-long answer as the request's error.
std::expected<http::Response, TeswickError> received(std::expected<http::Response, http::HttpError> response) {
  if (!response) {
    if (response.error().kind == http::HttpError::Kind::TooLarge)
      return std::unexpected(TeswickError::bad_answer("answer too large"));
    return std::unexpected(TeswickError::unavailable(response.error().display()));
  }
  return std::move(*response);
}

// Prepares the request for a nonce, whose body names only the udid. It carries no attestation,
// since the nonce it asks for is an input to one.
std::expected<http::Request, TeswickError> nonce_request(const TeswickClient& client, std::string_view base,
                                                         std::string_view udid) {
  auto at = address(client, base, kNoncePath);
  if (!at) return std::unexpected(std::move(at.error()));
  json::TextWriter body;
  body.begin_object();
  body.key("udid");
  body.string(udid);
  body.end_object();
  return post(client, at->url, body.take());
}

// Takes the nonce out of the answer. The status goes straight through by_status, so a 401 here
// becomes a refusal and ends the call; the second attempt is reserved for a 401 to the attested
// POST.
std::expected<std::string, TeswickError> nonce_from(std::expected<http::Response, http::HttpError> answer) {
  auto response = received(std::move(answer));
  if (!response) return std::unexpected(std::move(response.error()));
  auto body = by_status(*response);
  if (!body) return std::unexpected(std::move(body.error()));
  auto nonce = read_answer<NonceAnswer>(nonce_type(), *body);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  const std::string& text = nonce->nonce;
  // Accepts 1 to 96 characters from 0x21 to 0x7E, which leaves out spaces, line breaks and
  // non-ASCII bytes. The text is later sent back in a request header, where a line break would end
  // the header early.
  bool in_contract = !text.empty() && text.size() <= 96;
  for (const char c : text) in_contract = in_contract && c >= 0x21 && c <= 0x7E;
  if (!in_contract) return std::unexpected(TeswickError::bad_answer("nonce out of contract"));
  return text;
}

// Adds the device's proof to the common POST. Chain and signature go as base64 because headers
// carry text. The nonce has to be the one the device attested, and the body the one whose digest
// it attested.
http::Request attested_post(const TeswickClient& client, const std::string& url, const std::string& body,
                            const Attestation& attestation, const std::string& nonce) {
  http::Request request = post(client, url, body);
  request.headers.push_back({"X-Scrivanta-Attestation-Chain", protocol::base64_encode(attestation.chain)});
  request.headers.push_back({"X-Scrivanta-Attestation-Signature", protocol::base64_encode(attestation.signature)});
  set_nonce_header(request, nonce);
  return request;
}

// The device's answer to an attestation, its failures as the request's errors.
std::expected<Attestation, TeswickError> attestation_of(const std::expected<Attestation, AttestFailure>& answer) {
  if (answer) return *answer;
  // Keeps a device that said no apart from a link that broke: policy_for polls or ends on the
  // first, and tries to reconnect on the second.
  if (answer.error().kind == AttestFailure::Kind::Refused)
    return std::unexpected(TeswickError::device_refused(answer.error().reason));
  return std::unexpected(TeswickError::link_failed(answer.error().link));
}

// One attempt's answer: the 2xx body, none after a 401 (dropped unread), or the error.
using AttemptOutcome = std::expected<std::optional<std::string>, TeswickError>;

// Separates the POST's three outcomes: a body, an empty optional for a 401, or an error.
AttemptOutcome judged(std::expected<http::Response, http::HttpError> answer) {
  auto response = received(std::move(answer));
  if (!response) return std::unexpected(std::move(response.error()));
  // Must come before by_status, which would turn a 401 into an ordinary refusal and so prevent the
  // second attempt.
  if (response->status == 401) return std::optional<std::string>();
  auto body = by_status(*response);
  if (!body) return std::unexpected(std::move(body.error()));
  return std::optional<std::string>(std::move(*body));
}

// One attempt of the attested POST: a fresh nonce, the device's attestation of method, path,
// body digest and nonce, and the POST with the three attestation headers. Each stage awaits
// once and hands its result to the next: GCC 12 warns falsely about the frame's operator delete
// for coroutines that await several times between early returns, or inside a loop.
struct Attested {
  // Kept beside the attestation so that post_stage sends back exactly the nonce the device
  // attested.
  std::string nonce;
  Attestation attestation;
};

asio::awaitable<std::expected<std::string, TeswickError>> nonce_stage(const TeswickClient& client,
                                                                      const std::string& base,
                                                                      const std::string& udid) {
  SCRIVANTA_CO_TRY(auto call, nonce_request(client, base, udid));
  co_return nonce_from(co_await client.http().fetch(std::move(call)));
}

// Pairs the nonce with the device's answer; if the device failed, the nonce is dropped with it.
std::expected<Attested, TeswickError> with_nonce(std::string nonce,
                                                 const std::expected<Attestation, AttestFailure>& answer) {
  auto attested = attestation_of(answer);
  if (!attested) return std::unexpected(std::move(attested.error()));
  return Attested{std::move(nonce), std::move(*attested)};
}

// Takes the nonce still wrapped as an expected value, so a failed nonce request passes through
// here without asking the device. The method "POST", the path and the digest must match what
// post_stage sends.
asio::awaitable<std::expected<Attested, TeswickError>> attest_stage(const Address& at, const Sha256& digest,
                                                                    Attestor& attestor,
                                                                    std::expected<std::string, TeswickError> nonce) {
  SCRIVANTA_CO_TRY(const std::string fresh, std::move(nonce));
  co_return with_nonce(fresh, co_await attestor.attest("POST", at.path, digest, fresh));
}

// Receives the proof wrapped in the same way: nothing is posted if the nonce or the attestation
// failed.
asio::awaitable<AttemptOutcome> post_stage(const TeswickClient& client, const Address& at, const std::string& body,
                                           std::expected<Attested, TeswickError> attested) {
  SCRIVANTA_CO_TRY(const Attested proof, std::move(attested));
  http::Request request = attested_post(client, at.url, body, proof.attestation, proof.nonce);
  co_return judged(co_await client.http().fetch(std::move(request)));
}

// The nested calls run from the inside out: nonce, attestation, POST. The reference parameters are
// not copied into the coroutine frames. They stay valid because request_offer and request_archives
// hold the strings and the address in their own frames while they await the result.
asio::awaitable<AttemptOutcome> attempt_once(const TeswickClient& client, const std::string& base, const Address& at,
                                             const std::string& body, const Sha256& digest, const std::string& udid,
                                             Attestor& attestor) {
  co_return co_await post_stage(client, at, body,
                                co_await attest_stage(at, digest, attestor, co_await nonce_stage(client, base, udid)));
}

// A second 401 is final and becomes an attestation rejection, so the server is not asked a third
// time.
std::expected<std::string, TeswickError> final_outcome(AttemptOutcome second) {
  if (!second) return std::unexpected(std::move(second.error()));
  if (!*second) return std::unexpected(TeswickError::attestation_rejected());
  return std::move(**second);
}

// After the first attempt: its outcome, or a second attempt when it met a 401.
asio::awaitable<std::expected<std::string, TeswickError>> after_first(const TeswickClient& client,
                                                                      const std::string& base, const Address& at,
                                                                      const std::string& body, const Sha256& digest,
                                                                      const std::string& udid, Attestor& attestor,
                                                                      AttemptOutcome first) {
  // An error from the first attempt, such as a busy server or a broken link, returns at once; only
  // the empty optional of a 401 goes on to a second attempt.
  SCRIVANTA_CO_TRY(std::optional<std::string> answered, std::move(first));
  if (answered) co_return std::move(*answered);
  // Runs all three stages again, with a new nonce and a new attestation, rather than posting the
  // old proof once more.
  co_return final_outcome(co_await attempt_once(client, base, at, body, digest, udid, attestor));
}

// The attested POST of the offer and archives requests: at most two attempts, the second only
// after a 401, both of the same body and digest. Answers the 2xx body.
asio::awaitable<std::expected<std::string, TeswickError>> attested_send(const TeswickClient& client,
                                                                        const std::string& base, const Address& at,
                                                                        const std::string& body,
                                                                        const std::string& udid, Attestor& attestor) {
  // Taken over the exact bytes that are posted. The body is built once and passed by const
  // reference from here on; writing the JSON again between digest and POST could change the bytes
  // and break the match.
  const Sha256 digest = sha256_digest(body);
  co_return co_await after_first(client, base, at, body, digest, udid, attestor,
                                 co_await attempt_once(client, base, at, body, digest, udid, attestor));
}

// Writes the device's identity together with this service's version. The pairs hold pointers, so
// the strings must outlive the loop; they belong to the caller and the client's config.
std::string offer_body(const TeswickClient& client, const UpdateIdentity& identity) {
  json::TextWriter body;
  body.begin_object();
  for (const auto& [key, value] : {std::pair<std::string_view, const std::string*>{"udid", &identity.udid},
                                   {"model", &identity.model},
                                   {"firmware_version", &identity.firmware_version},
                                   {"distribution", &identity.distribution},
                                   {"arch", &identity.arch},
                                   {"plexo_version", &client.config().service_version}}) {
    body.key(key);
    body.string(*value);
  }
  body.end_object();
  return body.take();
}

// Writes the identity, the target version and the wanted files in the order given. Unlike the
// offer body it sends no distribution or service version. An empty list still writes a "files"
// array.
std::string archives_body(const UpdateIdentity& identity, const std::string& target_version,
                          const std::vector<WantedFile>& wanted) {
  json::TextWriter body;
  body.begin_object();
  for (const auto& [key, value] : {std::pair<std::string_view, const std::string*>{"udid", &identity.udid},
                                   {"model", &identity.model},
                                   {"firmware_version", &identity.firmware_version},
                                   {"target_version", &target_version},
                                   {"arch", &identity.arch}}) {
    body.key(key);
    body.string(*value);
  }
  body.key("files");
  body.begin_array();
  for (const auto& file : wanted) {
    body.begin_object();
    body.key("origin");
    body.string(file.origin);
    body.key("path");
    body.string(file.path);
    body.key("size");
    body.unsigned_integer(file.size);
    body.key("sha256");
    body.string(file.sha256);
    body.end_object();
  }
  body.end_array();
  body.end_object();
  return body.take();
}

// The base for the device and the archives address under it.
std::expected<std::pair<std::string, Address>, TeswickError> archives_target(const TeswickClient& client,
                                                                             const UpdateIdentity& identity) {
  auto base = server_base(client.config(), identity);
  if (!base) return std::unexpected(std::move(base.error()));
  auto at = address(client, *base, kArchivesPath);
  if (!at) return std::unexpected(std::move(at.error()));
  // The base is returned along with the address because each attempt asks for its nonce under the
  // same base.
  return std::pair<std::string, Address>{std::move(*base), std::move(*at)};
}

std::expected<Offer, TeswickError> offer_from(std::expected<std::string, TeswickError> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return parse_offer(*answer);
}

// Checks the address of each granted file against the URL policy. One address that fails rejects
// the whole grant, so the caller never gets a partial list. A grant with no files passes.
std::expected<ArchivesGrant, TeswickError> grant_from(const TeswickConfig& config,
                                                      std::expected<std::string, TeswickError> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto grant = parse_archives_grant(*answer);
  if (!grant) return std::unexpected(std::move(grant.error()));
  for (const auto& file : grant->files) {
    if (auto allowed = check_url_policy(config.dev_loopback, file.url, config.hosts); !allowed)
      return std::unexpected(TeswickError::bad_answer(allowed.error().display()));
  }
  return grant;
}

// Applies the URL policy to the index address, if the offer has one. An offer without an index,
// like an earlier error, is returned unchanged.
std::expected<Offer, TeswickError> checked_offer(const TeswickConfig& config,
                                                 std::expected<Offer, TeswickError> offer) {
  if (!offer) return offer;
  if (offer->index) {
    if (auto allowed = check_url_policy(config.dev_loopback, offer->index->url, config.hosts); !allowed)
      return std::unexpected(TeswickError::bad_answer(allowed.error().display()));
  }
  return offer;
}

}  // namespace

// Does the same work as nonce_stage but takes its strings by value: the coroutine frame then owns
// them, and the caller's copies may go away while it is suspended.
asio::awaitable<std::expected<std::string, TeswickError>> request_nonce(const TeswickClient& client, std::string base,
                                                                        std::string udid) {
  SCRIVANTA_CO_TRY(auto call, nonce_request(client, base, udid));
  co_return nonce_from(co_await client.http().fetch(std::move(call)));
}

// Sends the offer request to a base and path chosen by the caller. The index address in the result
// is checked afterwards, in TeswickClient::offer. The identity is taken by value because its udid
// is still needed for the nonce of each attempt.
asio::awaitable<std::expected<Offer, TeswickError>> request_offer(const TeswickClient& client, std::string base,
                                                                  std::string path, UpdateIdentity identity,
                                                                  Attestor& attestor) {
  SCRIVANTA_CO_TRY(auto at, address(client, base, path));
  const std::string body = offer_body(client, identity);
  co_return offer_from(co_await attested_send(client, base, at, body, identity.udid, attestor));
}

// Sends the archives request. It derives the base from the identity, so an unknown device family
// fails before any network traffic, and it returns a grant whose addresses have been checked.
asio::awaitable<std::expected<ArchivesGrant, TeswickError>> request_archives(const TeswickClient& client,
                                                                             UpdateIdentity identity,
                                                                             std::string target_version,
                                                                             std::vector<WantedFile> wanted,
                                                                             Attestor& attestor) {
  SCRIVANTA_CO_TRY(auto target, archives_target(client, identity));
  const std::string body = archives_body(identity, target_version, wanted);
  co_return grant_from(client.config(),
                       co_await attested_send(client, target.first, target.second, body, identity.udid, attestor));
}

asio::awaitable<std::expected<Offer, TeswickError>> TeswickClient::offer(UpdateIdentity identity, Attestor& attestor) {
  // The base has to be worked out first, because the identity is moved into the request below.
  SCRIVANTA_CO_TRY(auto base, server_base(config_, identity));
  co_return checked_offer(config_,
                          co_await request_offer(*this, base, std::string(kOfferPath), std::move(identity), attestor));
}

asio::awaitable<std::expected<ArchivesGrant, TeswickError>> TeswickClient::archives(UpdateIdentity identity,
                                                                                    std::string target_version,
                                                                                    std::vector<WantedFile> wanted,
                                                                                    Attestor& attestor) {
  co_return co_await request_archives(*this, std::move(identity), std::move(target_version), std::move(wanted),
                                      attestor);
}

}  // namespace scrivanta::update_orchestrator::drafting_offline
