/*
 * Builds error values for dealings with an update server and a device, renders them as text, and
 * reads the server's failure bodies. Each factory sets the kind and just the fields that kind
 * uses; display and debug switch on the same kind, so a new kind needs a factory and a case in
 * both. display gives a sentence for people, while debug names the kind and quotes its string
 * fields. Separately, ErrorBody parses a JSON failure body and printable_snippet cuts arbitrary
 * bytes down to a short line.
 */
#include "scrivanta/update_orchestrator/drafting_offline/teswick_error.hpp"

#include <fmt/core.h>

#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/protocol/utf8_debug.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

namespace json = protocol::json;

TeswickError TeswickError::unknown_family(std::string distribution, std::string model) {
  TeswickError e;
  e.kind = Kind::UnknownFamily;
  e.distribution = std::move(distribution);
  e.model = std::move(model);
  return e;
}

TeswickError TeswickError::unavailable(std::string text) {
  TeswickError e;
  e.kind = Kind::Unavailable;
  e.text = std::move(text);
  return e;
}

TeswickError TeswickError::busy(std::optional<std::uint64_t> retry_after) {
  TeswickError e;
  e.kind = Kind::Busy;
  e.retry_after = retry_after;
  return e;
}

TeswickError TeswickError::offers_disabled() {
  TeswickError e;
  e.kind = Kind::OffersDisabled;
  return e;
}

TeswickError TeswickError::refused(std::uint16_t status, std::string error, std::optional<std::string> reason) {
  TeswickError e;
  e.kind = Kind::Refused;
  e.status = status;
  e.error = std::move(error);
  e.reason = std::move(reason);
  return e;
}

TeswickError TeswickError::attestation_rejected() {
  TeswickError e;
  e.kind = Kind::AttestationRejected;
  return e;
}

TeswickError TeswickError::device_refused(std::optional<OfflineUpdateError> reason) {
  TeswickError e;
  e.kind = Kind::DeviceRefused;
  e.device_reason = reason;
  return e;
}

TeswickError TeswickError::link_failed(DeviceError error) {
  TeswickError e;
  e.kind = Kind::Link;
  e.link = std::move(error);
  return e;
}

TeswickError TeswickError::bad_answer(std::string text) {
  TeswickError e;
  e.kind = Kind::BadAnswer;
  e.text = std::move(text);
  return e;
}

namespace {

// An empty value gives None and 30 gives Some(30), so a Busy error displays as "update server busy
// (retry after Some(30) s)".
std::string optional_u64(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Quoting keeps None, a missing reason, apart from Some("None"), a reason whose text is that word.
std::string optional_text(const std::optional<std::string>& v) {
  return v ? "Some(" + protocol::debug_quoted(*v) + ")" : std::string("None");
}

}  // namespace

std::string TeswickError::display() const {
  switch (kind) {
    case Kind::UnknownFamily: return fmt::format("no update server known for {}/{}", distribution, model);
    case Kind::Unavailable: return "update server unavailable: " + text;
    case Kind::Busy: return fmt::format("update server busy (retry after {} s)", optional_u64(retry_after));
    case Kind::OffersDisabled: return "update server isn't offering offline updates";
    case Kind::Refused:
      // The reason joins the error after a slash: 409, conflict and stale give "update server
      // refused (409 conflict/stale)", and without a reason the slash goes too.
      return fmt::format("update server refused ({} {}{})", status, error, reason ? "/" + *reason : std::string());
    case Kind::AttestationRejected: return "update server refused the device attestation";
    case Kind::DeviceRefused: return fmt::format("the device refused to attest ({})", debug_form(device_reason));
    case Kind::Link: return "device link failed while attesting: " + link.display();
    case Kind::BadAnswer: return "unexpected answer from the update server: " + text;
  }
  return {};
}

std::string TeswickError::debug() const {
  switch (kind) {
    case Kind::UnknownFamily:
      return fmt::format("UnknownFamily {{ distribution: {}, model: {} }}", protocol::debug_quoted(distribution),
                         protocol::debug_quoted(model));
    case Kind::Unavailable: return "Unavailable(" + protocol::debug_quoted(text) + ")";
    case Kind::Busy: return fmt::format("Busy {{ retry_after: {} }}", optional_u64(retry_after));
    case Kind::OffersDisabled: return "OffersDisabled";
    case Kind::Refused:
      return fmt::format("Refused {{ status: {}, error: {}, reason: {} }}", status, protocol::debug_quoted(error),
                         optional_text(reason));
    case Kind::AttestationRejected: return "AttestationRejected";
    case Kind::DeviceRefused: return "DeviceRefused(" + debug_form(device_reason) + ")";
    case Kind::Link: return "Link(" + link.display() + ")";
    case Kind::BadAnswer: return "BadAnswer(" + protocol::debug_quoted(text) + ")";
  }
  return {};
}

namespace {

const json::Type& error_body_type() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const json::RecordType type = json::record<ErrorBody>("ErrorBody")
                                           .field("error", &ErrorBody::error, json::defaulted)
                                           .field("reason", &ErrorBody::reason, json::defaulted);
  return type;
}

}  // namespace

std::expected<ErrorBody, json::Error> ErrorBody::from_slice(std::string_view body) {
  ErrorBody out;
  // The fields are filled in place, but a failed read hands back its error alone, and out is
  // dropped with whatever was already set.
  if (auto read = json::read_from_text(error_body_type(), body, &out); !read) return std::unexpected(read.error());
  return out;
}

// Keeps at most 120 characters, counted as code points and not as bytes, so the cut doesn't fall
// inside a UTF-8 sequence.
std::string printable_snippet(std::string_view text) {
  constexpr std::size_t kMaxCharacters = 120;
  std::string out;
  std::size_t kept = 0;
  bool more = false;
  while (!text.empty()) {
    const auto decoded = protocol::decode_utf8_char(text);
    const char32_t c = decoded ? decoded->first : U'\uFFFD';
    // A byte that doesn't decode becomes U+FFFD and is consumed alone, so the loop moves on
    // through binary input too.
    text.remove_prefix(decoded ? decoded->second : 1);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    // Control characters were dropped above without counting, and the limit is tested on the next
    // printable one. So 120 letters and a newline come back without an ellipsis, while 121 letters
    // give 120 and the ellipsis.
    if (kept == kMaxCharacters) {
      more = true;
      break;
    }
    protocol::append_utf8(out, c);
    ++kept;
  }
  if (more) out += "\u2026";
  return out;
}

}  // namespace scrivanta::update_orchestrator::drafting_offline
