#include "scrivanta/ipc_server/toast.hpp"

#include <fmt/format.h>

#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/ipc_server/topics_system.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/url_policy.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::toast {

const json::Type& json_type(json::TypeTag<ToastShowRequest>) {
  static const json::RecordType type = json::record<ToastShowRequest>("ToastShowRequest")
                                           .field("title", &ToastShowRequest::title)
                                           .field("body", &ToastShowRequest::body, json::defaulted)
                                           .field("severity", &ToastShowRequest::severity, json::defaulted)
                                           .field("action_url", &ToastShowRequest::action_url, json::defaulted);
  return type;
}

bool acceptable_action_url(std::string_view url) {
  if (!protocol::is_well_formed_launch_url(url)) return false;
  // The scheme must open the text itself: nothing (not even white space) may come before it.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const auto scheme = protocol::url_scheme(url);
  if (!scheme || scheme->size() != colon) return false;
  return *scheme == "https" || *scheme == kAppScheme;
}

json::Value toast_to_value(const Toast& toast) {
  // The subscription layer's toast params; its level enumeration has the same order.
  return subscription::toast_params(toast.title, toast.body, static_cast<subscription::ToastLevel>(toast.severity),
                                    toast.action_url);
}

}  // namespace scrivanta::ipc_server::toast

namespace scrivanta::ipc_server::dispatcher {

namespace {

namespace asio = boost::asio;
using toast::Toast;

class ToastShowHandler final : public MethodHandler {
 public:
  explicit ToastShowHandler(event_bus::EventBus bus) : bus_(std::move(bus)) {}
  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo&) override {
    SCRIVANTA_CO_TRY(auto request, parse_params<toast::ToastShowRequest>(params, "system.toast.show"));
    if (protocol::trim_unicode_white_space_end(protocol::trim_unicode_white_space_start(request.title)).empty()) {
      co_return std::unexpected(rpc_error(kInvalidParams, "system.toast.show: title must not be empty"));
    }
    // The front-end offers the link to the user; only a web page over TLS or the application's
    // own deep links may be offered on a client's say-so.
    if (request.action_url && !toast::acceptable_action_url(*request.action_url)) {
      co_return std::unexpected(
          rpc_error(kInvalidParams, "system.toast.show: action_url must use the https: or scrivanta-plexo: scheme"));
    }
    (void)bus_.publish(
        Toast{std::move(request.title), std::move(request.body), request.severity, std::move(request.action_url)});
    co_return json::Value::object({{"ok", true}});
  }

 private:
  event_bus::EventBus bus_;
};

}  // namespace

void register_toast(ToastContext context, MethodRouter& router) {
  router.register_method("system.toast.show", Access::Requires(Capability::DeviceWrite), ToastShowHandler(context.bus));
  auto bus = context.bus;
  subscription::register_toast_topic<Toast>(
      router, [bus] { return bus.subscribe(); },
      std::function<subscription::Encoded(const Toast&, const subscription::Viewer&)>(
          [](const Toast& t, const subscription::Viewer& viewer) -> subscription::Encoded {
            // A toast may say which of the user's files failed; a client token hears its name,
            // not where the user keeps it.
            if (!viewer.client_token) return toast::toast_to_value(t);
            Toast shown = t;
            shown.body = subscription::shown_to_viewer(viewer, std::move(shown.body));
            return toast::toast_to_value(shown);
          }),
      context.registry);
}

}  // namespace scrivanta::ipc_server::dispatcher
