#pragma once
// Outcomes that the service logs in their diagnostic form: the desktop do-not-disturb switch, an
// action chain's run, a keymap write, the cloud token endpoint's answer, who caused a synced
// change and a drafting device's answer to offered release notes; and the timer or word-count
// action that a chain runs on the active keyboard.
//
// A TokenResponse never prints its secrets: its diagnostic form shows <redacted> for each
// token, and only answers without a token go into the code-exchange message.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::protocol {

struct DeviceChainAction {
  std::variant<TimerAction, TallyglassAction> value;
  std::string diagnostic() const;  // Timer(Start), Tallyglass(Reset)
};

struct DndToggleOutcome {
  struct Engaged {};
  struct Disengaged {};
  struct ShortcutMissing {};
  struct ManualToggleRequired {};
  struct Failed {
    std::string message;
  };
  std::variant<Engaged, Disengaged, ShortcutMissing, ManualToggleRequired, Failed> value;
  std::string diagnostic() const;  // Engaged, ..., Failed { message: "..." }
};

struct ChainRunOutcome {
  struct Completed {
    std::uint64_t steps_run = 0;
  };
  struct Cancelled {
    std::uint64_t steps_run = 0;
  };
  struct Empty {};
  std::variant<Completed, Cancelled, Empty> value;
  std::string diagnostic() const;  // Completed { steps_run: 3 }
};

struct KeymapWriteOutcome {
  struct VersionConflict {
    Keymap current;
  };
  struct Written {
    Keymap keymap;
  };
  std::variant<VersionConflict, Written> value;
  std::string diagnostic() const;  // VersionConflict { current: Keymap { ... } }, Written(Keymap { ... })
};

// The logged result of a keymap write: Ok(None), Ok(Some(<outcome>)) or Err("<error text>").
std::string keymap_write_result_diagnostic(const KeymapWriteOutcome* outcome);
std::string keymap_write_error_diagnostic(const std::string& error_text);

// The cloud token endpoint's grant.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
  // TokenResponse { access_token: <redacted>, refresh_token: Some(<redacted>), expires_in: Some(3600) }
  std::string diagnostic() const;
};

struct TokenPollOutcome {
  struct Pending {};
  struct SlowDown {};
  struct Denied {};
  struct Expired {};
  struct Error {
    std::string text;
  };
  std::variant<Pending, SlowDown, TokenResponse, Denied, Expired, Error> value;
  // Pending, SlowDown, Granted(TokenResponse { ...<redacted>... }), Denied, Expired, Error("...")
  std::string diagnostic() const;
  bool carries_token() const { return std::holds_alternative<TokenResponse>(value); }
};

// "the token endpoint answered a code exchange with {}" for an answer that carries no token;
// none for a grant, whose content is never put into a message.
std::optional<std::string> token_exchange_message(const TokenPollOutcome& outcome);

struct ActionOrigin {
  struct User {};
  struct Device {
    std::string serial;
  };
  std::variant<User, Device> value;
  std::string diagnostic() const;  // User, Device { serial: "..." }
};

struct ReleaseNotesOutcome {
  enum class Answer : std::uint8_t { kept, not_this_version, no_transfer, invalid, unavailable, unknown };
  Answer answer = Answer::unknown;
  std::uint32_t unknown_code = 0;  // the device's code for Answer::unknown
  std::string diagnostic() const;  // Kept, NotThisVersion, ..., Unknown(7)
};

}  // namespace scrivanta::protocol
