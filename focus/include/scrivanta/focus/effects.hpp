#pragma once
// The keyboard side of a focus profile: its device timer and its Tallyglass word-count reset.
// The service's device integration implements it; the focus manager only awaits the answers and
// turns each into a log line. The target keyboard is the one whose key started the toggle when a
// device id is given, else the active keyboard.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace scrivanta::focus {

struct EffectError {
  enum class Kind {
    NoDevice,  // no reachable keyboard offers the capability; `text` names it ("timer", "tallyglass")
    Failed,    // the keyboard was reached and the operation failed; `text` says why
  };
  Kind kind = Kind::Failed;
  std::string text;

  static EffectError no_device(std::string_view capability) { return {Kind::NoDevice, std::string(capability)}; }
  static EffectError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool operator==(const EffectError&) const = default;
};

using EffectResult = std::expected<void, EffectError>;

class FocusEffects {
 public:
  virtual ~FocusEffects() = default;
  // Starts the target keyboard's timer for `duration_secs` and waits for the device's answer.
  virtual boost::asio::awaitable<EffectResult> run_timer(std::optional<std::string> device_id,
                                                         std::uint32_t duration_secs) = 0;
  // Resets the target keyboard's word count; `target` is the profile's goal, not sent to the device.
  virtual boost::asio::awaitable<EffectResult> reset_tallyglass(std::optional<std::string> device_id,
                                                                std::uint32_t target) = 0;
};

}  // namespace scrivanta::focus
