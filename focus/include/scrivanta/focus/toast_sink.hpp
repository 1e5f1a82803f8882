#pragma once
// The focus subsystem's hand on the service's toasts: the do-not-disturb toggle, the focus
// manager and the activation gate tell the user through it what they could not do. The service
// builds one over its toast broadcast with a fixed severity ("warning" for the focus subsystem);
// a toast nobody follows is discarded, and showing one never fails.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace scrivanta::focus {

class ToastSink {
 public:
  virtual ~ToastSink() = default;
  // A toast with the sink's severity and no link.
  virtual void show(std::string_view title, std::string_view body) = 0;
  // A toast with the sink's severity and, when given, a link the front-end offers.
  virtual void show_with_action(std::string_view title, std::string_view body,
                                std::optional<std::string> action_url) = 0;
};

using SharedToastSink = std::shared_ptr<ToastSink>;

}  // namespace scrivanta::focus
