#pragma once
// The failures of the release-server client, the server's JSON error answer, and the cleaner
// through which any text from a server answer reaches an error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/reasons.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

struct TeswickError {
  enum class Kind {
    UnknownFamily,        // distribution, model
    Unavailable,          // text
    Busy,                 // retry_after
    OffersDisabled,       //
    Refused,              // status, error, reason
    AttestationRejected,  //
    DeviceRefused,        // device_reason
    Link,                 // link
    BadAnswer,            // text
  };
  Kind kind = Kind::Unavailable;
  std::string distribution;
  std::string model;
  std::string text;
  std::optional<std::uint64_t> retry_after;
  std::uint16_t status = 0;
  std::string error;
  std::optional<std::string> reason;
  std::optional<OfflineUpdateError> device_reason;
  DeviceError link;

  static TeswickError unknown_family(std::string distribution, std::string model);
  static TeswickError unavailable(std::string text);
  static TeswickError busy(std::optional<std::uint64_t> retry_after);
  static TeswickError offers_disabled();
  static TeswickError refused(std::uint16_t status, std::string error, std::optional<std::string> reason);
  static TeswickError attestation_rejected();
  static TeswickError device_refused(std::optional<OfflineUpdateError> reason);
  static TeswickError link_failed(DeviceError error);
  static TeswickError bad_answer(std::string text);

  std::string display() const;
  // The variant name and its fields in order, e.g. Refused { status: 403, error: "x", reason: None }.
  std::string debug() const;
  friend bool operator==(const TeswickError&, const TeswickError&) = default;
};

// The release server's JSON error answer: {"error": text, "reason": text or null}, or the same
// two as an array of at most two elements.
struct ErrorBody {
  std::string error;
  std::optional<std::string> reason;
  static std::expected<ErrorBody, protocol::json::Error> from_slice(std::string_view body);
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

// The text without control characters (U+0000..U+001F, U+007F..U+009F), cut to 120 characters
// with "…" when more remained. Bytes that are not UTF-8 are taken as U+FFFD.
std::string printable_snippet(std::string_view text);

}  // namespace scrivanta::update_orchestrator::drafting_offline
