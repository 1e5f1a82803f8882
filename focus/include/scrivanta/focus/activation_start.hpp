#pragma once
// The first word of one focus activation: the toggle reports which profile it works on as soon as
// it has looked it up, or the activation reports why it never reached the toggle. A method that
// must answer before the activation ends answers with what this message said.

#include <optional>
#include <string>
#include <variant>

#include "scrivanta/focus/profiles.hpp"
#include "scrivanta/runtime/oneshot.hpp"

namespace scrivanta::focus {

// An activation by name found no profile of that name or id.
struct NoProfileNamed {
  std::string reference;
  bool operator==(const NoProfileNamed&) const = default;
};

// Why an activation ended before its toggle began.
using ActivationError = std::variant<FocusError, NoProfileNamed>;

// "no focus profile named <reference>", or the focus error's display text.
std::string activation_error_text(const ActivationError& error);

struct ActivationStart {
  struct Started {
    std::optional<std::string> profile_id;  // none: no profile is active
  };
  struct Refused {
    ActivationError error;
  };
  std::variant<Started, Refused> value;
};

using StartedSender = runtime::OneshotSender<ActivationStart>;
using StartedReceiver = runtime::OneshotReceiver<ActivationStart>;

}  // namespace scrivanta::focus
