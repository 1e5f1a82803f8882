/*
 * Renders outcome and action values as diagnostic text with the helpers of diag. Alternatives
 * without data give their bare name, and those with data nest the text of their inner values.
 * Token texts are replaced by a fixed marker, and the poll outcome reaches a token response only
 * through that response's own diagnostic(), so the replacement carries over to the outer forms.
 */
#include "scrivanta/protocol/diagnostic_outcomes.hpp"

#include "scrivanta/protocol/diagnostic.hpp"

namespace scrivanta::protocol {

namespace {
constexpr const char* kRedacted = "<redacted>";

// Joins several lambdas into one callable for std::visit; the using declaration puts their call
// operators into one overload set. An alternative that no lambda accepts is a compile error.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string DeviceChainAction::diagnostic() const {
  if (const auto* t = std::get_if<TimerAction>(&value)) return diag::tuple("Timer", {diag::name(*t)});
  return diag::tuple("Tallyglass", {diag::name(std::get<TallyglassAction>(value))});
}

// Only Failed carries data here; its message goes through diag::text, so quotes and line breaks in
// it are escaped.
std::string DndToggleOutcome::diagnostic() const {
  return std::visit(
      Overload{
          [](const Engaged&) { return std::string("Engaged"); },
          [](const Disengaged&) { return std::string("Disengaged"); },
          [](const ShortcutMissing&) { return std::string("ShortcutMissing"); },
          [](const ManualToggleRequired&) { return std::string("ManualToggleRequired"); },
          [](const Failed& f) { return diag::Fields("Failed").field("message", diag::text(f.message)).finish(); },
      },
      value);
}

std::string ChainRunOutcome::diagnostic() const {
  return std::visit(Overload{
                        [](const Completed& c) {
                          return diag::Fields("Completed").field("steps_run", diag::value(c.steps_run)).finish();
                        },
                        [](const Cancelled& c) {
                          return diag::Fields("Cancelled").field("steps_run", diag::value(c.steps_run)).finish();
                        },
                        [](const Empty&) { return std::string("Empty"); },
                    },
                    value);
}

std::string KeymapWriteOutcome::diagnostic() const {
  if (const auto* c = std::get_if<VersionConflict>(&value)) {
    return diag::Fields("VersionConflict").field("current", c->current.diagnostic()).finish();
  }
  return diag::tuple("Written", {std::get<Written>(value).keymap.diagnostic()});
}

// A null pointer is an accepted input and gives "Ok(None)"; otherwise the outcome's text gets both
// wrappers, as in "Ok(Some(Written(...)))".
std::string keymap_write_result_diagnostic(const KeymapWriteOutcome* outcome) {
  return outcome ? "Ok(Some(" + outcome->diagnostic() + "))" : std::string("Ok(None)");
}

std::string keymap_write_error_diagnostic(const std::string& error_text) {
  return "Err(" + diag::text(error_text) + ")";
}

// Shows whether a refresh token is present but not its text; the access token's field is the
// marker whatever it holds. A member added here with a secret in it needs the marker too.
std::string TokenResponse::diagnostic() const {
  return diag::Fields("TokenResponse")
      .field("access_token", kRedacted)
      .field("refresh_token", refresh_token ? std::string("Some(") + kRedacted + ")" : std::string("None"))
      .field("expires_in", diag::optional(expires_in))
      .finish();
}

std::string TokenPollOutcome::diagnostic() const {
  return std::visit(Overload{
                        [](const Pending&) { return std::string("Pending"); },
                        [](const SlowDown&) { return std::string("SlowDown"); },
                        [](const TokenResponse& t) { return diag::tuple("Granted", {t.diagnostic()}); },
                        [](const Denied&) { return std::string("Denied"); },
                        [](const Expired&) { return std::string("Expired"); },
                        [](const Error& e) { return diag::tuple("Error", {diag::text(e.text)}); },
                    },
                    value);
}

// None means that the outcome carries a token. For Pending the message ends in "a code exchange
// with Pending".
std::optional<std::string> token_exchange_message(const TokenPollOutcome& outcome) {
  if (outcome.carries_token()) return std::nullopt;
  return "the token endpoint answered a code exchange with " + outcome.diagnostic();
}

std::string ActionOrigin::diagnostic() const {
  if (const auto* d = std::get_if<Device>(&value))
    return diag::Fields("Device").field("serial", diag::text(d->serial)).finish();
  return "User";
}

std::string ReleaseNotesOutcome::diagnostic() const {
  switch (answer) {
    case Answer::kept: return "Kept";
    case Answer::not_this_version: return "NotThisVersion";
    case Answer::no_transfer: return "NoTransfer";
    case Answer::invalid: return "Invalid";
    case Answer::unavailable: return "Unavailable";
    // Keeps the number of an answer that has no name of its own: code 7 gives "Unknown(7)".
    case Answer::unknown: return diag::tuple("Unknown", {std::to_string(unknown_code)});
  }
  return {};
}

}  // namespace scrivanta::protocol
